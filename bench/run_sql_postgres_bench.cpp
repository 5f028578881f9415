// The assistant's run_sql on PostgreSQL, an everyday question (a join, a group, a sum) judged and
// then answered, each run a whole process driving the tool (build/bin/toolcall, one JSON line on
// its standard input):
//   1. against the same process of the build before (its toolcall, named on the command line):
//      goal <= 1.0, no slower than before;
//   2. against one plain process that runs the same query on the same database (psql): the price
//      of the judgement, the session's parse and what the tool's process adds, reported.
// Beside a throwaway server: scripts/with-postgres build/bench/run_sql_postgres_bench
//   [BEFORE_TOOLCALL] [pairs]   (default /work/before/build/bin/toolcall when it is there, 7 pairs)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pairs.hpp"

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/scratch.hpp"
#include "qel/core/value.hpp"

namespace {

const char* const QUESTION =
    "select c.name, count(o.id) as n, sum(o.amount) as total from bench_customers c join bench_orders o on "
    "o.customer_id = c.id where o.amount > 20 group by c.name order by c.name";

std::string env_or(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void psql(const std::string& sql) {
  qel::process::Options o;
  o.argv = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", sql};
  const auto r = qel::process::run(o);
  if (r.code != 0) {
    std::fprintf(stderr, "psql failed: %s\n", r.err.c_str());
    std::exit(1);
  }
}

// The tool's answer to the question, through `toolcall` (whose own sling stand-in is `sling`).
std::string answer_of(const std::string& toolcall, const std::string& dir, const std::string& input) {
  qel::process::Options o;
  o.argv = {"/bin/sh", "-c", "exec \"$0\" \"$1\" < \"$2\"", toolcall, dir, input};
  const auto r = qel::process::run(o);
  return r.out;
}

}  // namespace

int main(int argc, char** argv) {
  if (env_or("PGHOST").empty()) {
    std::fprintf(stderr, "run_sql_postgres_bench: run it beside a server: scripts/with-postgres %s\n", argv[0]);
    return 2;
  }
  std::string before = argc > 1 ? argv[1] : "/work/before/build/bin/toolcall";
  if (::access(before.c_str(), X_OK) != 0) before.clear();
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 7;

  qel::files::ScratchDir scratch(env_or("TMPDIR", "/tmp"), "run-sql-pg-bench-");
  const std::string dir = scratch.path();
  const std::string home = qel::paths::join(dir, "home");
  psql(
      "DROP TABLE IF EXISTS bench_orders, bench_customers; CREATE TABLE bench_customers AS SELECT g AS id, 'name ' "
      "|| g AS name FROM generate_series(1, 200) g; CREATE TABLE bench_orders AS SELECT g AS id, g % 200 + 1 AS "
      "customer_id, (g % 97)::numeric(10, 2) AS amount FROM generate_series(1, 20000) g");
  qel::files::write_atomic(qel::paths::join(dir, "dbt_project.yml"),
                           "name: bench\nprofile: bench\nmodel-paths: [models]\n");
  qel::files::write_atomic(qel::paths::join(dir, "profiles.yml"),
                           "bench:\n  target: pg\n  outputs:\n    pg:\n      type: postgres\n      host: " +
                               env_or("PGHOST") + "\n      port: " + env_or("PGPORT", "5432") +
                               "\n      user: " + env_or("PGUSER") + "\n      password: " + env_or("PGPASSWORD") +
                               "\n      dbname: " + env_or("PGDATABASE") + "\n      schema: public\n");
  qel::paths::make_dirs(qel::paths::join(dir, "models"));
  qel::files::write_atomic(qel::paths::join(dir, "models", "sources.yml"),
                           "version: 2\nsources:\n  - name: shop\n    schema: public\n    tables: [{name: "
                           "bench_orders}, {name: bench_customers}]\n");
  {
    qel::process::Options parse;
    parse.argv = {QEL_DBT_STANDIN, "parse", "--profiles-dir", dir};
    parse.cwd = dir;
    if (qel::process::run(parse).code != 0) {
      std::fprintf(stderr, "run_sql_postgres_bench: dbt parse failed\n");
      return 1;
    }
  }
  // The transfer tool (the build before reads the server through it) and its engine in place.
  qel::paths::make_dirs(qel::paths::join(home, "sling-home/bin/duckdb/v1"));
  qel::files::write_atomic(qel::paths::join(home, "sling-home/bin/duckdb/v1/duckdb"), "#!/bin/sh\nexit 0\n", 0755);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("QEL_SLING_BINARY", QEL_SLING_STANDIN, 1);
  ::setenv("SLING_HOME_DIR", (home + "/sling-home").c_str(), 1);
  ::setenv("DBT_PROFILES_DIR", dir.c_str(), 1);
  ::unsetenv("QEL_SLING_STANDIN_SCRIPT");
  const std::string input = qel::paths::join(dir, "question.jsonl");
  qel::files::write_atomic(input,
                           qel::json_text(qel::Value{{"name", "run_sql"}, {"args", {{"sql", QUESTION}}}}) + "\n");

  // Each side answers the question before it is timed.
  for (const std::string& program : {std::string(TOOLCALL), before}) {
    if (program.empty()) continue;
    const std::string said = answer_of(program, dir, input);
    if (said.find("\"ok\": true") == std::string::npos) {
      std::fprintf(stderr, "run_sql_postgres_bench: %s did not answer: %s\n", program.c_str(), said.c_str());
      return 1;
    }
  }
  const auto tool = [&](const std::string& program) {
    return [program, &dir, &input] {
      return bench::run_quiet({"/bin/sh", "-c", "exec \"$0\" \"$1\" < \"$2\"", program, dir, input});
    };
  };
  const auto plain = [] { return bench::run_quiet({"/usr/bin/psql", "-X", "-q", "-At", "-c", QUESTION}); };

  std::printf("run_sql on PostgreSQL, an everyday question judged then answered (%d pairs)\n", pairs);
  if (!before.empty()) {
    const auto [old_side, new_side] = bench::usage_pairs(pairs, tool(before), tool(TOOLCALL), 1);
    bench::report("whole process: this build against the build before", "before (" + before + ")", old_side.ms,
                  "this build", new_side.ms, 1.0);
    bench::report("  its peak memory (MiB)", "before", old_side.mib, "this build", new_side.mib, 0, "MiB");
  } else {
    std::printf("  (no build before named: its pair is left out)\n");
  }
  const auto [anchor, new_side] = bench::usage_pairs(pairs, plain, tool(TOOLCALL), 1);
  bench::report("whole process: this build against a plain psql running the query", "psql", anchor.ms, "this build",
                new_side.ms, 0);
  psql("DROP TABLE bench_orders, bench_customers");
  return 0;
}

// An everyday run_sql on a DuckDB file, judged then answered, as a whole process of the tools
// (toolcall: the project read, what the query names and binds judged, its rows read and masked)
// against the same process of another build (the build before, by its toolcall's path on the
// command line), and against one plain process that runs the same query on the same file and
// reads its rows (run_sql_anchor). The project declares the file's tables as sources, so the
// query answers; each side's answer is checked once before it is timed.
// Run by hand: build/bench/run_sql_duckdb_bench [OTHER_TOOLCALL] [pairs]  (default 7 pairs).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pairs.hpp"

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/scratch.hpp"

namespace {

const char* const QUERY =
    "select o.status, c.country, count(*) as n, sum(o.amount) as total from orders o join customers c on c.id = "
    "o.customer_id group by all order by all";

// The project: a DuckDB file of orders and customers, its tables the project's sources, parsed.
void make_project(const std::string& root) {
  {
    qel::duck::Connection con(qel::duck::Database::open(qel::paths::join(root, "wh.duckdb")));
    con.query(
        "create table customers as select range as id, 'c' || range as name, ['NL', 'SE', 'DE'][range % 3 + 1] as "
        "country from range(200); create table orders as select range as id, range % 200 as customer_id, "
        "(range % 97) * 1.25 as amount, ['open', 'shipped', 'returned'][range % 3 + 1] as status from range(20000)");
  }
  qel::files::write_atomic(qel::paths::join(root, "dbt_project.yml"),
                           "name: shop\nprofile: shop\nmodel-paths: [models]\n");
  qel::files::write_atomic(qel::paths::join(root, "profiles.yml"),
                           "shop:\n  target: duck\n  outputs:\n    duck: {type: duckdb, path: " +
                               qel::paths::join(root, "wh.duckdb") + "}\n");
  qel::paths::make_dirs(qel::paths::join(root, "models"));
  qel::files::write_atomic(qel::paths::join(root, "models", "sources.yml"),
                           "version: 2\nsources:\n  - name: shop\n    schema: main\n"
                           "    tables: [{name: orders}, {name: customers}]\n");
  qel::process::Options parse;
  parse.argv = {QEL_DBT_STANDIN, "parse", "--profiles-dir", root};
  parse.cwd = root;
  const qel::process::Result parsed = qel::process::run(parse);
  if (parsed.code != 0) {
    std::fprintf(stderr, "benchmark: dbt parse failed: %s%s\n", parsed.out.c_str(), parsed.err.c_str());
    std::exit(1);
  }
}

// Exits unless `toolcall` answers the query with its rows.
void check_answers(const std::string& toolcall, const std::string& root, const std::string& in_file) {
  qel::process::Options opts;
  opts.argv = {"/bin/sh", "-c", "\"$0\" \"$1\" < \"$2\"", toolcall, root, in_file};
  const qel::process::Result r = qel::process::run(opts);
  if (r.code != 0 || r.out.find("\"ok\": true") == std::string::npos || r.out.find("row(s)") == std::string::npos) {
    std::fprintf(stderr, "benchmark: %s did not answer: %s%s\n", toolcall.c_str(), r.out.c_str(), r.err.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string other = argc > 1 ? argv[1] : "";
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 7;
  const qel::files::ScratchDir scratch("/tmp", "run-sql-duckdb-bench-");
  const std::string root = scratch.path();
  const std::string home = qel::paths::join(root, "home");
  qel::paths::make_dirs(home);
  make_project(root);
  const std::string in_file = qel::paths::join(root, "call.jsonl");
  qel::files::write_atomic(in_file, std::string(R"({"name": "run_sql", "args": {"sql": ")") + QUERY + "\"}}\n");
  const std::vector<std::string> env = {"HOME=" + home};
  const auto tools = [&](const std::string& toolcall) {
    return [&, toolcall] { return bench::run_quiet({toolcall, root}, env, false, 0, "", in_file).ms; };
  };
  const auto plain = [&] {
    return bench::run_quiet({RUN_SQL_ANCHOR, "query", qel::paths::join(root, "wh.duckdb"), QUERY}, env).ms;
  };
  check_answers(TOOLCALL, root, in_file);
  if (!other.empty()) check_answers(other, root, in_file);

  std::printf("run_sql of an everyday query on a DuckDB file of 20,000 rows, whole processes\n");
  if (!other.empty()) {
    const auto [before, now] = bench::measured_pairs(pairs, tools(other), tools(TOOLCALL));
    bench::report("this build against the other", "other build's toolcall", before, "this build's toolcall", now, 1.0);
  }
  const auto [anchor, now] = bench::measured_pairs(pairs, plain, tools(TOOLCALL));
  bench::report("this build against one plain process", "run_sql_anchor", anchor, "this build's toolcall", now, 0);
  return 0;
}

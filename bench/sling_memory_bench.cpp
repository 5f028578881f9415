// Peak resident memory of the local transfer tool on large streams, run by hand:
//
//   scripts/with-postgres build/bench/sling_memory_bench [rows] [exec-rows] [pairs]
//
// Every part pairs the tool with the engine's own way of doing the same job on the same data, each
// a whole process of its own: one warm-up of each, then alternating pairs (default 5), and each
// side's median with min and max, the ratio of the medians and the range of one pair's ratio, for
// the peak resident memory (getrusage of the child) and, where there is an aim on it, the wall
// time. The aims are the tool's own medians.
// 1. A DuckDB table of `rows` rows (default 20,000,000) to a Parquet file, against a process that
//    opens the same DuckDB file and runs its own COPY ... TO of the table. Runs without PostgreSQL
//    too.
// Beside a PostgreSQL server (PGHOST set):
// 2. `rows` rows from a PostgreSQL table to a Parquet file, against psql's \copy of the table to
//    a CSV file;
// 3. that Parquet file back into a PostgreSQL table, against psql's \copy of that CSV file into a
//    table of the same columns;
// 4. `conns exec -l 5` over a DuckDB table of `exec-rows` rows (default 5,000,000), against a
//    process that opens the file and runs the query with LIMIT 5, and over the PostgreSQL table,
//    against psql running it with LIMIT 5.
// Aims: under 512 MiB for 1 to 3; under 100 MiB and under a second for 4.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pairs.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"

namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// A DuckDB file made in a process of its own: a child's peak memory counts what this process
// holds when it starts the child, so this one never holds a database.
int duck_make_main(const std::string& db_path, const std::string& sql) {
  qel::duck::Connection con(qel::duck::Database::open(db_path));
  con.query(sql);
  return 0;
}

// The anchors of parts 1 and 4: DuckDB's own export of the table, and its own run of a query, each
// in a process of its own.
int duck_export_main(const std::string& db_path, const std::string& parquet) {
  qel::duck::Connection con(qel::duck::Database::open(db_path, {{"access_mode", "READ_ONLY"}}));
  con.query("COPY (SELECT * FROM big) TO " + qel::duck::quote_literal(parquet) + " (FORMAT PARQUET)");
  return 0;
}
int duck_query_main(const std::string& db_path, const std::string& sql) {
  qel::duck::Connection con(qel::duck::Database::open(db_path, {{"access_mode", "READ_ONLY"}}));
  for (const auto& row : con.query(sql).rows) std::printf("%s\n", qel::json_text(row).c_str());
  return 0;
}

// Prints the tool against the anchor (peaks, and times when `aim_ms` is set) and whether the tool's
// medians meet the aims; answers that.
bool compare(const std::string& label, const std::string& anchor_name, const bench::UsageTimes& anchor,
             const bench::UsageTimes& tool, double aim_mib, double aim_ms = 0) {
  bench::report(label + ", peak resident memory", anchor_name, anchor.mib, "transfer tool", tool.mib, 0, "MiB");
  bool met = tool.mib.median() < aim_mib;
  std::printf("  transfer tool median peak %.1f MiB: aim < %.0f MiB %s\n", tool.mib.median(), aim_mib,
              met ? "met" : "missed");
  if (aim_ms > 0) {
    bench::report(label + ", wall time", anchor_name, anchor.ms, "transfer tool", tool.ms, 0);
    const bool fast = tool.ms.median() < aim_ms;
    std::printf("  transfer tool median time %.0f ms: aim < %.0f ms %s\n", tool.ms.median(), aim_ms,
                fast ? "met" : "missed");
    met = met && fast;
  }
  std::fflush(stdout);
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--duck-export") return duck_export_main(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--duck-query") return duck_query_main(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--duck-make") return duck_make_main(argv[2], argv[3]);
  const std::string self = fs::absolute(argv[0]).string();
  const std::string sling = QEL_SLING_STANDIN;
  const long long rows = argc > 1 ? std::atoll(argv[1]) : 20000000;
  const long long exec_rows = argc > 2 ? std::atoll(argv[2]) : 5000000;
  const int pairs = argc > 3 ? std::max(5, std::atoi(argv[3])) : 5;
  std::string tmpl = (fs::temp_directory_path() / "qel-sling-memory-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const std::string log = (dir / "tool.log").string();
  const std::string home = "SLING_HOME_DIR=" + (dir / "home").string();
  auto tool = [&](std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), sling);
    env.push_back(home);
    return [args, env, &log] { return bench::run_quiet(args, env, false, 0, log); };
  };

  // 1. DuckDB to Parquet.
  bool all = true;
  const std::string export_db = (dir / "export.duckdb").string();
  std::printf("preparing %lld rows in DuckDB...\n", rows);
  std::fflush(stdout);
  bench::run_quiet({self, "--duck-make", export_db,
                    "CREATE OR REPLACE TABLE big AS SELECT range AS id, 'customer ' || (range % 5000) AS name, "
                    "CAST(range * 0.37 AS DECIMAL(18,3)) AS amount, TIMESTAMP '2024-01-01' + to_seconds(range) AS "
                    "updated_at, range % 3 = 0 AS flag FROM range(" +
                        std::to_string(rows) + ")"});
  const std::string export_parquet = (dir / "export.parquet").string();
  {
    auto [t, d] = bench::usage_pairs(
        pairs,
        tool({"run", "--src-conn", "QEL_DUCK", "--src-stream", "main.big", "--tgt-object", "file://" + export_parquet},
             {"QEL_DUCK=duckdb:///" + export_db}),
        [&] {
          return bench::run_quiet({self, "--duck-export", export_db, export_parquet});
        });
    all = compare("DuckDB to Parquet, " + qel::text::thousands(rows) + " rows", "DuckDB's own COPY", d, t, 512);
    if (!std::getenv("PGHOST")) {
      std::printf("PostgreSQL parts skipped: PGHOST is not set (run under scripts/with-postgres)\n");
      std::error_code ec;
      if (all) fs::remove_all(dir, ec);
      return all ? 0 : 1;
    }
  }

  // psql reads the server's address and login from the PG* variables, as the tool's URL does.
  std::string psql = qel::process::which("psql");
  if (psql.empty()) psql = "/usr/bin/psql";
  auto psql_run = [psql](std::vector<std::string> commands) {
    std::vector<std::string> argv = {psql, "-X", "-q", "-v", "ON_ERROR_STOP=1"};
    for (auto& c : commands) argv.insert(argv.end(), {"-c", std::move(c)});
    return [argv] { return bench::run_quiet(argv); };
  };
  const std::string pg = "postgres://" + env_or("PGUSER", "postgres") + ":" +
                         qel::text::percent_encode(env_or("PGPASSWORD", ""), "") + "@" + env_or("PGHOST", "127.0.0.1") +
                         ":" + env_or("PGPORT", "5432") + "/" + env_or("PGDATABASE", "postgres") + "?sslmode=disable";
  const std::vector<std::string> pg_env = {"QEL_SRC=" + pg, "QEL_TGT=" + pg, "QEL_EXEC=" + pg};

  std::printf("preparing %lld rows in PostgreSQL and %lld in DuckDB...\n", rows, exec_rows);
  std::fflush(stdout);
  psql_run({"DROP TABLE IF EXISTS public.qel_mem_big, public.qel_mem_back, public.qel_mem_copy",
            "CREATE UNLOGGED TABLE public.qel_mem_big AS SELECT g AS id, 'customer ' || (g % 5000) AS name, "
            "(g * 0.37)::numeric(18,3) AS amount, timestamp '2024-01-01' + g * interval '1 second' AS updated_at, "
            "g % 3 = 0 AS flag FROM generate_series(1, " +
                std::to_string(rows) + ") g",
            "CREATE UNLOGGED TABLE public.qel_mem_copy (LIKE public.qel_mem_big)"})();
  const std::string exec_db = (dir / "exec.duckdb").string();
  bench::run_quiet({self, "--duck-make", exec_db,
                    "CREATE TABLE big AS SELECT range AS id, 'customer ' || (range % 5000) AS name, "
                    "repeat('x', 100) AS pad FROM range(" +
                        std::to_string(exec_rows) + ")"});

  // 2. PostgreSQL to Parquet; psql's CSV is what part 3's anchor loads.
  const std::string parquet = (dir / "big.parquet").string();
  const std::string csv = (dir / "big.csv").string();
  {
    auto [t, p] = bench::usage_pairs(pairs,
                                     tool({"run", "--src-conn", "QEL_SRC", "--src-stream", "public.qel_mem_big",
                                           "--tgt-object", "file://" + parquet},
                                          pg_env),
                                     psql_run({"\\copy public.qel_mem_big TO '" + csv + "' WITH (FORMAT csv)"}));
    all &= compare("PostgreSQL to Parquet, " + qel::text::thousands(rows) + " rows", "psql \\copy to CSV", p, t, 512);
  }

  // 3. Parquet back into PostgreSQL.
  {
    auto [t, p] = bench::usage_pairs(
        pairs,
        tool({"run", "--src-stream", "file://" + parquet, "--tgt-conn", "QEL_TGT", "--tgt-object",
              "public.qel_mem_back", "--mode", "full-refresh"},
             pg_env),
        psql_run({"TRUNCATE public.qel_mem_copy", "\\copy public.qel_mem_copy FROM '" + csv + "' WITH (FORMAT csv)"}));
    all &= compare("Parquet to PostgreSQL, " + qel::text::thousands(rows) + " rows", "psql \\copy from CSV", p, t, 512);
  }

  // 4. The first rows of a large table.
  {
    auto [t, d] = bench::usage_pairs(
        pairs, tool({"conns", "exec", "-l", "5", "QEL_EXEC", "SELECT * FROM big"}, {"QEL_EXEC=duckdb:///" + exec_db}),
        [&] {
          return bench::run_quiet({self, "--duck-query", exec_db, "SELECT * FROM big LIMIT 5"});
        });
    all &= compare("conns exec -l 5, DuckDB, " + qel::text::thousands(exec_rows) + " rows", "DuckDB with LIMIT 5", d, t,
                   100, 1000);
  }
  {
    auto [t, p] = bench::usage_pairs(
        pairs, tool({"conns", "exec", "-l", "5", "QEL_EXEC", "SELECT * FROM public.qel_mem_big"}, pg_env),
        psql_run({"SELECT * FROM public.qel_mem_big LIMIT 5"}));
    all &= compare("conns exec -l 5, PostgreSQL, " + qel::text::thousands(rows) + " rows", "psql with LIMIT 5", p, t,
                   100, 1000);
  }

  psql_run({"DROP TABLE IF EXISTS public.qel_mem_big, public.qel_mem_back, public.qel_mem_copy"})();
  std::error_code ec;
  if (all) fs::remove_all(dir, ec);
  return all ? 0 : 1;
}

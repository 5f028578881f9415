// Loading a 1,000,000-row Parquet file into a DuckDB table through the local transfer tool,
// compared in one run with DuckDB creating the same table from read_parquet in this process.
// Each side runs five times into a fresh database file; the best time of each is compared.
//
//   build/bench/sling_load_bench [path-to-sling] [rows]
//
// Aim: the tool's load takes at most 1.5 times the direct one.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qel/core/duck.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string sling = argc > 1 ? argv[1] : QEL_SLING_STANDIN;
  long long rows = argc > 2 ? std::atoll(argv[2]) : 1000000;
  std::string tmpl = (fs::temp_directory_path() / "qel-sling-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = tmpl;
  std::string parquet = (dir / "orders.parquet").string();
  {
    auto db = qel::duck::Database::open(":memory:");
    qel::duck::Connection con(db);
    con.query("COPY (SELECT range AS \"OrderId\", 'customer ' || (range % 5000) AS \"CustomerName\", "
              "CAST(range * 0.37 AS DECIMAL(18,3)) AS \"Amount\", TIMESTAMP '2024-01-01' + to_seconds(range) AS "
              "\"UpdatedAt\", range % 3 = 0 AS \"Flag\" FROM range(" +
              std::to_string(rows) + ")) TO '" + parquet + "' (FORMAT PARQUET)");
  }

  double best_direct = 1e9, best_tool = 1e9;
  for (int round = 0; round < 5; ++round) {
    std::string direct_file = (dir / ("direct" + std::to_string(round) + ".duckdb")).string();
    auto t0 = std::chrono::steady_clock::now();
    {
      auto db = qel::duck::Database::open(direct_file);
      qel::duck::Connection con(db);
      con.query("CREATE TABLE main.orders AS SELECT * FROM read_parquet('" + parquet + "')");
    }
    best_direct = std::min(best_direct, seconds_since(t0));

    std::string tool_file = (dir / ("tool" + std::to_string(round) + ".duckdb")).string();
    qel::process::Options o;
    o.argv = {sling,         "run",          "--src-stream", "file://" + parquet, "--tgt-conn", "QEL_TGT",
              "--tgt-object", "main.orders", "--mode",       "full-refresh",      "--tgt-options",
              R"({"table_tmp": "qel_stg_bench", "column_casing": "snake"})"};
    o.env["QEL_TGT"] = "duckdb:///" + tool_file;
    o.env["SLING_HOME_DIR"] = (dir / "home").string();
    o.env["SLING_ALLOW_EMPTY"] = "TRUE";
    t0 = std::chrono::steady_clock::now();
    auto r = qel::process::run(o);
    double took = seconds_since(t0);
    static const qel::Regex inserted(R"re(inserted\s+([\d,]+)\s+rows)re");
    auto m = inserted.search(r.out + r.err);
    if (r.code != 0 || !m) {
      std::fprintf(stderr, "the tool's load failed (rc=%d):\n%s%s", r.code, r.out.c_str(), r.err.c_str());
      fs::remove_all(dir);
      return 1;
    }
    best_tool = std::min(best_tool, took);
  }
  fs::remove_all(dir);

  double ratio = best_tool / best_direct;
  std::printf("rows                        %lld\n", rows);
  std::printf("duckdb read_parquet direct  %.3f s\n", best_direct);
  std::printf("through the transfer tool   %.3f s\n", best_tool);
  std::printf("ratio                       %.2fx (aim: at most 1.50x)\n", ratio);
  return 0;
}

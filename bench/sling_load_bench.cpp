// Loading a 1,000,000-row Parquet file into a DuckDB table through the local transfer tool,
// against a process of this program that opens a DuckDB file, creates the same table from
// read_parquet and closes. Both sides are whole processes, each run into a fresh database file;
// after one warm-up of each they alternate for `pairs` pairs (default 5), and each one's median
// with min and max, the ratio of the medians and the range of one pair's ratio are printed.
//
//   build/bench/sling_load_bench [path-to-sling] [rows] [pairs]
//
// Aim: the tool's load takes at most 1.5 times the direct one.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pairs.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/scratch.hpp"
#include "qel/core/text.hpp"

namespace fs = std::filesystem;

namespace {

// The anchor: DuckDB's own load of the file into a new database file.
int direct_main(const std::string& parquet, const std::string& db_path) {
  qel::duck::Connection con(qel::duck::Database::open(db_path));
  con.query("CREATE TABLE main.orders AS SELECT * FROM read_parquet(" + qel::duck::quote_literal(parquet) + ")");
  return 0;
}

long long rows_in(const std::string& db_path) {
  qel::duck::Connection con(qel::duck::Database::open(db_path, {{"access_mode", "READ_ONLY"}}));
  const auto r = con.query("SELECT count(*) FROM main.orders");
  return r.rows.empty() ? -1 : r.rows[0].at(0).get<long long>();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--direct") return direct_main(argv[2], argv[3]);
  const std::string self = fs::absolute(argv[0]).string();
  std::string sling = argc > 1 ? argv[1] : QEL_SLING_STANDIN;
  long long rows = argc > 2 ? std::atoll(argv[2]) : 1000000;
  const int pairs = argc > 3 ? std::max(5, std::atoi(argv[3])) : 5;
  const qel::files::ScratchDir scratch(fs::temp_directory_path().string(), "qel-sling-bench-");
  const fs::path dir = scratch.path();
  std::string parquet = (dir / "orders.parquet").string();
  {
    auto db = qel::duck::Database::open(":memory:");
    qel::duck::Connection con(db);
    con.query(
        "COPY (SELECT range AS \"OrderId\", 'customer ' || (range % 5000) AS \"CustomerName\", "
        "CAST(range * 0.37 AS DECIMAL(18,3)) AS \"Amount\", TIMESTAMP '2024-01-01' + to_seconds(range) AS "
        "\"UpdatedAt\", range % 3 = 0 AS \"Flag\" FROM range(" +
        std::to_string(rows) + ")) TO '" + parquet + "' (FORMAT PARQUET)");
  }

  // Each run writes a database file of its own, the one before removed first.
  int run = 0;
  std::string direct_file, tool_file;
  auto fresh = [&](std::string& file, const char* side) {
    if (!file.empty()) fs::remove(file);
    file = (dir / (side + std::to_string(run++) + ".duckdb")).string();
    return file;
  };
  auto direct = [&] { bench::run_quiet({self, "--direct", parquet, fresh(direct_file, "direct")}); };
  auto tool = [&] {
    const std::string file = fresh(tool_file, "tool");
    bench::run_quiet(
        {sling, "run", "--src-stream", "file://" + parquet, "--tgt-conn", "QEL_TGT", "--tgt-object", "main.orders",
         "--mode", "full-refresh", "--tgt-options", R"({"table_tmp": "qel_stg_bench", "column_casing": "snake"})"},
        {"QEL_TGT=duckdb:///" + file, "SLING_HOME_DIR=" + (dir / "home").string(), "SLING_ALLOW_EMPTY=TRUE"});
  };
  const auto [through_tool, by_duckdb] = bench::pairs(pairs, tool, direct, 1);
  const long long loaded = rows_in(tool_file), direct_rows = rows_in(direct_file);
  if (loaded != rows || direct_rows != rows) {
    std::fprintf(stderr, "rows loaded: %lld through the tool, %lld directly; expected %lld\n", loaded, direct_rows,
                 rows);
    return 1;
  }
  bench::report(qel::text::thousands(rows) + "-row Parquet file into a DuckDB table", "DuckDB read_parquet", by_duckdb,
                "through the transfer tool", through_tool, 1.5);
  return 0;
}

// A 1,000,000-row PostgreSQL table moved into DuckDB through Haulwright (extract to Parquet, then
// load), compared in the same run with the transfer tool's own single `run` of the same move
// (PostgreSQL straight into DuckDB). Each side runs three times into a fresh database file; the
// best time of each is compared and the ratio printed.
//
//   scripts/with-postgres build/bench/haulwright_bench [path-to-sling] [rows]
//
// The tool is the local stand-in unless a path is given. Needs PGHOST and friends.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qel/core/process.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/utils/interrupt.hpp"

namespace fs = std::filesystem;
namespace hw = qel::federation::haulwright;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string sling = argc > 1 ? argv[1] : QEL_SLING_STANDIN;
  const long long rows = argc > 2 ? std::atoll(argv[2]) : 1000000;
  if (env_or("PGHOST", "").empty()) {
    std::fprintf(stderr, "haulwright_bench: PGHOST is not set (run it under scripts/with-postgres)\n");
    return 2;
  }
  const std::string pg = "postgresql://" + env_or("PGUSER", "postgres") + ":" + env_or("PGPASSWORD", "") + "@" +
                         env_or("PGHOST", "") + ":" + env_or("PGPORT", "5432") + "/" +
                         env_or("PGDATABASE", "postgres") + "?sslmode=disable";
  std::string tmpl = (fs::temp_directory_path() / "qel-haulwright-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  qel::utils::interrupt::set_project_dir(dir.string());

  const hw::Haulwright h(sling);
  const std::string table = "public.qel_bench_orders_" + std::to_string(::getpid());
  const auto made = h.exec_on_target(
      pg, "CREATE TABLE " + table +
              " AS SELECT g AS order_id, 'customer ' || (g % 5000) AS customer_name, "
              "CAST(g * 0.37 AS numeric(18,3)) AS amount, TIMESTAMP '2024-01-01' + g * INTERVAL '1 second' AS "
              "updated_at, g % 3 = 0 AS flag FROM generate_series(1, " +
              std::to_string(rows) + ") g");
  if (!made.ok) {
    std::fprintf(stderr, "could not create the source table: %s\n", made.text.c_str());
    return 1;
  }

  double best_layer = 1e9, best_tool = 1e9;
  long long layer_rows = 0, tool_rows = 0;
  for (int round = 0; round < 3; ++round) {
    const std::string duck = "duckdb:///" + (dir / ("layer" + std::to_string(round) + ".duckdb")).string();
    const std::string parquet = (dir / ".qel/tmp" / ("bench__orders" + std::to_string(round) + ".parquet")).string();
    auto t0 = std::chrono::steady_clock::now();
    const auto results =
        h.extract({hw::ExtractionTask("bench", "orders", pg, parquet, "SELECT * FROM " + table)});
    const auto* extracted = results.find("bench__orders");
    if (!extracted || !extracted->success) {
      std::fprintf(stderr, "extraction failed: %s\n", extracted ? extracted->message.c_str() : "no result");
      return 1;
    }
    const auto loaded = h.load({.parquet_path = parquet, .target_connection_url = duck, .target_object = "main.orders"});
    if (!loaded.ok) {
      std::fprintf(stderr, "load failed: %s\n", loaded.message.c_str());
      return 1;
    }
    best_layer = std::min(best_layer, seconds_since(t0));
    layer_rows = loaded.rows;

    // The tool's own single run of the same move.
    qel::process::Options opts;
    opts.argv = {sling,         "run",     "--src-conn",   "QEL_SRC", "--src-stream", "SELECT * FROM " + table,
                 "--tgt-conn",  "QEL_TGT", "--tgt-object", "main.orders"};
    opts.env["QEL_SRC"] = pg;
    opts.env["QEL_TGT"] = "duckdb:///" + (dir / ("tool" + std::to_string(round) + ".duckdb")).string();
    opts.out = qel::process::Output::Capture;
    opts.err = qel::process::Output::Capture;
    t0 = std::chrono::steady_clock::now();
    const auto ran = qel::process::run(opts);
    if (ran.code != 0) {
      std::fprintf(stderr, "the tool's run failed:\n%s%s\n", ran.out.c_str(), ran.err.c_str());
      return 1;
    }
    best_tool = std::min(best_tool, seconds_since(t0));
    tool_rows = hw::Haulwright::_parse_rows(ran.out + ran.err);
  }
  h.exec_on_target(pg, "DROP TABLE " + table);
  fs::remove_all(dir);

  std::printf("rows: %lld through Haulwright, %lld by the tool's single run\n", layer_rows, tool_rows);
  std::printf("Haulwright extract + load: %.3fs (best of 3)\n", best_layer);
  std::printf("tool's single run:         %.3fs (best of 3)\n", best_tool);
  std::printf("ratio: %.2f\n", best_layer / best_tool);
  return 0;
}

// What the transfer layer adds to a load: `Haulwright::load` of a 1,000,000-row Parquet file into a
// DuckDB table, against a bare run of the transfer tool that makes the same load (same file, same
// target, the command line the layer builds), side by side in one run, always replacing the same
// target table. After one warm-up of each, the two alternate for `pairs` pairs (default 6); each
// one's median with min and max, the ratio of the medians and the range of one pair's ratio are
// printed.
//
//   build/bench/haulwright_bench [path-to-sling] [rows] [pairs]
//
// The tool is the local stand-in unless a path is given. Aim: the layer's load takes at most 1.10
// times the bare run.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pairs.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/process.hpp"
#include "qel/core/scratch.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/haulwright_detail.hpp"
#include "qel/utils/interrupt.hpp"

namespace fs = std::filesystem;
namespace hw = qel::federation::haulwright;

int main(int argc, char** argv) {
  const std::string sling = argc > 1 ? argv[1] : QEL_SLING_STANDIN;
  const long long rows = argc > 2 ? std::atoll(argv[2]) : 1000000;
  const int pairs = argc > 3 ? std::max(5, std::atoi(argv[3])) : 6;
  const qel::files::ScratchDir scratch(fs::temp_directory_path().string(), "qel-haulwright-bench-");
  const fs::path dir = scratch.path();
  qel::utils::interrupt::set_project_dir(dir.string());
  const std::string parquet = (dir / "orders.parquet").string();
  {
    auto db = qel::duck::Database::open(":memory:");
    qel::duck::Connection con(db);
    con.query(
        "COPY (SELECT range AS order_id, 'customer ' || (range % 5000) AS customer_name, "
        "CAST(range * 0.37 AS DECIMAL(18,3)) AS amount, TIMESTAMP '2024-01-01' + to_seconds(range) AS "
        "updated_at, range % 3 = 0 AS flag FROM range(" +
        std::to_string(rows) + ")) TO '" + parquet + "' (FORMAT PARQUET)");
  }
  const std::string target = "duckdb:///" + (dir / "warehouse.duckdb").string();

  const hw::Haulwright h(sling);
  long long layer_rows = 0, bare_rows = 0;
  auto run_layer = [&]() {
    const auto loaded =
        h.load({.parquet_path = parquet, .target_connection_url = target, .target_object = "main.orders"});
    if (!loaded.ok) {
      std::fprintf(stderr, "load failed: %s\n", loaded.message.c_str());
      std::exit(1);
    }
    layer_rows = loaded.rows;
  };
  // The bare tool run of the same load.
  auto run_bare = [&]() {
    qel::process::Options opts;
    opts.argv = {sling,        "run",          "--src-stream",  "file://" + parquet,
                 "--tgt-conn", "QEL_TGT",      "--tgt-object",  "main.orders",
                 "--mode",     "full-refresh", "--tgt-options", R"({"table_tmp": "main.qel_stg_bench"})"};
    opts.env["QEL_TGT"] = target;
    opts.out = qel::process::Output::Capture;
    opts.err = qel::process::Output::Capture;
    const auto ran = qel::process::run(opts);
    if (ran.code != 0) {
      std::fprintf(stderr, "the bare run failed:\n%s%s\n", ran.out.c_str(), ran.err.c_str());
      std::exit(1);
    }
    bare_rows = hw::detail::parse_rows(ran.out + ran.err);
  };
  // Each goes first in every other pair, so that neither gains from the other's warm caches.
  const auto [layer, bare] = bench::pairs(pairs, run_layer, run_bare, 1);

  bench::report("a load of " + std::to_string(rows) + " rows (" + std::to_string(layer_rows) +
                    " through Haulwright::load, " + std::to_string(bare_rows) + " by the bare run)",
                "bare tool run", bare, "Haulwright::load", layer, 1.10);
  return 0;
}

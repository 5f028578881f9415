// The assistant's sources generation for a DuckDB warehouse of 20,000 tables against the live
// query alone (`rows_via_sling` of the same information-schema query through the transfer tool,
// its process started and reaped each time): what the generation adds beyond the one query it
// must run is the ledger, the manifest and seed walk, the filtering, the YAML, the proposal and
// the metadata capture.
// Run by hand: build/bench/generate_sources_bench [pairs] [tables]  (default 7 pairs, 20,000 tables in
// 100 schemas; aim: ratio at most 1.5, at 1,000 tables too).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pairs.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/scratch.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/metadata/interrogate.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/utils/live.hpp"
#include "qel/utils/project.hpp"

namespace {

// 100 schemas of tables / 100 tables each.
void make_warehouse(const std::string& path, int tables) {
  auto db = qel::duck::Database::open(path);
  qel::duck::Connection con(db);
  con.query("BEGIN TRANSACTION");
  for (int s = 0; s < 100; ++s) {
    const std::string schema = "area_" + std::to_string(s);
    con.query("create schema " + schema);
    std::string batch;
    for (int t = 0; t < tables / 100; ++t)
      batch += "create table " + schema + ".table_" + std::to_string(t) + "(id int);";
    con.query(batch);
  }
  con.query("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 7);
  const int tables = std::max(100, argc > 2 ? std::atoi(argv[2]) : 20000) / 100 * 100;
  const qel::files::ScratchDir scratch("/tmp", "generate-sources-bench-");
  const std::string& root = scratch.path();
  ::setenv("QEL_SLING_BINARY", QEL_SLING_STANDIN, 1);
  ::setenv("SLING_HOME_DIR", (root + "/sling-home").c_str(), 1);
  qel::paths::make_dirs(root + "/sling-home/bin/duckdb/v1");
  // The tool's engine is in place, so the engine-fetch guard stays out of the way.
  qel::files::write_atomic(root + "/sling-home/bin/duckdb/v1/duckdb", "#!/bin/sh\nexit 0\n");
  ::chmod((root + "/sling-home/bin/duckdb/v1/duckdb").c_str(), 0755);
  const std::string wh = root + "/wh.duckdb";
  make_warehouse(wh, tables);
  qel::files::write_atomic(root + "/dbt_project.yml", "name: bench\nprofile: bench\n");
  qel::files::write_atomic(root + "/profiles.yml",
                           "bench:\n  target: wh\n  outputs:\n    wh: {type: duckdb, path: " + wh + "}\n");

  qel::utils::project::ProjectIndex index(root, root);
  const std::string sql = qel::metadata::interrogate::format_sql(qel::metadata::interrogate::METADATA_SQL.at("duckdb"),
                                                                 index.outputs["wh"]);
  const qel::integration::linkwright::Linkwright mapper(root);
  const auto mapped = mapper.map_to_sling_url("bench", "wh");

  long long generated = 0;
  std::size_t queried = 0;
  const auto ours = [&] {
    generated = qel::portal::parlex::generate_sources(index, root, "wh").at("tables").get<long long>();
    qel::portal::parlex::PROPOSALS.clear();
  };
  const auto theirs = [&] {
    const qel::federation::haulwright::Haulwright runner(std::nullopt, 4, 120);
    queried = qel::utils::live::rows_via_sling(runner, mapped.url, sql, root, "duckdb").rows.size();
  };
  // One warm-up of each side (the first capture creates the store), then alternating pairs.
  const auto [a, b] = bench::pairs(pairs, ours, theirs, 1);
  bench::report("generate_sources over a DuckDB file of " + std::to_string(tables) + " tables", "rows_via_sling alone",
                b, "generate_sources", a, 1.5);
  return generated == tables && queried == static_cast<std::size_t>(tables) ? 0 : 1;
}

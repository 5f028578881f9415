// The configuration diagnosis on synthetic projects of 100 and 1,000 models: nested folders with
// folder-level materializations, config blocks, refs, 300 source tables on three connections,
// hooks and typos; beside them in both projects a 50-deep ref chain against walk order, 100
// incremental models without a key over a metadata store that records their sources' keys, a
// 500-entry materialization ledger and 100 generated base views. First the diagnosis in this
// process, the two projects in alternating pairs after a warm-up: each one's median with min and
// max, the ratio of the medians with the least and greatest ratio of one pair. Goals: 1,000
// models in at most 200 ms on one core, and the 1,000-model time at most 12 times the 100-model
// time.
// Then `qel vetmark` as whole processes of the built executable, in alternating pairs after a
// warm-up: 1,000 models with the metadata store against the same project without one (goal: at
// most 1.1 times, loading DuckDB and opening the store included), and 100 against 1,000 models
// with the store (goal: at most 12 times).
//
//   build/bench/vetmark_checkup [runs] [pairs]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pairs.hpp"
#include "qel/cli/vetmark.hpp"
#include "qel/core/duck.hpp"
#include "qel/metadata/store.hpp"

namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const char* const CONNECTIONS[] = {"dev", "pg", "wh"};
const char* const MATS[] = {"view", "table", "incremental", "f_table", "ephemeral"};

// A project of `n` models under `dir`; returns the profiles folder.
std::string make_project(const fs::path& dir, int n) {
  std::string dbt = "name: bench\nprofile: bench\nmodels:\n  bench:\n    +materialized: view\n";
  for (int f = 0; f < 10; ++f) {
    dbt += "    f" + std::to_string(f) + ":\n      +materialized: " + (f % 2 ? "table" : "view") +
           "\n      sub:\n        +materialized: incremental\n";
  }
  put(dir / "dbt_project.yml", dbt);
  put(dir / "qel_project.yml", "federation_direct: true\nsuite_port: 46100\n");
  put(dir / "profiles" / "profiles.yml",
      "bench:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: x.duckdb}\n"
      "    pg: {type: postgres}\n    wh: {type: snowflake}\n    lake: {type: s3}\n");
  // 300 source tables: 3 connections x 10 sources x 10 tables.
  for (int c = 0; c < 3; ++c) {
    std::string yml = "version: 2\nsources:\n";
    for (int s = 0; s < 10; ++s) {
      yml += "  - name: src_" + std::to_string(c) + "_" + std::to_string(s) + "\n" +
             "    config:\n      meta:\n        connection: " + CONNECTIONS[c] + "\n    tables:\n";
      for (int t = 0; t < 10; ++t) yml += "      - name: t" + std::to_string(t) + "\n";
    }
    put(dir / "models" / "sources" / ("conn_" + std::to_string(c) + ".yml"), yml);
  }
  for (int i = 0; i < n; ++i) {
    const int folder = i % 10;
    fs::path rel = fs::path("models") / ("f" + std::to_string(folder));
    if (i % 3 == 0) rel /= "sub";
    std::string sql;
    if (i % 4 != 0) {
      std::string mat = MATS[i % 5];
      if (i % 97 == 0) mat = "f_tabel";  // a typo now and then
      sql += "{{ config(materialized='" + mat + "'";
      if (i % 7 == 0) sql += ", unique_key='id'";
      if (i % 11 == 0) sql += ", post_hook=[{'sql': 'select 1', 'connection': 'lake'}]";
      sql += ", tags=['t" + std::to_string(i % 5) + "']) }}\n";
    }
    sql += "-- model " + std::to_string(i) + "\nselect *\nfrom ";
    if (i > 0 && i % 2 == 0) {
      sql += "{{ ref('m" + std::to_string(i - 1) + "') }}";
    } else {
      const int c = i % 3 == 1 ? 0 : i % 3;
      sql += "{{ source('src_" + std::to_string(c) + "_" + std::to_string(i % 10) + "', 't" +
             std::to_string((i / 10) % 10) + "') }}";
    }
    sql += "\nwhere amount > 0\n";
    put(dir / rel / ("m" + std::to_string(i) + ".sql"), sql);
  }
  // A ref chain met against walk order: c00 refs c01 ... c49, which reads a foreign source.
  for (int i = 0; i < 50; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "c%02d", i);
    char next[8];
    std::snprintf(next, sizeof next, "c%02d", i + 1);
    put(dir / "models" / "chain" / (std::string(name) + ".sql"),
        i < 49 ? std::string("select * from {{ ref('") + next + "') }}"
               : std::string("select * from {{ source('src_1_0', 't0') }}"));
  }
  // 100 incremental models without a key, 100 captured tables (with keys and columns) and their
  // generated base views, and a 500-entry ledger.
  std::string src =
      "version: 2\nsources:\n  - name: captured\n    config:\n      meta:\n"
      "        connection: pg\n    tables:\n";
  std::vector<std::string> store;
  for (int i = 0; i < 100; ++i) {
    const std::string t = "cap" + std::to_string(i);
    src += "      - name: " + t + "\n";
    put(dir / "models" / "inc" / ("inc" + std::to_string(i) + ".sql"),
        "{{ config(materialized='f_incremental') }}\nselect * from {{ source('captured', '" + t + "') }}");
    store.push_back(
        "insert into relations (connection, database, schema, table_name, primary_key, captured_at) "
        "values ('pg', NULL, 'public', '" +
        t + "', '[\"id\"]', now())");
    for (const char* col : {"id", "Amount", "region", "CreatedAt"}) {
      store.push_back(
          "insert into relation_columns (connection, database, schema, table_name, position, "
          "column_name) values ('pg', NULL, 'public', '" +
          t + "', 1, '" + col + "')");
    }
    put(dir / "models" / "base" / "pg" / ("base_pg__" + t + ".sql"),
        "-- generated by `qel generate-base-views`\nselect id, amount, region, createdat\n"
        "from {{ source('captured', '" +
            t + "') }}\n");
  }
  put(dir / "models" / "sources" / "captured.yml", src);
  fs::create_directories(dir / ".qel");
  {
    auto db = qel::duck::Database::open((dir / ".qel" / "metadata.duckdb").string());
    qel::duck::Connection con(db);
    con.query(qel::metadata::store::SCHEMA_SQL);
    for (const auto& sql : store) con.query(sql);
  }
  std::string ledger = "{\"version\": 1, \"entries\": [";
  for (int i = 0; i < 500; ++i) {
    if (i) ledger += ", ";
    ledger +=
        "{\"name\": \"n" + std::to_string(i) + "\", \"alias\": \"\", \"connection\": \"" + CONNECTIONS[i % 3] + "\"}";
  }
  put(dir / ".qel" / "materializations.json", ledger + "]}");
  return (dir / "profiles").string();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 15;
  const fs::path root = fs::temp_directory_path() / ("vetmark_bench_" + std::to_string(::getpid()));
  const std::string p100 = make_project(root / "p100", 100);
  const std::string p1000 = make_project(root / "p1000", 1000);
  // The diagnosis in this process, one whole call a side.
  std::size_t r100 = 0, r1000 = 0;
  auto checkup = [](const fs::path& dir, const std::string& profiles, std::size_t& results) {
    return [&results, dir, profiles] {
      results = qel::cli::vetmark::run_checkup(dir.string(), profiles)["results"].size();
    };
  };
  auto [t100, t1000] = bench::pairs(runs, checkup(root / "p100", p100, r100), checkup(root / "p1000", p1000, r1000));
  bench::report("vetmark's diagnosis in process", "100 models", t100, "1,000 models", t1000, 12.0);
  std::printf("  findings: %zu and %zu; 1,000 models median %.1f ms (goal <= 200 ms) %s\n", r100, r1000, t1000.median(),
              t1000.median() <= 200 ? "ok" : "OVER");

  const int pairs = argc > 2 ? std::max(5, std::atoi(argv[2])) : 10;
  const fs::path bare = root / "p1000_without_store";
  fs::copy(root / "p1000", bare, fs::copy_options::recursive);
  fs::remove(bare / ".qel" / "metadata.duckdb");
  // The diagnosis exits 1 when it suggests repairs, as it does here.
  auto vetmark = [](const fs::path& dir) {
    return [dir] {
      bench::run_quiet(
          {QEL_BINARY, "vetmark", "--project-dir", dir.string(), "--profiles-dir", (dir / "profiles").string()}, {},
          false, 1);
    };
  };
  auto [without, with] = bench::pairs(pairs, vetmark(bare), vetmark(root / "p1000"));
  bench::report("qel vetmark, 1,000 models", "without a metadata store", without, "with the store", with, 1.1);
  auto [small, large] = bench::pairs(pairs, vetmark(root / "p100"), vetmark(root / "p1000"));
  bench::report("qel vetmark, with the store", "100 models", small, "1,000 models", large, 12.0);
  fs::remove_all(root);
  return 0;
}

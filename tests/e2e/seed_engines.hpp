// What the seed tests on the three engines share: the shop with a DuckDB, a SQLite and a
// PostgreSQL warehouse (targets "duck", "lite" and "pg", the last in a schema of the test's own,
// dropped after it), `qel seed` from the built binary through the local transfer tool, statements
// through each engine's own client, and the seed's records in the ledger and the metadata store.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/metadata/store.hpp"
#include "qel/utils/materialization_ledger.hpp"
#include "support/testing.hpp"

namespace qel::testing {

class SeedOnEngines : public ::testing::Test {
 protected:
  ShopProject shop;
  TempDir& dir = shop.tmp;
  std::string pg_schema;

  explicit SeedOnEngines(const std::string& pg_prefix) : pg_schema(pg_prefix + std::to_string(::getpid())) {}

  void SetUp() override { shop.project().warehouses(pg_schema).sling_home(); }
  void TearDown() override {
    if (have_postgres()) psql("drop schema if exists " + pg_schema + " cascade");
  }

  std::string schema(const std::string& target) const { return target == "pg" ? pg_schema : "main"; }

  qel::process::Options seed_options(const std::string& target, const std::vector<std::string>& more) {
    std::vector<std::string> args = {"--target", target};
    args.insert(args.end(), more.begin(), more.end());
    auto opts = shop.qel_run("seed", args, "", QEL_SLING_STANDIN);
    opts.env.erase("QEL_DBT");  // a seed placed by no config asks no dbt
    return opts;
  }
  qel::process::Result qel_seed(const std::string& target, const std::vector<std::string>& more = {}) {
    return qel::process::run(seed_options(target, more));
  }

  // Statements through the engine's own client; "S." stands for the seeds' schema.
  void exec(const std::string& target, const std::string& sql) {
    const std::string s = qel::text::replace_all(sql, "S.", schema(target) + ".");
    if (target == "duck") {
      qel::duck::Connection(qel::duck::Database::open(dir / "wh.duckdb")).query(s);
    } else if (target == "lite") {
      SqliteFile(dir / "wh.sqlite").exec(s);
    } else {
      psql(s);
    }
  }

  // The ledger's entries of the seed `name`, and the store's records of its relation.
  std::vector<qel::Value> ledger(const std::string& name) {
    std::vector<qel::Value> out;
    for (const auto& e : qel::utils::materialization_ledger::read_entries(shop.dir))
      if (qel::value_text(qel::member(e, "name")) == name) out.push_back(e);
    return out;
  }
  std::vector<qel::Value> store_records(const std::string& relation) {
    std::vector<qel::Value> out;
    for (const auto& row : qel::metadata::store::MetadataStore(shop.dir).table_rows("landed_relations"))
      if (qel::value_text(qel::member(row, "relation")) == relation) out.push_back(row);
    return out;
  }
};

}  // namespace qel::testing

// Snapshots in the dbt stand-in, on real DuckDB and SQLite files: a {% snapshot %} block with the
// timestamp strategy and a YAML-configured one with the check strategy keep their history across
// runs, run inside build after what they read, and stop the parse when misconfigured.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qel/core/files.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "standin_run.hpp"
#include "support/testing.hpp"

namespace {

using qel::Value;
using qel::testing::write_file;

using Rows = std::vector<std::vector<Value>>;

Rows sqlite_rows(const std::string& db, const std::string& sql) {
  try {
    return qel::testing::SqliteFile(db, true).values(sql);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return {};
  }
}

class DbtSnapshots : public dbt_standin_testing::StandinFixture<::testing::TestWithParam<std::string>> {
 protected:
  bool duck() const { return GetParam() == "duckdb"; }

  void SetUp() override {
    write_file(project + "/dbt_project.yml",
               "name: shop\nversion: '1.0.0'\nprofile: shop\n"
               "snapshots:\n  shop:\n    +target_schema: snapshots\n");
    write_file(project + "/seeds/raw_customers.csv",
               "id,name,updated_at\n1,Ann,2024-01-01 00:00:00\n2,Bob,2024-01-01 00:00:00\n");
    write_file(project + "/snapshots/customers.sql", R"({% snapshot customers_snapshot %}
{{ config(unique_key='id', strategy='timestamp', updated_at='updated_at') }}
select * from {{ ref('raw_customers') }}
{% endsnapshot %}
)");
    // a YAML-configured snapshot takes dbt's schema naming, not target_schema
    write_file(project + "/snapshots/names.yml", R"(snapshots:
  - name: names_snapshot
    relation: ref('raw_customers')
    config:
      target_schema: null
      schema: hist
      unique_key: id
      strategy: check
      check_cols: [name]
    columns:
      - name: id
        data_tests: [not_null]
)");
    // a table: a SQLite view cannot read another schema's file
    write_file(project + "/models/current_customers.sql",
               "{{ config(materialized='table') }}\n"
               "select id, name from {{ ref('customers_snapshot') }} where dbt_valid_to is null\n");
    write_file(profiles + "/profiles.yml",
               "shop:\n  target: " + GetParam() +
                   "\n  outputs:\n    duckdb:\n      type: duckdb\n      path: " + project +
                   "/shop.duckdb\n      schema: main\n    sqlite:\n      type: sqlite\n      schema: main\n"
                   "      schemas_and_paths:\n        main: " +
                   project + "/main.db\n      schema_directory: " + project + "\n");
  }

  // `select COLS from schema.table TAIL` on the engine the run used (SQLite: one file per schema).
  Rows rows(const std::string& schema, const std::string& table, const std::string& cols,
            const std::string& tail = "") {
    if (duck()) {
      return dbt_standin_testing::duck_rows(project + "/shop.duckdb",
                                            "select " + cols + " from " + schema + "." + table + " " + tail);
    }
    return sqlite_rows(project + "/" + schema + ".db", "select " + cols + " from " + table + " " + tail);
  }

  // (id, name, valid_to is null) of every version, ordered.
  std::vector<std::string> history(const std::string& schema, const std::string& table) {
    std::vector<std::string> out;
    for (const auto& r : rows(schema, table, "id, name, dbt_valid_to is null", "order by id, dbt_valid_from")) {
      out.push_back(qel::value_text(r[0]) + " " + qel::value_text(r[1]) +
                    (qel::value_text(r[2]) == "1" || r[2] == true ? " open" : " closed"));
    }
    return out;
  }
};

TEST_P(DbtSnapshots, KeepHistoryAcrossRunsWithBothStrategies) {
  auto r = dbt({"build"});
  ASSERT_EQ(r.code, 0) << r.out;
  // seeds, then the snapshots that read them, then their test and the model that reads a snapshot
  auto seed_at = r.out.find("OK loaded seed file main.raw_customers");
  auto snap_at = r.out.find("OK snapshotted snapshots.customers_snapshot");
  auto model_at = r.out.find("OK created sql table model main.current_customers");
  ASSERT_NE(seed_at, std::string::npos) << r.out;
  ASSERT_NE(snap_at, std::string::npos) << r.out;
  ASSERT_NE(model_at, std::string::npos) << r.out;
  EXPECT_LT(seed_at, snap_at);
  EXPECT_LT(snap_at, model_at);
  EXPECT_NE(r.out.find("OK snapshotted main_hist.names_snapshot"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PASS not_null_names_snapshot_id"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Found 1 model, 2 snapshots, 1 data test, 1 seed"), std::string::npos) << r.out;

  // the first run copies the rows; the timestamp strategy dates them by updated_at
  auto first = rows("snapshots", "customers_snapshot", "id, cast(dbt_valid_from as varchar), dbt_valid_to, dbt_scd_id",
                    "order by id");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(qel::text::starts_with(qel::value_text(first[0][1]), "2024-01-01 00:00:00")) << first[0][1];
  EXPECT_TRUE(first[0][2].is_null());
  EXPECT_EQ(qel::value_text(first[0][3]).size(), 32u);
  EXPECT_NE(first[0][3], first[1][3]);

  // Ann changes (and is dated later), Carl arrives, Bob stays
  write_file(project + "/seeds/raw_customers.csv",
             "id,name,updated_at\n1,Anne,2024-02-01 00:00:00\n2,Bob,2024-01-01 00:00:00\n3,Carl,2024-02-01 00:00:00\n");
  ASSERT_EQ(dbt({"seed"}).code, 0);
  r = dbt({"snapshot"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Finished running 2 snapshots"), std::string::npos) << r.out;
  const std::vector<std::string> want = {"1 Ann closed", "1 Anne open", "2 Bob open", "3 Carl open"};
  EXPECT_EQ(history("snapshots", "customers_snapshot"), want);
  EXPECT_EQ(history("main_hist", "names_snapshot"), want);
  // the closed version ends when the new one starts
  auto ann = rows("snapshots", "customers_snapshot", "cast(dbt_valid_to as varchar), cast(dbt_updated_at as varchar)",
                  "where id = 1 order by dbt_valid_from");
  ASSERT_EQ(ann.size(), 2u);
  EXPECT_TRUE(qel::text::starts_with(qel::value_text(ann[0][0]), "2024-02-01 00:00:00")) << ann[0][0];
  EXPECT_TRUE(qel::text::starts_with(qel::value_text(ann[1][1]), "2024-02-01 00:00:00")) << ann[1][1];

  // nothing changed: nothing added
  r = dbt({"snapshot"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(history("snapshots", "customers_snapshot"), want);
  EXPECT_EQ(history("main_hist", "names_snapshot"), want);
  auto ids = rows("snapshots", "customers_snapshot", "count(distinct dbt_scd_id), count(*)");
  EXPECT_EQ(ids[0][0], ids[0][1]);

  // the manifest knows the snapshots as dbt does
  Value m = qel::parse_json(qel::files::read_text(project + "/target/manifest.json"));
  const Value& snap = m["nodes"]["snapshot.shop.customers_snapshot"];
  EXPECT_EQ(snap["resource_type"], "snapshot");
  EXPECT_EQ(snap["config"]["materialized"], "snapshot");
  EXPECT_EQ(snap["config"]["strategy"], "timestamp");
  EXPECT_EQ(snap["fqn"], Value({"shop", "customers", "customers_snapshot"}));
  EXPECT_EQ(snap["depends_on"]["nodes"], Value({"seed.shop.raw_customers"}));
  EXPECT_EQ(m["nodes"]["snapshot.shop.names_snapshot"]["depends_on"]["nodes"], Value({"seed.shop.raw_customers"}));
  EXPECT_EQ(m["nodes"]["model.shop.current_customers"]["depends_on"]["nodes"],
            Value({"snapshot.shop.customers_snapshot"}));
}

TEST_P(DbtSnapshots, CheckAllAddsNewColumnsAndHardDeletesCloseRows) {
  write_file(project + "/snapshots/names.yml", R"(snapshots:
  - name: names_snapshot
    relation: ref('raw_customers')
    config:
      unique_key: id
      strategy: check
      check_cols: all
      invalidate_hard_deletes: true
)");
  ASSERT_EQ(dbt({"build"}).code, 0);
  // Bob is gone and a column arrives: every open row gets a new version, Bob's is closed
  write_file(project + "/seeds/raw_customers.csv", "id,name,updated_at,tier\n1,Ann,2024-01-01 00:00:00,gold\n");
  ASSERT_EQ(dbt({"seed", "--full-refresh"}).code, 0);
  auto r = dbt({"snapshot", "-s", "names_snapshot"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(history("snapshots", "names_snapshot"),
            (std::vector<std::string>{"1 Ann closed", "1 Ann open", "2 Bob closed"}));
  auto tiers = rows("snapshots", "names_snapshot", "tier", "order by dbt_valid_from, id");
  ASSERT_EQ(tiers.size(), 3u);
  EXPECT_EQ(tiers[2][0], "gold");
}

TEST_P(DbtSnapshots, MisconfiguredSnapshotStopsTheParse) {
  write_file(project + "/snapshots/customers.sql", R"({% snapshot customers_snapshot %}
{{ config(unique_key='id', strategy='timestamp') }}
select * from {{ ref('raw_customers') }}
{% endsnapshot %}
)");
  auto r = dbt({"snapshot"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("Compilation Error in snapshot customers_snapshot (snapshots/customers.sql)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("'updated_at'"), std::string::npos) << r.out;

  write_file(project + "/snapshots/customers.sql", "{% snapshot customers_snapshot %}\nselect 1 as id\n");
  r = dbt({"parse"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("'endsnapshot'"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Engines, DbtSnapshots, ::testing::Values("duckdb", "sqlite"));

}  // namespace

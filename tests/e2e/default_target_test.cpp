// The profile's default target named through `{{ env_var() }}`, from the built binary with the dbt
// stand-in: every verb that tells the default target's nodes from the federated ones reads the
// rendered name, so a source declared on the default output stays dbt's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel/core/duck.hpp"
#include "qel/core/process.hpp"
#include "support/testing.hpp"

using qel::testing::TempDir;
using qel::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A DuckDB default target `dev` named by an env_var that only the environment sets, a SQLite output
// `ops` beside it, a source declared on `dev` (with a freshness rule and a data test) and a
// federation model without a target of its own.
struct Shop : qel::testing::ShopProject {
  Shop() {
    project("model-paths: [models]\ntest-paths: [tests]\n")
        .profile({{"dev", duckdb_output()}, {"ops", sqlite_output()}}, "\"{{ env_var('QEL_T', 'nowhere') }}\"")
        .model("orders", "select 1 as id union all select 2 as id\n")
        .model("landed", "{{ config(materialized='f_table') }}\nselect 1 as id\n")
        .file("models/schema.yml",
              "version: 2\nsources:\n  - name: crm\n    schema: main\n    meta: {connection: dev}\n"
              "    loaded_at_field: loaded_at\n    freshness: {warn_after: {count: 1, period: day}}\n"
              "    tables:\n      - name: accounts\n")
        .file("tests/assert_no_negative_amounts.sql",
              "select * from {{ source('crm', 'accounts') }} where amount < 0\n");
    auto db = qel::duck::Database::open(dir + "/shop.duckdb");
    qel::duck::Connection c(db);
    c.query("create table accounts as select 1 as id, 10.5 as amount, now() as loaded_at");
  }

  qel::process::Result qel(const std::vector<std::string>& args) const {
    qel::process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    o.env = {{"QEL_DBT", QEL_DBT_STANDIN},
             {"DBT_PROFILES_DIR", dir},
             {"QEL_SLING_BINARY", QEL_SLING_STANDIN},
             {"QEL_T", "dev"}};
    return qel::process::run(o);
  }
};

}  // namespace

TEST(EnvVarDefaultTarget, EveryVerbReadsTheRenderedTarget) {
  Shop shop;
  auto compiled = shop.qel({"compile"});
  ASSERT_EQ(compiled.code, 0) << compiled.out << compiled.err;
  auto ran = shop.qel({"run", "--select", "orders"});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;

  auto shown = shop.qel({"show", "--select", "orders"});
  EXPECT_EQ(shown.code, 0) << shown.out << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("Previewing node 'orders' on dev (compiled SQL), 2 row(s)"));

  auto fresh = shop.qel({"source", "freshness"});
  EXPECT_EQ(fresh.code, 0) << fresh.out << fresh.err;
  EXPECT_THAT(fresh.err, Not(HasSubstr("non-default connections")));
  EXPECT_THAT(fresh.out, HasSubstr("PASS freshness of crm.accounts"));

  auto tested = shop.qel({"test"});
  EXPECT_EQ(tested.code, 0) << tested.out << tested.err;
  EXPECT_THAT(tested.out, Not(HasSubstr("FEDERATED")));
  EXPECT_THAT(tested.out, HasSubstr("PASS assert_no_negative_amounts"));

  auto cloned = shop.qel({"clone", "--state", shop.dir + "/target"});
  EXPECT_THAT(cloned.err,
              HasSubstr("are not cloned — each lives on its own engine, where only a run lands it: landed (dev)"));
}

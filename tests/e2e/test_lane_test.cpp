// `qel test` from the built binary with the dbt stand-in: a data test on a source that lives on a
// SQLite output runs through the federation lane, the others through dbt, both in one
// run_results.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "qel/core/process.hpp"
#include "qel/core/value.hpp"
#include "support/testing.hpp"

using qel::Value;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;
using ::testing::HasSubstr;

namespace {

struct Shop : qel::testing::ShopProject {
  Shop() {
    project("model-paths: [models]\ntest-paths: [tests]\n")
        .profile({{"dev", duckdb_output()}, {"ops", sqlite_output()}})
        .model("orders", "select 1 as id union all select 2 as id\n")
        .file("models/schema.yml",
              "version: 2\nmodels:\n  - name: orders\n    columns:\n      - name: id\n        tests: [not_null]\n"
              "sources:\n  - name: crm\n    schema: main\n    meta: {connection: ops}\n    tables:\n      - name: "
              "accounts\n")
        .file("tests/assert_no_negative_amounts.sql",
              "select * from {{ source('crm', 'accounts') }} where amount < 0\n");
    sql("create table accounts(id integer, amount real);"
        "insert into accounts values (1, 10.5), (2, -3), (3, -4);");
  }
  void sql(const std::string& statements) const { qel::testing::SqliteFile(dir + "/ops.db").exec(statements); }
  qel::process::Result qel(const std::vector<std::string>& args) const {
    qel::process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    o.env = {{"QEL_DBT", QEL_DBT_STANDIN}, {"DBT_PROFILES_DIR", dir}, {"QEL_SLING_BINARY", QEL_SLING_STANDIN}};
    return qel::process::run(o);
  }
  Value results() const { return Value::parse(read_file(dir + "/target/run_results.json")); }
};

std::string status_of(const Value& results, const std::string& unique_id) {
  for (const auto& r : results["results"])
    if (r["unique_id"] == unique_id) return r["status"].get<std::string>();
  return "absent";
}

}  // namespace

TEST(TestLane, FederatedTestRunsOnTheLaneAndJoinsDbtsResults) {
  Shop shop;
  ASSERT_EQ(shop.qel({"run"}).code, 0);

  auto failing = shop.qel({"test"});
  EXPECT_EQ(failing.code, 1) << failing.out << failing.err;
  EXPECT_THAT(failing.out, HasSubstr("1 of 1 FAIL assert_no_negative_amounts [FEDERATED FAIL 2 in "));
  EXPECT_THAT(failing.out, HasSubstr("PASS not_null_orders_id"));
  // dbt never ran the lane's test itself.
  EXPECT_THAT(failing.out, ::testing::Not(HasSubstr("FAIL 2 assert_no_negative_amounts")));
  auto results = shop.results();
  EXPECT_EQ(status_of(results, "test.shop.assert_no_negative_amounts"), "fail");
  EXPECT_EQ(status_of(results, "test.shop.not_null_orders_id.0"), "absent") << results.dump();

  shop.sql("delete from accounts where amount < 0;");
  auto passing = shop.qel({"test"});
  EXPECT_EQ(passing.code, 0) << passing.out << passing.err;
  EXPECT_THAT(passing.out, HasSubstr("1 of 1 PASS assert_no_negative_amounts [FEDERATED PASS in "));
  EXPECT_EQ(status_of(shop.results(), "test.shop.assert_no_negative_amounts"), "pass");
}

TEST(TestLane, WithoutFederatedTestsTheCommandIsDbts) {
  Shop shop;
  std::filesystem::remove(shop.dir + "/tests/assert_no_negative_amounts.sql");
  ASSERT_EQ(shop.qel({"run"}).code, 0);
  auto r = shop.qel({"test"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("FEDERATED")));
  EXPECT_THAT(r.out, HasSubstr("PASS not_null_orders_id"));
}

// The lane chooses from the tests that the user's selection names, whatever flags name them.
TEST(TestLane, SelectorChoosesTheLanesTestsAsItChoosesDbts) {
  Shop shop;
  write_file(shop.dir + "/selectors.yml",
             "selectors:\n"
             "  - name: orders_only\n    definition: orders\n"
             "  - name: everything\n    definition: {union: [orders, 'source:crm']}\n");
  ASSERT_EQ(shop.qel({"run"}).code, 0);

  // The failing federated test is not selected: it must not run.
  auto only = shop.qel({"test", "--selector", "orders_only"});
  EXPECT_EQ(only.code, 0) << only.out << only.err;
  EXPECT_THAT(only.out, ::testing::Not(HasSubstr("assert_no_negative_amounts")));
  EXPECT_THAT(only.out, HasSubstr("PASS not_null_orders_id"));

  // Selected beside dbt's own: dbt runs its test only, the lane runs the other.
  auto both = shop.qel({"test", "--selector", "everything"});
  EXPECT_EQ(both.code, 1) << both.out << both.err;
  EXPECT_THAT(both.out, HasSubstr("1 of 1 FAIL assert_no_negative_amounts [FEDERATED FAIL 2 in "));
  EXPECT_THAT(both.out, HasSubstr("PASS not_null_orders_id"));
  EXPECT_THAT(both.out, ::testing::Not(HasSubstr("FAIL 2 assert_no_negative_amounts")));
  EXPECT_EQ(status_of(shop.results(), "test.shop.assert_no_negative_amounts"), "fail");
}

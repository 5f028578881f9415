// The verbs from the built `qel` binary, with the dbt stand-in, on a project that holds macros: a
// dispatching macro, a generate_schema_name override, a generic test written as a macro, a seed
// folder disabled through a var in dbt_project.yml, and unit tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/process.hpp"
#include "support/testing.hpp"

using qel::testing::TempDir;
using qel::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct MacroShop : qel::testing::ShopProject {
  MacroShop() {
    project(R"(seeds:
  shop:
    +schema: raw
    extra:
      +enabled: "{{ var('load_extra', false) }}"
models:
  shop:
    +materialized: table
)");
    profile({{"dev", duckdb_output()}});
    file("macros/money.sql", R"({% macro cents_to_dollars(col) -%}
{{ return(adapter.dispatch('cents_to_dollars')(col)) }}
{%- endmacro %}
{% macro default__cents_to_dollars(col) %}({{ col }} / 100.0){% endmacro %}
{% macro duckdb__cents_to_dollars(col) %}round({{ col }} / 100.0, 2){% endmacro %}
{% macro generate_schema_name(custom_schema_name, node) -%}
{{ custom_schema_name | trim if custom_schema_name is not none else target.schema }}
{%- endmacro %}
{% test positive(model, column_name) %}select * from {{ model }} where {{ column_name }} <= 0{% endtest %}
)");
    seed("payments", "id,cents\n1,1250\n2,999\n");
    seed("extra/ignored", "id\n1\n");
    model("payments_usd", "select id, {{ cents_to_dollars('cents') }} as usd from {{ ref('payments') }}\n");
    file("models/schema.yml", R"(version: 2
models:
  - name: payments_usd
    columns:
      - name: usd
        data_tests: [positive]
unit_tests:
  - name: cents_become_dollars
    model: payments_usd
    given:
      - input: ref('payments')
        rows:
          - {id: 7, cents: 12345}
          - {id: 8, cents: 5}
    expect:
      rows:
        - {id: 8, usd: 0.05}
        - {id: 7, usd: 123.45}
)");
  }
  qel::process::Result qel(const std::vector<std::string>& args) const {
    qel::process::Options o;
    o.argv = {qel::testing::binary_dir() + "/bin/qel"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    o.env = {{"QEL_DBT", QEL_DBT_STANDIN},
             {"DBT_PROFILES_DIR", dir},
             {"QEL_SLING_BINARY", QEL_SLING_STANDIN},
             {"HOME", tmp / "home"}};
    return qel::process::run(o);
  }
  std::vector<std::vector<qel::Value>> duck(const std::string& sql) const {
    auto d = qel::duck::Database::open(dir + "/shop.duckdb", {{"access_mode", "READ_ONLY"}});
    qel::duck::Connection c(d);
    return c.query(sql).rows;
  }
  std::vector<std::string> relations() const {
    std::vector<std::string> out;
    for (const auto& row : duck("select table_schema || '.' || table_name from information_schema.tables order by 1")) {
      out.push_back(row[0].get<std::string>());
    }
    return out;
  }
};

}  // namespace

TEST(MacrosE2E, SeedBuildTestShowRetract) {
  MacroShop shop;
  // qel's own seed lands the CSV where dbt's configs and the override put it
  auto r = shop.qel({"seed", "-s", "payments"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("seed file raw.payments"));
  EXPECT_THAT(shop.relations(), ::testing::ElementsAre("raw.payments"));

  // dbt's build: the override puts the seed in `raw`, the dispatch picks the DuckDB variant, the
  // seed folder disabled by the var is neither listed nor built
  r = shop.qel({"build"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("ignored")));
  EXPECT_THAT(r.out, HasSubstr("PASS payments_usd::cents_become_dollars"));
  EXPECT_THAT(shop.relations(), ::testing::ElementsAre("main.payments_usd", "raw.payments"));
  EXPECT_EQ(shop.duck("select usd::varchar from main.payments_usd order by id")[0][0], "12.5");

  r = shop.qel({"test"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("PASS positive_payments_usd_usd"));
  EXPECT_THAT(r.out, HasSubstr("PASS payments_usd::cents_become_dollars"));
  r = shop.qel({"ls", "--resource-type", "unit_test"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("unit_test:shop.cents_become_dollars"));

  r = shop.qel({"show", "-s", "payments_usd"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("12.5"));

  // retract takes back what the ledger holds: nothing of the project is left
  r = shop.qel({"retract", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(shop.relations(), ::testing::IsEmpty());

  // a unit test that fails says how, and build does not build its model
  std::string yml = qel::files::read_text(shop.dir + "/models/schema.yml");
  yml.replace(yml.find("usd: 0.05"), 9, "usd: 0.06");
  write_file(shop.dir + "/models/schema.yml", yml);
  r = shop.qel({"build"});
  EXPECT_NE(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("FAIL 1 payments_usd::cents_become_dollars"));
  EXPECT_THAT(r.out, HasSubstr("SKIP relation main.payments_usd"));
  EXPECT_THAT(r.out, HasSubstr("→ ,8 ,0.06→0.05"));
  EXPECT_THAT(shop.relations(), Not(::testing::Contains("main.payments_usd")));
}

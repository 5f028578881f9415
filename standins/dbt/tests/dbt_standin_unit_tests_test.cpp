// Unit tests (`unit_tests:` in properties YAML) in the dbt stand-in: given rows in dict and csv
// form (inline and from a fixture file), a seed read from its own file, a source input, the
// expected rows compared in any order, on DuckDB and SQLite files; their place in build (before
// the model, which a failure skips), their listing, the manifest, and the errors dbt reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "standin_run.hpp"
#include "support/testing.hpp"

namespace {

using qel::Value;
using qel::testing::write_file;

// Runs one small project on the engine that the test parameter names. The parameter becomes the
// profile's target, so the same models and YAML serve both engines. Nothing is built beforehand: a
// test that needs relations in the database has to run build itself.
class DbtUnitTests : public dbt_standin_testing::StandinFixture<::testing::TestWithParam<std::string>> {
 protected:
  void SetUp() override {
    write_file(project + "/dbt_project.yml", "name: shop\nprofile: shop\nmodels:\n  shop:\n    +materialized: table\n");
    write_file(profiles + "/profiles.yml",
               "shop:\n  target: " + GetParam() + "\n  outputs:\n    duckdb: {type: duckdb, path: " + project +
                   "/shop.duckdb, schema: main}\n    sqlite:\n      type: sqlite\n      schema: main\n"
                   "      schemas_and_paths: {main: " +
                   project + "/main.db}\n      schema_directory: " + project + "\n");
    write_file(project + "/seeds/raw_customers.csv", "id,email,tld\n1,a@example.com,example.com\n2,b@x.org,x.org\n");
    // Only example.com is a known domain. The unit test domains_from_the_seed gives no rows for
    // ref('domains'), so its outcome hangs on this file.
    write_file(project + "/seeds/domains.csv", "tld\nexample.com\n");
    write_file(project + "/seeds/payments.csv", "id,amount\n1,1\n2,2\n");
    write_file(project + "/models/stg_customers.sql", "select id, email, tld from {{ ref('raw_customers') }}\n");
    write_file(project + "/models/dim_customers.sql",
               "select c.id, c.email, case when d.tld is null then false else true end as is_valid\n"
               "from {{ ref('stg_customers') }} c left join {{ ref('domains') }} d on c.tld = d.tld\n");
    write_file(project + "/models/customer_count.sql", "select count(*) as n from {{ ref('dim_customers') }}\n");
    // The filter matters to doubled_amounts: the given row {id: 4, amount: -1} does not pass it,
    // so the expected {id: 4, doubled: -2} has no counterpart.
    write_file(project + "/models/doubled.sql",
               "select id, amount * 2 as doubled from {{ source('raw', 'payments') }} where amount > 0\n");
    // The second row ends in a comma, so its tld is null. A null joins no domain, and is_valid
    // comes out false, as the expectation for id 2 says.
    write_file(project + "/tests/fixtures/three_customers.csv",
               "id,email,tld\n1,a@example.com,example.com\n2,b@x.org,\n3,c@y.org,y.org\n");
    // The first two unit tests hold; valid_emails leaves email out of one given row and lists its
    // expected rows in reverse. doubled_amounts fails in three ways: it expects 11 where 5 * 2
    // gives 10, expects a row for id 4 that the filter drops, and leaves out id 1, for which the
    // model gives 2.
    write_file(project + "/models/schema.yml", R"(version: 2
sources:
  - name: raw
    schema: main
    tables: [{name: payments}]
models:
  - name: dim_customers
    columns:
      - name: id
        data_tests: [not_null]
unit_tests:
  - name: valid_emails
    model: dim_customers
    given:
      - input: ref('stg_customers')
        rows:
          - {id: 1, email: a@example.com, tld: example.com}
          - {id: 2, tld: unknown.com}
      - input: ref('domains')
        format: csv
        rows: |
          tld
          example.com
    expect:
      rows:
        - {id: 2, is_valid: false}
        - {id: 1, is_valid: true}
  - name: domains_from_the_seed
    model: dim_customers
    given:
      - input: ref('stg_customers')
        format: csv
        fixture: three_customers
    expect:
      format: csv
      rows: |
        id,is_valid
        1,true
        2,false
        3,false
  - name: doubled_amounts
    model: doubled
    given:
      - input: source('raw', 'payments')
        rows:
          - {id: 1, amount: 1}
          - {id: 2, amount: 2}
          - {id: 3, amount: 3}
          - {id: 4, amount: -1}
          - {id: 5, amount: 5}
    expect:
      rows:
        - {id: 2, doubled: 4}
        - {id: 3, doubled: 6}
        - {id: 4, doubled: -2}
        - {id: 5, doubled: 11}
)");
  }

  // Runs ls quietly, so that the output can be compared line by line, in order, without log lines
  // between the names.
  std::vector<std::string> listed(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"ls", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = dbt(args);
    EXPECT_EQ(r.code, 0) << r.out;
    return qel::text::splitlines(r.out);
  }

  // Records a failure, with the whole output, if the text is absent. Two offsets compared prove an
  // order. A missing text gives npos, the largest size_t, so on the right of an EXPECT_LT only the
  // EXPECT_NE here catches it.
  static std::size_t at(const std::string& out, const std::string& what) {
    std::size_t i = out.find(what);
    EXPECT_NE(i, std::string::npos) << what << "\n" << out;
    return i;
  }
};

// The order of the runs counts: docs and test work on the relations and compiled files that the
// builds before them left.
TEST_P(DbtUnitTests, BuildRunsThemBeforeTheirModelAndAFailureSkipsIt) {
  auto r = dbt({"build"});
  EXPECT_EQ(r.code, 1) << r.out;
  // after the inputs are built, before the model; passing ones let it build
  EXPECT_LT(at(r.out, "OK created sql table model main.stg_customers"),
            at(r.out, "START unit_test dim_customers::valid_emails"));
  EXPECT_LT(at(r.out, "PASS dim_customers::valid_emails ....."), at(r.out, "START sql table model main.dim_customers"));
  at(r.out, "PASS dim_customers::domains_from_the_seed ");
  at(r.out, "OK created sql table model main.customer_count");
  // a failing one skips its model and what is built on it
  at(r.out, "FAIL 1 doubled::doubled_amounts");
  at(r.out, "SKIP relation main.doubled");
  at(r.out, "Finished running 3 seeds, 4 table models, 3 unit tests, 1 data test in ");
  at(r.out, "Failure in unit_test doubled_amounts (models/schema.yml)");
  // unchanged rows away from a change fold into "...", a changed cell reads expected→actual
  at(r.out,
     "actual differs from expected:\n\n"
     "@@ ,id ,doubled\n"
     "...,...,...\n"
     "   ,3  ,6\n"
     "---,4  ,-2\n"
     "→  ,5  ,11→10\n"
     "+++,1  ,2\n");
  at(r.out, "compiled code at target/compiled/shop/models/doubled/doubled_amounts.sql");
  // Three seeds, three tables, two unit tests and the data test pass, which makes 9;
  // doubled_amounts is the error and the model doubled the skip.
  at(r.out, "Done. PASS=9 WARN=0 ERROR=1 SKIP=1 TOTAL=11");

  Value rr = qel::parse_json(qel::files::read_text(project + "/target/run_results.json"));
  std::map<std::string, std::pair<std::string, Value>> status;
  for (const auto& x : rr["results"])
    status[x["unique_id"].get<std::string>()] = {x["status"].get<std::string>(), x["failures"]};
  EXPECT_EQ(status["unit_test.shop.dim_customers.valid_emails"], std::make_pair(std::string("pass"), Value(0)));
  // failures counts the failed test once, not the three rows that differ.
  EXPECT_EQ(status["unit_test.shop.doubled.doubled_amounts"], std::make_pair(std::string("fail"), Value(1)));
  EXPECT_EQ(status["model.shop.doubled"].first, "skipped");
  // The file is there although the model was skipped, because the unit test writes its own SQL
  // before running it. The CTE's name shows that the given rows stand in for the source.
  std::string sql = qel::files::read_text(project + "/target/compiled/shop/models/doubled/doubled_amounts.sql");
  EXPECT_NE(sql.find("__dbt__cte__raw_payments"), std::string::npos) << sql;

  // the docs are generated over what the build compiled (the data test's folder is the YAML file's name)
  r = dbt({"docs", "generate"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(qel::paths::is_dir(project + "/target/compiled/shop/models/schema.yml"));
  EXPECT_TRUE(qel::paths::is_file(project + "/target/catalog.json"));

  // production builds leave them out
  r = dbt({"build", "-s", "doubled", "--exclude-resource-type", "unit_test"});
  // The expectation is still wrong at this point; the model builds because nothing checks it.
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("unit_test"), std::string::npos) << r.out;
  at(r.out, "OK created sql table model main.doubled");

  // test runs them alone, on what build left; a fixed expectation passes
  std::string yml = qel::files::read_text(project + "/models/schema.yml");
  // The counts 20 and 22 are the lengths of the texts replaced and must change with them. If a
  // text is not found, replace gets npos and throws std::out_of_range, so an edit that no longer
  // fits cannot go unnoticed.
  yml.replace(yml.find("{id: 5, doubled: 11}"), 20, "{id: 5, doubled: 10}");
  yml.replace(yml.find("- {id: 4, doubled: -2}"), 22, "- {id: 1, doubled: 2}");
  write_file(project + "/models/schema.yml", yml);
  r = dbt({"test", "-s", "test_type:unit"});
  EXPECT_EQ(r.code, 0) << r.out;
  at(r.out, "PASS doubled::doubled_amounts");
  at(r.out, "Done. PASS=3 WARN=0 ERROR=0 SKIP=0 TOTAL=3");
  // with the model's data tests, its unit tests come first
  r = dbt({"test", "-s", "dim_customers"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_LT(at(r.out, "START unit_test dim_customers::valid_emails"),
            at(r.out, "START test not_null_dim_customers_id"));
}

INSTANTIATE_TEST_SUITE_P(Engines, DbtUnitTests, ::testing::Values("duckdb", "sqlite"));

using DbtUnitTestsDuck = DbtUnitTests;
// The alias gives the same fixture class a second suite name. GoogleTest instantiates
// parameterized suites by name, so the tests below run on DuckDB alone.
INSTANTIATE_TEST_SUITE_P(Duck, DbtUnitTestsDuck, ::testing::Values("duckdb"));

TEST_P(DbtUnitTestsDuck, ListedSelectedAndInTheManifest) {
  // The order follows the unique ids, not the YAML. These hold the model's name before the test's,
  // so both tests of dim_customers come before the one of doubled.
  EXPECT_EQ(listed({"--resource-type", "unit_test"}),
            (std::vector<std::string>{"unit_test:shop.domains_from_the_seed", "unit_test:shop.valid_emails",
                                      "unit_test:shop.doubled_amounts"}));
  // selecting a model brings its unit tests; excluding it takes them away; data tests are apart
  EXPECT_EQ(listed({"-s", "doubled", "--output", "name"}), (std::vector<std::string>{"doubled", "doubled_amounts"}));
  EXPECT_EQ(listed({"-s", "test_type:unit", "--exclude", "dim_customers", "--output", "name"}),
            (std::vector<std::string>{"doubled_amounts"}));
  auto r = dbt({"ls", "--resource-type", "test"});
  EXPECT_EQ(r.out.find("unit_test:"), std::string::npos) << r.out;

  // Only ls has run in this test, so listing is enough to write the manifest.
  Value m = qel::parse_json(qel::files::read_text(project + "/target/manifest.json"));
  EXPECT_FALSE(m["nodes"].contains("unit_test.shop.doubled.doubled_amounts"));
  const Value& u = m["unit_tests"]["unit_test.shop.doubled.doubled_amounts"];
  EXPECT_EQ(u["resource_type"], "unit_test");
  EXPECT_EQ(u["model"], "doubled");
  EXPECT_EQ(u["original_file_path"], "models/schema.yml");
  EXPECT_EQ(u["fqn"], Value({"shop", "doubled", "doubled_amounts"}));
  EXPECT_EQ(u["depends_on"]["nodes"], Value({"model.shop.doubled"}));
  EXPECT_EQ(u["given"][0]["input"], "source('raw', 'payments')");
  EXPECT_EQ(u["given"][0]["format"], "dict");
  EXPECT_EQ(u["expect"]["rows"][0], Value({{"id", 2}, {"doubled", 4}}));
  EXPECT_EQ(m["parent_map"]["unit_test.shop.doubled.doubled_amounts"], Value({"model.shop.doubled"}));
  EXPECT_EQ(m["child_map"]["model.shop.doubled"], Value({"unit_test.shop.doubled.doubled_amounts"}));
  // The source has the model as its one child. The unit test's node copies the model's sources,
  // yet it hangs on the model alone in both maps.
  EXPECT_EQ(m["child_map"]["source.shop.raw.payments"], Value({"model.shop.doubled"}));
}

TEST_P(DbtUnitTestsDuck, ErrorsAsDbtReportsThem) {
  // the inputs' columns come from their relations, which must exist
  auto r = dbt({"test", "-s", "doubled"});
  // An error met while a test runs ends with code 1; the parse errors further down end with 2.
  // Nothing has been built here, so the payments relation does not exist.
  EXPECT_EQ(r.code, 1) << r.out;
  at(r.out, "ERROR doubled::doubled_amounts");
  at(r.out, "Not able to get columns for unit test 'payments' from relation \"shop\".\"main\".\"payments\"");

  // a given column that the input lacks stops that unit test only
  std::string yml = qel::files::read_text(project + "/models/schema.yml");
  std::string bad = yml;
  bad.replace(bad.find("{id: 2, tld: unknown.com}"), 25, "{id: 2, nope: 1}");
  write_file(project + "/models/schema.yml", bad);
  // The plus sign selects the ancestors too, so stg_customers is built and its columns can be
  // listed in the message.
  r = dbt({"build", "-s", "+dim_customers"});
  EXPECT_EQ(r.code, 1) << r.out;
  at(r.out,
     "Invalid column name: 'nope' in unit test fixture for 'stg_customers'.\n"
     "  Accepted columns for 'stg_customers' are: ['id', 'email', 'tld']");
  at(r.out, "SKIP relation main.dim_customers");

  // what dbt stops the parse for
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"model: doubled\n", "model: nothing\n"},
      {"input: source('raw', 'payments')", "input: ref('stg_customers')"},
      {"input: source('raw', 'payments')", "input: payments"},
  };
  // Matched to cases by index, so both lists must keep the same order and length.
  const std::vector<std::string> messages = {
      "Unable to find model 'shop.nothing' for unit test 'doubled_amounts' in models/schema.yml",
      "Unit test 'doubled_amounts' (models/schema.yml) gives rows for ref('stg_customers'), which model 'doubled' does "
      "not read",
      "Unit test given inputs must be either a 'ref', 'source' or 'this' call. Got: 'payments'",
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case starts again from the valid YAML, so that one thing alone is wrong. ls is enough
    // to show it, since these checks belong to the parse.
    std::string y = yml;
    y.replace(y.find(cases[i].first), cases[i].first.size(), cases[i].second);
    write_file(project + "/models/schema.yml", y);
    r = dbt({"ls"});
    EXPECT_EQ(r.code, 2) << r.out;
    at(r.out, messages[i]);
  }
}

}  // namespace

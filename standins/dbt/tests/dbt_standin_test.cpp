// The dbt stand-in run as a child process, the way qel runs dbt, on a small project: the starter
// files of `qel init` plus an ephemeral model, federation configs, a foreign source, tests and tags.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/files.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "standin_run.hpp"
#include "support/testing.hpp"

namespace {

using qel::Value;
using qel::testing::write_file;

// The compiled SQL of `dbt compile --inline` as qel's inline previews extract it: the lines after
// the marker up to the next time-stamped line.
std::optional<std::string> compiled_inline(const std::string& text) {
  // Colour codes go first: an escape sequence at the start of a line would keep the ^ in the stamp
  // pattern from matching, and the log lines after the SQL would be taken as SQL.
  static const qel::Regex ansi(R"re(\x1b\[[0-9;]*[A-Za-z])re");
  static const qel::Regex stamp(R"re(^\d\d:\d\d:\d\d)re");
  bool in = false;
  std::vector<std::string> taken;
  for (const auto& line : qel::text::splitlines(ansi.sub("", text))) {
    if (!in) {
      in = line.find("Compiled inline node is:") != std::string::npos;
      // The marker line itself is skipped, so collection starts with the line below it.
      continue;
    }
    // Any later line that begins like 12:34:56 ends the SQL, even one that belongs to the query,
    // so inline SQL in these tests must not start a line that way.
    if (stamp.search(qel::text::strip(line))) break;
    taken.push_back(line);
  }
  // Stripping the joined text drops blank lines and spaces at both ends but keeps the line breaks
  // inside the query, which the tests compare exactly.
  std::string sql = qel::text::strip(qel::text::join(taken, "\n"));
  // A missing marker and a marker followed only by blanks both give nullopt, so a caller can tell
  // "no SQL" from real output.
  if (sql.empty()) return std::nullopt;
  return sql;
}

// GoogleTest builds a new fixture object for each TEST_F and runs SetUp before its body. The tests
// drive the child through dbt(), then check its exit code, its two output streams and the files it
// leaves under the project. Names, counts and paths expected below follow from the files written
// in SetUp, so a change to one of them usually means changing several expectations.
class DbtStandin : public dbt_standin_testing::StandinFixture<> {
 protected:
  void SetUp() override {
    // The folder setting wins over the package one: models under marts become tables tagged
    // nightly, the others stay views unless their own config says otherwise. min_amount is 100
    // here so that it can be told apart from the default of 0 in stg_orders.
    write_file(project + "/dbt_project.yml", R"(name: 'shop'
version: '1.0.0'
profile: 'shop'
model-paths: ["models"]
seed-paths: ["seeds"]
test-paths: ["tests"]
vars:
  min_amount: 100
models:
  shop:
    +materialized: view
    marts:
      +materialized: table
      +tags: ['nightly']
flags:
  send_anonymous_usage_stats: false
)");
    // Has to provide the sample_orders seed and the revenue_by_region model: the files below refer
    // to both, and nothing else in SetUp creates them.
    dbt_standin_testing::write_sample_orders(project);
    // The loop renders to "id, region, amount", with loop.last holding back the final comma. Being
    // ephemeral, the model gets no relation, so SQL that refs it must carry it as a CTE.
    write_file(project + "/models/staging/stg_orders.sql", R"({{ config(materialized='ephemeral') }}
{%- set cols = ['id', 'region', 'amount'] %}
select {% for c in cols %}{{ c }}{% if not loop.last %}, {% endif %}{% endfor %}
from {{ ref('sample_orders') }}
where amount > {{ var('min_amount', 0) }}
)");
    // target and format are not dbt settings. They are here to show that unknown config keys
    // survive into the manifest and can be selected on, as with config.target:pg_prod.
    write_file(project + "/models/marts/big_orders.sql",
               R"({{ config(target='pg_prod', format='parquet', unique_key='id') }}
select id, region, amount from {{ ref('stg_orders') }}
{% if is_incremental() %}where id > (select max(id) from {{ this }}){% endif %}
)");
    write_file(project + "/models/marts/customers.sql", "select * from {{ source('crm', 'customers') }}\n");
    // Tests are declared under both spellings, data_tests and tests, and both must be read. The
    // relationships test sits on big_orders but refs revenue_by_region, so it depends on two
    // models; the selection and child_map expectations rely on that.
    write_file(project + "/models/schema.yml", R"(version: 2
models:
  - name: revenue_by_region
    description: "{{ doc('rev') }}"
    columns:
      - name: region
        data_tests: [not_null, unique]
  - name: big_orders
    columns:
      - name: region
        tests:
          - accepted_values:
              values: ['north', 'south', 'west']
          - relationships:
              to: ref('revenue_by_region')
              field: region
              severity: warn
)");
    write_file(project + "/models/docs.md", "{% docs rev %}\nRevenue per region.\n{% enddocs %}\n");
    // Meta is given at several levels on purpose: on the source block, in the source's config, on
    // the customers table and in the config of orders. Only orders has an identifier that differs
    // from its name, and only orders sets its own freshness.
    write_file(project + "/models/sources.yml", R"(version: 2
sources:
  - name: crm
    schema: public
    meta:
      owner: sales
    config:
      meta:
        connection: pg_prod
    loaded_at_field: updated_at
    freshness:
      warn_after: {count: 12, period: hour}
    tables:
      - name: customers
        meta:
          pii: true
        columns:
          - name: id
            tests: [not_null]
      - name: orders
        identifier: crm_orders
        config:
          meta:
            connection: pg_other
        freshness:
          error_after: {count: 1, period: day}
)");
    // A singular test: it lists the rows that break the rule, and its only parent is the seed, so
    // selecting the seed brings it along.
    write_file(project + "/tests/assert_positive.sql", "select * from {{ ref('sample_orders') }} where amount < 0\n");
    write_file(project + "/macros/.keep", "");
    write_file(profiles + "/profiles.yml",
               "shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: " + project +
                   "/shop.duckdb\n      schema: main\n      threads: 4\n      password: \"{{ env_var('SHOP_PW', "
                   "'hunter2') }}\"\n"
                   "      role: \"{{ env_var('DBT_ENV_SECRET_ROLE', 'none') }}\"\n"
                   "    lite:\n      type: sqlite\n      database: main\n      schema: main\n      "
                   "schemas_and_paths:\n        main: " +
                   project + "/main.db\n      schema_directory: " + project +
                   "\n    pg:\n      type: postgres\n      host: localhost\n      port: 5432\n      user: u\n"
                   "      password: p\n      dbname: shopdb\n      schema: analytics\n"
                   "    pgbad:\n      type: postgres\n      host: localhost\n"
                   "    sf:\n      type: snowflake\n      account: a\n");
  }

  // Runs ls with -q, so that the output holds node names without the usual log lines, and returns
  // one entry per line in the order printed. A failed run is reported but does not stop the test.
  std::vector<std::string> names(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"ls", "-q", "--output", "name"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = dbt(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return qel::text::splitlines(r.out);
  }

  // Reads what the latest command left in target, so a command that writes the manifest must have
  // run before this is called.
  Value manifest() { return qel::parse_json(qel::files::read_text(project + "/target/manifest.json")); }
};

TEST_F(DbtStandin, ParseWritesTheManifestDbtWrites) {
  auto r = dbt({"parse"});
  ASSERT_EQ(r.code, 0) << r.out;
  // MULTILINE lets ^ and $ match at each line of the output; without it the pattern would have to
  // match the whole text.
  static const qel::Regex stamped(R"re(^\d\d:\d\d:\d\d  Running with dbt=1\.8\.0$)re", qel::Regex::MULTILINE);
  EXPECT_TRUE(stamped.search(r.out)) << r.out;
  Value m = manifest();
  std::vector<std::string> keys;
  // The comparison below is by position, and metadata before nodes before sources before macros is
  // not alphabetical, so both the writer and the parsed Value have to keep the order of the keys.
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"metadata", "nodes", "sources", "macros", "docs", "exposures", "metrics",
                                            "groups", "selectors", "disabled", "parent_map", "child_map", "group_map",
                                            "saved_queries", "semantic_models", "unit_tests"}));
  EXPECT_EQ(m["metadata"]["dbt_schema_version"], "https://schemas.getdbt.com/dbt/manifest/v12.json");
  EXPECT_EQ(m["metadata"]["adapter_type"], "duckdb");

  const Value& rev = m["nodes"]["model.shop.revenue_by_region"];
  // The fqn is the package, then the folders below models, then the name. This model lies directly
  // in models, so there is no folder part, unlike big_orders with its marts.
  EXPECT_EQ(rev["fqn"], Value({"shop", "revenue_by_region"}));
  EXPECT_EQ(rev["alias"], "revenue_by_region");
  // DuckDB names a database after its file, so shop.duckdb gives "shop", and "main" is the schema
  // of the dev output.
  EXPECT_EQ(rev["relation_name"], "\"shop\".\"main\".\"revenue_by_region\"");
  EXPECT_EQ(rev["config"]["materialized"], "view");
  // The text comes from the docs block rev, without the line breaks that surround it there.
  EXPECT_EQ(rev["description"], "Revenue per region.");
  EXPECT_EQ(rev["depends_on"]["nodes"], Value({"seed.shop.sample_orders"}));

  const Value& big = m["nodes"]["model.shop.big_orders"];
  EXPECT_EQ(big["fqn"], Value({"shop", "marts", "big_orders"}));
  EXPECT_EQ(big["config"]["materialized"], "table");
  EXPECT_EQ(big["config"]["tags"], Value({"nightly"}));
  EXPECT_EQ(big["config"]["target"], "pg_prod");  // keys dbt does not know stay in the config
  EXPECT_EQ(big["config"]["format"], "parquet");
  EXPECT_EQ(big["config"]["unique_key"], "id");
  // A ref to an ephemeral model still counts as a dependency, even though that model has no
  // relation of its own.
  EXPECT_EQ(big["depends_on"]["nodes"], Value({"model.shop.stg_orders"}));
  EXPECT_TRUE(m["nodes"]["model.shop.stg_orders"]["relation_name"].is_null());  // ephemeral

  // tests: config severity, audit schema, attached node; warn as written
  std::string rel_id, nn_id;
  for (auto it = m["nodes"].begin(); it != m["nodes"].end(); ++it) {
    // Test ids are looked up by prefix because dbt ends the id of a generic test with a hash,
    // which is not worth fixing in an expectation.
    if (qel::text::starts_with(it.key(), "test.shop.relationships_big_orders_region")) rel_id = it.key();
    if (qel::text::starts_with(it.key(), "test.shop.not_null_revenue_by_region_region.")) nn_id = it.key();
  }
  // These stop the test at once, as both ids are used as keys into nodes further down.
  ASSERT_FALSE(rel_id.empty());
  ASSERT_FALSE(nn_id.empty());
  const Value& nn = m["nodes"][nn_id];
  // No severity was set on this test, so the default appears, in capitals.
  EXPECT_EQ(nn["config"]["severity"], "ERROR");
  // The schema is the target's main followed by the suffix dbt uses for stored test results.
  EXPECT_EQ(nn["schema"], "main_dbt_test__audit");
  EXPECT_EQ(nn["column_name"], "region");
  EXPECT_EQ(nn["attached_node"], "model.shop.revenue_by_region");
  EXPECT_EQ(nn["test_metadata"]["name"], "not_null");
  EXPECT_EQ(m["nodes"][rel_id]["config"]["severity"], "warn");
  // The test is attached to the model whose column declares it, not to revenue_by_region, which it
  // only refs.
  EXPECT_EQ(m["nodes"][rel_id]["attached_node"], "model.shop.big_orders");

  // sources: schema, identifier, block meta as source_meta, config.meta merged over meta
  const Value& cust = m["sources"]["source.shop.crm.customers"];
  EXPECT_EQ(cust["schema"], "public");
  // The owner comes from the source block's meta and the connection from its config.meta; the two
  // are merged into one map.
  EXPECT_EQ(cust["source_meta"], Value({{"owner", "sales"}, {"connection", "pg_prod"}}));
  // The table's own meta holds just what the table declares: the source's connection shows up in
  // source_meta and in config, not here.
  EXPECT_EQ(cust["meta"], Value({{"pii", true}}));
  EXPECT_EQ(cust["loaded_at_field"], "updated_at");
  EXPECT_EQ(cust["freshness"]["warn_after"], Value({{"count", 12}, {"period", "hour"}}));
  const Value& ord = m["sources"]["source.shop.crm.orders"];
  EXPECT_EQ(ord["identifier"], "crm_orders");
  EXPECT_EQ(ord["meta"]["connection"], "pg_other");
  // config keeps its meta as dbt lists it: the source's config.meta with the table's over it
  EXPECT_EQ(cust["config"], Value({{"enabled", true}, {"meta", {{"connection", "pg_prod"}}}}));
  EXPECT_EQ(ord["config"], Value({{"enabled", true}, {"meta", {{"connection", "pg_other"}}}}));
  // The relation uses the identifier crm_orders rather than the table name orders. No database is
  // given for the source, so the target's "shop" stands in front.
  EXPECT_EQ(ord["relation_name"], "\"shop\".\"public\".\"crm_orders\"");
  EXPECT_EQ(ord["freshness"]["error_after"], Value({{"count", 1}, {"period", "day"}}));
  // The source's warning after 12 hours does not reach orders, because the table has a freshness
  // block of its own that sets only error_after.
  EXPECT_EQ(ord["freshness"]["warn_after"], Value({{"count", nullptr}, {"period", nullptr}}));  // table over source

  // graph maps: tests are children
  auto children = m["child_map"]["model.shop.revenue_by_region"];
  // The relationships test counts as a child of revenue_by_region through its ref, although it is
  // attached to big_orders.
  EXPECT_NE(std::find(children.begin(), children.end(), Value(nn_id)), children.end());
  EXPECT_NE(std::find(children.begin(), children.end(), Value(rel_id)), children.end());
  // The two children are the customers model and the not_null test on the source column id.
  EXPECT_EQ(m["child_map"]["source.shop.crm.customers"].size(), 2u);
  EXPECT_EQ(m["parent_map"]["model.shop.customers"], Value({"source.shop.crm.customers"}));
  EXPECT_TRUE(qel::files::read_text(project + "/logs/dbt.log").find("[info ] [MainThread]: Running with dbt=1.8.0") !=
              std::string::npos);
}

TEST_F(DbtStandin, LsSelectionTable) {
  // dbt builds such names from the test, the model, the column and the arguments, joined by double
  // underscores, with other punctuation turned into an underscore: ref('revenue_by_region')
  // becomes ref_revenue_by_region_. The severity is config rather than an argument, so it is not
  // in the name.
  const std::string REL = "relationships_big_orders_region__region__ref_revenue_by_region_";
  const std::string ACC = "accepted_values_big_orders_region__north__south__west";
  // In the rows, a space or a repeated -s means union and a comma means intersection: of the two
  // nightly models only big_orders has target pg_prod. A number limits the steps: 1+big_orders
  // reaches stg_orders but not the seed behind it. @stg_orders also takes the parents of all
  // descendants, which is how revenue_by_region gets in: stg_orders leads to big_orders, then to
  // the relationships test, whose other parent it is.
  struct Case {
    // Most rows add --resource-type, which filters the finished selection; without it the tests on
    // the selected nodes are listed as well.
    std::vector<std::string> args;
    // Ids start with the resource type, so models come before seeds, seeds before sources and
    // sources before tests, whatever the order of the arguments.
    std::vector<std::string> want;  // in unique-id order
  } cases[] = {
      {{"-s", "big_orders", "--resource-type", "model"}, {"big_orders"}},
      {{"-s", "big_*", "--resource-type", "model"}, {"big_orders"}},
      {{"-s", "shop.staging"}, {"stg_orders"}},
      // a folder without the package, as dbt matches an fqn also without its package
      {{"-s", "staging"}, {"stg_orders"}},
      {{"-s", "marts", "--resource-type", "model"}, {"big_orders", "customers"}},
      {{"-s", "marts.big_orders", "--resource-type", "model"}, {"big_orders"}},
      {{"-s", "marts.*", "--resource-type", "model"}, {"big_orders", "customers"}},
      {{"-s", "fqn:staging"}, {"stg_orders"}},
      {{"-s", "resource_type:model", "--exclude", "marts", "--resource-type", "model"},
       {"revenue_by_region", "stg_orders"}},
      {{"-s", "shop.marts.*", "--resource-type", "model"}, {"big_orders", "customers"}},
      {{"-s", "path:models/marts", "--resource-type", "model"}, {"big_orders", "customers"}},
      {{"-s", "tag:nightly", "--resource-type", "model"}, {"big_orders", "customers"}},
      {{"-s", "source:crm"}, {"crm.customers", "crm.orders", "source_not_null_crm_customers_id"}},
      {{"-s", "source:crm.orders"}, {"crm.orders"}},
      {{"-s", "config.materialized:ephemeral"}, {"stg_orders"}},
      // tests on what a method selects come with it, as for every method
      {{"-s", "resource_type:seed"}, {"sample_orders", "assert_positive"}},
      {{"-s", "resource_type:source"}, {"crm.customers", "crm.orders", "source_not_null_crm_customers_id"}},
      {{"-s", "resource_type:model", "--exclude", "shop.marts", "--resource-type", "model"},
       {"revenue_by_region", "stg_orders"}},
      {{"-s", "resource_type:seed", "--resource-type", "seed"}, {"sample_orders"}},
      {{"-s", "+big_orders", "--resource-type", "model", "seed"}, {"big_orders", "stg_orders", "sample_orders"}},
      {{"-s", "1+big_orders", "--resource-type", "model", "seed"}, {"big_orders", "stg_orders"}},
      {{"-s", "sample_orders+1", "--resource-type", "model", "seed"},
       {"revenue_by_region", "stg_orders", "sample_orders"}},
      {{"-s", "stg_orders+"}, {"big_orders", "stg_orders", ACC, REL}},
      {{"-s", "@stg_orders", "--resource-type", "model", "seed"},
       {"big_orders", "revenue_by_region", "stg_orders", "sample_orders"}},
      {{"-s", "customers revenue_by_region", "--resource-type", "model"}, {"customers", "revenue_by_region"}},
      {{"-s", "customers", "-s", "revenue_by_region", "--resource-type", "model"}, {"customers", "revenue_by_region"}},
      {{"-s", "tag:nightly,config.target:pg_prod", "--resource-type", "model"}, {"big_orders"}},
      {{"-s", "revenue_by_region"},
       {"revenue_by_region", "not_null_revenue_by_region_region", REL, "unique_revenue_by_region_region"}},
      {{"-s", "shop", "--exclude", "shop.marts", "--resource-type", "model"}, {"revenue_by_region", "stg_orders"}},
      {{"--exclude", "revenue_by_region", "big_orders", "--resource-type", "model", "test"},
       {"customers", "stg_orders", "assert_positive", "source_not_null_crm_customers_id"}},
      {{"-s", "nosuch"}, {}},
  };
  for (const auto& c : cases) {
    auto got = names(c.args);
    // An empty want stands for a selection that matches nothing. That still exits with 0, which
    // names() checks, and prints two messages despite -q. The check names 'nosuch' literally, so
    // another row without results would need its own text.
    if (c.want.empty()) {
      // dbt names the criterion that matched nothing, then says nothing was selected
      ASSERT_EQ(got.size(), 2u) << qel::text::join(c.args, " ");
      EXPECT_NE(got[0].find("The selection criterion 'nosuch' does not match any enabled nodes"), std::string::npos)
          << got[0];
      EXPECT_NE(got[1].find("No nodes selected!"), std::string::npos);
      continue;
    }
    // The vectors are compared in order, so a right set of names in the wrong order fails too.
    EXPECT_EQ(got, c.want) << qel::text::join(c.args, " ");
  }
}

// Properties for a model that does not exist: each verb warns as dbt does and goes on without
// the tests they declare.
TEST_F(DbtStandin, PatchOfAMissingModelWarnsAndDropsItsTests) {
  // No ghost.sql exists, while customers does. Keeping both in one file shows that the bad entry
  // is dropped alone and the rest of the file still applies.
  write_file(project + "/models/ghost.yml", R"(version: 2
models:
  - name: ghost
    columns:
      - name: id
        data_tests: [not_null, unique]
  - name: customers
    description: still patched
)");
  const std::string warning =
      "[WARNING]: Did not find matching node for patch with name 'ghost' in the 'models' section of file "
      "'models/ghost.yml'";
  // The first entry spells out its type because the loop deduces the element type of the list from
  // it; the bare braces after it could not supply one.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"parse"}, {"ls"}, {"compile"}, {"docs", "generate"}}) {
    auto r = dbt(args);
    EXPECT_EQ(r.code, 0) << qel::text::join(args, " ") << "\n" << r.out;
    const auto at = r.out.find(warning);
    EXPECT_NE(at, std::string::npos) << qel::text::join(args, " ") << "\n" << r.out;
    // Searching on from one past the first hit finds a repeat. If the first search failed, npos +
    // 1 wraps to 0 and the search runs from the start, again without a hit, so only the check
    // above fails.
    EXPECT_EQ(r.out.find(warning, at + 1), std::string::npos) << "warned twice\n" << r.out;
  }
  // This manifest is the one left by the last verb of the loop, docs generate.
  Value m = manifest();
  // The test ids would contain the model's name, so this covers the two ghost tests as well as a
  // ghost model.
  for (auto it = m["nodes"].begin(); it != m["nodes"].end(); ++it)
    EXPECT_EQ(it.key().find("ghost"), std::string::npos) << it.key();
  EXPECT_EQ(m["nodes"]["model.shop.customers"]["description"], "still patched");
}

TEST_F(DbtStandin, LsOutputsAndLogLines) {
  auto r = dbt({"ls", "-s", "customers", "--output", "json"});
  ASSERT_EQ(r.code, 0) << r.out;
  auto lines = qel::text::splitlines(r.out);
  // stamped log lines first, then the listing, unstamped
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[0].find("  Running with dbt=1.8.0"), std::string::npos);
  std::vector<Value> json;
  for (const auto& l : lines) {
    // Log lines begin with a time, so a leading brace is enough to pick out the listing.
    if (!l.empty() && l[0] == '{') json.push_back(qel::parse_json(l));
  }
  // One object only: the plain name customers selects the model and not the source table of the
  // same name.
  ASSERT_EQ(json.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = json[0].begin(); it != json[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "resource_type", "package_name", "original_file_path", "unique_id",
                                            "alias", "config", "tags", "depends_on"}));
  EXPECT_EQ(json[0]["depends_on"]["nodes"], Value({"source.shop.crm.customers"}));

  r = dbt({"ls", "-q", "--output", "json", "--output-keys", "name", "unique_id", "-s", "source:crm.orders"});
  // The whole line is compared, so the key order and the spaces after colons and commas matter, as
  // in Python's default JSON output.
  EXPECT_EQ(r.out, "{\"name\": \"orders\", \"unique_id\": \"source.shop.crm.orders\"}\n");
  // A source's listing keeps its config's meta.
  r = dbt({"ls", "-q", "--output", "json", "--output-keys", "config", "--resource-type", "source", "-s",
           "source:crm.customers"});
  EXPECT_EQ(r.out, "{\"config\": {\"enabled\": true, \"meta\": {\"connection\": \"pg_prod\"}}}\n");
  r = dbt({"ls", "-q", "-s", "source:crm.orders", "stg_orders"});
  // The default listing prints the dotted fqn and puts source: before a source. The model comes
  // first although it was asked for second, since the order is by unique id.
  EXPECT_EQ(r.out, "shop.staging.stg_orders\nsource:shop.crm.orders\n");
  // list is another name for ls, and the path printed is relative to the project.
  r = dbt({"list", "-q", "--output", "path", "-s", "assert_positive"});
  EXPECT_EQ(r.out, "tests/assert_positive.sql\n");
}

TEST_F(DbtStandin, CompileWritesFilesAndPrintsTheSelectedNode) {
  auto r = dbt({"compile", "-s", "big_orders"});
  ASSERT_EQ(r.code, 0) << r.out;
  // The thread count is taken from the dev output in profiles.yml.
  EXPECT_NE(r.out.find("Concurrency: 4 threads (target='dev')"), std::string::npos);
  EXPECT_NE(r.out.find("  Compiled node 'big_orders' is:\n"), std::string::npos) << r.out;
  std::string sql = qel::files::read_text(project + "/target/compiled/shop/models/marts/big_orders.sql");
  // The ephemeral parent is placed in the query as a CTE, since there is no table or view to
  // select from.
  EXPECT_NE(sql.find("with __dbt__cte__stg_orders as ("), std::string::npos) << sql;
  // The project's var beats the default of 0 written in the model.
  EXPECT_NE(sql.find("where amount > 100"), std::string::npos);
  EXPECT_EQ(sql.find("where id >"), std::string::npos);  // is_incremental() is false on a first run
  Value m = manifest();
  // The manifest and the compiled file must hold the same text, character for character.
  EXPECT_EQ(m["nodes"]["model.shop.big_orders"]["compiled_code"], sql);
  EXPECT_EQ(m["nodes"]["model.shop.big_orders"]["compiled_path"], "target/compiled/shop/models/marts/big_orders.sql");
  Value rr = qel::parse_json(qel::files::read_text(project + "/target/run_results.json"));
  EXPECT_EQ(rr["metadata"]["dbt_schema_version"], "https://schemas.getdbt.com/dbt/run-results/v6.json");
  EXPECT_EQ(rr["args"]["which"], "compile");
  EXPECT_EQ(rr["args"]["select"], Value({"big_orders"}));
  EXPECT_EQ(rr["results"].size(), 3u);  // the model and its two tests
  // A generic test has no SQL file of its own, so its compiled SQL goes into a folder named after
  // the YAML file that declares it.
  EXPECT_TRUE(qel::paths::is_file(project + "/target/compiled/shop/models/schema.yml/" +
                                  std::string("accepted_values_big_orders_region__north__south__west.sql")));

  // A value from --vars beats the 100 in dbt_project.yml. With -q the header line disappears but
  // the SQL is still printed.
  r = dbt({"compile", "--vars", "{min_amount: 5}", "-q", "-s", "big_orders"});
  EXPECT_NE(r.out.find("where amount > 5"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Compiled node"), std::string::npos);
}

TEST_F(DbtStandin, CompileInlineFollowsThePreviewRule) {
  // Goes through several Jinja features at once: the comment leaves nothing behind, the filters
  // run from left to right (north, NORTH, north), and the inline if without an else gives an empty
  // string after the last item.
  auto r = dbt({"compile", "--inline",
                "select region from {{ ref('revenue_by_region') }}\n{# note #}where region in ({% for r in ['north', "
                "'west'] %}'{{ r | upper | lower }}'{{ ',' if not loop.last }}{% endfor %})"});
  ASSERT_EQ(r.code, 0) << r.out;
  auto sql = compiled_inline(r.out);
  ASSERT_TRUE(sql.has_value()) << r.out;
  EXPECT_EQ(*sql, "select region from \"shop\".\"main\".\"revenue_by_region\"\nwhere region in ('north','west')");
  // nothing follows the SQL
  EXPECT_TRUE(qel::text::ends_with(r.out, "('north','west')\n"));

  r = dbt({"compile", "--inline", "select * from {{ source('crm', 'orders') }}"});
  // The source resolves through its identifier, as in the manifest. value_or turns a missing
  // result into an ordinary mismatch.
  EXPECT_EQ(compiled_inline(r.out).value_or(""), "select * from \"shop\".\"public\".\"crm_orders\"");
  r = dbt({"compile", "--inline", "select {{ nope() }}"});
  // Inline SQL has no file, so the error names the node inline_query in place of a model and its
  // path.
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("Compilation Error in sql_operation inline_query"), std::string::npos) << r.out;
}

TEST_F(DbtStandin, ErrorsStopBeforeNodesWithExitTwo) {
  struct Case {
    // An empty file name means that nothing is written and the fault lies in the profile target
    // chosen with -t. want needs to appear only somewhere in the output.
    std::string file, text;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"models/bad.sql",
       "select {{ bogus() }}",
       {"parse"},
       "Compilation Error in model bad (models/bad.sql)\n  'bogus' is undefined."},
      {"models/bad.sql", "select {{ ref('nope') }}", {"ls"}, "depends on a node named 'nope' which was not found"},
      {"models/bad.sql", "select {% if %}", {"parse"}, "Compilation Error in model bad (models/bad.sql)"},
      {"models/bad.sql", "select {{ var('missing') }}", {"parse"}, "Required var 'missing' not found in config"},
      {"models/bad.sql",
       "select '{{ env_var('NOPE_NOT_SET') }}'",
       {"parse"},
       "Env var required but not provided: 'NOPE_NOT_SET'"},
      {"snapshots/snap.sql",
       "{% snapshot snap %}\nselect 1",
       {"parse"},
       "Jinja was looking for the following tags: 'endsnapshot'"},
      {"models/py.py", "def model(dbt, s): pass", {"parse"}, "Python models (models/py.py)"},
      {"packages.yml",
       "packages:\n  - package: dbt-labs/dbt_utils\n",
       {"parse"},
       "dbt found 1 package(s) specified in packages.yml, but only 0 package(s) installed in dbt_packages. Run "
       "\"dbt deps\" to install package dependencies."},
      {"", "", {"parse", "-t", "sf"}, "Could not find adapter type snowflake!"},
      {"",
       "",
       {"parse", "-t", "pgbad"},
       "Credentials in profile \"shop\", target \"pgbad\" invalid: 'user' is a required "
       "property"},
      {"", "", {"parse", "-t", "nope"}, "does not have a target named 'nope'"},
  };
  for (const auto& c : cases) {
    if (!c.file.empty()) write_file(project + "/" + c.file, c.text);
    auto r = dbt(c.args);
    EXPECT_EQ(r.code, 2) << c.text;
    // The two leading spaces are those between the time stamp and the message, so this also shows
    // that the error is a log line.
    EXPECT_NE(r.out.find("  Encountered an error:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    // Each file has to go before the next row runs, or its error would stop the following parse
    // and hide the one expected there.
    if (!c.file.empty()) std::remove((project + "/" + c.file).c_str());
  }
  auto r = dbt({"ls", "--no-such-flag"});
  EXPECT_EQ(r.code, 2);
  // A wrong option is a usage error: it goes to stderr, and stdout stays empty without even the
  // version line.
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("Error: No such option: --no-such-flag"), std::string::npos);
}

TEST_F(DbtStandin, SqliteRelationsAndProfileSecrets) {
  auto r = dbt({"ls", "-q", "--output", "json", "--output-keys", "unique_id", "-t", "lite", "-s", "revenue_by_region",
                "--resource-type", "model"});
  ASSERT_EQ(r.code, 0) << r.out;
  Value m = manifest();
  // The sqlite relation has two parts, schema and name, where DuckDB and Postgres have three.
  EXPECT_EQ(m["nodes"]["model.shop.revenue_by_region"]["relation_name"], "\"main\".\"revenue_by_region\"");

  // Secret-like keys beyond the listed ones (a prefix, "secret" inside the name) are hidden too.
  const std::string profiles_yml = qel::files::read_text(profiles + "/profiles.yml");
  // Only the dev output has a threads line, so the replacement adds the two keys to that output
  // alone.
  write_file(profiles + "/profiles.yml",
             qel::text::replace_all(profiles_yml, "      threads: 4\n",
                                    "      threads: 4\n      oauth_client_secret: oauth-S3CRET\n"
                                    "      github_token: gh-S3CRET\n"));
  // Both variables are set for the child, so the values to look for differ from the defaults in
  // the profile, and the checks cover the defaults as well.
  r = dbt({"debug"}, {{"SHOP_PW", "s3cr3t-value"}, {"DBT_ENV_SECRET_ROLE", "role-from-secret"}});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("S3CRET"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("role-from-secret"), std::string::npos) << r.out;
  // The key role is not secret-like by name; it is masked because its value came from a secret
  // variable. The password differs: below, not even its key may appear.
  EXPECT_NE(r.out.find("role: *****"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(r.out.find("password"), std::string::npos);
  // An ordinary key must still be printed, otherwise the checks for absent text would pass on
  // empty output.
  EXPECT_NE(r.out.find("schema: main"), std::string::npos);
  // dbt accepts variables with the secret prefix in the profile but not in a model, so this parse
  // must fail, and the error must not quote the value.
  write_file(project + "/models/leak.sql", "select '{{ env_var('DBT_ENV_SECRET_X') }}'");
  r = dbt({"parse"}, {{"DBT_ENV_SECRET_X", "topsecret"}});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out.find("topsecret"), std::string::npos);
  // The log file is a second way out for such values, so it is checked for those of both the debug
  // and the parse run.
  std::string log = qel::files::read_text(project + "/logs/dbt.log");
  EXPECT_EQ(log.find("topsecret"), std::string::npos);
  EXPECT_EQ(log.find("role-from-secret"), std::string::npos);
}

// A postgres output is read as dbt-postgres reads it, without a server: relations quoted with their
// case, the cross-database macros in PostgreSQL's SQL; what needs the server says so in one line.
TEST_F(DbtStandin, PostgresParsesListsAndCompilesWithoutAServer) {
  // The capital letter matters: PostgreSQL folds unquoted names to lower case, so the name must
  // keep its case and be quoted in relations.
  write_file(project + "/seeds/Lieferung.csv", "id\n1\n");
  auto r =
      dbt({"ls", "-q", "--output", "json", "--output-keys", "name", "schema", "alias", "-t", "pg", "-s", "Lieferung"});
  ASSERT_EQ(r.code, 0) << r.out;
  const Value seed = qel::parse_json(qel::text::strip(r.out));
  EXPECT_EQ(seed["schema"], "analytics");
  EXPECT_EQ(seed["alias"], "Lieferung");
  // Here the database part is the profile's dbname and the schema is analytics.
  EXPECT_EQ(manifest()["nodes"]["model.shop.revenue_by_region"]["relation_name"],
            "\"shopdb\".\"analytics\".\"revenue_by_region\"");
  // PostgreSQL's interval has no quarter unit, so one quarter becomes 3 months times 1. For days,
  // both sides are cast to date and the first is subtracted from the second, which turns the
  // arguments around to b minus a.
  r = dbt({"compile", "-t", "pg", "--inline",
           "select {{ dateadd('quarter', 1, 'd') }}, {{ datediff('a', 'b', 'day') }}, {{ target.dbname }} "
           "from {{ ref('Lieferung') }}"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(compiled_inline(r.out),
            "select (d + ((interval '3 month') * (1))), ((b)::date - (a)::date), shopdb from "
            "\"shopdb\".\"analytics\".\"Lieferung\"");
  // These verbs would have to run SQL on the server, unlike ls and compile above.
  for (const std::vector<std::string>& verb :
       {std::vector<std::string>{"run"}, {"seed"}, {"show", "--inline", "select 1"}}) {
    std::vector<std::string> args = verb;
    args.insert(args.end(), {"-t", "pg"});
    r = dbt(args);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find("this dbt stand-in does not connect to postgres"), std::string::npos) << r.out;
  }
  r = dbt({"debug", "-t", "pg"});
  // A failed connection test is a result that debug reports, with exit 1, and not the exit 2 of a
  // command that could not run.
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("Connection test: [ERROR]"), std::string::npos) << r.out;
}

TEST_F(DbtStandin, ProjectFilesThatAreNotRegularFilesAreRefusedAtOnce) {
  // A FIFO would block the reader and /dev/zero never end: each is one error, at once.
  struct Case {
    std::string rel;
    bool fifo;
  };
  // The rows cover the three kinds of file a parse reads: model SQL, YAML properties and seed
  // data.
  const Case cases[] = {
      {"models/pipe.sql", true}, {"models/zero.sql", false}, {"models/pipe.yml", true}, {"seeds/pipe.csv", true}};
  for (const auto& c : cases) {
    const std::string path = project + "/" + c.rel;
    // Only the chosen call runs, and both return 0 on success. A failed setup stops the test
    // before dbt could pass or fail for another reason.
    ASSERT_EQ(c.fifo ? ::mkfifo(path.c_str(), 0644) : ::symlink("/dev/zero", path.c_str()), 0) << path;
    auto r = dbt({"parse"});
    EXPECT_EQ(r.code, 2) << c.rel << r.out;
    EXPECT_NE(r.out.find(c.rel + ": not a regular file, refused"), std::string::npos) << c.rel << r.out;
    // This removes the pipe or the link itself, not /dev/zero, and leaves the project in order for
    // the next row.
    std::remove(path.c_str());
  }
}

// dbt hashes a seed of up to 1 MiB and records a larger one by its path, so a parse never reads
// it: a sparse seed past the largest file read whole parses, and previews run beside it.
TEST_F(DbtStandin, ALargeSeedIsRecordedByItsPathUnread) {
  // Kept to compare the checksum of an ordinary seed with a hash of its content at the end.
  const std::string small = qel::files::read_text(project + "/seeds/sample_orders.csv");
  const struct {
    std::string name;
    off_t size;
    // The limit is inclusive: 1048576 bytes are still hashed, while 1048577 are recorded by path.
    bool by_path;
  } cases[] = {{"at_limit", off_t{1} << 20, false},
               {"past_limit", (off_t{1} << 20) + 1, true},
               {"huge", (off_t{1} << 30) + (off_t{1} << 20), true}};
  for (const auto& c : cases) {
    write_file(project + "/seeds/" + c.name + ".csv", "");
    // truncate extends the empty file with a hole that reads as zero bytes, so even the seed of
    // over 1 GiB takes next to no disk space or time to make.
    ASSERT_EQ(::truncate((project + "/seeds/" + c.name + ".csv").c_str(), c.size), 0) << c.name;
  }
  auto r = dbt({"parse"});
  ASSERT_EQ(r.code, 0) << r.out;
  Value m = manifest();
  for (const auto& c : cases) {
    const Value& sum = m["nodes"]["seed.shop." + c.name]["checksum"];
    if (c.by_path) {
      // The checksum here is the path relative to the project, so a change in the content of such
      // a seed does not alter it.
      EXPECT_EQ(sum, Value({{"name", "path"}, {"checksum", "seeds/" + c.name + ".csv"}})) << c.name;
    } else {
      // The expected hash is that of 1 MiB of zero bytes, which is what the hole reads as.
      EXPECT_EQ(sum, Value({{"name", "sha256"}, {"checksum", qel::hash::sha256_hex(std::string(c.size, '\0'))}}));
    }
  }
  EXPECT_EQ(m["nodes"]["seed.shop.sample_orders"]["checksum"]["checksum"], qel::hash::sha256_hex(small));
  // Runs with the three big seeds still in place, so an inline compile must get by without reading
  // the huge one as well.
  r = dbt({"compile", "--inline", "select 1 as x"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(compiled_inline(r.out), "select 1 as x");
}

// dbt's verbs that the stand-in lacks answer in one line, whatever follows them.
TEST_F(DbtStandin, VerbsItLacksAnswerInOneLine) {
  // The second call puts options between the verb and its argument, to show that the verb is
  // recognised before the rest is parsed.
  const std::vector<std::string> calls[] = {{"run-operation", "grant_select", "--args", "{role: x}"},
                                            {"run-operation", "--profiles-dir", profiles, "m", "--project-dir", "."},
                                            {"retry"},
                                            {"init", "new_project"}};
  for (const auto& args : calls) {
    auto r = dbt(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(r.out, "");
    // The message names only the verb, goes to stderr and is the whole output; comparing with
    // equality rules out a second line.
    EXPECT_EQ(r.err, "Error: qel's stand-in for dbt has no " + args[0] + " (a real dbt has it).\n");
  }
}

TEST_F(DbtStandin, ArgvRecordAndFailureScript) {
  std::string argv_file = tmp / "argv.jsonl";
  std::string script = tmp / "script";
  // Each script line is tied to a verb. exit prints its text as it stands and ends with the given
  // code, while fail wraps the text in dbt's error lines.
  write_file(script, "@ls exit 2 boom\n@compile fail 3 scripted\n");
  std::map<std::string, std::string> env = {{"QEL_DBT_STANDIN_ARGV", argv_file}, {"QEL_DBT_STANDIN_SCRIPT", script}};
  // parse matches neither line, so it runs normally and leaves the script as it is for the calls
  // that follow.
  auto r = dbt({"parse"}, env);
  EXPECT_EQ(r.code, 0);
  r = dbt({"ls", "-s", "x"}, env);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "boom\n");
  r = dbt({"compile"}, env);
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.out.find("Encountered an error:\nscripted"), std::string::npos) << r.out;
  r = dbt({"ls", "-q"}, env);  // the script is used up
  EXPECT_EQ(r.code, 0);
  auto lines = qel::text::splitlines(qel::files::read_text(argv_file));
  // All four runs are recorded, including the two that the script answered.
  ASSERT_EQ(lines.size(), 4u);
  // Index 1 is the second run, the scripted ls, since the parse took index 0.
  Value first = qel::parse_json(lines[1]);
  EXPECT_EQ(first["argv"], Value({"ls", "-s", "x"}));
  // The recorded folder is the resolved path, so the expected one is resolved too; a temporary
  // folder reached through a symlink would differ otherwise.
  EXPECT_EQ(first["folder"], qel::paths::realpath(project));
}

}  // namespace

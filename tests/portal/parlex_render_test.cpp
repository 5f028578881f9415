/*
 * Checks the text that the parlex renderers write for dbt: the config block that opens a model,
 * and the property YAML for sources and models. Specs go in as Values, often with their keys out
 * of order, and the expected text fixes the order, quoting and omissions of the output. Bad specs
 * run through refusal, whose result is compared as a pair of status 400 and the exact message. Two
 * tests also write the rendered text into a temporary dbt project and read it back with dbt_parse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/utils/file_formats.hpp"
#include "support/testing.hpp"

namespace parlex = qel::portal::parlex;
using qel::Value;
using qel::testing::fields;
using qel::testing::read_file;
using qel::testing::refusal;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// Expected for a missing, miscased or non-string materialized alike. The names stand in sorted
// order.
const std::string MAT_REFUSAL =
    "materialized must be one of ['ephemeral', 'f_incremental', 'f_snapshot', 'f_table', 'incremental', 'table', "
    "'view'] — f_table/f_incremental are QEL's federated materializations";
const std::string TARGET_REFUSAL =
    "config(target=...) is refused on standard materializations (dbt would silently ignore it) — declare f_table or "
    "f_incremental to land a model on another output";

std::string config(const Value& args) { return parlex::render_model_config(args); }

// The body lines of a block, without its first and last line.
std::vector<std::string> lines_of(const std::string& block) {
  // The block needs at least two lines: with a single one, begin() + 1 would lie past end() - 1
  // and the range would be invalid.
  std::vector<std::string> lines = qel::text::split(block, "\n");
  return std::vector<std::string>(lines.begin() + 1, lines.end() - 1);
}

// The config that the dbt stand-in's parse reads from a model opening with `block`.
Value parsed_config(const std::string& block) {
  // The project name shop and the file name m.sql make up the node id model.shop.m looked up
  // below, so these names have to change together.
  TempDir dir;
  write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\n");
  write_file(dir / "profiles.yml",
             "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " + (dir / "w.duckdb") + "}\n");
  write_file(dir / "models/m.sql", block + "\nselect 1 as id\n");
  return qel::testing::dbt_parse(dir.path()).at("nodes").at("model.shop.m").at("config");
}

TEST(ParlexRender, TheExampleBlockLineForLine) {
  // Keys go in shuffled and come out in the renderer's own order, materialized first. The source
  // key is dropped without a refusal.
  const std::string block = config(fields({{"tags", Value::array({"daily"})},
                                           {"enabled", false},
                                           {"target", "snowflake_prod"},
                                           {"incremental_strategy", "merge"},
                                           {"unique_key", "id"},
                                           {"materialized", "f_incremental"},
                                           {"source", "raw.orders"}}));
  // The whole string is compared, so this also holds fixed the first and last lines that lines_of
  // cuts off, and the absence of a final newline.
  EXPECT_EQ(block,
            "{{ config(\n"
            "    materialized='f_incremental',\n"
            "    unique_key='id',\n"
            "    incremental_strategy='merge',\n"
            "    target='snowflake_prod',\n"
            "    tags=['daily'],\n"
            "    enabled=false\n"
            ") }}");
}

TEST(ParlexRender, RulesRefuseInOrderWithTheirMessages) {
  const std::string fmt_refusal = qel::utils::file_formats::refusal_message("xml", "bucket write", "the model config");
  struct Case {
    Value args;
    std::string message;
  };
  // The view with target pg and format xml breaks two rules and gets the target message, so the
  // target rule runs before the format rule. Strategies fail in two ways: insert_overwrite and
  // microbatch are recognised but have no equivalent, while Merge is unknown because the names are
  // case-sensitive. A valid format such as parquet is still refused when there is no target.
  const std::vector<Case> cases = {
      {fields({}), MAT_REFUSAL},
      {fields({{"materialized", "Table"}}), MAT_REFUSAL},
      {fields({{"materialized", false}}), MAT_REFUSAL},
      {fields({{"materialized", "view"}, {"target", "pg"}, {"format", "xml"}}), TARGET_REFUSAL},
      {fields({{"materialized", "table"}, {"target", "pg"}}), TARGET_REFUSAL},
      {fields({{"materialized", "f_incremental"}, {"incremental_strategy", "insert_overwrite"}}),
       "incremental_strategy 'insert_overwrite' is not supported by f_incremental (append, merge, delete+insert) — no "
       "equivalent — f_incremental supports merge, append and delete+insert"},
      {fields({{"materialized", "f_incremental"}, {"incremental_strategy", "microbatch"}}),
       "incremental_strategy 'microbatch' is not supported by f_incremental (append, merge, delete+insert) — no "
       "equivalent — f_incremental supports merge, append and delete+insert"},
      {fields({{"materialized", "f_incremental"}, {"incremental_strategy", "Merge"}}),
       "incremental_strategy must be one of ['append', 'delete+insert', 'merge']"},
      {fields({{"materialized", "f_table"}, {"format", "parquet"}}),
       "format= applies to bucket targets — pair it with target='<bucket output>'"},
      {fields({{"materialized", "f_table"}, {"target", "lake"}, {"format", "xml"}}), fmt_refusal},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { config(c.args); }), std::make_pair(400, c.message)) << qel::json_text(c.args);

  // What passes: trimmed materializations, a target on f_snapshot, a strategy on a table, the alias.
  EXPECT_EQ(lines_of(config(fields({{"materialized", "  table "}}))),
            std::vector<std::string>{"    materialized='table'"});
  // Index 1 is the line after materialized. It is also the last argument here, so it has no comma.
  EXPECT_EQ(lines_of(config(fields({{"materialized", "f_snapshot"}, {"target", "pg"}})))[1], "    target='pg'");
  EXPECT_EQ(lines_of(config(fields({{"materialized", "table"}, {"incremental_strategy", "merge"}})))[1],
            "    incremental_strategy='merge'");
  // delete_insert is accepted as an alias and normalised to delete+insert in the output.
  EXPECT_EQ(lines_of(config(fields({{"materialized", "f_incremental"}, {"incremental_strategy", "delete_insert"}})))[1],
            "    incremental_strategy='delete+insert'");
  // PQ passes the format check yet is written back as given, not lowercased. Materialized and
  // target take indexes 0 and 1, which puts format at 2.
  EXPECT_EQ(lines_of(config(fields({{"materialized", "f_table"}, {"target", "lake"}, {"format", "PQ"}})))[2],
            "    format='PQ'");
}

TEST(ParlexRender, ValuesByKindEmptinessAndOrder) {
  // Ten keys go in and six come out. The empty list, string and object are dropped, and so is
  // enabled when true, whereas persist_docs stays although it is false. The number 5 given for
  // schema becomes the quoted text '5'.
  const std::string block =
      config(fields({{"persist_docs", false},
                     {"pre_hook", Value::array({fields({{"sql", "select 1"}, {"connection", "pg"}})})},
                     {"meta", fields({{"owner", "x"}})},
                     {"tags", Value::array()},
                     {"unique_key", Value::array({"a", "b"})},
                     {"alias", ""},
                     {"enabled", true},
                     {"grants", Value::object()},
                     {"schema", 5},
                     {"materialized", "table"}}));
  EXPECT_EQ(lines_of(block), (std::vector<std::string>{"    materialized='table',", "    unique_key=['a', 'b'],",
                                                       "    schema='5',", "    meta={'owner': 'x'},",
                                                       "    pre_hook=[{'sql': 'select 1', 'connection': 'pg'}],",
                                                       "    persist_docs=false"}));
}

TEST(ParlexRender, NoValueEndsItsStringAndTheDbtStandInReadsExactlyTheValues) {
  const Value meta = fields({{"note", "it's"},
                             {"path", "a\\b"},
                             {"jinja", "{{ x }} and }}"},
                             {"quote", "say \"hi\""},
                             {"text", "caf\u00e9 \U0001F600"},
                             {"nothing", nullptr},
                             {"n", 3},
                             {"flags", Value::array({true, false})}});
  const std::string block = config(fields({{"materialized", "table"},
                                           {"alias", "it's a\\b {{"},
                                           {"tags", Value::array({"it's", "a\\b", "{{"})},
                                           {"meta", meta}}));
  // Without the C++ escaping, the expected text is it\'s a\\b {{ where the quote and the backslash
  // each gain a backslash and the braces stay as they are.
  EXPECT_EQ(lines_of(block)[1], "    alias='it\\'s a\\\\b {{',");
  EXPECT_EQ(lines_of(block)[2], "    tags=['it\\'s', 'a\\\\b', '{{'],");
  EXPECT_NE(block.find("'text': 'caf\\u00e9 \\U0001f600'"), std::string::npos) << block;
  // Null has to be spelled none, because Jinja would take null for the name of a variable.
  EXPECT_NE(block.find("'nothing': none"), std::string::npos) << block;

  // The parsed values must equal the inputs, which shows that the escapes undo themselves. For
  // meta this covers the types too: 3 stays a number and nothing stays null.
  const Value cfg = parsed_config(block);
  EXPECT_EQ(cfg.at("materialized"), "table");
  EXPECT_EQ(cfg.at("alias"), "it's a\\b {{");
  EXPECT_EQ(cfg.at("tags"), Value::array({"it's", "a\\b", "{{"}));
  EXPECT_EQ(cfg.at("meta"), meta);
}

// ------------------------------------------------------------------ property YAML

Value crm_spec(const Value& detail) {
  // The keys stand in another order than in the rendered YAML, with name last, so the exact texts
  // below show that the renderer sets the order. The email column has just a name, which must not
  // produce empty keys.
  Value spec = fields(
      {{"sources",
        Value::array({fields(
            {{"description", "the CRM"},
             {"tables", Value::array({fields({{"columns", Value::array({fields({{"name", "id"},
                                                                                {"description", "key"},
                                                                                {"tests", Value::array({"unique"})}}),
                                                                        fields({{"name", "email"}})})},
                                              {"description", "all orders"},
                                              {"name", "orders"}})})},
             {"connection", "pg_main"},
             {"name", "crm"}})})}});
  // A null detail leaves the key out altogether, so the renderer falls back on its default level.
  if (!detail.is_null()) spec["detail"] = detail;
  return spec;
}

// The minimal level keeps names and the connection. With no detail given, descriptions and columns
// are added, and tested also brings in the tests under data_tests. The full level is no superset
// of these: it lists column names but neither descriptions nor tests.
TEST(ParlexRender, SourcesAtEachDetailLevel) {
  EXPECT_EQ(parlex::render_sources_yml(crm_spec("minimal")),
            "version: 2\nsources:\n- name: crm\n  config:\n    meta:\n      connection: pg_main\n  tables:\n"
            "  - name: orders\n");
  EXPECT_EQ(parlex::render_sources_yml(crm_spec(nullptr)),
            "version: 2\nsources:\n- name: crm\n  config:\n    meta:\n      connection: pg_main\n"
            "  description: the CRM\n  tables:\n  - name: orders\n    description: all orders\n    columns:\n"
            "    - name: id\n      description: key\n    - name: email\n");
  const Value tested = qel::load_yaml(parlex::render_sources_yml(crm_spec("tested")));
  EXPECT_EQ(tested["sources"][0]["tables"][0]["columns"][0]["data_tests"], Value::array({"unique"}));
  EXPECT_EQ(parlex::render_sources_yml(crm_spec("full")),
            "version: 2\nsources:\n- name: crm\n  config:\n    meta:\n      connection: pg_main\n  tables:\n"
            "  - name: orders\n    columns:\n    - name: id\n    - name: email\n");
}

TEST(ParlexRender, SourcesKeysQuotingAndRefusals) {
  Value tables = Value::array();
  // Positions matter, as the checks below go by index. The first four names need no quoting; the
  // next five do, because of a hyphen, a leading digit, a dot, a space or a slash.
  for (const char* n :
       {"orders", "Orders", "_stg", "t$1#", "order-items", "2024_sales", "raw.orders", "my table", "dir/file.csv"})
    tables.push_back(fields({{"name", n}}));
  // Index 9 has an identifier but no name. It is rendered with a null name and with quoting on,
  // not refused.
  tables.push_back(fields({{"identifier", "x"}}));
  tables.push_back(fields({{"description", "d"}, {"connection", "other"}, {"name", "a-b"}}));
  const Value spec = fields(
      {{"sources",
        Value::array(
            {fields({{"tables", tables}, {"schema", "raw"}, {"database", "db"}, {"connection", "pg"}, {"name", "s"}}),
             fields({{"connection", "pg"}, {"name", "empty"}, {"schema", ""}})})}});
  const std::string text = parlex::render_sources_yml(spec);
  const Value doc = qel::load_yaml(text);
  const Value& s = doc["sources"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "config", "database", "schema", "tables"}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(s["tables"][i].contains("quoting")) << i;
  for (std::size_t i = 4; i < 10; ++i) EXPECT_EQ(s["tables"][i]["quoting"], fields({{"identifier", true}})) << i;
  EXPECT_TRUE(s["tables"][9]["name"].is_null());
  // Index 10 has a connection of its own, which gives the table its own config block between
  // quoting and description.
  std::vector<std::string> last;
  for (const auto& [k, v] : s["tables"][10].items()) last.push_back(k);
  EXPECT_EQ(last, (std::vector<std::string>{"name", "quoting", "config", "description"}));
  // The empty schema is dropped, but tables is written as an empty list even though the spec has
  // none.
  EXPECT_EQ(doc["sources"][1], fields({{"name", "empty"},
                                       {"config", fields({{"meta", fields({{"connection", "pg"}})}})},
                                       {"tables", Value::array()}}));

  // Sources b and c both lack a connection, one through an empty string and one through a missing
  // key. The message names b, so the first failure in list order is the one reported.
  const Value three =
      fields({{"sources", Value::array({fields({{"name", "a"}, {"connection", "pg"}}),
                                        fields({{"name", "b"}, {"connection", ""}}), fields({{"name", "c"}})})}});
  const std::string missing =
      "' is missing its connection — meta.connection goes on EVERY source, one rule, no "
      "exceptions (name a real profiles.yml output)";
  EXPECT_EQ(refusal([&] { parlex::render_sources_yml(three); }), std::make_pair(400, "source 'b" + missing));
  EXPECT_EQ(refusal([&] {
              parlex::render_sources_yml(fields({{"sources", Value::array({fields({})})}}));
            }),
            std::make_pair(400, "source 'None" + missing));
  EXPECT_EQ(refusal([&] {
              parlex::render_sources_yml(fields({{"sources", Value::array()}}));
            }),
            std::make_pair(400, std::string("no sources given")));
  EXPECT_EQ(refusal([&] { parlex::render_sources_yml(fields({})); }),
            std::make_pair(400, std::string("no sources given")));
}

TEST(ParlexRender, ModelsYamlAndItsRefusal) {
  // The tests of the model and of its column both become data_tests, each at its own level, and
  // the model's list comes before its columns.
  const Value spec = fields(
      {{"detail", "tested"},
       {"models", Value::array({fields(
                      {{"columns", Value::array({fields({{"name", "id"}, {"tests", Value::array({"not_null"})}})})},
                       {"tests", Value::array({"dbt_utils.x"})},
                       {"description", "m"},
                       {"name", "orders"}})})}});
  EXPECT_EQ(parlex::render_models_yml(spec),
            "version: 2\nmodels:\n- name: orders\n  description: m\n  data_tests:\n  - dbt_utils.x\n  columns:\n"
            "  - name: id\n    data_tests:\n    - not_null\n");
  EXPECT_EQ(refusal([&] { parlex::render_models_yml(fields({})); }),
            std::make_pair(400, std::string("no models given")));
}

TEST(ParlexRender, ARenderedSourcesFileParsesUnderTheDbtStandIn) {
  TempDir dir;
  write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\n");
  write_file(dir / "profiles.yml",
             "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " + (dir / "w.duckdb") + "}\n");
  write_file(dir / "models/src.yml", parlex::render_sources_yml(crm_spec("tested")));
  write_file(dir / "models/m.sql", "select * from {{ source('crm', 'orders') }}\n");
  const Value manifest = qel::testing::dbt_parse(dir.path());
  // The id joins the project, source and table names. The manifest is kept in a variable because
  // source is a reference into it. The connection rendered under config.meta has to turn up in
  // source_meta.
  const Value& source = manifest.at("sources").at("source.shop.crm.orders");
  EXPECT_EQ(source.at("source_meta").at("connection"), "pg_main");
}

}  // namespace

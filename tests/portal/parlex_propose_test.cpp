// The config builder and the proposing tools, through the dispatcher.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/metadata/store.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex.hpp"
#include "qel/utils/project.hpp"
#include "support/testing.hpp"

namespace parlex = qel::portal::parlex;
using qel::Value;
using qel::testing::EnvGuard;
using qel::testing::fields;
using qel::testing::keys;
using qel::testing::TempDir;
using qel::testing::write_file;
using qel::utils::project::ProjectIndex;

namespace {

// Compared with ends_with, because the text before it is the error that verification found and
// differs from model to model.
const char* const TAIL =
    " — fix it and propose again; QEL verified it in-process against this project before showing the user anything.";

// Sets up a small duckdb project with one model, and sends tool calls through execute_tool as the
// chat does. Each served proposal lands in the shared PROPOSALS store and, when a list is handed
// over, in the proposals member as well. The helpers split the outcomes: served returns the parsed
// answer, refused the error message, and only_stored the single stored record.
class Propose : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any tool that tried to query the database would hit this throw, so a test cannot come to
    // depend on live data unnoticed.
    parlex::register_chat_host({[](ProjectIndex&, const std::string&, const std::string&) -> Value {
                                  throw std::logic_error("no live query in these tests");
                                },
                                nullptr});
    parlex::PROPOSALS.clear();
    // The project name also becomes a folder name below target/compiled, where the last test looks
    // for its output.
    write_file(dir / "dbt_project.yml", "name: shop\nprofile: shop\nmodel-paths: [models]\n");
    write_file(dir / "profiles.yml",
               "shop:\n  target: dev\n  outputs:\n    dev: {type: duckdb, path: " + (dir / "w.duckdb") + "}\n");
    // The model that ref('a') points to in the verified and compiled models; its text "1 as id" is
    // what the edits look for.
    write_file(dir / "models/a.sql", "select 1 as id\n");
#ifdef QEL_DBT_STANDIN
    env.set("QEL_DBT", QEL_DBT_STANDIN);
#endif
  }
  // Host and store are both global, so the empty host replaces the throwing one before other tests
  // run.
  void TearDown() override {
    parlex::register_chat_host({});
    parlex::PROPOSALS.clear();
  }

  Value call(const std::string& name, const Value& args, bool with_list = true) {
    // A new index for each call, so that files a test has written since the last call are seen.
    ProjectIndex index(dir.path());
    // Without a list the tool gets a null pointer; the proposal must then still reach the store.
    return parlex::execute_tool(index, dir.path(), name, args, with_list ? &proposals : nullptr);
  }
  // The answer of a served call; fails the test for a refused one.
  Value served(const std::string& name, const Value& args, bool with_list = true) {
    const Value r = call(name, args, with_list);
    // A check that does not stop: the function returns a value, so a fatal assertion cannot be
    // used here. The dump shows the refusal.
    EXPECT_EQ(r.at("ok"), true) << r.dump();
    return qel::testing::content(r);
  }
  // The message of a refused call ("" when it was served).
  std::string refused(const std::string& name, const Value& args) {
    const Value r = call(name, args);
    // The empty string lets a table of cases list served and refused calls side by side, with ""
    // as the expected message of a served one.
    if (r.at("ok") == true) return "";
    const std::string message = qel::testing::content(r).at("error");
    // Checked on each refusal that passes through here: the summary is the same message, cut to 80
    // characters.
    EXPECT_EQ(r.at("summary"), qel::text::cut(message, 80));
    return message;
  }
  std::size_t stored() const { return parlex::PROPOSALS.snapshot().size(); }
  Value only_stored() const {
    const auto all = parlex::PROPOSALS.snapshot();
    EXPECT_EQ(all.size(), 1u);
    // The count check above does not stop the test, and front() on an empty vector is undefined,
    // so an empty store gives a null value instead.
    return all.empty() ? Value() : all.front().second;
  }
  void manifest_with_sources() {
    Value sources = Value::object();
    // The manifest knows three tables but the store below gets keys for only two. customers is
    // left out on purpose, for the case where a key cannot be found.
    for (const char* table : {"orders", "lines", "customers"}) {
      sources[std::string("source.shop.crm.") + table] = fields({{"source_name", "crm"},
                                                                 {"name", table},
                                                                 {"database", "w"},
                                                                 {"schema", "public"},
                                                                 {"identifier", table},
                                                                 {"meta", fields({{"connection", "crm"}})}});
    }
    write_file(dir / "target/manifest.json", qel::json_text(fields({{"sources", sources}})));
    qel::metadata::store::MetadataStore meta(dir.path());
    // Recorded without a database, so the note about its key says "crm public.orders". The table
    // that was not captured is named with the manifest's database: "crm w.public.customers".
    meta.record_relation("crm", std::nullopt, "public", "orders", {"order_id"});
    // A key of two columns, which has to be rendered as a list and not as a single quoted name.
    meta.record_relation("crm", std::nullopt, "public", "lines", {"order_id", "line_no"});
  }

  TempDir dir;
  EnvGuard env;
  // Collects across calls within a test, so a test that checks it again after clearing the store
  // has to clear it too.
  parlex::ProposalList proposals;
};

// ------------------------------------------------------------------ build_model_config

TEST_F(Propose, ConfigBuilderFillsTheKeyFromTheStore) {
  manifest_with_sources();
  const Value args = fields({{"materialized", "incremental"}, {"source", "crm.orders"}});
  // The key that is looked up belongs in the rendered block only; this copy shows that the
  // caller's arguments were not filled in along the way.
  const Value before = args;
  const Value r = call("build_model_config", args);
  EXPECT_EQ(r.at("summary"), "config rendered");
  // The raw text is kept because parsing would turn the escape back into the dash and hide how it
  // was sent.
  const std::string json = r.at("content");
  EXPECT_NE(json.find("\\u2014"), std::string::npos);  // the dash of the placement text, escaped
  const Value answer = qel::parse_json(json);
  EXPECT_EQ(keys(answer), (std::vector<std::string>{"config_block", "unique_key_note", "provenance_comment",
                                                    "provenance_placement"}));
  EXPECT_NE(answer["config_block"].get<std::string>().find("unique_key='order_id'"), std::string::npos);
  EXPECT_EQ(answer["unique_key_note"],
            "unique_key='order_id' came from the metadata store's primary key for crm public.orders");
  EXPECT_TRUE(answer["provenance_comment"].get<std::string>().starts_with("{# "));
  EXPECT_EQ(answer["provenance_placement"],
            "pass this back as propose_model_file(provenance=...) — QEL places it AFTER the config block's closing }}. "
            "NEVER put a comment inside a config block: it is jinja and will not compile.");
  EXPECT_EQ(args, before);
  EXPECT_FALSE(args.contains("unique_key"));
  // The builder only renders: its block has to come back in a propose call before there is
  // anything to apply.
  EXPECT_EQ(stored(), 0u);

  // The lookup also covers f_incremental, the other incremental kind used here.
  const Value lines =
      served("build_model_config", fields({{"materialized", "f_incremental"}, {"source", "crm.lines"}}));
  EXPECT_EQ(lines["unique_key_note"],
            "unique_key=['order_id', 'line_no'] came from the metadata store's primary key for crm public.lines");

  // Not captured: the reason is the note, and the block has no key.
  const Value missing =
      served("build_model_config", fields({{"materialized", "incremental"}, {"source", "crm.customers"}}));
  // No provenance keys either: there is no comment to place when no key came from the store.
  EXPECT_EQ(keys(missing), (std::vector<std::string>{"config_block", "unique_key_note"}));
  EXPECT_EQ(missing["unique_key_note"], "the metadata store has not captured crm w.public.customers");
  EXPECT_EQ(missing["config_block"].get<std::string>().find("unique_key"), std::string::npos);
}

TEST_F(Propose, ConfigBuilderLooksUpOnlyForAnIncrementalSourceWithoutAKey) {
  manifest_with_sources();
  struct Case {
    Value args;
    std::string in_block;
  };
  // Four ways to go without a lookup: not incremental, a key already given, a blank source, and a
  // materialization with a leading space. The last is "incremental" to the renderer but not to the
  // lookup, so its block has no key although the store has one for crm.orders.
  const std::vector<Case> cases = {
      {fields({{"materialized", "table"}, {"source", "crm.orders"}}), "materialized='table'"},
      {fields({{"materialized", "incremental"}, {"source", "crm.orders"}, {"unique_key", "id"}}), "unique_key='id'"},
      {fields({{"materialized", "incremental"}, {"source", "   "}}), "materialized='incremental'"},
      // The lookup's test is not trimmed; the renderer's is.
      {fields({{"materialized", " incremental"}, {"source", "crm.orders"}}), "materialized='incremental'"},
  };
  for (const auto& c : cases) {
    const Value answer = served("build_model_config", c.args);
    // The missing unique_key_note is the proof that no lookup took place, since both a found and a
    // missing key would have left one.
    EXPECT_EQ(keys(answer), (std::vector<std::string>{"config_block"})) << c.args.dump();
    const std::string block = answer["config_block"];
    EXPECT_NE(block.find(c.in_block), std::string::npos) << block;
    // Only the row that passes its own key may show unique_key in the block.
    if (c.in_block != "unique_key='id'") {
      EXPECT_EQ(block.find("unique_key"), std::string::npos) << block;
    }
  }
}

TEST_F(Propose, ConfigBuilderLooksUpBeforeTheRendererRefuses) {
  manifest_with_sources();
  // A key found, then the renderer's own refusal.
  EXPECT_TRUE(refused("build_model_config",
                      fields({{"materialized", "incremental"}, {"source", "crm.orders"}, {"target", "other"}}))
                  .starts_with("config(target=...) is refused on standard materializations"));
  EXPECT_TRUE(refused("build_model_config", fields({{"materialized", "F_Incremental"}, {"source", "crm.orders"}}))
                  .starts_with("materialized must be one of "));
  // With a store that cannot be read, the same call fails in the lookup, before any rendering.
  write_file(dir / ".qel/metadata.duckdb", "not a database");
  // The error leaves execute_tool as an exception and not as a refusal. It also shows that the
  // lookup ignores case: "F_Incremental" reaches the store although the renderer would refuse that
  // spelling.
  EXPECT_ANY_THROW(call("build_model_config", fields({{"materialized", "F_Incremental"}, {"source", "crm.orders"}})));
  // Not incremental, so the unreadable store is never opened and the renderer's refusal comes
  // through as usual.
  EXPECT_TRUE(refused("build_model_config", fields({{"materialized", "F_Table"}, {"source", "crm.orders"}}))
                  .starts_with("materialized must be one of "));
}

// ------------------------------------------------------------------ propose_model_file

TEST_F(Propose, ModelFileChecksInOrder) {
  // Points at a program that does not exist, so a model that passes the checks cannot be verified
  // but is still proposed.
  env.set("QEL_DBT", dir / "no-such-dbt");
  const std::string block = "{{ config(materialized='view') }}\n";
  // 200000 characters (two bytes each past the block) are accepted; one more is not.
  const std::string padding = "select 1 as id -- ";
  std::string at_limit = block + padding;
  // length counts characters and not bytes. Block and padding take 34 + 18 = 52 characters, so
  // 199948 are added. That makes 399948 bytes, and a limit counted in bytes would refuse the first
  // call.
  const std::size_t fill = 200000 - qel::text::length(at_limit);
  for (std::size_t i = 0; i < fill; ++i) at_limit += "é";
  EXPECT_EQ(refused("propose_model_file", fields({{"path", "models/big.sql"}, {"content", at_limit}})), "");
  EXPECT_EQ(refused("propose_model_file", fields({{"path", "models/big.sql"}, {"content", at_limit + "é"}})),
            "empty or oversized model content");
  // The model at the limit was served and is therefore stored; it has to go before the refused
  // cases are counted.
  parlex::PROPOSALS.clear();
  proposals.clear();

  struct Case {
    Value args;
    std::string message;
  };
  // The row with "../x.sql" also lacks a config block, yet the path message comes back, which
  // fixes the order of the two checks. "config (" with a space before the bracket does not count
  // as a block.
  const std::vector<Case> cases = {
      {fields({{"path", "models/x.sql"}, {"content", " \n\t\n"}}), "empty or oversized model content"},
      {fields({{"path", "models/x.sql"}}), "empty or oversized model content"},
      // The path is tested before the config block.
      {fields({{"path", "../x.sql"}, {"content", "select 1"}}), "bad path 'models/../x.sql'"},
      {fields({{"path", "models/x.sql"}, {"content", "{{ config (materialized='view') }}\nselect 1"}}),
       "the model file has no config block — call build_model_config and include its output"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("propose_model_file", c.args), c.message) << c.args.dump();
  EXPECT_EQ(stored(), 0u);
  EXPECT_TRUE(proposals.empty());

  // Not verified: the placed content is proposed and the verification says why.
  const Value answer = served("propose_model_file", fields({{"path", "gold/fct.sql"},
                                                            {"content", block + "select 1 as id\n"},
                                                            {"provenance", " {# from the store #} "}}));
  EXPECT_EQ(keys(answer), (std::vector<std::string>{"proposal_id", "verification", "status"}));
  EXPECT_TRUE(answer["verification"].get<std::string>().starts_with("not verified: ")) << answer;
  EXPECT_EQ(answer["status"], "awaiting user APPLY — tell the user to review the file card and click APPLY");
  // The record keeps the path as given; "gold/fct.sql" gets its models root only when the proposal
  // is applied.
  const Value record = only_stored();
  EXPECT_EQ(keys(record), (std::vector<std::string>{"id", "kind", "path", "content", "label"}));
  EXPECT_EQ(record["id"], answer["proposal_id"]);
  EXPECT_EQ(record["kind"], "file");
  EXPECT_EQ(record["path"], "gold/fct.sql");
  // The provenance is trimmed and put on a line of its own, after the closing braces of the block
  // and before the SQL.
  EXPECT_EQ(record["content"], block + "{# from the store #}\nselect 1 as id\n");
  EXPECT_EQ(record["label"], "model file");
  ASSERT_EQ(proposals.size(), 1u);
  // The list gets the same record as the store, id included, so whoever holds the list can apply
  // by that id.
  EXPECT_EQ(proposals[0], record);

  // A blank provenance is not placed; without a list the proposal is stored all the same.
  parlex::PROPOSALS.clear();
  // The last argument leaves out the list: the record is found in the store while proposals keeps
  // its one earlier entry.
  const Value r =
      call("propose_model_file",
           fields({{"path", "models/y.sql"}, {"content", block + "select 1\n"}, {"provenance", "  "}}), false);
  EXPECT_EQ(r.at("summary"), "proposed models/y.sql — awaiting APPLY");
  EXPECT_EQ(only_stored()["content"], block + "select 1\n");
  EXPECT_EQ(proposals.size(), 1u);
}

#ifdef QEL_DBT_STANDIN
TEST_F(Propose, ModelFileIsVerifiedAgainstTheProject) {
  // Verification has to resolve ref('a'), which works because SetUp wrote models/a.sql.
  const std::string good = "{{ config(materialized='table') }}\nselect * from {{ ref('a') }}\n";
  const Value answer = served("propose_model_file", fields({{"path", "models/gold/b.sql"}, {"content", good}}));
  EXPECT_EQ(answer["verification"], "parsed cleanly against this project");
  EXPECT_EQ(only_stored()["content"], good);

  parlex::PROPOSALS.clear();
  proposals.clear();
  // The ref call lacks its closing bracket. The refusal carries the compiler's error first and the
  // fixed advice last, and nothing is stored.
  const std::string message = refused(
      "propose_model_file", fields({{"path", "models/gold/b.sql"},
                                    {"content", "{{ config(materialized='table') }}\nselect {{ ref('a' }}\n"}}));
  EXPECT_TRUE(message.ends_with(TAIL)) << message;
  EXPECT_NE(message.find("Compilation Error"), std::string::npos) << message;
  EXPECT_EQ(stored(), 0u);
  EXPECT_TRUE(proposals.empty());
  // The scratch mirrors are gone.
  std::vector<std::string> left;
  // The tmp folder itself may stay or be missing; what counts is that it holds neither folders nor
  // files.
  if (qel::paths::is_dir(dir / ".qel/tmp"))
    qel::paths::walk(dir / ".qel/tmp", [&](qel::paths::WalkStep& s) {
      left.insert(left.end(), s.dirs.begin(), s.dirs.end());
      left.insert(left.end(), s.files.begin(), s.files.end());
    });
  EXPECT_TRUE(left.empty());
}
#endif

// ------------------------------------------------------------------ sources and models YAML

TEST_F(Propose, YamlFilesFromASpec) {
  // Long enough to push the YAML past the 1500 characters that the answer shows.
  const std::string long_description(2000, 'd');
  const Value sources_spec =
      fields({{"sources", Value::array({fields({{"name", "crm"},
                                                {"connection", "pg"},
                                                {"description", long_description},
                                                {"tables", Value::array({fields({{"name", "orders"}})})}})})}});
  const Value answer =
      served("propose_sources_yml", fields({{"path", "models/staging/crm.yml"}, {"spec", sources_spec}}));
  EXPECT_EQ(keys(answer), (std::vector<std::string>{"proposal_id", "rendered_yaml", "status"}));
  EXPECT_EQ(answer["status"], "awaiting user APPLY");
  const Value record = only_stored();
  EXPECT_EQ(keys(record), (std::vector<std::string>{"id", "kind", "path", "content", "label"}));
  EXPECT_EQ(record["label"], "sources.yml");
  const std::string yaml = record["content"];
  EXPECT_GT(yaml.size(), 2000u);
  // The answer carries only the start of the YAML, while the record keeps all of it, so what gets
  // applied is not cut.
  EXPECT_EQ(answer["rendered_yaml"], yaml.substr(0, 1500));
  // The tool adds nothing of its own: the stored content is exactly what the renderer makes of the
  // same spec.
  EXPECT_EQ(parlex::render_sources_yml(sources_spec), yaml);

  parlex::PROPOSALS.clear();
  const Value models_spec = fields({{"models", Value::array({fields({{"name", "fct"}})})}});
  const Value r = call("propose_models_yml", fields({{"path", "models/schema.yml"}, {"spec", models_spec}}));
  EXPECT_EQ(r.at("summary"), "proposed models/schema.yml — awaiting APPLY");
  EXPECT_EQ(only_stored()["label"], "schema yml");

  parlex::PROPOSALS.clear();
  proposals.clear();
  struct Case {
    std::string tool;
    Value args;
    std::string message;
  };
  // A missing spec and an empty one get the same message. The last row has a valid spec and a bad
  // path, so its refusal can only come from the path.
  const std::vector<Case> cases = {
      {"propose_sources_yml", fields({{"path", "models/s.yml"}}), "no sources given"},
      {"propose_sources_yml", fields({{"path", "models/s.yml"}, {"spec", Value::object()}}), "no sources given"},
      {"propose_models_yml", fields({{"path", "models/s.yml"}}), "no models given"},
      {"propose_sources_yml",
       fields({{"path", "models/s.yml"}, {"spec", fields({{"sources", Value::array({fields({{"name", "erp"}})})}})}}),
       "source 'erp' is missing its connection — meta.connection goes on EVERY source, one rule, no exceptions "
       "(name a real profiles.yml output)"},
      // The spec renders first, then the path is refused.
      {"propose_models_yml", fields({{"path", "models/../x.yml"}, {"spec", models_spec}}),
       "bad path 'models/../x.yml'"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.tool, c.args), c.message) << c.args.dump();
  EXPECT_EQ(stored(), 0u);
  EXPECT_TRUE(proposals.empty());
}

// ------------------------------------------------------------------ targeted edits and shell commands

// A key file the profile names is credentials wherever it lies: whether an edit's old_string is
// found in it would tell the model what it holds, so the edit is refused before the file is read.
TEST_F(Propose, AnEditOfAKeyFileTheProfileNamesIsRefusedWhateverItGuesses) {
  // The key file lies inside models, so the path rule alone would let the edit through; only the
  // profile marks it as credentials.
  write_file(dir / "profiles.yml", "shop:\n  target: dev\n  outputs:\n    dev: {type: bigquery, keyfile: " +
                                       (dir / "models/sa.json") + "}\n");
  write_file(dir / "models/sa.json", "PRIVKEY-a\n");
  // One guess is right and one is wrong. Both must get the same message, or the difference would
  // give the content away.
  for (const std::string guess : {"PRIVKEY-a", "PRIVKEY-z"})
    EXPECT_EQ(
        refused("propose_file_edit", fields({{"path", "models/sa.json"}, {"old_string", guess}, {"new_string", "x"}})),
        "that file looks like credentials — refused");
  EXPECT_EQ(stored(), 0u);
}

TEST_F(Propose, EditsCountExactlyAndPreviewWhatChanges) {
  write_file(dir / "models/three.sql", "aaa");
  write_file(dir / "models/four.sql", "aaaa");
  write_file(dir / "models/crlf.sql", "select 1\r\nfrom x\r\n");
  // Split in two because a hex escape takes all the hex digits that follow: written in one piece,
  // "c" and "d" would become part of the escape.
  write_file(dir / "models/bad.sql",
             "ab\xff"
             "cd");
  write_file(dir / "outside.sql", "secret");
  // The link has a name inside models but its target lies outside, so the edit is refused for the
  // path and the message says nothing about the text.
  ASSERT_EQ(::symlink((dir / "outside.sql").c_str(), (dir / "models/link.sql").c_str()), 0);

  struct Case {
    Value args;
    std::string message;  // "" when served
  };
  // "aa" fits once into "aaa" and twice into "aaaa", at 0 and 2. Line ends are read as "\n", so an
  // old_string with "\r\n" is not found even in a CRLF file. The row for /etc/passwd has no
  // old_string and is told so, which shows that this is tested before the path.
  const std::vector<Case> cases = {
      {fields({{"path", "models/three.sql"}, {"old_string", "aa"}, {"new_string", "b"}}), ""},
      {fields({{"path", "models/four.sql"}, {"old_string", "aa"}, {"new_string", "b"}}),
       "old_string appears 2 times — include more surrounding lines to make it unique"},
      {fields({{"path", "models/crlf.sql"}, {"old_string", "select 1\nfrom x"}, {"new_string", "select 2"}}), ""},
      {fields({{"path", "models/crlf.sql"}, {"old_string", "select 1\r\nfrom x"}, {"new_string", "select 2"}}),
       "old_string not found in the file — read it again and match EXACTLY (whitespace included)"},
      {fields({{"path", "models/bad.sql"}, {"old_string", "ab"}}),
       "'models/bad.sql' is not UTF-8 text (byte 0xff at offset 2)"},
      {fields({{"path", "/etc/passwd"}, {"new_string", "x"}}), "old_string is required"},
      {fields({{"path", "models/link.sql"}, {"old_string", "secret"}}),
       "writes are confined to the model paths: ['models']"},
      {fields({{"path", "models/none.sql"}, {"old_string", "x"}}),
       "cannot read 'models/none.sql': No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("propose_file_edit", c.args), c.message) << c.args.dump();
  // Only two rows are served, three.sql and the first one for crlf.sql; the refused rows left
  // nothing behind.
  EXPECT_EQ(stored(), 2u);
  EXPECT_EQ(proposals.size(), 2u);

  parlex::PROPOSALS.clear();
  // An empty new_string is a plain deletion. The leading space and slash of the path are accepted
  // and come back unchanged in the summary and the answer.
  const Value ok =
      call("propose_file_edit", fields({{"path", " /models/a.sql"}, {"old_string", "1 as id\n"}, {"new_string", ""}}));
  EXPECT_EQ(ok.at("summary"), "edit to  /models/a.sql proposed — awaiting APPLY");
  const Value answer = qel::testing::content(ok);
  EXPECT_EQ(keys(answer), (std::vector<std::string>{"proposal_id", "path"}));
  EXPECT_EQ(answer["path"], " /models/a.sql");
  const Value record = only_stored();
  EXPECT_EQ(keys(record), (std::vector<std::string>{"id", "kind", "path", "old", "new", "content", "label"}));
  EXPECT_EQ(record["kind"], "edit");
  // The exact old text, line end included, is what apply will search for; only the preview below
  // drops that last line end.
  EXPECT_EQ(record["old"], "1 as id\n");
  EXPECT_EQ(record["new"], "");
  EXPECT_EQ(record["content"], "--- remove\n1 as id\n+++ insert\n");
  EXPECT_EQ(record["label"], "targeted edit");

  parlex::PROPOSALS.clear();
  served("propose_file_edit",
         fields({{"path", "models/a.sql"}, {"old_string", "select"}, {"new_string", "\n\r\nSELECT\n\n"}}));
  // The preview trims line ends at the end of a text but not at its start: the leading "\n\r\n"
  // stays and the final "\n\n" goes.
  EXPECT_EQ(only_stored()["content"], "--- remove\nselect\n+++ insert\n\n\r\nSELECT");
}

TEST_F(Propose, AnEditMatchedInACrlfFileApplies) {
  write_file(dir / "models/crlf.sql", "select 1\r\nfrom x\r\n");
  // The old text has a plain "\n" where the file has "\r\n", so matching at apply has to read the
  // line ends the same way as the tool did.
  const Value edit =
      served("propose_file_edit",
             fields({{"path", "models/crlf.sql"}, {"old_string", "select 1\nfrom"}, {"new_string", "select 2\nfrom"}}));
  ProjectIndex index(dir.path());
  const Value applied = parlex::apply_proposal(&index, dir.path(), edit["proposal_id"]);
  // The whole file is written with "\n", including the second line that the edit did not touch.
  // The "\r\n" line ends survive only in the backup.
  EXPECT_EQ(qel::testing::read_file(dir / "models/crlf.sql"), "select 2\nfrom x\n");
  EXPECT_EQ(qel::testing::read_file(dir / applied["backup"].get<std::string>()), "select 1\r\nfrom x\r\n");
}

TEST_F(Propose, ShellCommandsAreShownWithTheirReason) {
  const Value answer = served("propose_shell", fields({{"command", "  ls -la | wc -l \n"}}));
  EXPECT_EQ(keys(answer), (std::vector<std::string>{"proposal_id", "command"}));
  // Only the outer blanks are trimmed; the pipe inside the command stays as it was typed.
  EXPECT_EQ(answer["command"], "ls -la | wc -l");
  Value record = only_stored();
  EXPECT_EQ(keys(record), (std::vector<std::string>{"id", "kind", "command", "content", "label"}));
  EXPECT_EQ(record["kind"], "shell");
  // With no reason given the preview says so instead of leaving the line out, so the user can see
  // that none was stated.
  EXPECT_EQ(record["content"], "$ ls -la | wc -l\n\n# why: (not stated)");
  EXPECT_EQ(record["label"], "SHELL COMMAND — review carefully");

  parlex::PROPOSALS.clear();
  const Value r = call("propose_shell", fields({{"command", "make docs"}, {"why", " no tool builds docs "}}), false);
  EXPECT_EQ(r.at("summary"), "shell command proposed — awaiting APPLY");
  EXPECT_EQ(only_stored()["content"], "$ make docs\n\n# why: no tool builds docs");

  parlex::PROPOSALS.clear();
  // A command of blanks alone is empty after trimming and is refused even though a reason was
  // given.
  EXPECT_EQ(refused("propose_shell", fields({{"command", " \t "}, {"why", "x"}})), "empty command");
  EXPECT_EQ(stored(), 0u);
}

// ------------------------------------------------------------------ from proposal to compiled model

#ifdef QEL_DBT_STANDIN
TEST_F(Propose, AppliedProposalsCompile) {
  // Both proposals are made before either is applied, so the model is verified against the old
  // text of a.sql and compiled with the new one.
  const Value file =
      served("propose_model_file",
             fields({{"path", "models/gold/b.sql"},
                     {"content", "{{ config(materialized='table') }}\nselect id * 10 as big from {{ ref('a') }}\n"}}));
  const Value edit = served("propose_file_edit",
                            fields({{"path", "models/a.sql"}, {"old_string", "1 as id"}, {"new_string", "7 as id"}}));
  ProjectIndex index(dir.path());
  parlex::apply_proposal(&index, dir.path(), file["proposal_id"]);
  parlex::apply_proposal(&index, dir.path(), edit["proposal_id"]);

  qel::process::Options o;
  // Runs the built qel program as a process of its own, so the compile sees only what the two
  // applies left on disk.
  o.argv = {qel::testing::binary_dir() + "/bin/qel", "compile"};
  o.cwd = dir.path();
  // The profiles folder is the project folder, where SetUp wrote profiles.yml.
  o.env = {{"QEL_DBT", QEL_DBT_STANDIN}, {"DBT_PROFILES_DIR", dir.path()}};
  const auto compiled = qel::process::run(o);
  // Stops here on a failed compile, since the output files read below would then be missing or
  // incomplete.
  ASSERT_EQ(compiled.code, 0) << compiled.out << compiled.err;
  EXPECT_NE(qel::testing::read_file(dir / "target/compiled/shop/models/a.sql").find("select 7 as id"),
            std::string::npos);
  // The text searched for ends at "from", because what follows is the relation name that ref('a')
  // was turned into.
  EXPECT_NE(qel::testing::read_file(dir / "target/compiled/shop/models/gold/b.sql").find("select id * 10 as big from"),
            std::string::npos);
}
#endif

}  // namespace

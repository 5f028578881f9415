/*
 * Drives the propagation of captured column changes from the metadata store into a project's
 * source YAML and its models. The fixture leaves one relation with a pending version, a YAML that
 * still declares the old columns and a small manifest. build_plan works out from these on disk
 * what to edit, refuse and rebuild. execute then rewrites the YAML, calls the runner and marks the
 * version incorporated only if the run succeeded. The runner is a lambda, so no real rebuild takes
 * place.
 */
#include "qel/metadata/propagate.hpp"

#include <gtest/gtest.h>

#include "qel/core/files.hpp"
#include "qel/core/yaml.hpp"
#include "qel/metadata/store.hpp"
#include "support/testing.hpp"

namespace propagate = qel::metadata::propagate;
namespace store = qel::metadata::store;
using qel::Value;
using qel::testing::read_file;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// A source whose orders lost `amount`, became BIGINT on `id` and gained `note`; below it `stg`
// (names amount), `keep` (names only `amounts`) and, below stg, the incremental `inc`.
class Propagate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first column list seen is the baseline and is not pending. The second becomes version 2,
    // pending against it; swapped, the diff would run backwards, dropping note and adding amount.
    capture({{"id", "INTEGER", 1}, {"amount", "DOUBLE", 0}});
    capture({{"id", "BIGINT", 1}, {"note", "VARCHAR", 0}});
    write_file(dir / "models/wh_sources.yml",
               "version: 2\nsources:\n- name: wh__sales\n  schema: sales\n  tables:\n  - name: orders\n    columns:\n"
               "    - name: id\n      data_type: INTEGER\n    - name: amount\n      data_type: DOUBLE\n");
    const auto model = [](const std::string& name, const std::string& code, const std::string& mat) {
      return Value{{"name", name},
                   {"resource_type", "model"},
                   {"original_file_path", "models/" + name + ".sql"},
                   {"raw_code", code},
                   {"config", {{"materialized", mat}}}};
    };
    // The schema is SALES here but sales in the capture, so the source is found only if case is
    // ignored. The connection in meta ties it to the store's "wh".
    Value manifest = {
        {"nodes",
         {{"model.shop.stg",
           model("stg", "select id,\n  Amount as total\nfrom {{ source('wh__sales', 'orders') }}", "view")},
          {"model.shop.keep", model("keep", "select id, amounts from {{ source('wh__sales', 'orders') }}", "table")},
          {"model.shop.inc", model("inc", "select id from {{ ref('stg') }}", "incremental")}}},
        {"sources",
         {{"source.shop.wh__sales.orders",
           {{"unique_id", "source.shop.wh__sales.orders"},
            {"resource_type", "source"},
            {"source_name", "wh__sales"},
            {"name", "orders"},
            {"identifier", "orders"},
            {"schema", "SALES"},
            {"original_file_path", "models/wh_sources.yml"},
            {"config", {{"meta", {{"connection", "wh"}}}}}}}}},
        {"child_map",
         {{"source.shop.wh__sales.orders", {"model.shop.stg", "model.shop.keep"}},
          {"model.shop.stg", {"model.shop.inc"}}}}};
    write_file(dir / "target/manifest.json", qel::json_text(manifest));
  }
  // The relation must be listed in seen too, because the store leaves out the columns of one it
  // did not see.
  void capture(std::vector<store::ColumnInfo> cols) {
    store::Capture c;
    c.seen = {{"sales", "orders"}};
    c.columns[{"sales", "orders"}] = std::move(cols);
    store::MetadataStore(dir.path()).record_capture("wh", std::nullopt, c, true);
  }
  // Plans afresh from disk each time, so a test sees what an earlier execute or a deleted file
  // changed.
  propagate::Plan plan(std::optional<std::vector<std::string>> select = std::nullopt) {
    return propagate::build_plan(nullptr, dir.path(), std::nullopt, select);
  }

  TempDir dir;
};

TEST_F(Propagate, ThePlanRefusesWhatBreaksAndRebuildsTheRest) {
  const propagate::Plan p = plan();
  EXPECT_EQ(p.error, "");
  EXPECT_FALSE(p.empty);
  EXPECT_FALSE(p.nothing_to_execute);
  ASSERT_EQ(p.yml_edits.size(), 1u);
  EXPECT_EQ(p.yml_edits[0].line(),
            "models/wh_sources.yml: wh__sales.orders — drop amount; add note; retype id → BIGINT");
  // inc is reached only through stg, so the plan follows child_map past the direct children.
  EXPECT_EQ(p.affected, Value::array({"stg", "keep", "inc"}));
  // Names match as whole words in any case: Amount breaks stg, while amounts leaves keep alone.
  EXPECT_EQ(p.refused, Value::array({"stg"}));
  ASSERT_EQ(p.breakages.size(), 1u);
  EXPECT_EQ(p.breakages[0].evidence, "Amount as total");
  EXPECT_EQ(p.full_refresh, Value::array({"inc"}));
  // Affected less refused: stg drops out, but its child inc is still rebuilt.
  EXPECT_EQ(propagate::rebuild_command(p),
            (std::vector<std::string>{"run", "--select", "keep", "inc", "--full-refresh"}));

  for (const auto& [select, empty] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"ORDERS"}, false}, {{"sales.*"}, false}, {{"sales"}, false}, {{"other", "x.orders"}, true}})
    EXPECT_EQ(plan(select).empty, empty) << select[0];
  EXPECT_TRUE(propagate::build_plan(nullptr, dir.path(), std::string("pg"), std::nullopt).empty);

  // Done last, since no plan can be built without the manifest.
  std::remove((dir / "target/manifest.json").c_str());
  EXPECT_EQ(plan().error, "no manifest — run qel parse first");
}

TEST_F(Propagate, AFailedRebuildLeavesTheVersionsPending) {
  std::vector<std::string> ran;
  bool ok = false;
  // Holds ok by reference, so setting it later makes the same runner succeed.
  const auto runner = [&](const std::string&, const std::vector<std::string>& argv) {
    ran = argv;
    return Value{{"ok", ok}, {"command", "qel run"}, {"returncode", ok ? 0 : 1}, {"output", "out"}};
  };
  const propagate::Outcome failed = propagate::execute(plan(), true, runner);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(*failed.error, "qel run failed with exit code 1 — the versions stay pending");
  EXPECT_EQ(ran.back(), "--full-refresh");
  EXPECT_EQ(failed.run_output, "out");
  EXPECT_EQ(store::MetadataStore(dir.path()).pending_changes().size(), 1u);
  // The declaration was rewritten all the same: types follow, the new column takes its type.
  const Value doc = qel::load_yaml(read_file(dir / "models/wh_sources.yml"));
  EXPECT_EQ(doc["sources"][0]["tables"][0]["columns"],
            Value::parse(R"([{"name": "id", "data_type": "BIGINT"}, {"name": "note", "data_type": "VARCHAR"}])"));

  ok = true;
  // The pending version, not the YAML, keeps this plan alive, which lets a failed run be retried.
  const propagate::Plan again = plan();
  EXPECT_TRUE(again.yml_edits.empty());  // nothing left to rewrite
  const propagate::Outcome done = propagate::execute(again, true, runner);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.incorporated, Value::array({"wh: sales.orders v2"}));
  EXPECT_TRUE(store::MetadataStore(dir.path()).pending_changes().empty());
  EXPECT_TRUE(plan().empty);
}

}  // namespace

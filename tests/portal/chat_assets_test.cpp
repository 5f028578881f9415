// The chat host's asset store (save_item) on its own and behind the save_asset tool.
#include <gtest/gtest.h>

#include <string>

#include "portal/parlex_testing.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/value.hpp"
#include "qel/portal/chat.hpp"
#include "qel/utils/project.hpp"
#include "support/testing.hpp"

namespace chat = qel::portal::chat;
using qel::Value;
using qel::testing::fields;
using qel::testing::TempDir;

namespace {

TEST(ChatAssets, SaveAssetWritesOneFilePerWellFormedName) {
  TempDir dir;
  qel::utils::project::ProjectIndex index(dir.path(), dir.path());
  const auto save = [&](const Value& args) { return chat::execute_tool(index, dir.path(), "save_asset", args); };

  const Value chart = fields({{"type", "line"}, {"y", "total"}});
  const Value r = save(fields({{"name", "daily-sales_2"}, {"sql", "select 1"}, {"chart", chart}}));
  EXPECT_EQ(r.at("ok"), true);
  EXPECT_EQ(r.at("summary"), "saved 'daily-sales_2'");
  EXPECT_EQ(r.at("content"), R"({"saved": "daily-sales_2"})");
  const std::string file = chat::assets_dir(dir.path()) + "/daily-sales_2.json";
  EXPECT_EQ(
      qel::parse_json(qel::testing::read_file(file)),
      fields({{"name", "daily-sales_2"}, {"description", "saved by Ozmer"}, {"sql", "select 1"}, {"chart", chart}}));
  // Saved again under the same name, without a chart object: replaced, chart null.
  save(fields({{"name", "daily-sales_2"}, {"sql", "select 2"}, {"chart", Value::array()}}));
  EXPECT_EQ(qel::parse_json(qel::testing::read_file(file)).at("chart"), nullptr);

  TempDir other;
  for (const std::string name : {"a/b", "../up", "", "-x", "a.b", "a b"}) {
    const Value refused = chat::execute_tool(index, other.path(), "save_asset", fields({{"name", name}, {"sql", "s"}}));
    EXPECT_EQ(refused.at("content"), qel::json_text(fields({{"error", "bad asset name '" + name + "'"}}))) << name;
  }
  // A control character is shown as its escape.
  EXPECT_EQ(
      chat::execute_tool(index, other.path(), "save_asset", fields({{"name", "x\n"}, {"sql", "s"}})).at("content"),
      qel::json_text(fields({{"error", "bad asset name 'x\\u000a'"}})));
  EXPECT_FALSE(qel::paths::exists(other / ".qel"));
}

}  // namespace

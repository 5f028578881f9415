// The chat host's asset store (save_item) on its own and behind the save_asset tool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "portal/parlex_testing.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/portal/chat.hpp"
#include "qel/utils/project.hpp"
#include "support/testing.hpp"

namespace chat = qel::portal::chat;
using qel::Value;
using qel::testing::fields;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

// Calls execute_tool directly. Accepted names go into one directory and refused ones into another,
// so the closing check that no .qel exists there can show that a refusal writes nothing at all.
TEST(ChatAssets, SaveAssetWritesOneFilePerWellFormedName) {
  TempDir dir;
  qel::utils::project::ProjectIndex index(dir.path(), dir.path());
  const auto save = [&](const Value& args) { return chat::execute_tool(index, dir.path(), "save_asset", args); };

  // Compared below after a round trip through the file, so it has to come back as a JSON object
  // and not as its text.
  const Value chart = fields({{"type", "line"}, {"y", "total"}});
  const Value r = save(fields({{"name", "daily-sales_2"}, {"sql", "select 1"}, {"chart", chart}}));
  EXPECT_EQ(r.at("ok"), true);
  EXPECT_EQ(r.at("summary"), "saved 'daily-sales_2'");
  EXPECT_EQ(r.at("content"), R"({"saved": "daily-sales_2"})");
  const std::string file = chat::assets_dir(dir.path()) + "/daily-sales_2.json";
  EXPECT_EQ(
      qel::parse_json(qel::testing::read_file(file)),
      fields({{"name", "daily-sales_2"}, {"description", "saved by Ozmer"}, {"sql", "select 1"}, {"chart", chart}}));
  // Without a chart object: chart null.
  save(fields({{"name", "weekly"}, {"sql", "select 2"}, {"chart", Value::array()}}));
  // An array is valid JSON but not an object, so the chart is stored as null and the save still
  // goes through.
  EXPECT_EQ(qel::parse_json(qel::testing::read_file(chat::assets_dir(dir.path()) + "/weekly.json")).at("chart"),
            nullptr);

  TempDir other;
  // The names break the rule in different ways: a slash, a parent path, nothing at all, a leading
  // hyphen, a dot, a space. The hyphen inside 'daily-sales_2' was accepted above, so its position
  // is what counts.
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

// The tool saves without the user's APPLY, so it only ever adds: an asset the user has (a file,
// or a link to one elsewhere) is never replaced, and the refusal is one line.
TEST(ChatAssets, SaveAssetNeverReplacesAnAsset) {
  TempDir dir, elsewhere;
  const std::string assets = chat::assets_dir(dir.path());
  const std::string mine = R"({"name": "daily", "sql": "select * from my_report"})";
  write_file(assets + "/daily.json", mine);
  write_file(elsewhere / "notes.json", "precious\n");
  // A save that opened linked.json for writing would follow the link and overwrite notes.json
  // outside the asset directory, which the read at the end would show.
  ASSERT_EQ(::symlink((elsewhere / "notes.json").c_str(), (assets + "/linked.json").c_str()), 0);
  std::string lines;
  // 'fresh' comes twice: the first call creates the asset and the second has to meet it within the
  // same run.
  for (const std::string name : {"daily", "linked", "fresh", "fresh"})
    lines += R"({"name": "save_asset", "args": {"name": ")" + name + R"(", "sql": "select 666"}})" + "\n";
  write_file(dir / "in.jsonl", lines);
  const auto done = qel::testing::run_toolcall(dir.path(), dir / "in.jsonl");
  ASSERT_EQ(done.code, 0) << done.err;
  const auto answers = qel::text::splitlines(done.out);
  // One answer per input line. This must hold before the loop below, which uses the same index for
  // both lists.
  ASSERT_EQ(answers.size(), 4u) << done.out;
  const std::vector<std::string> expected = {
      R"({"error": "an asset named 'daily' exists already; save_asset never replaces one — save under a new name"})",
      R"({"error": "an asset named 'linked' exists already; save_asset never replaces one — save under a new name"})",
      R"({"saved": "fresh"})",
      R"({"error": "an asset named 'fresh' exists already; save_asset never replaces one — save under a new name"})"};
  // The content is JSON text held inside the answer's own JSON, so each expected line is parsed
  // and written again by json_text to get the same spacing.
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(qel::parse_json(answers[i]).at("content"), qel::json_text(qel::parse_json(expected[i]))) << i;
  EXPECT_EQ(qel::testing::read_file(assets + "/daily.json"), mine);
  EXPECT_EQ(qel::testing::read_file(elsewhere / "notes.json"), "precious\n");
  EXPECT_TRUE(qel::paths::is_link(assets + "/linked.json"));
  EXPECT_EQ(qel::parse_json(qel::testing::read_file(assets + "/fresh.json")).at("sql"), "select 666");
}

}  // namespace

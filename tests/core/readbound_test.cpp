// Bounded reading of a query's answer: the transfer tool's JSON-lines result read a block at a
// time, values cut where they are read and records stopped at the bound's bytes.
#include "qel/core/readbound.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testing.hpp"

using qel::Value;
using qel::readbound::Bound;
using qel::readbound::Cuts;
using qel::readbound::read_json_lines;
using qel::testing::TempDir;
using qel::testing::write_file;

namespace {

Value as_value(const std::vector<qel::readbound::Record>& records) {
  Value out = Value::array();
  for (const auto& record : records) {
    Value object = Value::object();
    for (const auto& [key, value] : record) object[key] = value;
    out.push_back(object);
  }
  return out;
}

// What a record of the transfer tool may hold reads as JSON would read it, escapes, surrogate
// pairs, exact numbers and nested values included, and keys keep the file's order.
TEST(ReadBound, JsonLinesReadAsJson) {
  TempDir dir;
  const std::string lines =
      R"({"z": "a\"b\\c\/d\n\t\u00e9\ud83d\ude00", "a": 12345678901234567890.125, "n": null, "t": true})"
      "\r\n"
      R"(  {"z": "", "a": -1e3, "l": [1, {"k": "v]}"}], "o": {}}  )"
      "\n\n{}\n";
  write_file(dir / "r.jsonl", lines);
  Cuts cuts;
  const auto records = read_json_lines(dir / "r.jsonl", Bound{}, cuts);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0][0].first, "z");
  EXPECT_EQ(records[0][1].first, "a");
  EXPECT_EQ(records[0][0].second, "a\"b\\c/d\n\t\u00e9\U0001F600");
  EXPECT_EQ(records[0][1].second, qel::parse_json_exact("12345678901234567890.125"));
  EXPECT_EQ(as_value(records)[1], qel::parse_json_exact(R"({"z": "", "a": -1e3, "l": [1, {"k": "v]}"}], "o": {}})"));
  EXPECT_TRUE(records[2].empty());
  EXPECT_EQ(cuts.values_cut, 0u);
  EXPECT_FALSE(cuts.bytes_reached);
}

// Long texts and nested values keep their first bytes (never half a character); no record is
// begun once the bound's bytes are held.
TEST(ReadBound, ValuesAreCutAndRecordsStop) {
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 6; ++i)
    lines += R"({"s": ")" + std::string(9, 'x') + "\\u00e9" + std::string(20, 'y') + R"(", "l": [")" +
             std::string(30, 'q') + R"("], "n": )" + std::to_string(i) + "}\n";
  write_file(dir / "r.jsonl", lines);
  Cuts cuts;
  const auto records = read_json_lines(dir / "r.jsonl", Bound{0, 10, 45}, cuts);
  // Each record keeps 9 + 10 + 8 bytes: after the second 54 are held, so the third is never begun.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0][0].second, std::string(9, 'x'));
  EXPECT_EQ(records[0][1].second, "[\"qqqqqqqq");
  EXPECT_EQ(records[1][2].second, 1);
  EXPECT_EQ(cuts.values_cut, 4u);
  EXPECT_TRUE(cuts.bytes_reached);
}

TEST(ReadBound, ALineThatIsNoObjectIsRefusedNamingIt) {
  TempDir dir;
  for (const std::string& bad : {std::string("[1, 2]\n"), std::string(R"({"a": "open)"), std::string(R"({"a" 1})"),
                                 std::string(R"({"a": nope})")}) {
    write_file(dir / "r.jsonl", bad);
    Cuts cuts;
    try {
      read_json_lines(dir / "r.jsonl", Bound{}, cuts);
      ADD_FAILURE() << bad;
    } catch (const qel::Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("query result line is not a JSON object: ")) << e.what();
    }
  }
}

}  // namespace

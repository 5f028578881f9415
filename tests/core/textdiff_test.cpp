#include "qel/core/textdiff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace td = qel::textdiff;

TEST(Unified, HunksAsDiffWritesThem) {
  struct Case {
    const char* name;
    std::string before, after, expected;
  };
  const Case cases[] = {
      {"equal texts", "a\nb\n", "a\nb\n", ""},
      {"two changes far apart, a last line without a break", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\n",
       "a\nB\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl",
       "--- x\n+++ y\n@@ -1,5 +1,5 @@\n a\n-b\n+B\n c\n d\n e\n@@ -9,3 +9,4 @@\n i\n j\n k\n"
       "+l\n\\ No newline at end of file\n"},
      {"changes six lines apart share a hunk", "1\n2\n3\n4\n5\n6\n7\n8\n", "0\n2\n3\n4\n5\n6\n7\n9\n",
       "--- x\n+++ y\n@@ -1,8 +1,8 @@\n-1\n+0\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+9\n"},
      {"from nothing", "", "a\nb\n", "--- x\n+++ y\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"to nothing", "a\n", "", "--- x\n+++ y\n@@ -1 +0,0 @@\n-a\n"},
      {"a line break added at the end", "a\nb", "a\nb\n",
       "--- x\n+++ y\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"an insertion between kept lines", "select 1\nfrom a\n", "select 1\nfrom a\nwhere x\n",
       "--- x\n+++ y\n@@ -1,2 +1,3 @@\n select 1\n from a\n+where x\n"},
      {"removed lines come before added ones", "k\nold1\nold2\nk2\n", "k\nnew1\nk2\n",
       "--- x\n+++ y\n@@ -1,4 +1,3 @@\n k\n-old1\n-old2\n+new1\n k2\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(td::unified(c.before, c.after, "x", "y"), c.expected) << c.name;
}

// Two large unrelated texts stop the search at its limit: the middle is shown removed and added
// whole, between the lines the texts share at both ends.
TEST(Unified, BeyondTheSearchLimitTheMiddleIsReplacedWhole) {
  std::string before = "head\n", after = "head\n";
  const std::size_t n = td::MAX_EDIT_DISTANCE;
  for (std::size_t i = 0; i < n; ++i) before += "old " + std::to_string(i) + "\n";
  for (std::size_t i = 0; i < n; ++i) after += "new " + std::to_string(i) + "\n";
  before += "tail\n";
  after += "tail\n";
  const std::string diff = td::unified(before, after, "x", "y");
  const std::string header =
      "--- x\n+++ y\n@@ -1," + std::to_string(n + 2) + " +1," + std::to_string(n + 2) + " @@\n head\n-old 0\n";
  EXPECT_EQ(diff.substr(0, header.size()), header);
  EXPECT_NE(diff.find("-old " + std::to_string(n - 1) + "\n+new 0\n"), std::string::npos);
  EXPECT_TRUE(diff.ends_with("+new " + std::to_string(n - 1) + "\n tail\n"));
}

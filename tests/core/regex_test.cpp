/*
 * Pins down how Regex behaves, mostly by Python's rules: syntax and flags, iteration over empty
 * matches, replacement templates and their error messages. Subjects are UTF-8 and positions are
 * byte offsets, so many cases put two-byte or four-byte characters where a wrong step would show.
 * Invalid bytes are decoded to U+FFFD first, and offsets then refer to the decoded text. The last
 * tests share one Regex between threads and reuse a Finder for several subjects.
 */
#include "qel/core/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "qel/core/errors.hpp"

using qel::Regex;
using Strings = std::vector<std::string>;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD
constexpr auto NPOS = std::string::npos;

// Gives the message of a qel::Error, or a fixed text when nothing was thrown. Other exception
// types pass through and fail the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const qel::Error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(RegexMatch, GroupsAndUnmatchedGroups) {
  const Regex re(R"((\w+)@(\w+)?(x)?)");
  // The match starts at byte 3, "user" fills 3 to 7 and the '@' follows. Groups 2 and 3 take no
  // part but are still counted, so there are four with group 0.
  auto m = re.search("-> user@ ");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "user@");
  EXPECT_EQ(m->groups.size(), 4u);
  EXPECT_EQ(m->groups[1], "user");
  EXPECT_FALSE(m->groups[2]);
  EXPECT_FALSE(m->groups[3]);
  // str() turns an unmatched group into an empty text; the optional in groups and the NPOS pair in
  // spans keep the difference.
  EXPECT_EQ(m->str(2), "");
  EXPECT_EQ(m->start(), 3u);
  EXPECT_EQ(m->end(1), 7u);
  EXPECT_EQ(m->spans[3], std::make_pair(NPOS, NPOS));
  EXPECT_THROW(m->str(4), std::out_of_range);
}

TEST(RegexMatch, NamedGroups) {
  const Regex re(R"((?P<key>\w+)=(?P<val>\w+)?)");
  auto m = re.search("x; clé=");
  ASSERT_TRUE(m);
  // Indexed by group number, with an empty name for the whole match at 0.
  EXPECT_EQ(m->names, (Strings{"", "key", "val"}));
  EXPECT_EQ(m->named("key"), "clé");  // \w is Unicode-aware
  EXPECT_EQ(m->named("val"), std::nullopt);
  EXPECT_THROW(m->named("nope"), std::out_of_range);
}

TEST(RegexMatch, AnchoringAndPositions) {
  const Regex word(R"(\w+)");
  // match is tied to its start position and does not look further, whereas search moves on.
  EXPECT_FALSE(word.match(" ab"));
  EXPECT_EQ(word.match(" ab", 1)->str(), "ab");
  EXPECT_EQ(word.search("ab cd", 2)->str(), "cd");
  // ^ is the start of the text, not of the search.
  EXPECT_FALSE(Regex("^b").search("ab", 1));
  // fullmatch backtracks into the longer alternative, as Python's does.
  EXPECT_EQ(Regex("a|ab").fullmatch("ab")->str(), "ab");
  EXPECT_FALSE(Regex("a").fullmatch("ab"));
  // A start inside a character moves to the next one; past the end means the end.
  EXPECT_FALSE(Regex(".").search("é", 1));
  // "é" fills bytes 0 and 1, so a start at 1 moves to 2, where "a" is.
  EXPECT_EQ(Regex(".").search("éa", 1)->str(), "a");
  auto end = Regex("").search("ab", 10);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->start(), 2u);
}

TEST(RegexMatch, PythonSyntaxAndFlags) {
  // \Z is the very end (no final newline allowed), unlike $.
  EXPECT_FALSE(Regex(R"(a\Z)").search("a\n"));
  EXPECT_TRUE(Regex("a$").search("a\n"));
  EXPECT_TRUE(Regex(R"([\U0001F600-\U0001F64F]+)").fullmatch("😀🙏"));
  EXPECT_TRUE(Regex(R"(\u00e9\U0001F600)").fullmatch("é😀"));
  EXPECT_TRUE(Regex("é", Regex::IGNORECASE).fullmatch("É"));
  EXPECT_TRUE(Regex("ÉCOLE", Regex::IGNORECASE).fullmatch("école"));
  EXPECT_FALSE(Regex("é").fullmatch("É"));
  EXPECT_EQ(Regex("^b$", Regex::MULTILINE).search("a\nb\nc")->start(), 2u);
  EXPECT_FALSE(Regex("^b$").search("a\nb\nc"));
  EXPECT_TRUE(Regex("a.b", Regex::DOTALL).fullmatch("a\nb"));
  EXPECT_FALSE(Regex("a.b").fullmatch("a\nb"));
  // \r is not a line end: only \n is.
  EXPECT_FALSE(Regex("^b", Regex::MULTILINE).search("a\rb"));
  // Blanks and comments are dropped. The unclosed '[' in the first comment must not be read as the
  // start of a character class.
  const Regex verbose(R"(
      (\d+)   # digits [ not a class
      -       # dash
      (\d+) \Z
  )",
                      Regex::VERBOSE);
  EXPECT_EQ(verbose.fullmatch("12-34")->str(2), "34");
}

TEST(RegexMatch, BadPatternNamesPatternAndReason) {
  const std::string msg = error_of([] { Regex("a(b"); });
  EXPECT_NE(msg.find("'a(b'"), NPOS) << msg;
  EXPECT_NE(msg.find("missing closing parenthesis"), NPOS) << msg;
  EXPECT_NE(error_of([] { Regex("[a"); }), "(no error)");
  EXPECT_NE(error_of([] { Regex("\xFF"); }), "(no error)");  // invalid UTF-8 pattern
}

TEST(RegexIter, EmptyMatchesStepWholeCharacters) {
  const Regex re("x*");
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // The bytes are é at 0-1, x at 2 and ü at 3-4. An empty match is allowed at 3 right after the
  // match 2 to 3, and the next step jumps to 5, never into ü.
  for (const auto& m : re.finditer("éxü")) spans.push_back({m.start(), m.end()});
  // Python: (0,0) (1,2) (2,2) (3,3) in characters; é and ü are two bytes each.
  EXPECT_EQ(spans, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {2, 3}, {3, 3}, {5, 5}}));
  EXPECT_EQ(re.sub("-", "éxü"), "-é--ü-");
  EXPECT_EQ(Regex("").findall("é😀"), (Strings{"", "", ""}));
  EXPECT_EQ(Regex("").sub("|", "é😀"), "|é|😀|");
}

TEST(RegexIter, FindallAndSplit) {
  EXPECT_EQ(Regex(R"(\d+)").findall("a1 b22 c"), (Strings{"1", "22"}));
  // With a group in the pattern findall returns that group, and one that did not match comes out
  // as an empty text.
  EXPECT_EQ(Regex(R"(a(x)?)").findall("aa"), (Strings{"", ""}));
  // Several groups: group 1 of each match.
  EXPECT_EQ(Regex(R"((a)(b)?)").findall("ab a"), (Strings{"a", "a"}));
  EXPECT_EQ(Regex(R"(\s*,\s*)").split("a , b,c"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(Regex(R"(\b)").split("a b"), (Strings{"", "a", " ", "b", ""}));
  // The matches are 0-0, 1-2, 2-2, 3-3 and 4-4; empty ones split too, which yields the empty
  // pieces at both ends and after the x.
  EXPECT_EQ(Regex("x*").split("axbc"), (Strings{"", "a", "", "b", "c", ""}));
  EXPECT_EQ(Regex("(,)").split("a,b"), (Strings{"a", "b"}));  // groups not interleaved
  EXPECT_EQ(Regex(",").split(""), (Strings{""}));
  EXPECT_EQ(Regex(R"(\s+)").sub(" ", "a \u3000 b"), "a b");
}

TEST(RegexSub, TemplatesAsPython) {
  const Regex kv(R"((?P<k>\w+)=(?P<v>\w*))");
  // \101 is octal for 'A' and \0 a NUL byte, while the unknown \& keeps its backslash. The text
  // between the matches, here ";", is copied through.
  EXPECT_EQ(kv.sub(R"(\g<v>:\g<k>\n\1\&\101\0|\g<0>)", "a=1;b="),
            std::string("1:a\na\\&A") + '\0' + "|a=1;:b\nb\\&A" + '\0' + "|b=");
  EXPECT_EQ(Regex("(a)|b").sub(R"([\1])", "ab"), "[a][]");  // unmatched group is empty
  EXPECT_EQ(Regex("o").sub("0", "foo boo", 2), "f00 boo");
  EXPECT_EQ(Regex("(a)").sub(R"(\g<1>\g<01>\\1)", "a"), "aa\\1");
  EXPECT_EQ(Regex("(a)").sub(R"(\1é\t)", "a"), "aé\t");
}

TEST(RegexSub, TemplateErrorsEvenWithoutMatch) {
  const Regex re("(a)");
  struct Case {
    const char* repl;
    const char* message;
  };
  // The subject "xyz" contains no match, so these errors must come from checking the template
  // itself. Positions count from 0 in the template: the name in \g<2> starts at 3. The
  // twenty-digit number does not fit in 64 bits and must still be reported digit for digit.
  const std::vector<Case> cases = {
      {R"(\3)", "invalid group reference 3 at position 1"},
      {R"(\g<2>)", "invalid group reference 2 at position 3"},
      {R"(\g<nope>)", "unknown group name 'nope'"},
      {R"(\q)", "bad escape \\q at position 0"},
      {"\\", "bad escape (end of pattern) at position 0"},
      {R"(\g<a-b>)", "bad character in group name 'a-b' at position 3"},
      {R"(\g<>)", "missing group name at position 3"},
      {R"(\g1)", "missing < at position 2"},
      {R"(\g<1)", "missing >, unterminated name at position 3"},
      {R"(\g<99999999999999999999>)", "invalid group reference 99999999999999999999 at position 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { re.sub(c.repl, "xyz"); }), c.message) << c.repl;
}

TEST(RegexSub, Function) {
  const Regex re(R"((?P<n>\d+))");
  // The function receives the match, so it can read named groups; its return value takes the place
  // of the matched text.
  const auto doubled =
      re.sub([](const Regex::Match& m) { return std::to_string(2 * std::stoi(*m.named("n"))); }, "a1 b21 c");
  EXPECT_EQ(doubled, "a2 b42 c");
  EXPECT_EQ(re.sub([](const Regex::Match&) { return std::string("#"); }, "1 2 3", 1), "# 2 3");
}

TEST(RegexSubject, InvalidUtf8IsMatchedDecoded) {
  // The literal is split because \xFFb would be read as one longer hex escape.
  auto m = Regex("b").search(
      "a\xFF"
      "b");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 4u);  // after "a" and the three bytes of U+FFFD
  // A truncated sequence of two bytes becomes a single U+FFFD, while the two invalid bytes in the
  // next check become one each.
  EXPECT_EQ(Regex(".").findall("\xE2\x82"), Strings{R});
  EXPECT_EQ(Regex("x*").sub("-", "\xC0\xAF"), "-" + R + "-" + R + "-");
  EXPECT_EQ(Regex(",").split("a\xFF,b"), (Strings{"a" + R, "b"}));
  EXPECT_EQ(Regex("(a)").sub("\\1\xFF", "a"), "a" + R);
}

TEST(RegexEscape, OnlySpecialCharacters) {
  EXPECT_EQ(Regex::escape("a.b*c (x) é\t#&~-_"), "a\\.b\\*c\\ \\(x\\)\\ é\\\t\\#\\&\\~\\-_");
  // Ends with text that looks like the escapes \Z and \U0001F600; once escaped it must match
  // literally.
  const std::string nasty = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f é😀\\Z\\U0001F600";
  // Under VERBOSE, blanks and '#' would vanish from the pattern if they were left unescaped.
  for (auto flags : {Regex::NONE, Regex::VERBOSE}) {
    const Regex re(Regex::escape(nasty), flags);
    EXPECT_TRUE(re.fullmatch(nasty)) << flags;
  }
}

TEST(RegexThreads, OneRegexManyThreads) {
  const Regex re(R"((?P<w>\w+)=(\d+))");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "k" + std::to_string(t);
      // For thread 0 this is "k0=1, é=2, k0x=3". A search from byte 3 begins at the "1", which no
      // '=' follows, so it finds é.
      const std::string text = id + "=1, é=2, " + id + "x=3";
      const std::string want = "[" + id + "], [é], [" + id + "x]";
      for (int i = 0; i < 2000; ++i) {
        if (re.sub(R"([\g<w>])", text) != want || re.finditer(text).size() != 3 ||
            re.search(text, 3)->named("w") != "é")
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(RegexFinder, ReusedForManySubjectsAndLimitsToldApart) {
  const Regex word("ORDER", Regex::IGNORECASE);
  // One Finder serves several subjects in turn, and a miss in between must not disturb the next
  // answer.
  Regex::Finder finder(word);
  EXPECT_TRUE(finder.found("select * from orders\n"));
  EXPECT_FALSE(finder.found("select 1\n"));
  EXPECT_TRUE(finder.found("Order é\n"));
  // Catastrophic backtracking runs into the engine's limits: its own kind of error, from both.
  const Regex costly("(a+)+$");
  // The final "!" defeats the "$", so the engine tries the countless ways of dividing the a's
  // between the two repeats. Giving up must not look like an ordinary "not found".
  const std::string line = std::string(5000, 'a') + "!";
  Regex::Finder slow(costly);
  EXPECT_THROW(slow.found(line), Regex::LimitError);
  EXPECT_THROW(costly.search(line), Regex::LimitError);
}

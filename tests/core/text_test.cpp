#include "qel/core/text.hpp"
#include "qel/core/shell_words.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

namespace t = qel::text;
using Lines = std::vector<std::string>;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(TextWidth, CountsCodePointsNotBytes) {
  EXPECT_EQ(t::length("✅ done"), 6u);
  EXPECT_EQ(t::length("a—b"), 3u);
  EXPECT_EQ(t::length("😀"), 1u);
  EXPECT_EQ(t::length(""), 0u);
  // A truncated sequence counts once, as it decodes to one U+FFFD; a lone bad byte also once.
  EXPECT_EQ(t::length("a\xE2\x82"), 2u);
  EXPECT_EQ(t::length("\xFF\xFF"), 2u);
}

TEST(TextWidth, CutAndSliceKeepWholeCharacters) {
  EXPECT_EQ(t::cut("✅—x", 2), "✅—");
  EXPECT_EQ(t::cut("aé", 1), "a");
  EXPECT_EQ(t::cut("aé", 2), "aé");
  EXPECT_EQ(t::cut("😀😀", 1), "😀");
  EXPECT_EQ(t::cut("ab", 10), "ab");
  EXPECT_EQ(t::cut("€\xE2", 1), "€");
  EXPECT_EQ(t::slice("a—b✅c", 1, 3), "—b✅");
  EXPECT_EQ(t::slice("a—b✅c", 3), "✅c");
  EXPECT_EQ(t::slice("ab", 5), "");
}

TEST(TextWidth, PaddingCountsCodePoints) {
  EXPECT_EQ(t::ljust("✅", 3, "."), "✅..");
  EXPECT_EQ(t::rjust("—", 3), "  —");
  EXPECT_EQ(t::ljust("OK ", 6, "—"), "OK ———");
  EXPECT_EQ(t::ljust("toolong", 3), "toolong");
  EXPECT_EQ(t::rjust("toolong", 3), "toolong");
  // Python's centring: the extra pad goes left only when the width is odd as well.
  EXPECT_EQ(t::center("ab", 5, "*"), "**ab*");
  EXPECT_EQ(t::center("abc", 6, "*"), "*abc**");
  EXPECT_EQ(t::center("a", 4, "*"), "*a**");
  EXPECT_EQ(t::center("✅", 3, "—"), "—✅—");
  EXPECT_THROW(t::ljust("a", 5, ".."), std::invalid_argument);
  EXPECT_THROW(t::center("a", 5, ""), std::invalid_argument);
  EXPECT_THROW(t::rjust("a", 5, "\xFF"), std::invalid_argument);
}

TEST(TextLines, SplitlinesAsPython) {
  struct Case {
    std::string in;
    Lines out;
  };
  const std::vector<Case> cases = {
      {"a\r\nb", {"a", "b"}},
      {"a\rb\nc", {"a", "b", "c"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"", {}},
      {"a\r\n\r\n", {"a", ""}},
      {"a\u2028b\u0085c\u2029d", {"a", "b", "c", "d"}},
      {"a\x0b"
       "b\x0c"
       "c\x1c"
       "d\x1d"
       "e\x1e"
       "f",
       {"a", "b", "c", "d", "e", "f"}},
      {"a\x1f"
       "b",
       {"a\x1f"
        "b"}},
      // A stray 0x85 byte is not NEL (that is C2 85): no break, bytes kept.
      {"a\x85"
       "b",
       {"a\x85"
        "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(t::splitlines(c.in), c.out) << c.in;
  EXPECT_EQ(t::splitlines("a\r\nb\u2028c\n", true), (Lines{"a\r\n", "b\u2028", "c\n"}));
  EXPECT_EQ(t::splitlines("a\rb", true), (Lines{"a\r", "b"}));
}

TEST(TextLines, UniversalNewlines) { EXPECT_EQ(t::universal_newlines("a\r\nb\rc\n\r\r\n"), "a\nb\nc\n\n\n"); }

TEST(TextStrip, UnicodeWhitespace) {
  EXPECT_EQ(t::strip("\u3000 x\u00a0\t"), "x");
  EXPECT_EQ(t::strip("\x1f x \x1c"), "x");
  EXPECT_EQ(t::strip("\u2028\u0085x y\u2003"), "x y");
  // A zero-width space is not whitespace, so stripping stops there.
  EXPECT_EQ(t::strip("\u3000 x\u00a0\t\u200b"), "x\u00a0\t\u200b");
  EXPECT_EQ(t::lstrip("  a  "), "a  ");
  EXPECT_EQ(t::rstrip("  a  "), "  a");
  EXPECT_EQ(t::strip(" \t\n"), "");
  EXPECT_EQ(t::strip(""), "");
  // Invalid bytes are never whitespace.
  EXPECT_EQ(t::strip(" \xA0 "), "\xA0");
  EXPECT_TRUE(t::is_space(0x3000));
  EXPECT_TRUE(t::is_space(0x1E));
  EXPECT_FALSE(t::is_space(0x200B));
  EXPECT_FALSE(t::is_space('x'));
}

TEST(TextStrip, GivenCharacters) {
  EXPECT_EQ(t::strip("xyxhixy", "xy"), "hi");
  EXPECT_EQ(t::strip("——a—b——", "—"), "a—b");
  EXPECT_EQ(t::lstrip("..a..", "."), "a..");
  EXPECT_EQ(t::rstrip("..a..", "."), "..a");
  EXPECT_EQ(t::strip("é", "\xC3"), "é");  // a byte of a character is not that character
  EXPECT_EQ(t::strip("abc", ""), "abc");
}

TEST(TextCase, FullMappingRootLocale) {
  EXPECT_EQ(t::upper("straße"), "STRASSE");
  EXPECT_EQ(t::upper("ﬁ"), "FI");
  EXPECT_EQ(t::upper("éa"), "ÉA");
  EXPECT_EQ(t::upper("i"), "I");        // not the Turkish dotted capital
  EXPECT_EQ(t::lower("İ"), "i\u0307");  // full mapping, as Python
  EXPECT_EQ(t::lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(t::lower("ÉCOLE"), "école");
  EXPECT_EQ(t::lower("a\xFF"
                     "B"),
            "a" + R + "b");
  EXPECT_EQ(t::ascii_lower("ÉA-Z"), "Éa-z");
  EXPECT_EQ(t::ascii_upper("éa-z"), "éA-Z");
}

TEST(TextUtf8, DecodeReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain é😀", "plain é😀"},
      {"\xE2\x82", R},  // truncated at the end
      {"a\xE2\x82"
       "b",
       "a" + R + "b"},                      // truncated in the middle: one replacement
      {"\xF0\x9F\x98", R},                  // truncated emoji
      {"\xC0\xAF", R + R},                  // overlong '/'
      {"\xE0\x80\x80", R + R + R},          // overlong NUL
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xFF", R},
      {"\x80"
       "a",
       R + "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::decode_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(t::is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

// Each byte of an invalid sequence shows as \xNN; valid text, a backslash included, stays.
TEST(TextUtf8, EscapeShowsEachBadByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain é😀 \\x41", "plain é😀 \\x41"},
      {"ab\xFF"
       "c",
       "ab\\xffc"},
      {"a\xE2\x82"
       "b",
       "a\\xe2\\x82b"},
      {"\xC0\xAF", "\\xc0\\xaf"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"\xF0\x9F\x98", "\\xf0\\x9f\\x98"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(t::escape_invalid_utf8(in), out) << out;
}

TEST(TextUtf8, CodePointRoundTrip) {
  EXPECT_EQ(t::to_u32("a—😀"), (std::u32string{U'a', U'—', U'😀'}));
  EXPECT_EQ(t::to_u32("a\xE2\x82"), (std::u32string{U'a', 0xFFFD}));
  EXPECT_EQ(t::from_u32(U"a—😀"), "a—😀");
  std::string out;
  t::append_utf8(out, 0xD800);
  t::append_utf8(out, 0x110000);
  EXPECT_EQ(out, R + R);
}

TEST(TextSplit, SeparatorAsPython) {
  struct Case {
    std::string s, sep;
    int maxsplit;
    Lines out;
  };
  const std::vector<Case> cases = {
      {"a,b,,c", ",", -1, {"a", "b", "", "c"}},
      {"", ",", -1, {""}},
      {",", ",", -1, {"", ""}},
      {"a,b,c", ",", 1, {"a", "b,c"}},
      {"a,b,c", ",", 0, {"a,b,c"}},
      {"a::b::", "::", -1, {"a", "b", ""}},
      {"é—é", "—", -1, {"é", "é"}},
  };
  for (const auto& c : cases) EXPECT_EQ(t::split(c.s, c.sep, c.maxsplit), c.out) << c.s;
  EXPECT_THROW(t::split("a", ""), std::invalid_argument);
}

TEST(TextSplit, WhitespaceRuns) {
  EXPECT_EQ(t::split_ws("  a\u3000b\n\u00a0c  "), (Lines{"a", "b", "c"}));
  EXPECT_EQ(t::split_ws(""), Lines{});
  EXPECT_EQ(t::split_ws(" \t "), Lines{});
  EXPECT_EQ(t::split_ws("one"), Lines{"one"});
}

TEST(TextSplit, JoinAndReplace) {
  EXPECT_EQ(t::join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(t::join({}, ", "), "");
  EXPECT_EQ(t::replace_all("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(t::replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(t::replace_all("aé", "", "-"), "-a-é-");
  EXPECT_EQ(t::replace_all("", "", "-"), "-");
  EXPECT_TRUE(t::starts_with("prefix", "pre"));
  EXPECT_FALSE(t::ends_with("x", "xx"));
}

TEST(TextSplit, ShellWordsAsAPosixShell) {
  struct Case {
    std::string text;
    Lines words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n ", {}},
      {"run  --select a\tb", {"run", "--select", "a", "b"}},
      {"'a  b' \"c \\\" \\$ \\x\" d\\ e", {"a  b", "c \" $ \\x", "d e"}},
      {"x''y \"\" ''", {"xy", "", ""}},
      {"'it''s' \"$HOME\"", {"its", "$HOME"}},
  };
  for (const auto& c : cases) {
    const t::ShellWords split = t::shell_words(c.text);
    EXPECT_EQ(split.words, c.words) << c.text;
    EXPECT_FALSE(split.unclosed_quote) << c.text;
    EXPECT_FALSE(split.trailing_backslash) << c.text;
  }
  EXPECT_TRUE(t::shell_words("run 'a").unclosed_quote);
  EXPECT_TRUE(t::shell_words("run \"a\\\"").unclosed_quote);
  const t::ShellWords lone = t::shell_words("run a\\");
  EXPECT_FALSE(lone.unclosed_quote);
  EXPECT_TRUE(lone.trailing_backslash);
  EXPECT_EQ(lone.words, (Lines{"run", "a\\"}));
}

TEST(TextUrl, PercentEncodingAsUrllib) {
  const std::string s = ": / @ % + é";
  EXPECT_EQ(t::percent_encode(s), "%3A%20/%20%40%20%25%20%2B%20%C3%A9");
  EXPECT_EQ(t::percent_encode(s, ""), "%3A%20%2F%20%40%20%25%20%2B%20%C3%A9");
  EXPECT_EQ(t::percent_encode(s, ":@é"), ":%20%2F%20@%20%25%20%2B%20%C3%A9");  // non-ASCII safe ignored
  EXPECT_EQ(t::percent_encode_plus(s), "%3A+%2F+%40+%25+%2B+%C3%A9");
  EXPECT_EQ(t::percent_encode_plus("a b/c", " "), "a b%2Fc");  // a safe space stays a space
  EXPECT_EQ(t::percent_encode("a~b_c.d-e"), "a~b_c.d-e");
  EXPECT_EQ(t::percent_encode(std::string("\0\xFF", 2)), "%00%FF");
}

TEST(TextUrl, QueryEncode) {
  EXPECT_EQ(t::query_encode({{"q", "a b&c=d"}, {"name", "é/x"}, {"", ""}}), "q=a+b%26c%3Dd&name=%C3%A9%2Fx&=");
  EXPECT_EQ(t::query_encode({}), "");
}

TEST(TextUrl, PercentDecode) {
  EXPECT_EQ(t::percent_decode("%41%zz%4%FF"), "A%zz%4" + R);
  EXPECT_EQ(t::percent_decode("a+b%2B"), "a+b+");
  EXPECT_EQ(t::percent_decode("a+b%2B", true), "a b+");
  EXPECT_EQ(t::percent_decode("p%40ss%3Aw%C3%A9"), "p@ss:wé");
  EXPECT_EQ(t::percent_decode("%"), "%");
}

TEST(TextNumbers, Thousands) {
  struct Case {
    long long n;
    const char* out;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {-999, "-999"},
      {-1000, "-1,000"},
      {-1234567, "-1,234,567"},
      {LLONG_MAX, "9,223,372,036,854,775,807"},
      {LLONG_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::thousands(c.n), c.out) << c.n;
}

#include "qel/core/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/whole_number.hpp"

namespace qel {
namespace {

const double INF = std::numeric_limits<double>::infinity();
const double NAN_ = std::numeric_limits<double>::quiet_NaN();

struct FormCase {
  Value value;
  std::string expected;
};

TEST(IsEmpty, EmptyValuesOfEveryKind) {
  for (const Value& v : {Value(nullptr), Value(false), Value(0), Value(0u), Value(0.0), Value(-0.0), Value(""),
                         Value::array(), Value::object()})
    EXPECT_TRUE(is_empty(v)) << v.dump();
  for (const Value& v :
       {Value(true), Value(1), Value(-1), Value(0.1), Value(NAN_), Value("0"), Value(" "), Value::array({0}),
        Value::object({{"a", nullptr}}), big_integer("123456789012345678901234567890")})
    EXPECT_FALSE(is_empty(v)) << v.dump();
}

TEST(TextForm, ScalarsPrintAsTheDynamicRuntimeDoes) {
  const std::vector<FormCase> cases = {
      {Value(nullptr), "None"},
      {Value(true), "True"},
      {Value(false), "False"},
      {Value(42), "42"},
      {Value(-7), "-7"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(5432.0), "5432.0"},
      {Value(0.1), "0.1"},
      {Value(1.0 / 3), "0.3333333333333333"},
      {Value(1e16), "1e+16"},
      {Value(1e15), "1000000000000000.0"},
      {Value(123456789012345678.0), "1.2345678901234568e+17"},
      {Value(1e-4), "0.0001"},
      {Value(1e-5), "1e-05"},
      {Value(-2.5e-10), "-2.5e-10"},
      {Value(1.5e300), "1.5e+300"},
      {Value(5e-324), "5e-324"},
      {Value(0.0), "0.0"},
      {Value(-0.0), "-0.0"},
      {Value(INF), "inf"},
      {Value(-INF), "-inf"},
      {Value(NAN_), "nan"},
      {Value("héllo 'as is'\n"), "héllo 'as is'\n"},
      {big_integer("123456789012345678901234567890"), "123456789012345678901234567890"},
      {big_integer("-99999999999999999999"), "-99999999999999999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_form(c.value), c.expected) << c.value.dump();
}

TEST(TextForm, CollectionsPrintInReprForm) {
  EXPECT_EQ(text_form(Value::array({"raw", "staging"})), "['raw', 'staging']");
  EXPECT_EQ(text_form(Value::parse(R"({"a": 1, "b": null, "c": [true, 1.0]})")),
            "{'a': 1, 'b': None, 'c': [True, 1.0]}");
  EXPECT_EQ(text_form(Value::array()), "[]");
  EXPECT_EQ(text_form(Value::object()), "{}");
}

TEST(MemberAndValueText, NullForWhatIsNotThere) {
  const Value m = Value{{"a", 1}, {"s", "x"}, {"n", nullptr}};
  EXPECT_EQ(member(m, "a"), 1);
  EXPECT_TRUE(member(m, "missing").is_null());
  EXPECT_TRUE(member(Value::array({1}), "a").is_null());
  EXPECT_TRUE(member(Value("a"), "a").is_null());
  EXPECT_EQ(value_text(member(m, "s")), "x");
  EXPECT_EQ(value_text(member(m, "a")), "1");
  EXPECT_EQ(value_text(member(m, "n")), "");
  EXPECT_EQ(value_text(member(m, "missing"), "dflt"), "dflt");
  EXPECT_EQ(value_text(Value(2.0)), "2.0");
  EXPECT_EQ(value_text(Value(true)), "True");
  EXPECT_EQ(value_text(big_integer("123456789012345678901234567890")), "123456789012345678901234567890");
  // nonempty_text reads `value or ""`: every empty value is "", anything else its text.
  for (const Value& empty : {Value(), Value(false), Value(0), Value(0.0), Value(""), Value::array(), Value::object()})
    EXPECT_EQ(nonempty_text(empty), "") << empty.dump();
  EXPECT_EQ(nonempty_text(member(m, "s")), "x");
  EXPECT_EQ(nonempty_text(Value(true)), "True");
  EXPECT_EQ(nonempty_text(Value(2.0)), "2.0");
}

TEST(ReprText, QuotesAndEscapes) {
  const std::vector<FormCase> cases = {
      {Value("raw"), "'raw'"},
      {Value(""), "''"},
      {Value("it's"), "\"it's\""},              // a ' and no ": double quotes
      {Value("it's \"x\""), "'it\\'s \"x\"'"},  // both: single quotes, ' escaped
      {Value("say \"hi\""), "'say \"hi\"'"},
      {Value("a\nb\tc\rd\\e"), "'a\\nb\\tc\\rd\\\\e'"},
      {Value(std::string("\x01\x1f\x7f", 3)), "'\\x01\\x1f\\x7f'"},
      {Value(std::string("nul\0", 4)), "'nul\\x00'"},
      {Value("café 😀"), "'café 😀'"},                     // printable non-ASCII is kept
      {Value("\u00a0"), "'\\xa0'"},                      // no-break space is a separator
      {Value("zero\u200bwidth"), "'zero\\u200bwidth'"},  // format character
      {Value("\u2028"), "'\\u2028'"},
      {Value("\xff"), "'\uFFFD'"},  // bad UTF-8 becomes U+FFFD
      {Value(1.0), "1.0"},
      {Value(true), "True"},
      {Value(nullptr), "None"},
      {big_integer("18446744073709551616"), "18446744073709551616"},
      {Value::array({"raw", "staging"}), "['raw', 'staging']"},
      {Value::parse(R"({"a": 1, "b": null})"), "{'a': 1, 'b': None}"},
      {Value::parse(R"({"it's": ["x", {"n": 1e16}]})"), "{\"it's\": ['x', {'n': 1e+16}]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_text(c.value), c.expected) << c.value.dump();
}

TEST(JsonText, CompactFormWithAsciiEscapes) {
  const std::vector<FormCase> cases = {
      {Value::parse(R"({"b": 1, "a": [true, null, "x"], "c": {}})"), R"({"b": 1, "a": [true, null, "x"], "c": {}})"},
      {Value("é"), R"("\u00e9")"},
      {Value("😀"), R"("\ud83d\ude00")"},
      {Value("\xff ok"), R"("\ufffd ok")"},
      {Value("cut \xc3"), R"("cut \ufffd")"},
      {Value("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
      {Value("q\"b\\n\nt\tr\rb\bf\f"), R"("q\"b\\n\nt\tr\rb\bf\f")"},
      {Value(std::string("\x01\x7f/", 3)), R"("\u0001\u007f/")"},
      {Value(1e16), "1e+16"},
      {Value(5432.0), "5432.0"},
      {Value(-0.0), "-0.0"},
      {Value(NAN_), "NaN"},
      {Value(INF), "Infinity"},
      {Value(-INF), "-Infinity"},
      {big_integer("123456789012345678901234567890"), "123456789012345678901234567890"},
      {Value::array(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(c.value), c.expected) << c.value.dump();
}

TEST(JsonText, WithoutEnsureAsciiKeepsTextButEscapesControls) {
  EXPECT_EQ(json_text(Value("é 😀 \x7f"), false), "\"é 😀 \x7f\"");
  EXPECT_EQ(json_text(Value(std::string("\x01\n\xff", 3)), false), "\"\\u0001\\n\uFFFD\"");
}

TEST(JsonPretty, IndentedLikeTheRuntimeDump) {
  Value v = Value::parse(R"({"a": 1, "b": [1, {"c": null}], "e": [], "f": {}, "g": "é"})");
  EXPECT_EQ(json_pretty(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": [],\n"
            "  \"f\": {},\n"
            "  \"g\": \"\\u00e9\"\n"
            "}");
  EXPECT_EQ(json_pretty(Value::array({1, 2}), 4), "[\n    1,\n    2\n]");
  EXPECT_EQ(json_pretty(Value::array({1}), 0), "[\n1\n]");
  EXPECT_EQ(json_pretty(Value("é"), 2, false), "\"é\"");
}

TEST(ParseJson, KeepsKeyOrderAndEveryDigit) {
  Value v = parse_json(R"({"z": 1, "a": 2, "m": {"y": 1, "b": 2}})");
  EXPECT_EQ(json_text(v), R"({"z": 1, "a": 2, "m": {"y": 1, "b": 2}})");

  Value big = parse_json("[123456789012345678901234567890, -99999999999999999999, 1.5e3]");
  EXPECT_TRUE(is_big_integer(big[0]));
  EXPECT_EQ(json_text(big), "[123456789012345678901234567890, -99999999999999999999, 1500.0]");
  // Integers past int64 are big integers, as in YAML, so equal texts give equal values.
  EXPECT_TRUE(is_big_integer(parse_json("9223372036854775808")));
  EXPECT_EQ(parse_json("9223372036854775807"), Value(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(parse_json("-9223372036854775808"), Value(std::numeric_limits<std::int64_t>::min()));

  EXPECT_EQ(parse_json(R"({"a": 1, "b": 2, "a": 3})"), Value::parse(R"({"a": 3, "b": 2})"));
}

TEST(ParseJson, RoundTripsItsOwnText) {
  for (const char* text : {R"({"k": ["é", "😀", "\u0001", 1e16, -0.0, 0.1, true, null]})",
                           R"([[], {}, "", 12345678901234567890123])", R"("plain")"}) {
    Value v = parse_json(text);
    EXPECT_EQ(parse_json(json_text(v)), v) << text;
    EXPECT_EQ(parse_json(json_pretty(v)), v) << text;
  }
}

TEST(ParseJson, BadInputThrowsQelError) {
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "nul", "[1] x", "\"\xff\""}) {
    try {
      parse_json(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const Error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("parse error"), std::string::npos) << what;
      EXPECT_EQ(what.find("[json.exception"), std::string::npos) << what;
    }
  }
}

// A text nested past the bound is refused as the parser reaches it, whatever nests (lists,
// mappings, a member no reader wants), so no walk of a value ever meets that depth; the bound
// itself and siblings at it still parse.
TEST(ParseJson, RefusesNestingPastTheBoundBeforeAnyValueIsThatDeep) {
  const auto nested = [](std::size_t levels, const std::string& open, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  const std::string at_bound = nested(MAX_JSON_DEPTH, "[", "]");
  EXPECT_FALSE(nested_deeper_than(parse_json(at_bound), MAX_JSON_DEPTH));
  const std::string below = nested(MAX_JSON_DEPTH - 1, "{\"k\": ", "}");
  EXPECT_EQ(parse_json("[" + below + ", " + below + "]").size(), 2u);
  const std::string deep = nested(50000, "[", "]");
  const std::vector<std::string> refused = {
      nested(MAX_JSON_DEPTH + 1, "[", "]"),
      nested(50000, "{\"a\": ", "}"),
      R"({"choices": [], "usage": )" + deep + "}",
      R"({"calls": [{"arguments": )" + nested(30000, "{\"x\": [", "]}") + "}]}",
      // Cut short: the depth is found before the missing end.
      deep.substr(0, 60000),
  };
  for (const std::string& text : refused) {
    for (const auto parse : {&parse_json, &parse_json_exact}) {
      try {
        parse(text);
        ADD_FAILURE() << "no error for " << text.substr(0, 40);
      } catch (const JsonTooDeep& e) {
        EXPECT_STREQ(e.what(), "JSON nested deeper than 512 levels");
      }
    }
  }
}

TEST(BigInteger, MarkerNeedsDigits) {
  EXPECT_TRUE(is_big_integer(big_integer("123")));
  EXPECT_TRUE(is_big_integer(big_integer("-123")));
  EXPECT_FALSE(is_big_integer(Value("123")));
  EXPECT_FALSE(is_big_integer(Value(std::string(BIG_INTEGER_MARK) + "12a")));
  EXPECT_FALSE(is_big_integer(Value(std::string(BIG_INTEGER_MARK))));
  EXPECT_FALSE(is_big_integer(Value(123)));
}

}  // namespace
}  // namespace qel

// Rows an engine wrote as JSON lines: a number keeps its double when the double prints the same
// digits, and becomes an exact decimal when a digit or a fixed scale's trailing zero would go.
TEST(ExactDecimal, ParsedRowsKeepEveryDigit) {
  struct Case {
    const char* json;
    const char* text;     // text_form of the value read
    const char* written;  // json_text of it
    bool exact;
  };
  const Case cases[] = {
      {"12345678901234567890.1234567890", "12345678901234567890.1234567890", "\"12345678901234567890.1234567890\"",
       true},
      {"1.50", "1.50", "\"1.50\"", true},
      {"-0.000000000000000000001", "-0.000000000000000000001", "-1e-21", false},
      {"3.14159265358979323846", "3.14159265358979323846", "\"3.14159265358979323846\"", true},
      {"0.1", "0.1", "0.1", false},
      {"1.0", "1.0", "1.0", false},
      {"1e-05", "1e-05", "1e-05", false},
      {"1.2345678901234567e+19", "1.2345678901234567e+19", "1.2345678901234567e+19", false},
      {"0.00", "0.00", "\"0.00\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const qel::Value v = qel::parse_json_exact(std::string("{\"n\": ") + c.json + "}")["n"];
    EXPECT_EQ(qel::is_exact_decimal(v), c.exact);
    if (c.exact) {
      EXPECT_EQ(qel::text_form(v), c.text);
    }
    EXPECT_EQ(qel::json_text(v), c.written);
    // The plain reader never makes one.
    EXPECT_FALSE(qel::is_exact_decimal(qel::parse_json(std::string("[") + c.json + "]")[0]));
  }
  EXPECT_TRUE(qel::is_empty(qel::exact_decimal("-0.000")));
  EXPECT_FALSE(qel::is_empty(qel::exact_decimal("0.010")));
  EXPECT_EQ(qel::repr_text(qel::Value::array({qel::exact_decimal("1.50")})), "[1.50]");
}

TEST(AsWholeNumber, NumbersAndDecimalTextOnly) {
  using qel::Value;
  const std::vector<std::pair<Value, std::optional<long long>>> cases = {
      {Value(42), 42},
      {Value(-7), -7},
      {Value(3.9), 3},
      {Value(-3.9), -3},
      {Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {Value(" +12 "), 12},
      {Value("-0"), 0},
      {Value("12a"), std::nullopt},
      {Value("1.0"), std::nullopt},
      {Value(""), std::nullopt},
      {Value("99999999999999999999"), std::nullopt},
      {Value(true), std::nullopt},
      {Value(nullptr), std::nullopt},
      {Value::array({1}), std::nullopt},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(qel::as_whole_number(v), expected) << qel::json_text(v);
}

// A sequence's number reads exactly up to the last one qel gives; any larger number, however wide,
// is told past it (never cut into range), and anything else is no number.
TEST(SequenceNumber, WholeNumbersUpToTheLastAndNothingSaturated) {
  using qel::Value;
  struct Case {
    Value v;
    std::optional<long long> number;
    bool past;
  };
  const std::vector<Case> cases = {
      {Value(0), 0, false},
      {Value(42), 42, false},
      {Value(5.0), 5, false},
      {Value(qel::SEQUENCE_MAX), qel::SEQUENCE_MAX, false},
      {Value(qel::SEQUENCE_MAX + 1), std::nullopt, true},
      {Value(std::numeric_limits<long long>::max()), std::nullopt, true},
      {Value(std::numeric_limits<unsigned long long>::max()), std::nullopt, true},
      {qel::parse_json("123456789012345678901234567890"), std::nullopt, true},
      {Value(1e30), std::nullopt, true},
      {Value(-1), std::nullopt, false},
      {Value(std::numeric_limits<long long>::min()), std::nullopt, false},
      {Value(5.5), std::nullopt, false},
      {Value("12"), std::nullopt, false},
      {Value(nullptr), std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto read = qel::sequence_number(c.v);
    EXPECT_EQ(read.number, c.number) << qel::json_text(c.v);
    EXPECT_EQ(read.past_max, c.past) << qel::json_text(c.v);
  }
  const std::vector<std::tuple<std::string, std::optional<long long>, bool>> texts = {
      {" 41\n", 41, false},
      {"9007199254740991", qel::SEQUENCE_MAX, false},
      {"9007199254740992", std::nullopt, true},
      {"9223372036854775807", std::nullopt, true},
      {"99999999999999999999999999", std::nullopt, true},
      {"-3", std::nullopt, false},
      {"4x", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& [text, number, past] : texts) {
    const auto read = qel::sequence_number_in_text(text);
    EXPECT_EQ(read.number, number) << text;
    EXPECT_EQ(read.past_max, past) << text;
  }
  EXPECT_TRUE(qel::sequence_has_room(qel::SEQUENCE_MAX - 2, 2));
  EXPECT_FALSE(qel::sequence_has_room(qel::SEQUENCE_MAX - 2, 3));
  EXPECT_FALSE(qel::sequence_has_room(qel::SEQUENCE_MAX));
}

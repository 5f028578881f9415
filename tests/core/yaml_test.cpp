/*
 * Checks the YAML reader and writer from the outside: texts go into load_yaml or load_yaml_file,
 * values go into dump_yaml, and the results are compared with exact values, exact output or parts
 * of error messages. Most tests run a table of cases through one loop and stream the input into
 * the failure message, so a broken row can be found without a debugger. The small helpers wrap a
 * text as the value of one key, or turn a refusal into a string that can be searched. The
 * round-trip test at the end ties both halves together by loading what was dumped. Tests share no
 * changing state, so they can run alone and in any order.
 */
#include "qel/core/yaml.hpp"

#include <gtest/gtest.h>

#include "support/testing.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace qel {
namespace {

const double INF = std::numeric_limits<double>::infinity();

// The value of `v: <text>`.
Value scalar(const std::string& text) { return load_yaml("v: " + text + "\n")["v"]; }

// Gives the message of the YamlError that loading raises. If loading succeeds it returns a text
// with the value read, so a check on the message fails and shows what was accepted. Exceptions of
// other types are not caught here and fail the calling test.
std::string error_of(const std::string& text) {
  try {
    Value v = load_yaml(text);
    return "no error, got " + json_text(v);
  } catch (const YamlError& e) {
    return e.what();
  }
}

// Takes the whole text first and the wanted part second. EXPECT_PRED2 passes its arguments in that
// order and prints both when the answer is false, which a bare EXPECT_TRUE on find would not do.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A scalar as written in YAML and the value it must load as. The C++ type of the expected value
// counts too: 1.0 asks for a float, 1 for an integer and "1" for text.
struct ScalarCase {
  std::string text;
  Value expected;
};

// A plain scalar that fits no rule exactly stays text instead of raising an error, so near misses
// stand beside the matches. 08 stays text because 8 is no octal digit, 1:60 because 60 is no base
// 60 digit, and 1e3 because it has no dot.
TEST(LoadYaml, PlainScalarsResolveAsYaml11) {
  // Colons separate base 60 digits: 190:20:30 is 190*3600 + 20*60 + 30 = 685230, and -1:05:07 is
  // -(3600 + 300 + 7) = -3907. A leading zero means octal, as 0o does, so 0017 is 15. The two
  // 19-digit integers are the ends of the signed 64-bit range.
  const std::vector<ScalarCase> cases = {
      // booleans, in the three casings only
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"on", true},
      {"On", true},
      {"ON", true},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"no", false},
      {"No", false},
      {"NO", false},
      {"off", false},
      {"Off", false},
      {"OFF", false},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"yEs", "yEs"},
      {"y", "y"},
      {"n", "n"},
      // null
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"", nullptr},
      {"nULL", "nULL"},
      // integers
      {"0", 0},
      {"-0", 0},
      {"+12", 12},
      {"-12", -12},
      {"1_000", 1000},
      {"0x1F", 31},
      {"-0x1f", -31},
      {"0x_1F", 31},
      {"0o17", 15},
      {"0017", 15},
      {"-0017", -15},
      {"0_7", 7},
      {"0b101", 5},
      {"-0b1_01", -5},
      {"190:20:30", 685230},
      {"-1:05:07", -3907},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"08", "08"},
      {"09", "09"},
      {"0b", "0b"},
      {"0x", "0x"},
      {"0b2", "0b2"},
      {"1:60", "1:60"},
      {"0:30", "0:30"},
      {"123abc", "123abc"},
      // floats need a dot; an exponent needs its sign
      {"1.5", 1.5},
      {"-1.5", -1.5},
      {"+1.5", 1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"1_0.5", 10.5},
      {"1.0e+3", 1000.0},
      {"1.0E-3", 0.001},
      {"1.5e300", "1.5e300"},
      {"1e3", "1e3"},
      {"1.0e3", "1.0e3"},
      {"-.5", "-.5"},
      {"190:20:30.5", 685230.5},
      {"1.0e+400", INF},
      {".inf", INF},
      {".Inf", INF},
      {".INF", INF},
      {"-.inf", -INF},
      {"+.inf", INF},
      {"inf", "inf"},
      {"nan", "nan"},
      // not scalars of another kind
      {"a b", "a b"},
      {"2001-12-14", "2001-12-14"},
      {"é", "é"},
  };
  for (const auto& c : cases) {
    Value got = scalar(c.text);
    EXPECT_EQ(got, c.expected) << "'" << c.text << "' gave " << json_text(got);
    // The type is checked apart from the value, so that an integer 1 read for `1.` fails even
    // where numbers of different kinds compare equal.
    EXPECT_EQ(got.type(), c.expected.type()) << "'" << c.text << "' gave " << json_text(got);
  }
  // NaN is not equal even to itself, so these spellings cannot stand in the table above, whose
  // loop uses EXPECT_EQ.
  for (const char* text : {".nan", ".NaN", ".NAN"}) {
    Value got = scalar(text);
    EXPECT_TRUE(got.is_number_float() && std::isnan(got.get<double>())) << text;
  }
}

// Starts one step outside each end of the signed 64-bit range, where a conversion to a float would
// lose digits. Other bases come out in decimal: twenty hex F digits are 2^80 - 1, and a binary 1
// with 70 zeros is 2^70.
TEST(LoadYaml, IntegersBeyond64BitsKeepEveryDigit) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"0x8000000000000000", "9223372036854775808"},
      {"0xFFFFFFFFFFFFFFFFFFFF", "1208925819614629174706175"},
      {"-0b1" + std::string(70, '0'), "-1180591620717411303424"},
  };
  for (const auto& [text, digits] : cases) {
    Value got = scalar(text);
    EXPECT_TRUE(is_big_integer(got)) << text;
    EXPECT_EQ(text_form(got), digits) << text;
    // Placed inside an array, the number must appear in the JSON text as bare digits. Quotes
    // around it would mean it was written as a string.
    EXPECT_EQ(json_text(Value::array({got})), "[" + digits + "]") << text;
  }
}

// Each text here would be a boolean, number or null if it stood plain and untagged. Quotes, a lone
// `!` or !!str switch that resolution off, so '' is an empty string while an empty plain value is
// null.
TEST(LoadYaml, QuotedAndBlockScalarsStayText) {
  for (const char* text :
       {"'yes'", "\"0123\"", "'1.5'", "\"null\"", "'~'", "''", "\"0x1F\"", "! 12", "!!str 12", "!!str yes"}) {
    Value got = scalar(text);
    EXPECT_TRUE(got.is_string()) << text << " gave " << json_text(got);
  }
  // Inside single quotes a doubled quote stands for one quote, and nothing else is an escape.
  EXPECT_EQ(scalar("'it''s'"), "it's");
  // The doubled backslashes leave the escapes for the YAML reader to resolve, not the C++
  // compiler.
  EXPECT_EQ(scalar("\"tab\\there \\u00e9\""), "tab\there é");
  // The literal block keeps its line breaks and the folded one joins its lines with a space; both
  // keep one final newline. The lines `yes` and `12` also show that block content is not resolved
  // to a boolean or number.
  EXPECT_EQ(load_yaml("a: |\n  yes\n  12\nb: >\n  folded\n  text\n"),
            Value::parse(R"({"a": "yes\n12\n", "b": "folded text\n"})"));
  // The tag wins over the missing value: an empty string, where an untagged empty value would be
  // null.
  EXPECT_EQ(load_yaml("a: !!str\n"), Value::parse(R"({"a": ""})"));
}

TEST(LoadYaml, StandardTagsAreHonoured) {
  // A tag decides the type even where quotes or the plain rules would not. "1e3" in quotes becomes
  // 1000.0 under !!float, though plain 1e3 stays text, and !!null gives null whatever text follows
  // it.
  const std::vector<ScalarCase> cases = {
      {"!!int \"12\"", 12},      {"!!int 0x1F", 31},   {"!!float 1", 1.0},           {"!!float \"1e3\"", 1000.0},
      {"!!bool \"TRUE\"", true}, {"!!bool yes", true}, {"!!null anything", nullptr}, {"!!null", nullptr},
  };
  for (const auto& c : cases) {
    Value got = scalar(c.text);
    EXPECT_EQ(got, c.expected) << c.text << " gave " << json_text(got);
    EXPECT_EQ(got.type(), c.expected.type()) << c.text;
  }
  EXPECT_EQ(load_yaml("!!map {a: !!seq [1]}"), Value::parse(R"({"a": [1]})"));
}

TEST(LoadYaml, OtherTagsAndMisfitTagsAreRefused) {
  // Each message is only a part of the full error. The `!!` prefix is shown expanded to
  // tag:yaml.org,2002: while a local tag such as !custom stays as written. Positions count from 1
  // and point at the tag, so `a: !custom` gives column 4. Under !!int the text 09 is an error,
  // though untagged it loads as text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: !!python/object:os.system x\n",
       "could not determine a constructor for the tag 'tag:yaml.org,2002:python/object:os.system'"
       " at line 1, column 4"},
      {"a: !!python/object/apply:os.system [ls]\n", "could not determine a constructor"},
      {"a: !custom 1\n", "the tag '!custom' at line 1, column 4"},
      {"a: !custom\n  b: 1\n", "the tag '!custom'"},
      {"a: !!binary aGk=\n", "tag:yaml.org,2002:binary"},
      {"- !!set {a: null}\n", "tag:yaml.org,2002:set"},
      {"!!map [1]\n", "expected a mapping for the tag 'tag:yaml.org,2002:map', but found a sequence"},
      {"a: !!str {b: 1}\n", "expected a scalar for the tag 'tag:yaml.org,2002:str'"},
      {"a: !!int abc\n", "invalid integer 'abc' at line 1, column 4"},
      {"a: !!int 09\n", "invalid integer '09'"},
      {"a: !!bool maybe\n", "invalid boolean 'maybe'"},
      {"a: !!float x\n", "invalid float 'x'"},
  };
  for (const auto& [text, message] : cases) EXPECT_PRED2(contains, error_of(text), message) << text;
}

// Covers a key at the top, a nested one and one with hyphens, and three kinds of failed
// conversion. The same failures under an ordinary key do quote the value in their message.
TEST(LoadYaml, ARefusedValueOfASecretKeyIsNamedByItsKeyNeverShown) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"password: !!int hunter2\n", "invalid integer for the secret key 'password' (value not shown)"},
      {"out:\n  client_secret: !!bool hunter2\n", "invalid boolean for the secret key 'client_secret'"},
      {"x-api-key: !!float hunter2\n", "invalid float for the secret key 'x-api-key'"},
  };
  for (const auto& [text, message] : cases) {
    const std::string error = error_of(text);
    EXPECT_PRED2(contains, error, message) << text;
    // Finding the expected words does not rule out the value elsewhere in the same message, so its
    // absence needs its own check.
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  }
}

TEST(LoadYaml, ExactlyOneDocument) {
  // A stream with no content loads as null, whether it is empty, holds only comments or has a bare
  // document marker. The end marker `...` and a %YAML directive do not count as a further
  // document.
  EXPECT_EQ(load_yaml(""), Value(nullptr));
  EXPECT_EQ(load_yaml("# only a comment\n\n# and another\n"), Value(nullptr));
  EXPECT_EQ(load_yaml("---\n"), Value(nullptr));
  EXPECT_EQ(load_yaml("a: 1\n...\n"), Value::parse(R"({"a": 1})"));
  EXPECT_EQ(load_yaml("%YAML 1.1\n---\na: 1\n"), Value::parse(R"({"a": 1})"));
  for (const char* text : {"a: 1\n---\nb: 2\n", "a: 1\n---\n", "--- 1\n--- 2\n"}) {
    EXPECT_PRED2(contains, error_of(text),
                 "expected a single document in the stream, but found another document at line 2, "
                 "column 1")
        << text;
  }
}

TEST(LoadYaml, LastDuplicateKeyWinsAtTheFirstKeysPlace) {
  Value v = load_yaml("a: 1\nb: 2\na: 3\n");
  // Compared as text so that the order of the keys is checked along with their values.
  EXPECT_EQ(json_text(v), R"({"a": 3, "b": 2})");
}

TEST(LoadYaml, BigMappingsKeepOrderAndLastKeyWins) {
  // Many keys, some repeated and some merged in: first place, last value, merged keys first.
  std::string text = "m:\n  <<: {k5: merged, zz: merged}\n";
  for (int i = 0; i < 20000; ++i) text += "  k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  // Repeats k0, k1000 and so on up to k19000, twenty keys in all. k5 is not among them, so its
  // final value is the 5 from the first loop.
  for (int i = 0; i < 20000; i += 1000) text += "  k" + std::to_string(i) + ": again\n";
  const Value m = load_yaml(text)["m"];
  // The 20000 numbered keys plus zz; k5 comes from both the merge and the mapping but counts once.
  // ASSERT stops here on a wrong size, because the steps below move an iterator and need these
  // entries to exist.
  ASSERT_EQ(m.size(), 20001u);
  auto it = m.begin();
  EXPECT_EQ(it.key(), "k5");
  // The place comes from the merge, the value from the mapping's own k5, which overrides the
  // merged one.
  EXPECT_EQ(it.value(), 5);
  ++it;
  EXPECT_EQ(it.key(), "zz");
  ++it;
  EXPECT_EQ(it.key(), "k0");
  EXPECT_EQ(m["k0"], "again");
  EXPECT_EQ(m["k1"], 1);
  EXPECT_EQ(m["k19999"], 19999);
  // The repeated keys were written after k19999 in the text, yet it stays last because a repeat
  // keeps its first place.
  EXPECT_EQ(std::prev(m.end()).key(), "k19999");
}

// Depth has to end in an ordinary error, not in a stack overflow. Sequences and mappings are both
// tried, each 3000 levels deep, and the message must blame the depth rather than a bad file.
TEST(LoadYaml, TooDeepNestingIsNamedAsSuch) {
  std::string maps;
  for (int i = 0; i < 3000; ++i) maps += "{a: ";
  maps += "1" + std::string(3000, '}');
  for (const std::string& text : {std::string(3000, '[') + std::string(3000, ']'), maps}) {
    const std::string e = error_of(text);
    EXPECT_PRED2(contains, e, "too deeply nested (over ");
    EXPECT_FALSE(contains(e, "bad file")) << e;
  }
  // Moderate nesting must still load, so the limit may not be lowered below 100 levels.
  EXPECT_NO_THROW(load_yaml(std::string(100, '[') + std::string(100, ']')));
}

TEST(LoadYamlFile, RefusesWhatIsNotARegularFileOrTooLargeAndNamesTheFile) {
  testing::TempDir dir;
  const std::string deep = dir / "deep.yml";
  testing::write_file(deep, std::string(3000, '[') + std::string(3000, ']'));
  const std::string fifo = dir / "fifo.yml";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A loader
  // that simply opened and read the path would hang at this case instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir / "big.yml";
  { std::ofstream(big) << "a: 1\n"; }
  // One byte over the limit, the smallest size that must be refused. The block around the stream
  // above closes it first, so its bytes are in the file before the size changes.
  std::filesystem::resize_file(big, MAX_YAML_FILE_BYTES + 1);  // sparse: costs no disk
  const std::pair<std::string, std::string> cases[] = {
      {deep, deep + ": too deeply nested (over "},
      {fifo, fifo + ": not a regular file, refused"},
      {"/dev/zero", "/dev/zero: not a regular file, refused"},
      {big, big + ": larger than 64 MiB, refused"},
      {dir / "missing.yml", dir / "missing.yml: No such file or directory"},
  };
  // Catches the wider Error, since these refusals concern the file as well as its YAML. A path
  // that loads is recorded with ADD_FAILURE, which lets the remaining cases run.
  for (const auto& [path, message] : cases) {
    try {
      load_yaml_file(path);
      ADD_FAILURE() << path << " was read";
    } catch (const Error& e) {
      EXPECT_PRED2(contains, e.what(), message);
      // The message must stay on one line.
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
  testing::write_file(dir / "ok.yml", "a: [1, 2]\n");
  EXPECT_EQ(load_yaml_file(dir / "ok.yml"), Value::parse(R"({"a": [1, 2]})"));
}

TEST(LoadYaml, NonStringKeysBecomeTheirTextForm) {
  Value v = load_yaml("1: a\ntrue: b\n~: c\n1.5: d\n0x10: e\n123456789012345678901234567890: f\n");
  // A key takes the text form of the resolved value, not its spelling in the source: 0x10 becomes
  // "16", true becomes "True" and ~ becomes "None".
  EXPECT_EQ(json_text(v), R"({"1": "a", "True": "b", "None": "c", "1.5": "d", "16": "e", )"
                          R"("123456789012345678901234567890": "f"})");
  // A sequence has no such form as a key and is refused.
  EXPECT_PRED2(contains, error_of("? [1, 2]\n: x\n"), "found unhashable key");
}

TEST(LoadYaml, AliasesAndMergeKeys) {
  // An alias yields the full content of its anchor, nested mapping included.
  EXPECT_EQ(load_yaml("- &a [1, {b: 2}]\n- *a\n"), Value::parse(R"([[1, {"b": 2}], [1, {"b": 2}]])"));
  // Merged keys come first; the mapping's own keys override them, earlier merge sources override
  // later ones.
  Value v = load_yaml(
      "base: &b {x: 1, y: 2}\n"
      "other: &o {y: 5, z: 6}\n"
      "one:\n  <<: *b\n  y: 3\n"
      "list:\n  w: 0\n  <<: [*b, *o]\n");
  EXPECT_EQ(json_text(v["one"]), R"({"x": 1, "y": 3})");
  // The order follows from laying the sources down last to first: o gives y and z, then b replaces
  // y with 2 in its place and adds x, and the mapping's own w comes last although it is written
  // first.
  EXPECT_EQ(json_text(v["list"]), R"({"y": 2, "z": 6, "x": 1, "w": 0})");
  // Only a plain `<<` in key position merges. Quoted it is an ordinary key, and as a value it is
  // ordinary text.
  EXPECT_EQ(load_yaml("'<<': {a: 1}\nb: <<\n"), Value::parse(R"({"<<": {"a": 1}, "b": "<<"})"));
  // The two messages differ by where the misfit stands: the merge value itself, or an item in its
  // list.
  EXPECT_PRED2(contains, error_of("<<: 1\n"), "expected a mapping or list of mappings for merging");
  EXPECT_PRED2(contains, error_of("<<: [1]\n"), "expected a mapping for merging");
}

TEST(LoadYaml, HostileAliasesAreRefused) {
  // An anchor is still being built when its own content names it, so expanding the alias would
  // never end. The second case gives the position of the alias, not of the anchor.
  EXPECT_PRED2(contains, error_of("&a [*a]\n"), "recursive alias");
  EXPECT_PRED2(contains, error_of("a: &x\n  b: *x\n"),
               "recursive alias (an anchor that contains itself) at line 2, column 6");
  // Ten levels of ten aliases each would expand to 10^10 nodes.
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    // For i = 1 this builds `l1: &l1 [*l0, *l0, ...]` with ten aliases, so every level multiplies
    // the one before by ten while the text grows by only one line.
    std::string prev = "*l" + std::to_string(i - 1);
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", " : "") + prev;
    bomb += "]\n";
  }
  // The bound only tells a refusal from the expansion itself, which would take hours: a loaded
  // machine takes seconds for the refusal.
  auto start = std::chrono::steady_clock::now();
  EXPECT_PRED2(contains, error_of(bomb), "aliases expand to more than");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
}

TEST(LoadYaml, SyntaxErrorsSayWhere) {
  // An unclosed bracket is reported where the input ends, but an unclosed quote where it opens,
  // since the end of the text would not help to find it. In the last case the escaped quote does
  // not close the scalar.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: [1, 2\n", "end of sequence flow not found at line 2, column 1"},
      {"a:\n  - 1\n - 2\n", " at line 3, column 2"},
      {"a: b: c\n", " at line 1, column 5"},
      {"a: *nope\n", "the referenced anchor is not defined"},
      {"\t- a\n", " at line 1"},
      {"key: 'never closed\nother: 1\n",
       "found unexpected end of stream while scanning a quoted scalar at line 1, column 6"},
      {"- \"never closed\\\"\n", "while scanning a quoted scalar at line 1, column 3"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_PRED2(contains, error_of(text), message) << text.substr(0, 40);
    // The parser's words reach users as they are: never the library's name.
    EXPECT_EQ(error_of(text).find("yaml-cpp"), std::string::npos) << error_of(text);
  }
}

TEST(DumpYaml, BlockStyleInKeyOrder) {
  Value v = Value::parse(R"({
    "name": "orders", "tags": ["raw", "staging"],
    "config": {"threads": 4, "empty_list": [], "empty_map": {}, "ratio": 1.5},
    "owner": null, "enabled": true,
    "rows": [{"id": 1, "kind": "a"}, [1, [2]]]})");
  // Items of a sequence start in the same column as their key, while nested mappings go two
  // columns deeper. Empty collections use flow style, as block style has no way to write them. A
  // sequence within a sequence begins on the line of its parent's dash.
  EXPECT_EQ(dump_yaml(v),
            "name: orders\n"
            "tags:\n"
            "- raw\n"
            "- staging\n"
            "config:\n"
            "  threads: 4\n"
            "  empty_list: []\n"
            "  empty_map: {}\n"
            "  ratio: 1.5\n"
            "owner: null\n"
            "enabled: true\n"
            "rows:\n"
            "- id: 1\n"
            "  kind: a\n"
            "- - 1\n"
            "  - - 2\n");
}

TEST(DumpYaml, ScalarsAtTheTopAndNumbers) {
  // A plain scalar alone at the top is followed by the end marker `...`; quoted scalars and empty
  // collections are not.
  EXPECT_EQ(dump_yaml(Value("abc")), "abc\n...\n");
  EXPECT_EQ(dump_yaml(Value(nullptr)), "null\n...\n");
  EXPECT_EQ(dump_yaml(Value("yes")), "'yes'\n");
  EXPECT_EQ(dump_yaml(Value::array()), "[]\n");
  EXPECT_EQ(dump_yaml(Value::object()), "{}\n");
  Value nums = Value::object({{"a", 1e16},
                              {"b", 1e-5},
                              {"c", 5432.0},
                              {"d", -0.0},
                              {"e", INF},
                              {"f", -INF},
                              {"g", std::nan("")},
                              {"h", -12},
                              {"i", big_integer("123456789012345678901234567890")}});
  // Floats are written so that the reader takes them for floats again: 1.0e+16 has the dot and the
  // signed exponent it asks for, 5432.0 keeps its .0 and -0.0 keeps its sign.
  EXPECT_EQ(dump_yaml(nums),
            "a: 1.0e+16\nb: 1.0e-05\nc: 5432.0\nd: -0.0\ne: .inf\nf: -.inf\ng: .nan\nh: -12\n"
            "i: 123456789012345678901234567890\n");
}

TEST(DumpYaml, QuotesOnlyWhatWouldReadBackAsSomethingElse) {
  // Single quotes are the usual choice, with an inner quote doubled, so 'a becomes '''a'. Double
  // quotes come in where an escape is needed. Within single quotes one line break is written as a
  // break plus an empty line, because a lone break would fold to a space. In `a\n b` the space
  // after the break would be lost in folding, hence the escaped form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"yes", "'yes'"},
      {"No", "'No'"},
      {"on", "'on'"},
      {"OFF", "'OFF'"},
      {"null", "'null'"},
      {"~", "'~'"},
      {"", "''"},
      {"0123", "'0123'"},
      {"12", "'12'"},
      {"0x1F", "'0x1F'"},
      {"0o17", "'0o17'"},
      {"1.5", "'1.5'"},
      {".inf", "'.inf'"},
      {"190:20:30", "'190:20:30'"},
      {"2001-12-14", "'2001-12-14'"},
      {"<<", "'<<'"},
      {"=", "'='"},
      {"a: b", "'a: b'"},
      {"a #b", "'a #b'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"-", "'-'"},
      {"- a", "'- a'"},
      {"*a", "'*a'"},
      {"&a", "'&a'"},
      {"!a", "'!a'"},
      {"#a", "'#a'"},
      {"{a", "'{a'"},
      {"[a", "'[a'"},
      {"]a", "']a'"},
      {",a", "',a'"},
      {"@a", "'@a'"},
      {"%a", "'%a'"},
      {"`a", "'`a'"},
      {"|a", "'|a'"},
      {">a", "'>a'"},
      {"'a", "'''a'"},
      {"\"a", "'\"a'"},
      {"?", "'?'"},
      {"? a", "'? a'"},
      {":", "':'"},
      {"---", "'---'"},
      {"...", "'...'"},
      // plain
      {"1e3", "1e3"},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"-a", "-a"},
      {"?a", "?a"},
      {"it's", "it's"},
      {"say \"hi\"", "say \"hi\""},
      {"é 😀", "é 😀"},
      // special characters need double quotes
      {"a\tb", "\"a\\tb\""},
      {std::string("x\0y", 3), "\"x\\0y\""},
      {"\u00a0nbsp", "\u00a0nbsp"},
      {"\ufeffbom", "\"\\uFEFFbom\""},
      {"a\u2028b", "\"a\\Lb\""},
      {"\u0085", "\"\\x85\""},
      // line breaks
      {"line1\nline2", "'line1\n\n  line2'"},
      {"a\n", "'a\n\n  '"},
      {"\n", "\"\\n\""},
      {"a\n b", "\"a\\n b\""},
  };
  // The text is dumped as a mapping value, so no end marker follows it and the two-column indent
  // of continued lines is visible.
  for (const auto& [text, written] : cases)
    EXPECT_EQ(dump_yaml(Value::object({{"v", text}})), "v: " + written + "\n") << text;
}

TEST(DumpYaml, LongTextFoldsAndLongKeysBecomeExplicit) {
  std::string words;
  // Twenty words make 100 characters, past the folding width, and the trailing space forces
  // quotes. The fold replaces one space, which reading restores, so 16 words stand on the first
  // line and 4 on the second.
  for (int i = 0; i < 20; ++i) words += "word ";
  EXPECT_EQ(dump_yaml(Value::object({{"v", words}})),
            "v: 'word word word word word word word word word word word word word word word word\n"
            "  word word word word '\n");
  // The two lengths sit on either side of the switch: 122 characters still make a simple key, and
  // 123 need the explicit `? ` form with the value on its own line.
  EXPECT_EQ(dump_yaml(Value::object({{std::string(122, 'k'), 1}})), std::string(122, 'k') + ": 1\n");
  EXPECT_EQ(dump_yaml(Value::object({{std::string(123, 'k'), 1}})), "? " + std::string(123, 'k') + "\n: 1\n");
}

TEST(DumpYaml, RoundTripsThroughLoadYaml) {
  std::vector<Value> cases;
  for (const char* s : {"yes",
                        "No",
                        "on",
                        "off",
                        "TRUE",
                        "null",
                        "~",
                        "",
                        "0123",
                        "0o17",
                        "0x1F",
                        "0b101",
                        "1_000",
                        "190:20:30",
                        "1.5",
                        "1e3",
                        "1.0e+3",
                        ".5",
                        ".inf",
                        "-.INF",
                        ".NaN",
                        "2001-12-14",
                        "2001-12-14 21:59:43.10 -5",
                        "<<",
                        "=",
                        "a: b",
                        "a:b",
                        "a #b",
                        "a#b",
                        " lead",
                        "trail ",
                        "-",
                        "- a",
                        "-a",
                        "*a",
                        "&a",
                        "!a",
                        "#a",
                        "{a}",
                        "[a]",
                        "@a",
                        "%a",
                        "`a",
                        "|",
                        ">",
                        "'a",
                        "\"a",
                        "?",
                        "? a",
                        "?a",
                        ":",
                        ":a",
                        ": a",
                        "---",
                        "--- x",
                        "...",
                        "it's",
                        "back\\slash",
                        "é 😀",
                        "line1\nline2",
                        "a\n",
                        "\n",
                        "\n\n",
                        "a\n\n",
                        "\na",
                        "a\n b",
                        "a \nb",
                        "a\tb",
                        "tab\t",
                        "\u0085",
                        "a\u2028b",
                        "\u2029",
                        "\ufeff",
                        "\u00a0",
                        "\x7f",
                        "long text with spaces that goes well past the eighty column limit of the emitter so "
                        "that it folds over several lines, with a ' quote and a trailing space ",
                        "long\ttext\twith tabs that goes well past the eighty column limit of the emitter so "
                        "that it folds inside double quotes too \\ \" ok"})
    cases.push_back(Value(s));
  // The length is given because a plain C string would end at the NUL.
  cases.push_back(Value(std::string("nul\0byte", 8)));
  // A NaN value is left out because it would not equal itself after loading; the ".NaN" above is
  // text.
  for (const Value& v : {Value(nullptr), Value(true), Value(false), Value(0), Value(-12),
                         Value(std::numeric_limits<std::int64_t>::min()), Value(0.1), Value(-0.0), Value(1e16),
                         Value(1e-5), Value(1.5e300), Value(INF), Value(-INF),
                         big_integer("123456789012345678901234567890"), big_integer("-99999999999999999999")})
    cases.push_back(v);
  Value all_as_values = Value::array();
  Value all_as_keys = Value::object();
  for (const auto& v : cases) {
    all_as_values.push_back(v);
    // Only real text becomes a key, since other values would come back as their text form. Each
    // text is stored under itself, which tests it as key and as value. Big integers are excluded
    // even if is_string holds for them.
    if (v.is_string() && !is_big_integer(v)) all_as_keys[v.get<std::string>()] = v;
  }
  // Appended after the loop, because growing the vector while iterating over it would invalidate
  // the iteration. Both collections put every case next to others, where a badly quoted one could
  // disturb its neighbours.
  cases.push_back(all_as_values);
  cases.push_back(all_as_keys);
  cases.push_back(Value::parse(R"({"a": [[], {}, [[1, {"b": [2]}]]], "c": {"d": {"e": []}}})"));
  for (const auto& v : cases) {
    std::string text = dump_yaml(v);
    Value back;
    // A text that cannot be read ends the test here, so the comparison below never runs on a value
    // that was not loaded.
    ASSERT_NO_THROW(back = load_yaml(text)) << text;
    EXPECT_EQ(back, v) << "written as:\n" << text << "read back as: " << json_text(back);
  }
}

}  // namespace
}  // namespace qel

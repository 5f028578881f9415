/*
 * Renders the Jinja a dbt profile value may hold, scans texts for the environment variables they
 * read, and moves a profile output's aliased keys to one name each. Rendering cuts a text into
 * pieces at its tags; Expression parses and evaluates each "{{ }}" in one pass, passing Items (a
 * value and its mark) between its steps, and native_value decides from the number of pieces and
 * the mark whether the result keeps its type. What cannot be rendered throws, so no partial value
 * comes back. Scanning evaluates nothing and never consults the environment. with_canonical_keys
 * compares values, so it needs an output rendered beforehand.
 */
#include "qel/core/envvars.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"

namespace qel::envvars {

namespace {

// What dbt's filters leave on a value for its native rendering: as_text keeps it text, as_native,
// as_bool and as_number have it read as a Python literal (the last two also checked).
enum class Mark { None, Text, Native, Bool, Number };

// The mark travels beside the value and is acted on only in native_value. An Item built from a
// value alone has Mark::None, so a later int, "~" or "-" drops an earlier mark, while default and
// parentheses hand the Item on whole, mark included.
struct Item {
  Value v;
  Mark mark = Mark::None;
};

// Being [[noreturn]], it lets functions such as apply_filter and call end on a refusal with no
// return after it. The exception leaves here without a key; render_under adds the place.
[[noreturn]] void refuse(const std::string& why) { throw UnrenderableValue(why); }

// Python's str() of a value.
std::string py_str(const Value& v) { return text_form(v); }

// Python's truth of a value.
bool truthy(const Value& v) { return !is_empty(v); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string without_underscores(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// Three outcomes: a number, nothing when the text does not read to its end in this base (19 in
// base 8 stops at the 9), or a refusal when it does but exceeds 64 bits. Callers that have already
// matched a decimal pattern may therefore dereference the result at once.
std::optional<long long> whole_number(const std::string& digits, int base) {
  // strtoll sets errno on overflow but never clears it, so a stale ERANGE from an earlier call
  // would refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(digits.c_str(), &end, base);
  if (end == digits.c_str() || *end != '\0') return std::nullopt;
  if (errno == ERANGE) refuse("a number beyond 64 bits");
  return n;
}

// Python's int(text, base) (blanks around it, a sign, "_" between digits; base 16, 8 or 2 may
// carry its prefix), or nothing when the text is no such number.
std::optional<long long> py_int(const std::string& raw, int base) {
  static const Regex DECIMAL(R"re(^[+-]?[0-9]+(?:_[0-9]+)*$)re");
  static const Regex PREFIXED(R"re(^([+-]?)(?:0[xXoObB])?_?([0-9A-Za-z]+(?:_[0-9A-Za-z]+)*)$)re");
  const std::string s = text::strip(raw);
  if (base == 10) {
    if (!DECIMAL.fullmatch(s)) return std::nullopt;
    return whole_number(without_underscores(s), 10);
  }
  if (base != 2 && base != 8 && base != 16) refuse("int takes base 10, 16, 8 or 2 here");
  const auto m = PREFIXED.fullmatch(s);
  if (!m) return std::nullopt;
  // The sign is put back before the conversion, not applied after it: -8000000000000000 in base 16
  // is the lowest 64-bit number, while its digits alone would overflow.
  return whole_number(m->str(1) + without_underscores(m->str(2)), base);
}

// Python's float(text), or nothing when the text is no number.
std::optional<double> py_float(const std::string& raw) {
  static const Regex NUMBER(
      R"re(^[+-]?(?:(?:[0-9]+(?:_[0-9]+)*)?\.?(?:[0-9]+(?:_[0-9]+)*)?(?:[eE][+-]?[0-9]+(?:_[0-9]+)*)?|inf|infinity|nan)$)re",
      Regex::IGNORECASE);
  const std::string s = text::strip(raw);
  if (!NUMBER.fullmatch(s)) return std::nullopt;
  const std::string plain = without_underscores(s);
  const std::string lower = text::ascii_lower(plain);
  // Every part of the number pattern is optional, so an empty text, "+" or "." matches it too.
  // Asking for a digit, inf or nan turns those away.
  if (lower.find_first_of("0123456789") == std::string::npos && lower.find("inf") == std::string::npos &&
      lower.find("nan") == std::string::npos)
    return std::nullopt;
  // Infinity and NaN can come out of here, also from a text too large for a double such as 1e400.
  // The callers decide what becomes of them.
  return std::strtod(plain.c_str(), nullptr);
}

// Used for each float that leaves a filter or a literal, so that a rendered value is never
// infinite or NaN.
Value finite(double d) {
  if (!std::isfinite(d)) refuse("the value is not a finite number");
  return Value(d);
}

// Drops the fraction toward zero: 12.9 gives 12 and -12.9 gives -12. The caller must have ruled
// out NaN, which passes both tests below and has no defined conversion to an integer.
long long truncated(double d) {
  if (std::isinf(d)) refuse("the value is not a finite number");
  // The bound is 2^63 as a double. The upper test includes it because the largest long long is one
  // less; the lower one does not, because -2^63 itself fits.
  if (d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) refuse("a number beyond 64 bits");
  return static_cast<long long>(d);
}

// A Python string literal's body (the text between its quotes) unescaped.
std::string unescaped(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A backslash that is the last character has nothing to escape and is kept as it is.
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    const char c = body[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\':
      case '\'':
      case '"': out += c; break;
      // An escape not listed above keeps its backslash: \d stays two characters.
      default: out += '\\'; out += c;
    }
  }
  return out;
}

// ast.literal_eval of the text as dbt's native rendering reads it: nothing for a text that is no
// literal. A list, tuple, set or mapping is beyond what a profile value is read as here.
std::optional<Value> literal(const std::string& raw) {
  // As in Python, a decimal with leading zeros is no integer literal: 0 and 00 match, 0123 does
  // not and ends up as text under as_native.
  static const Regex INT(R"re(^[+-]?(?:[1-9](?:_?[0-9])*|0(?:_?0)*)$)re");
  static const Regex PREFIXED(R"re(^([+-]?)0([xXoObB])_?([0-9A-Fa-f]+(?:_[0-9A-Fa-f]+)*)$)re");
  static const Regex FLOAT(
      R"re(^[+-]?(?:(?:[0-9](?:_?[0-9])*)?\.[0-9](?:_?[0-9])*|[0-9](?:_?[0-9])*\.?)(?:[eE][+-]?[0-9](?:_?[0-9])*)?$)re");
  std::size_t b = 0, e = raw.size();
  while (b < e && is_space(raw[b])) ++b;
  while (e > b && is_space(raw[e - 1])) --e;
  const std::string s = raw.substr(b, e - b);
  if (s == "True") return Value(true);
  if (s == "False") return Value(false);
  if (s == "None") return Value(nullptr);
  // The pattern admits only digits, a sign and underscores, so whole_number either returns a value
  // or refuses; the dereference cannot meet an empty optional.
  if (INT.fullmatch(s)) return Value(*whole_number(without_underscores(s), 10));
  if (const auto m = PREFIXED.fullmatch(s)) {
    const char kind = static_cast<char>(std::tolower(static_cast<unsigned char>(m->str(2)[0])));
    const int base = kind == 'x' ? 16 : kind == 'o' ? 8 : 2;
    // The pattern lets hex digits follow any prefix, so the conversion has the last word: 0xFF
    // gives 255, while 0b12 stops at the 2 and is no literal.
    if (auto n = whole_number(m->str(1) + without_underscores(m->str(3)), base)) return Value(*n);
    return std::nullopt;
  }
  // The float pattern also fits bare digits such as 0123, which the integer pattern has just
  // turned down. Requiring a point or an exponent keeps them from coming back as 123.0.
  if (FLOAT.fullmatch(s) && s.find_first_of("0123456789") != std::string::npos &&
      s.find_first_of(".eE") != std::string::npos)
    return finite(std::strtod(without_underscores(s).c_str(), nullptr));
  // The next quote of the same kind must be the last character. Without that test 'a' + 'b', which
  // also starts and ends with a quote, would be read as one string.
  if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front() &&
      s.find(s.front(), 1) == s.size() - 1)
    return Value(unescaped(std::string_view(s).substr(1, s.size() - 2)));
  if (!s.empty() && (s.front() == '[' || s.front() == '(' || s.front() == '{'))
    refuse("a list, tuple or mapping read as_native is not rendered in profiles.yml");
  return std::nullopt;
}

// The arguments of a call or filter: positional ones, then those given by name.
struct Args {
  std::vector<Item> positional;
  std::vector<std::pair<std::string, Item>> named;

  // The argument at `pos` or named `name`, else nothing.
  std::optional<Item> get(std::size_t pos, const std::string& name) const {
    // Named arguments are looked at first, so a name wins over whatever stands at the position.
    for (const auto& [n, v] : named)
      if (n == name) return v;
    if (pos < positional.size()) return positional[pos];
    return std::nullopt;
  }
  // Counts positional and named arguments together, so int(0, base=16) uses up both of its two.
  void at_most(std::size_t count, const std::string& what) const {
    if (positional.size() + named.size() > count)
      refuse(what + " takes at most " + std::to_string(count) + (count == 1 ? " argument" : " arguments"));
  }
};

// A text is tried as a whole number in the given base, then as a float to cut off: "1_000" gives
// 1000, "12.9" gives 12, and "abc" or "nan" gives the default. A number too large or infinite is
// refused rather than replaced by the default. For input that is not text the base has no effect.
Item do_int(const Item& in, const Args& args) {
  args.at_most(2, "int");
  // The default is returned as it was written, with no conversion, so int("x") may well give a
  // text.
  const Value fallback = args.get(0, "default").value_or(Item{Value(0)}).v;
  const auto base_arg = args.get(1, "base");
  int base = 10;
  if (base_arg) {
    if (!base_arg->v.is_number_integer()) refuse("the base of int must be a whole number");
    base = static_cast<int>(base_arg->v.get<long long>());
  }
  const Value& v = in.v;
  if (v.is_string()) {
    if (auto n = py_int(v.get<std::string>(), base)) return {Value(*n)};
    if (auto d = py_float(v.get<std::string>()); d && !std::isnan(*d)) return {Value(truncated(*d))};
    return {fallback};
  }
  if (v.is_boolean()) return {Value(v.get<bool>() ? 1 : 0)};
  if (v.is_number_integer()) return {v};
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN takes the default here, as it does in the text branch, since truncated() cannot handle
    // it.
    return std::isnan(d) ? Item{fallback} : Item{Value(truncated(d))};
  }
  return {fallback};
}

// Unlike int, this sends the text "nan" to finite(), which refuses it; the default serves only
// texts that are no number at all, null, and other values that are not numbers.
Item do_float(const Item& in, const Args& args) {
  args.at_most(1, "float");
  const Value fallback = args.get(0, "default").value_or(Item{Value(0.0)}).v;
  const Value& v = in.v;
  if (v.is_string()) {
    if (auto d = py_float(v.get<std::string>())) return {finite(*d)};
    return {fallback};
  }
  if (v.is_boolean()) return {Value(v.get<bool>() ? 1.0 : 0.0)};
  if (v.is_number()) return {finite(v.get<double>())};
  return {fallback};
}

// Takes one filter name at a time; Expression::filtered feeds each result into the next call. The
// text filters first turn their input into text, so 5432 | string gives "5432" and True | lower
// gives "true".
Item apply_filter(const std::string& name, const Item& in, const Args& args) {
  if (name == "int") return do_int(in, args);
  if (name == "float") return do_float(in, args);
  if (name == "string") {
    args.at_most(0, name);
    return {Value(py_str(in.v))};
  }
  if (name == "trim") {
    args.at_most(1, name);
    const auto chars = args.get(0, "chars");
    // A null chars counts as not given, and blanks are stripped.
    if (chars && !chars->v.is_null()) {
      if (!chars->v.is_string()) refuse("the characters trim strips must be text");
      return {Value(text::strip(py_str(in.v), chars->v.get<std::string>()))};
    }
    return {Value(text::strip(py_str(in.v)))};
  }
  if (name == "lower" || name == "upper") {
    args.at_most(0, name);
    return {Value(name == "lower" ? text::lower(py_str(in.v)) : text::upper(py_str(in.v)))};
  }
  if (name == "default" || name == "d") {
    args.at_most(2, name);
    // A value here is never undefined (env_var refuses a missing variable before any filter),
    // so only the boolean form replaces one: an empty text, a zero, False or None.
    const Item fallback = args.get(0, "default_value").value_or(Item{Value("")});
    const bool boolean = truthy(args.get(1, "boolean").value_or(Item{Value(false)}).v);
    return boolean && !truthy(in.v) ? fallback : in;
  }
  static const std::pair<const char*, Mark> MARKS[] = {
      {"as_text", Mark::Text}, {"as_native", Mark::Native}, {"as_bool", Mark::Bool}, {"as_number", Mark::Number}};
  for (const auto& [marker, mark] : MARKS) {
    if (name == marker) {
      args.at_most(0, name);
      // Nothing is read as a literal yet: the value becomes text and the mark waits for
      // native_value. A filter that follows sees that text, so after as_number an int still has to
      // parse it.
      return {Value(py_str(in.v)), mark};
    }
  }
  refuse("the filter '" + name + "' is not one qel renders in profiles.yml (it renders " + RENDERED_FILTERS + ")");
}

// One `{{ }}` expression, read and evaluated at once.
class Expression {
 public:
  // Keeps a view, not a copy: the text rendered must outlive the Expression.
  explicit Expression(std::string_view source) : s_(source) {}

  // The grammar runs from loosest to tightest binding: joined ("~"), filtered ("|"), unary ("-"),
  // primary. So "a" ~ "5" | int filters only the "5", and -5 | string filters -5.
  Item evaluate() {
    skip();
    if (i_ == s_.size()) refuse("an empty '{{ }}'");
    Item v = joined();
    skip();
    // This is where operators outside the grammar end up: 1 + 2 reads the 1 and is refused at "+
    // 2". At most 12 characters of the rest are quoted.
    if (i_ != s_.size()) refuse("'" + std::string(s_.substr(i_, 12)) + "' is not read in a profile value");
    return v;
  }

 private:
  void skip() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }
  bool at(char c) {
    skip();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool eat(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  void expect(char c) {
    if (!eat(c)) refuse(std::string("a '") + c + "' is missing in a profile value's expression");
  }
  static bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
  std::string name() {
    skip();
    if (i_ == s_.size() || !name_start(s_[i_])) refuse("a name is missing in a profile value's expression");
    const std::size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }

  // a ~ b ~ c: the texts of the parts joined.
  Item joined() {
    // A lone part is returned untouched, type and mark included. Once a "~" is met the result is
    // text without a mark, so 1 ~ 2 gives "12".
    Item left = filtered();
    while (eat('~')) {
      const Item right = filtered();
      left = Item{Value(py_str(left.v) + py_str(right.v))};
    }
    return left;
  }

  Item filtered() {
    Item v = unary();
    while (eat('|')) {
      const std::string filter = name();
      // at() has skipped the blanks but not consumed the parenthesis, which arguments() expects to
      // read itself.
      const Args args = at('(') ? arguments() : Args{};
      v = apply_filter(filter, v, args);
    }
    return v;
  }

  // Calls itself, so --5 gives 5. Text is refused even when it looks like a number: a variable
  // needs (env_var('N') | int) before a minus can stand in front of it.
  Item unary() {
    if (eat('-')) {
      Item v = unary();
      if (v.v.is_number_integer()) return {Value(-v.v.get<long long>())};
      if (v.v.is_number_float()) return {Value(-v.v.get<double>())};
      refuse("'-' stands before something that is no number");
    }
    return primary();
  }

  // Reads from the opening parenthesis to just past the closing one. Each argument is a whole
  // expression, evaluated as it is read.
  Args arguments() {
    expect('(');
    Args args;
    if (eat(')')) return args;
    for (;;) {
      skip();
      // A name may open either name=value or an ordinary expression such as env_var('B'). The
      // place is remembered so that, when no "=" follows, reading starts over from the name.
      const std::size_t mark = i_;
      bool by_name = false;
      if (i_ < s_.size() && name_start(s_[i_])) {
        const std::string n = name();
        // A "==" is not taken for the "=" of a named argument.
        if (at('=') && !(i_ + 1 < s_.size() && s_[i_ + 1] == '=')) {
          ++i_;
          args.named.emplace_back(n, joined());
          by_name = true;
        } else {
          i_ = mark;
        }
      }
      if (!by_name) {
        if (!args.named.empty()) refuse("an argument without a name follows one with a name");
        args.positional.push_back(joined());
      }
      if (eat(')')) return args;
      expect(',');
    }
  }

  Item string_literal() {
    const char quote = s_[i_++];
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] != quote) i_ += s_[i_] == '\\' ? 2 : 1;
    // Skipping an escape moves two characters, so a backslash at the very end leaves i_ one past
    // the size; hence >= and not ==.
    if (i_ >= s_.size()) refuse("a text in a profile value's expression has no closing quote");
    const std::string body(s_.substr(start, i_ - start));
    ++i_;
    return {Value(unescaped(body))};
  }

  Item number_literal() {
    // Anchored at the start only: it takes as much as reads as a number and leaves the rest to the
    // caller. No sign is read here, since unary() handles it.
    static const Regex NUMBER(R"re(^[0-9](?:_?[0-9])*(\.[0-9](?:_?[0-9])*)?([eE][+-]?[0-9]+)?)re");
    const std::string rest(s_.substr(i_));
    const auto m = NUMBER.search(rest);
    if (!m) refuse("a number in a profile value's expression cannot be read");
    i_ += m->str().size();
    const std::string digits = without_underscores(m->str());
    // A fraction or an exponent makes a float, anything else an integer: 5432 stays whole, while
    // 1e3 becomes 1000.0.
    if (m->groups[1] || m->groups[2]) return {finite(std::strtod(digits.c_str(), nullptr))};
    return {Value(*whole_number(digits, 10))};
  }

  Item call(const std::string& fn) {
    // Arguments are evaluated before the variable is looked up, so env_var('A', env_var('B'))
    // throws when B is missing even though A is set.
    const Args args = arguments();
    if (fn == "env_var") {
      args.at_most(2, "env_var");
      const auto var = args.get(0, "var");
      if (!var || !var->v.is_string()) refuse("env_var() takes the variable's name as text");
      const std::string n = var->v.get<std::string>();
      // The variable's content becomes a plain text value and is not scanned for tags.
      if (const char* set = std::getenv(n.c_str())) return {Value(set)};
      const auto fallback = args.get(1, "default");
      // The default keeps its type, so env_var('PORT', 5432) gives a number when PORT is unset,
      // but loses any mark. A None default counts as no default.
      if (fallback && !fallback->v.is_null()) return {fallback->v};
      throw EnvVarMissing("Env var required but not provided: '" + n + "'");
    }
    if (fn == "var")
      refuse("var() reads the --vars of a dbt command, which qel does not read in profiles.yml; use env_var()");
    refuse("'" + fn + "()' is not rendered in profiles.yml: qel renders env_var()");
  }

  Item primary() {
    skip();
    if (i_ == s_.size()) refuse("an expression ends too soon in a profile value");
    const char c = s_[i_];
    if (c == '\'' || c == '"') return string_literal();
    if (std::isdigit(static_cast<unsigned char>(c))) return number_literal();
    if (c == '(') {
      ++i_;
      // The inner Item is passed on whole, so ("5432" | as_number) still counts as marked.
      Item v = joined();
      expect(')');
      return v;
    }
    if (!name_start(c)) refuse(std::string("'") + c + "' is not read in a profile value's expression");
    const std::string n = name();
    if (n == "true" || n == "True") return {Value(true)};
    if (n == "false" || n == "False") return {Value(false)};
    if (n == "none" || n == "None") return {Value(nullptr)};
    if (at('(')) return call(n);
    refuse("'" + n + "' is not known in profiles.yml: qel renders env_var()");
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Where `close` ends a tag that starts at `from`, quotes inside an expression skipped; npos when
// it does not end.
std::size_t tag_end(std::string_view text, std::size_t from, std::string_view close, bool expression) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    // Quotes matter only in expressions: {{ '}}' }} must not end inside its string, whereas an
    // apostrophe in a comment, as in {# don't #}, must not open one.
    if (expression && (c == '\'' || c == '"')) {
      // Leaves i on the closing quote, which the outer loop then steps over. When the quote never
      // closes, i runs past the end and the tag is reported as not ending.
      for (++i; i < text.size() && text[i] != c; ++i)
        if (text[i] == '\\') ++i;
      continue;
    }
    if (text.substr(i, close.size()) == close) return i;
  }
  return std::string_view::npos;
}

// Jinja's native joining of a template's pieces, as dbt finishes a rendered value.
Value native_value(const std::vector<Item>& pieces) {
  // Reached, for example, by a text that is nothing but a comment.
  if (pieces.empty()) return Value("");
  // With several pieces types and marks no longer count: "{{ 'db' }}:{{ 5432 }}" gives the text
  // "db:5432".
  if (pieces.size() > 1) {
    std::string joined;
    for (const Item& p : pieces) joined += py_str(p.v);
    return Value(joined);
  }
  const Item& only = pieces.front();
  if (only.mark == Mark::None) return only.v;
  const std::string raw = py_str(only.v);
  if (only.mark == Mark::Text) return Value(raw);
  const std::optional<Value> read = literal(raw);
  // A literal that is read but of the wrong kind is refused like one that is not read. The text
  // "true" is no Python literal, so as_bool refuses it, and as_number refuses "True", which is a
  // truth value.
  if (only.mark == Mark::Bool && !(read && read->is_boolean()))
    refuse("as_bool takes True or False (Python's spelling, as dbt reads it), and the value is neither");
  if (only.mark == Mark::Number && !(read && read->is_number()))
    refuse("as_number takes a number, and the value is none");
  // Only as_native can get here without a literal, and it then keeps the text.
  return read ? *read : Value(raw);
}

}  // namespace

Value render_profile_value(std::string_view text) {
  // A text without tags is not read as a literal either: "5432" stays text.
  if (text.find("{{") == std::string_view::npos && text.find("{%") == std::string_view::npos &&
      text.find("{#") == std::string_view::npos)
    return Value(std::string(text));
  std::vector<Item> pieces;
  std::string data;
  bool strip_next = false;
  // Closes the text gathered so far into a piece before each tag and at the end. strip_end is set
  // by the "-" of the tag that follows, which eats the blanks before it.
  auto flush = [&](bool strip_end) {
    if (strip_end) data = text::rstrip(data);
    // An empty text must not become a piece: beside a lone {{ 5432 }} it would make two pieces and
    // turn the number into text. By the same rule a single blank outside the tag does make the
    // result text.
    if (!data.empty()) pieces.push_back({Value(data)});
    data.clear();
  };
  std::size_t i = 0;
  // The size itself is allowed: after a tag that ends the text, one more pass finds an empty chunk
  // and leaves the loop.
  while (i <= text.size()) {
    std::size_t open = text.find('{', i);
    while (open != std::string_view::npos && open + 1 < text.size() && text[open + 1] != '{' && text[open + 1] != '%' &&
           text[open + 1] != '#')
      open = text.find('{', open + 1);
    // A brace that is the last character opens nothing and stays part of the text.
    if (open != std::string_view::npos && open + 1 >= text.size()) open = std::string_view::npos;
    std::string chunk(text.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
    // The "-" that closed the previous tag strips only the text directly after it, up to the next
    // tag.
    if (strip_next) chunk = text::lstrip(chunk);
    strip_next = false;
    data += chunk;
    if (open == std::string_view::npos) break;
    const char kind = text[open + 1];
    std::size_t body = open + 2;
    // A "-" right behind the opening belongs to the tag, not to the expression: {{-5}} gives 5, {{
    // -5}} gives -5.
    const bool strip_before = body < text.size() && text[body] == '-';
    if (strip_before || (body < text.size() && text[body] == '+')) ++body;
    flush(strip_before);
    if (kind == '%') refuse("a '{% %}' block is not rendered in profiles.yml: qel renders '{{ }}' expressions");
    const std::string_view close = kind == '{' ? "}}" : "#}";
    const std::size_t end = tag_end(text, body, close, kind == '{');
    if (end == std::string_view::npos)
      refuse(std::string("a '{") + kind + "' that does not end with '" + std::string(close) + "'");
    std::string_view inner = text.substr(body, end - body);
    // The same holds at the other end. The mark has to be cut off before evaluation, where a
    // trailing "-" would be refused.
    strip_next = !inner.empty() && inner.back() == '-';
    if (strip_next || (!inner.empty() && inner.back() == '+')) inner.remove_suffix(1);
    // A comment adds no piece, so {# port #}{{ 5432 }} is still one expression alone and keeps its
    // type.
    if (kind == '{') pieces.push_back(Expression(inner).evaluate());
    i = end + close.size();
  }
  flush(false);
  return native_value(pieces);
}

std::string render_env_var(std::string_view text) { return text_form(render_profile_value(text)); }

std::set<std::string> named_env_vars(std::string_view text) {
  // Runs over the raw text without telling code from comments. The comma or parenthesis required
  // after the literal leaves out 'A' ~ 'B', and barring backslashes leaves out names that would
  // need unescaping.
  static const Regex call(R"re(\benv_var\s*\(\s*(?:'([^'\\]*)'|"([^"\\]*)")\s*[,)])re");
  std::set<std::string> names;
  for (const Regex::Match& m : call.finditer(text)) {
    std::string name = m.groups[1] ? *m.groups[1] : m.str(2);
    if (!name.empty()) names.insert(std::move(name));
  }
  return names;
}

void EnvVarReads::merge(EnvVarReads other) {
  // set::merge moves over only the names missing here; duplicates stay behind in other, which is a
  // copy of its own and is dropped.
  named.merge(other.named);
  unnamed = unnamed || other.unnamed;
}

namespace {

constexpr std::size_t NPOS = std::string_view::npos;

bool _name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::size_t _skip_blanks(std::string_view code, std::size_t at) {
  while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at])) != 0) ++at;
  return at;
}

// The place just past the string literal whose quote stands at `at` (NPOS when it never closes);
// `escaped` tells whether a backslash stands inside it.
std::size_t _literal_end(std::string_view code, std::size_t at, bool& escaped) {
  const char quote = code[at];
  escaped = false;
  for (std::size_t i = at + 1; i < code.size(); ++i) {
    if (code[i] == '\\') {
      escaped = true;
      ++i;
    } else if (code[i] == quote) {
      return i + 1;
    }
  }
  return NPOS;
}

// Whether the code of one Jinja expression or tag reads env_var() of anything but one plain
// literal, or reaches env_var otherwise than to call it (by itself, or by its name as text).
bool _code_reads_unnamed(std::string_view code) {
  std::size_t i = 0;
  while (i < code.size()) {
    const char c = code[i];
    if (c == '\'' || c == '"') {
      bool escaped = false;
      const std::size_t end = _literal_end(code, i, escaped);
      // After a quote that never closes nothing more can be told apart as code.
      if (end == NPOS) return false;
      // end lies just past the closing quote, so the length without both quotes is end - i - 2.
      if (code.substr(i + 1, end - i - 2) == "env_var") return true;  // context['env_var']
      i = end;
      continue;
    }
    if (!_name_char(c)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < code.size() && _name_char(code[end])) ++end;
    const std::string_view name = code.substr(i, end - i);
    i = end;
    // The whole word is compared, so my_env_var or env_vars is passed over.
    if (name != "env_var") continue;
    // One plain literal, the whole first argument: env_var('NAME') or env_var("NAME", default).
    std::size_t at = _skip_blanks(code, end);
    if (at >= code.size() || code[at] != '(') return true;
    at = _skip_blanks(code, at + 1);
    if (at >= code.size() || (code[at] != '\'' && code[at] != '"')) return true;
    bool escaped = false;
    const std::size_t literal_end = _literal_end(code, at, escaped);
    // An escaped name counts as unnamed because named_env_vars does not collect it; the two have
    // to agree, or such a read would go unreported.
    if (escaped || literal_end == NPOS) return true;
    at = _skip_blanks(code, literal_end);
    if (at >= code.size() || (code[at] != ',' && code[at] != ')')) return true;
    // Goes on from the comma or parenthesis rather than past the call, so that the default is
    // looked at too: env_var('A', env_var(x)) is found by its inner call.
    i = at;
  }
  return false;
}

// Whether a tag's code is the one word `word`, its whitespace marks aside ("{%- raw -%}").
bool _raw_tag(std::string_view code, std::string_view word) {
  std::size_t from = 0;
  std::size_t to = code.size();
  while (from < to &&
         (std::isspace(static_cast<unsigned char>(code[from])) != 0 || code[from] == '-' || code[from] == '+'))
    ++from;
  while (to > from &&
         (std::isspace(static_cast<unsigned char>(code[to - 1])) != 0 || code[to - 1] == '-' || code[to - 1] == '+'))
    --to;
  return code.substr(from, to - from) == word;
}

// Whether the Jinja of `text` (each "{{ }}" and "{% %}"; comments and raw blocks are no code)
// reads env_var() of a name that is not one plain literal.
bool _reads_unnamed(std::string_view text) {
  std::size_t i = 0;
  // A brace at the very end can open nothing, so the search stops there.
  while ((i = text.find('{', i)) != NPOS && i + 1 < text.size()) {
    const char kind = text[i + 1];
    if (kind == '#') {
      const std::size_t end = text.find("#}", i + 2);
      if (end == NPOS) return false;
      i = end + 2;
      continue;
    }
    if (kind != '{' && kind != '%') {
      ++i;
      continue;
    }
    // The code runs to its closing mark, one inside a string literal aside.
    const std::string_view close = kind == '{' ? "}}" : "%}";
    std::size_t j = i + 2;
    while (j < text.size() && text.compare(j, 2, close) != 0) {
      if (text[j] == '\'' || text[j] == '"') {
        bool escaped = false;
        j = _literal_end(text, j, escaped);
        // An unclosed string makes the code run to the end of the text, and the loop ends there.
        if (j == NPOS) j = text.size();
      } else {
        ++j;
      }
    }
    const std::string_view code = text.substr(i + 2, j - i - 2);
    if (kind == '%' && _raw_tag(code, "raw")) {
      // Nothing up to its endraw tag is code.
      std::size_t k = j;
      // Inside a raw block only "{%" tags are looked at, and the first one that is endraw closes
      // it. An env_var(x) in between is plain text and does not count.
      while ((k = text.find("{%", k)) != NPOS) {
        const std::size_t tag_end = text.find("%}", k + 2);
        if (tag_end == NPOS) return false;
        if (_raw_tag(text.substr(k + 2, tag_end - k - 2), "endraw")) break;
        k = tag_end + 2;
      }
      if (k == NPOS) return false;
      // Resumes on the endraw tag itself, which the next pass reads as an ordinary tag with no
      // env_var in it.
      i = k;
      continue;
    }
    if (_code_reads_unnamed(code)) return true;
    // For a tag that never closed this lies beyond the end, where find returns NPOS and the loop
    // stops.
    i = j + 2;
  }
  return false;
}

// Calls `fn` with every string of `document`, mapping keys too, walked with a stack of its own: a
// document of any depth is read without recursion.
template <typename Fn>
void _each_string(const Value& document, Fn&& fn) {
  // Holds pointers into the document, which must stay unchanged during the walk. The last one
  // added is taken first, so strings do not come in document order; the callers gather sets and a
  // flag, for which order is of no account.
  std::vector<const Value*> todo = {&document};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      fn(v->get_ref<const std::string&>());
    } else if (v->is_object()) {
      for (const auto& item : v->items()) {
        fn(item.key());
        todo.push_back(&item.value());
      }
    } else if (v->is_array()) {
      for (const Value& item : *v) todo.push_back(&item);
    }
  }
}

}  // namespace

std::set<std::string> named_env_vars_of(const Value& document) {
  std::set<std::string> names;
  _each_string(document, [&](const std::string& s) { names.merge(named_env_vars(s)); });
  return names;
}

EnvVarReads env_var_reads(std::string_view text) {
  EnvVarReads out;
  // Both scans need this word to find anything, so a text without it is spared them.
  if (text.find("env_var") == NPOS) return out;
  out.named = named_env_vars(text);
  out.unnamed = _reads_unnamed(text);
  return out;
}

EnvVarReads env_var_reads_of(const Value& document) {
  EnvVarReads out;
  _each_string(document, [&](const std::string& s) { out.merge(env_var_reads(s)); });
  return out;
}

namespace {

// Builds a new tree and passes the path down as key: a member adds ".name" (no dot at the top), a
// list element "[k]" counted from 0, which gives paths like hosts[1]. It recurses once per level.
Value render_under(const Value& value, const std::string& key) {
  if (value.is_string()) {
    try {
      return render_profile_value(value.get_ref<const std::string&>());
    } catch (const UnrenderableValue& e) {
      // Built from why, not from the full message, so the path is put in front just once. Only
      // this error is given a path; EnvVarMissing passes through as thrown.
      throw UnrenderableValue(e.why, key);
    }
  }
  if (value.is_object()) {
    Value out = Value::object();
    for (const auto& item : value.items())
      out[item.key()] = render_under(item.value(), key.empty() ? item.key() : key + "." + item.key());
    return out;
  }
  if (value.is_array()) {
    Value out = Value::array();
    std::size_t k = 0;
    for (const auto& item : value) out.push_back(render_under(item, key + "[" + std::to_string(k++) + "]"));
    return out;
  }
  // Numbers, truth values and null hold no Jinja and are copied as they are.
  return value;
}

}  // namespace

Value render_env_vars(const Value& value) { return render_under(value, ""); }

// ---------------------------------------------------------------------------------------------
// The names the adapters read a key under

const std::vector<KeyAliases>& output_key_aliases(std::string_view type) {
  // dbt-postgres (and dbt-redshift, its kin) and dbt-oracle: `pass` and `dbname`. dbt-sqlserver
  // (and dbt-fabric): ODBC's own names and a few short ones. dbt-bigquery: `project` and `dataset`
  // for the database and the schema. dbt-trino: `catalog` for the database. The MySQL family's
  // mapper reads `user` beside the adapter's `username`, and `host` beside `server`; BigQuery's
  // reads `project_id` between `project` and `database`. Where a mapper tries the names in an
  // order (its first non-empty), that order decides between them here too, so that every reader
  // (the dbt stand-in among them) takes the value the connection does.
  static const std::vector<KeyAliases> NONE;
  // Only database has an order here: with dbname "a" and database "b" the result is "a", while a
  // password and a pass that differ are refused. The tables are static, so the reference returned
  // stays valid.
  static const std::vector<KeyAliases> POSTGRES = {{"password", {"pass"}},
                                                   {"database", {"dbname"}, {"dbname", "database"}}};
  // No order for database, unlike the table above: a dbname that differs from database is a
  // conflict.
  static const std::vector<KeyAliases> ORACLE = {{"password", {"pass"}}, {"database", {"dbname"}}};
  static const std::vector<KeyAliases> SQLSERVER = {{"user", {"UID", "username"}},
                                                    {"password", {"PWD", "pass"}},
                                                    {"server", {"host"}, {"server", "host"}},
                                                    {"windows_login", {"trusted_connection"}},
                                                    {"authentication", {"auth"}},
                                                    {"client_id", {"app_id"}},
                                                    {"client_secret", {"app_secret"}},
                                                    {"trust_cert", {"TrustServerCertificate"}}};
  static const std::vector<KeyAliases> MYSQL = {{"username", {"user"}, {"username", "user"}},
                                                {"server", {"host"}, {"server", "host"}}};
  // The key comes last in both orders, so database counts only when project and project_id are
  // both empty.
  static const std::vector<KeyAliases> BIGQUERY = {
      {"database", {"project", "project_id"}, {"project", "project_id", "database"}},
      {"schema", {"dataset"}, {"dataset", "schema"}}};
  static const std::vector<KeyAliases> TRINO = {{"database", {"catalog"}, {"catalog", "database"}}};
  const std::string t = text::ascii_lower(type);
  if (t == "postgres" || t == "redshift") return POSTGRES;
  if (t == "oracle") return ORACLE;
  if (t == "sqlserver" || t == "fabric") return SQLSERVER;
  if (t == "mysql" || t == "mysql5" || t == "mariadb" || t == "starrocks") return MYSQL;
  if (t == "bigquery") return BIGQUERY;
  if (t == "trino") return TRINO;
  return NONE;
}

Value with_canonical_keys(const Value& output) {
  if (!output.is_object()) return output;
  const Value& type = output.contains("type") ? output["type"] : Value();
  if (!type.is_string()) return output;
  const auto& table = output_key_aliases(type.get_ref<const std::string&>());
  if (table.empty()) return output;
  // Keys are renamed in a copy, so the caller's output keeps its aliases.
  Value out = output;
  for (const auto& [key, aliases, order] : table) {
    std::string given_as;  // the name the key is taken from
    Value given;
    // The winner is copied out first, because the loop over the aliases below erases them from
    // out.
    if (!order.empty()) {
      for (const auto& name : order)
        if (!is_empty(member(out, name))) {
          given_as = name;
          given = out[name];
          break;
        }
    }
    // Reached when there is no order or all its names are empty. An empty but non-null value, such
    // as a password of "", still counts as given here.
    if (given_as.empty() && out.contains(key) && !out[key].is_null()) {
      given_as = key;
      given = out[key];
    }
    // Each alias present is removed, whether its value is used or not, so only the key itself is
    // left to read.
    for (const auto& alias : aliases) {
      if (!out.contains(alias)) continue;
      Value value = out[alias];
      out.erase(alias);
      if (value.is_null()) continue;
      if (given_as.empty()) {
        given_as = alias;
        // With no value under the key, the first alias in the table that is not null supplies it,
        // and later aliases are compared with that one.
        given = value;
      } else if (order.empty() && text_form(value) != text_form(given)) {
        // Values are compared by their text form, so 5432 and "5432" agree. Where an order exists
        // nothing is compared, since the winner has already been chosen.
        throw KeyAliasConflict(given_as, alias);
      }
    }
    // Overwrites a null under the key: password null with pass "x" becomes password "x". When no
    // name was given the key is left alone, neither added nor removed.
    if (!given_as.empty()) out[key] = given;
  }
  return out;
}

}  // namespace qel::envvars

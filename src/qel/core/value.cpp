/*
 * Parses JSON text into key-ordered values and prints values as plain text, in a quoted repr form,
 * or as JSON. Integers past int64 and, on request, decimals that a double would alter are held as
 * strings behind a control-character tag, so the printers test for the two tags before they treat
 * a string as text. Parsing runs through a SAX handler that picks the form of each number and
 * counts the nesting. text_form and append_repr call each other, one handing over collections and
 * the other handing back scalars. Counts and sequence numbers are read here too, with unusable
 * input reported in the result.
 */
#include "qel/core/value.hpp"

#include "qel/core/text.hpp"
#include "qel/core/whole_number.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/errors.hpp"

namespace qel {

namespace {

// Must stay byte for byte the same as BIG_INTEGER_MARK in the header, as DEC_MARK must match
// EXACT_DECIMAL_MARK.
constexpr std::string_view MARK{"\x01int:"};
// Split in two literals because a \x escape takes in every hex digit that follows it: joined up,
// the d, e and c of the tag would become part of the escape.
constexpr std::string_view DEC_MARK{
    "\x01"
    "dec:"};

// Calls f(code_point) for each code point of `s`; each ill-formed subsequence gives one U+FFFD,
// the same substitution a dynamic runtime's "replace" decoding makes.
template <typename F>
void for_each_code_point(std::string_view s, F&& f) {
  for (char32_t c : text::to_u32(s)) f(c);
}

void append_hex(std::string& out, uint32_t v, int width) {
  static const char* digits = "0123456789abcdef";
  // Writes the highest nibble first; with width 4 the shifts run 12, 8, 4, 0. Bits above the width
  // are dropped, so the caller picks a width that holds the value.
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xF];
}

// Call only after is_big_integer has said yes: get_ref throws on a value that is no string. The
// view points into the string inside `v`, so it must not outlive `v` or a change to it.
std::string_view big_digits(const Value& v) {
  return std::string_view(v.get_ref<const std::string&>()).substr(MARK.size());
}

std::string_view decimal_digits(const Value& v) {
  return std::string_view(v.get_ref<const std::string&>()).substr(DEC_MARK.size());
}

// The shortest digits that read back as `d`, with the decimal exponent of the first digit.
void shortest_digits(double d, std::string& digits, int& exponent) {
  // Needs a finite `d`: the text of an infinity or NaN holds no exponent to split at, so callers
  // sort those out first. The sign is dropped here and is the caller's to write. 1234.5 prints as
  // 1.2345e+03 and gives the digits 12345 with exponent 3.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  // from_chars refuses a leading plus, so "e+03" is read from after the sign, while "e-05" is read
  // from the minus on, to keep the exponent negative.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
}

void append_repr(std::string& out, const Value& v);

void append_string_repr(std::string& out, std::string_view s) {
  char quote = '\'';
  // Double quotes are used only when they save escaping: it's becomes "it's", but a text holding
  // both kinds stays in single quotes with its single quotes escaped.
  if (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) quote = '"';
  out += quote;
  for_each_code_point(s, [&](char32_t c) {
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      append_hex(out, c, 2);
    } else if (c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // Printable means: not a control, format, surrogate, private-use, unassigned or separator
      // character (the plain space aside).
      switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
          if (c <= 0xFF) {
            out += "\\x";
            append_hex(out, c, 2);
          } else if (c <= 0xFFFF) {
            out += "\\u";
            append_hex(out, c, 4);
          } else {
            out += "\\U";
            append_hex(out, c, 8);
          }
          break;
        default: text::append_utf8(out, c);
      }
    }
  });
  out += quote;
}

void append_repr(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      // Tagged numbers print bare, without quotes, so inside a list they look like the other
      // numbers.
      if (is_big_integer(v))
        out += big_digits(v);
      else if (is_exact_decimal(v))
        out += decimal_digits(v);
      else
        append_string_repr(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::array:
    case Value::value_t::binary: {
      out += '[';
      bool first = true;
      // Binary data prints as a list of byte numbers. It needs its own loop because its elements
      // are raw bytes, not values.
      if (v.is_binary()) {
        for (auto byte : v.get_binary()) {
          if (!first) out += ", ";
          first = false;
          out += std::to_string(byte);
        }
      } else {
        for (const auto& item : v) {
          if (!first) out += ", ";
          first = false;
          append_repr(out, item);
        }
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_string_repr(out, it.key());
        out += ": ";
        append_repr(out, it.value());
      }
      out += '}';
      return;
    }
    // Null, booleans and numbers. text_form sends back here only lists, mappings and binary, which
    // are handled above, so the two functions cannot bounce one value between them forever.
    default: out += text_form(v);
  }
}

std::string float_json(double d) {
  // JSON has no spelling for these, and text_form would give nan and inf, so they are caught
  // before it is asked.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return text_form(Value(d));
}

void append_json_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  for_each_code_point(s, [&](char32_t c) {
    switch (c) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      default: break;
    }
    // Control characters are escaped in both modes, since JSON forbids them raw in a string; DEL
    // and everything above it only with ensure_ascii.
    if (c < 0x20 || (ensure_ascii && c >= 0x7F)) {
      if (c >= 0x10000) {
        char32_t u = c - 0x10000;
        out += "\\u";
        append_hex(out, 0xD800 + (u >> 10), 4);
        out += "\\u";
        append_hex(out, 0xDC00 + (u & 0x3FF), 4);
      } else {
        out += "\\u";
        append_hex(out, c, 4);
      }
    } else {
      text::append_utf8(out, c);
    }
  });
  out += '"';
}

// indent < 0: the compact one-line form.
void append_json(std::string& out, const Value& v, int indent, int depth, bool ensure_ascii) {
  // To be called only when indent is 0 or more: a negative one would turn into a huge size in the
  // cast.
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
  };
  // With an indent, the line break takes the place of the space after the comma, so no line ends
  // in a blank.
  const char* item_sep = indent < 0 ? ", " : ",";
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: out += "null"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: out += text_form(v); return;
    case Value::value_t::number_float: out += float_json(v.get<double>()); return;
    case Value::value_t::string:
      // A big integer is written as a bare JSON number, an exact decimal as a quoted string.
      if (is_big_integer(v))
        out += big_digits(v);
      else if (is_exact_decimal(v))
        append_json_string(out, std::string(decimal_digits(v)), ensure_ascii);
      else
        append_json_string(out, v.get_ref<const std::string&>(), ensure_ascii);
      return;
    case Value::value_t::binary: {
      // Rebuilt as a list of numbers so that the array case lays it out. The depth is passed on
      // unchanged because the list stands in the place of the binary value itself.
      Value bytes = Value::array();
      for (auto byte : v.get_binary()) bytes.push_back(byte);
      append_json(out, bytes, indent, depth, ensure_ascii);
      return;
    }
    case Value::value_t::array: {
      // Answered early so that the indented form does not put a line break between the two
      // brackets.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += item_sep;
        first = false;
        if (indent >= 0) newline(depth + 1);
        append_json(out, item, indent, depth + 1, ensure_ascii);
      }
      if (indent >= 0) newline(depth);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += item_sep;
        first = false;
        if (indent >= 0) newline(depth + 1);
        append_json_string(out, it.key(), ensure_ascii);
        out += ": ";
        append_json(out, it.value(), indent, depth + 1, ensure_ascii);
      }
      if (indent >= 0) newline(depth);
      out += '}';
      return;
    }
  }
}

// Integers wider than 64 bits come through the parser as floats; their raw text keeps every
// digit, so they become big integers instead of losing precision.
class ExactParser : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Value>;
  using Base::Base;

  bool number_unsigned(std::uint64_t val) {
    // Values up to the int64 maximum are stored as signed, so 9223372036854775807 stays a number,
    // while 9223372036854775808, which would still fit in 64 unsigned bits, becomes a tagged
    // string.
    if (val > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      std::string text = big_integer(std::to_string(val)).get<std::string>();
      return Base::string(text);
    }
    return Base::number_integer(static_cast<std::int64_t>(val));
  }

  bool number_float(double val, const std::string& raw) {
    // A number with neither point nor exponent arrives here only because its digits overflowed 64
    // bits, so the raw text is kept, minus sign included, and `val` is ignored.
    if (raw.find_first_of(".eE") == std::string::npos) {
      std::string text = big_integer(raw).get<std::string>();
      return Base::string(text);
    }
    if (exact_decimals && rounds(val, raw)) {
      std::string text = exact_decimal(raw).get<std::string>();
      return Base::string(text);
    }
    return Base::number_float(val, raw);
  }

  // The nesting is counted as the parser opens and closes lists and mappings: a text deeper than
  // the bound stops here, before the value grows past it.
  bool start_object(std::size_t len) {
    // Counted before the base class builds anything, so level 512 passes and level 513 throws.
    // Lists and mappings share the one counter. JsonTooDeep is no nlohmann exception, so it passes
    // through the handler in parse_json_with unchanged.
    if (++depth_ > MAX_JSON_DEPTH) throw JsonTooDeep();
    return Base::start_object(len);
  }
  bool start_array(std::size_t len) {
    if (++depth_ > MAX_JSON_DEPTH) throw JsonTooDeep();
    return Base::start_array(len);
  }
  bool end_object() {
    // Closing gives the level back, so siblings do not add up: [[], []] reaches depth 2, not 3.
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

  // Set after construction, since the inherited constructors do not take it, and before parsing
  // starts. While it is false, decimals are rounded to a double as usual.
  bool exact_decimals = false;

 private:
  std::size_t depth_ = 0;

  // Whether the double `val` read from `raw` would print other digits than `raw` holds: a digit
  // lost, or the trailing zeros of a fixed scale ("1.50") that a double drops.
  static bool rounds(double val, const std::string& raw) {
    if (!std::isfinite(val)) return true;
    const std::string mantissa = raw.substr(0, raw.find_first_of("eE"));
    // "1.50" prints back as 1.5, so it is kept exactly; "2.0" prints back as 2.0 and can stay a
    // double.
    if (mantissa.find('.') != std::string::npos && mantissa.back() == '0' && raw != text_form(Value(val))) return true;
    std::string written;
    for (char c : mantissa) {
      if (c >= '0' && c <= '9') written += c;
    }
    // Zeros at either end only carry magnitude, so just the significant digits are compared:
    // 0.0012 leaves 12. For a text of zeros alone the search gives npos, and min turns that into
    // erasing the whole string.
    written.erase(0, std::min(written.find_first_not_of('0'), written.size()));
    while (!written.empty() && written.back() == '0') written.pop_back();
    if (written.empty()) return false;  // a zero
    std::string kept;
    int exponent = 0;
    shortest_digits(val, kept, exponent);
    while (!kept.empty() && kept.back() == '0') kept.pop_back();
    // For 0.1 both sides are 1, and the double is kept. For 0.1234567890123456789 the double
    // yields only 12345678901234568, so the digits differ and the raw text is kept.
    return kept != written;
  }
};

}  // namespace

bool is_empty(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return true;
    case Value::value_t::boolean: return !v.get<bool>();
    case Value::value_t::number_integer: return v.get<std::int64_t>() == 0;
    case Value::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
    // Negative zero compares equal to zero and counts as empty; NaN does not.
    case Value::value_t::number_float: return v.get<double>() == 0.0;
    case Value::value_t::string:
      // The tag keeps the string itself from ever being empty, so a decimal zero such as "0.00" is
      // told by having no digit from 1 to 9.
      if (is_exact_decimal(v)) return decimal_digits(v).find_first_of("123456789") == std::string_view::npos;
      return v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object: return v.empty();
    case Value::value_t::binary: return v.get_binary().empty();
  }
  return false;
}

const Value& member(const Value& v, std::string_view key) {
  // One shared null stands for each missing member, so lookups can be chained without checks in
  // between. A caller cannot tell a missing key from one set to null.
  static const Value null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(std::string(key));
  return it == v.end() ? null_value : *it;
}

std::string value_text(const Value& v, std::string_view if_null) {
  return v.is_null() ? std::string(if_null) : text_form(v);
}

std::string nonempty_text(const Value& v) { return is_empty(v) ? std::string() : text_form(v); }

std::string text_form(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return "None";
    case Value::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Value::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Value::value_t::number_float: {
      double d = v.get<double>();
      // Both tests must come before shortest_digits, which works only on finite numbers.
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      std::string digits;
      int exp = 0;
      shortest_digits(d, digits, exp);
      // signbit rather than a comparison with zero, so that negative zero prints as -0.0.
      std::string out = std::signbit(d) ? "-" : "";
      const int n = static_cast<int>(digits.size());
      // Exponent form starts at 1e+16 and below 0.0001: 0.00001 has exponent -5 and prints as
      // 1e-05, while 0.0001 is still written out.
      if (exp < -4 || exp >= 16) {
        out += digits[0];
        if (n > 1) {
          out += '.';
          out.append(digits, 1);
        }
        char buf[16];
        std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += buf;
      } else if (exp < 0) {
        out += "0.";
        // 0.00125 has the digits 125 and exponent -3, so two zeros go between the point and the
        // digits.
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
      } else if (exp + 1 >= n) {
        out += digits;
        // No digit falls after the point: 1500 has the digits 15 and exponent 3, so two zeros fill
        // it up, and the ".0" keeps it recognisable as a float.
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
        out += ".0";
      } else {
        // The point falls inside the digits: 1234.5 has exponent 3, so four digits go before it.
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exp + 1));
      }
      return out;
    }
    case Value::value_t::string:
      if (is_big_integer(v)) return std::string(big_digits(v));
      if (is_exact_decimal(v)) return std::string(decimal_digits(v));
      return v.get<std::string>();
    default: {
      std::string out;
      append_repr(out, v);
      return out;
    }
  }
}

std::optional<long long> as_whole_number(const Value& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Infinity and NaN have no integer to be cast to.
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string s = text::strip(v.get<std::string>());
    try {
      std::size_t used = 0;
      const long long n = std::stoll(s, &used, 10);
      // stoll stops at the first character it cannot use, so "80a" reads as 80 with two of three
      // characters used and is refused here. Empty text makes it throw, as does a tagged number,
      // whose tag is not numeric.
      if (used == s.size()) return n;
    } catch (const std::exception&) {
      // not a decimal integer, or out of range: no whole number
    }
  }
  return std::nullopt;
}

SequenceNumber sequence_number_in_text(std::string_view text) {
  const std::string s = text::strip(std::string(text));
  // Signs are refused along with everything else that is no digit, so "-3" and "+3" both give
  // neither a number nor past_max.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return {};
  // Read digit by digit, so a number of any length is told past the largest, never cut to it.
  long long n = 0;
  for (const char c : s) {
    // Cannot overflow: `n` is at most SEQUENCE_MAX before each step, so the product stays below
    // 10^17. Leading zeros do no harm: "0007" gives 7.
    n = n * 10 + (c - '0');
    if (n > SEQUENCE_MAX) return {std::nullopt, true};
  }
  return {n, false};
}

SequenceNumber sequence_number(const Value& v) {
  // Tested before the signed case because is_number_integer is true for unsigned values too.
  // Comparing while still unsigned keeps a huge value from turning negative in the cast.
  if (v.is_number_unsigned()) {
    const auto n = v.get<unsigned long long>();
    if (n > static_cast<unsigned long long>(SEQUENCE_MAX)) return {std::nullopt, true};
    return {static_cast<long long>(n), false};
  }
  if (v.is_number_integer()) {
    const auto n = v.get<long long>();
    if (n < 0) return {};
    if (n > SEQUENCE_MAX) return {std::nullopt, true};
    return {n, false};
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 3.0 is taken as 3, while 3.5 and negative numbers give neither result.
    if (!std::isfinite(d) || d < 0 || d != std::trunc(d)) return {};
    // 2^53 - 1 is exact as a double, so this comparison does not round, and it bounds the cast
    // below.
    if (d > static_cast<double>(SEQUENCE_MAX)) return {std::nullopt, true};
    return {static_cast<long long>(d), false};
  }
  if (is_big_integer(v)) {
    const std::string_view digits = big_digits(v);
    // A negative one is no sequence number at all, rather than one past the maximum; the rest go
    // through the digit reader, which settles the range.
    if (!digits.empty() && digits.front() == '-') return {};
    return sequence_number_in_text(digits);
  }
  // Plain strings end here as well, even "7": digits in text are read only by
  // sequence_number_in_text.
  return {};
}

std::string repr_text(const Value& v) {
  std::string out;
  append_repr(out, v);
  return out;
}

std::string json_text(const Value& v, bool ensure_ascii) {
  std::string out;
  append_json(out, v, -1, 0, ensure_ascii);
  return out;
}

std::string json_pretty(const Value& v, int indent, bool ensure_ascii) {
  std::string out;
  // A negative indent would select the compact form, so it is raised to 0, which still breaks
  // lines but adds no spaces.
  append_json(out, v, indent < 0 ? 0 : indent, 0, ensure_ascii);
  return out;
}

namespace {

Value parse_json_with(std::string_view text, bool exact_decimals) {
  Value result;
  // The `true` makes the handler throw on a syntax error, which is why the result of sax_parse is
  // not looked at.
  ExactParser sax(result, true);
  sax.exact_decimals = exact_decimals;
  try {
    Value::sax_parse(text.begin(), text.end(), &sax);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix; keep its words.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      std::size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // `what` points into the exception's own message, so it is copied into the new error while `e`
    // is still alive.
    throw Error(std::string(what));
  }
  return result;
}

}  // namespace

JsonTooDeep::JsonTooDeep() : Error("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels") {}

Value parse_json(std::string_view text) { return parse_json_with(text, false); }

bool nested_deeper_than(const Value& v, std::size_t levels) {
  // Each entry pairs a node with the number of collections around it. The list lives on the heap,
  // so deep nesting does not use up the thread's stack.
  std::vector<std::pair<const Value*, std::size_t>> pending{{&v, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    // The node itself adds one level. For [[1]] with levels 1, the outer list counts 1 and passes,
    // and the inner one counts 2 and gives true.
    if (depth + 1 > levels) return true;
    if (node->is_array()) {
      for (const Value& item : *node) pending.emplace_back(&item, depth + 1);
    } else {
      for (const auto& item : node->items()) pending.emplace_back(&item.value(), depth + 1);
    }
  }
  return false;
}

Value parse_json_exact(std::string_view text) { return parse_json_with(text, true); }

// The digits are stored unchecked, and is_exact_decimal asks only that something follows the tag,
// so callers must pass a well-formed number.
Value exact_decimal(const std::string& digits) { return Value(std::string(DEC_MARK) + digits); }

bool is_exact_decimal(const Value& v) {
  if (!v.is_string()) return false;
  std::string_view s = v.get_ref<const std::string&>();
  return s.size() > DEC_MARK.size() && s.substr(0, DEC_MARK.size()) == DEC_MARK;
}

Value big_integer(const std::string& digits) { return Value(std::string(MARK) + digits); }

bool is_big_integer(const Value& v) {
  if (!v.is_string()) return false;
  std::string_view s = v.get_ref<const std::string&>();
  if (s.substr(0, MARK.size()) != MARK) return false;
  s.remove_prefix(MARK.size());
  // One minus is allowed, then digits only. A string that has the tag but anything else after it,
  // such as "+5" or nothing, is treated as ordinary text.
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace qel

// Free-form values (YAML, JSON, metadata) and their printable forms.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "qel/core/errors.hpp"

namespace qel {

// Key order matters everywhere a value is shown or written back, so never plain nlohmann::json.
using Value = nlohmann::ordered_json;

// The empty value: null, false, 0, 0.0, "", [] and {}.
bool is_empty(const Value& v);

// How a value prints in messages and connection strings: None, True/False, integers, floats in
// shortest round-trip form keeping a ".0" or exponent (5432.0, 1e+16, 1e-05), strings as they are,
// lists and mappings in their repr form. Integers too wide for 64 bits are held as strings tagged by
// `big_integer` and print as written.
std::string text_form(const Value& v);

// The member `key` of a mapping, or null when `v` is no mapping or has no such member. The
// reference stays valid as long as `v` does.
const Value& member(const Value& v, std::string_view key);

// The text of a value: null as `if_null`, anything else in its text_form (a string as it is).
std::string value_text(const Value& v, std::string_view if_null = "");

// The text of a value that is not empty, "" for an empty one (null, false, 0, "", [] and {}): what
// `value or ""` reads, so a member set to false or 0 counts as unset.
std::string nonempty_text(const Value& v);

// The quoted, escaped form used in list texts of messages: 'raw', ['raw', 'staging'], {'a': 1}.
std::string repr_text(const Value& v);

// Compact JSON with ", " and ": " separators; non-ASCII escaped as \uXXXX (surrogate pairs beyond
// U+FFFF) unless ensure_ascii is false; invalid UTF-8 replaced by U+FFFD. Never throws.
std::string json_text(const Value& v, bool ensure_ascii = true);

// JSON with an indent (two spaces by default), otherwise as json_text. Never throws.
std::string json_pretty(const Value& v, int indent = 2, bool ensure_ascii = true);

// Whether `v` nests lists and mappings more than `levels` deep (a scalar is 0 deep, [] and {} are
// 1). Walks without recursion, so a value of any depth may be asked about before anything that
// recurses (a copy, json_text, text_form) touches it.
bool nested_deeper_than(const Value& v, std::size_t levels);

// The deepest nesting of lists and mappings that parse_json takes (a scalar is 0 deep, [] and {}
// are 1). Every walk of a value (a copy, a comparison, json_text) recurses, so a text from outside
// (a model's answer, a request body, a file another program wrote) nested deeper than a thread's
// stack holds would end the process at its first walk.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// A JSON text nested deeper than MAX_JSON_DEPTH.
struct JsonTooDeep : Error {
  JsonTooDeep();
};

// Parse JSON text keeping key order; the last of duplicate keys wins; integers wider than int64
// become `big_integer`. Throws qel::Error with the parser's words on bad input, and JsonTooDeep
// (one line: "JSON nested deeper than 512 levels") as the parser reaches the level past
// MAX_JSON_DEPTH, so no deeper value is ever built. Every JSON text that qel reads (a model's
// answer, a request body, a stored file, a tool's output) is parsed here or by parse_json_exact,
// never by nlohmann's own parse.
Value parse_json(std::string_view text);

// Integers wider than 64 bits (from YAML) are kept as a string value holding the digits, marked by
// this prefix so `text_form` and `json_text` print the digits bare.
inline constexpr const char* BIG_INTEGER_MARK = "\x01int:";
Value big_integer(const std::string& digits);
bool is_big_integer(const Value& v);

// A decimal number kept digit for digit (an engine's DECIMAL or NUMERIC, a JSON number that a
// double would round): a string value marked by this prefix. `text_form` prints the digits as
// they stand ("1.50", "12345678901234567890.1234567890"); `json_text` writes them as a JSON
// string, since a JSON reader would round the number.
inline constexpr const char* EXACT_DECIMAL_MARK =
    "\x01"
    "dec:";
Value exact_decimal(const std::string& digits);
bool is_exact_decimal(const Value& v);

// As parse_json (the same depth bound), but a number that a double cannot hold exactly (more digits
// than it keeps) becomes an exact decimal instead of being rounded. For rows that an engine wrote
// as JSON lines.
Value parse_json_exact(std::string_view text);

}  // namespace qel

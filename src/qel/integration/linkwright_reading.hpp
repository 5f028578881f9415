// How every mapper reads a profile output and builds the pieces of a connection string. Private to
// the connection-mapping module: its sources include it, nothing else does.
#pragma once

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/integration/linkwright.hpp"

namespace qel::integration::linkwright::detail {

// The kind of a value the way the file's authors know it, for type errors.
inline std::string type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return "None";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "int";
    case Value::value_t::number_float: return "float";
    case Value::value_t::string: return is_big_integer(v) ? "int" : "str";
    case Value::value_t::array: return "list";
    case Value::value_t::object: return "mapping";
    case Value::value_t::binary: return "bytes";
  }
  return "value";
}

inline void require_output(const Value& output) {
  if (!output.is_object()) throw TypeError("output must be a mapping, not " + type_name(output));
}

inline const Value* find(const Value& output, const std::string& key) {
  auto it = output.find(key);
  return it == output.end() ? nullptr : &*it;
}

// The default applies only when the key is missing; a present value is taken even when empty.
inline Value default_when_absent(const Value& output, const std::string& key, const Value& fallback) {
  const Value* v = find(output, key);
  return v ? *v : fallback;
}

// The first key whose value is not empty; else `fallback` when given, else the last key's value.
inline Value first_non_empty(const Value& output, std::initializer_list<const char*> keys,
                             const std::optional<Value>& fallback = std::nullopt) {
  Value last;
  for (const char* key : keys) {
    const Value* v = find(output, key);
    if (v && !is_empty(*v)) return *v;
    last = v ? *v : Value();
  }
  return fallback ? *fallback : last;
}

// Every byte but the unreserved ones escaped, so that no profile value can reshape the URL.
inline std::string escape(const std::string& s) { return text::percent_encode(s, ""); }

inline std::string escape_value(const Value& v) { return escape(text_form(v)); }

// A bracketed IPv6 literal stays as it is (its brackets and colons are the URL's own syntax);
// every other host is escaped like the other pieces.
inline std::string host_piece(const Value& host) {
  const std::string h = text_form(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']' && std::all_of(h.begin() + 1, h.end() - 1, [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
      })) {
    return h;
  }
  return escape(h);
}

// The port of a URL: its text form when every character of it is one a URL carries as it is;
// anything else (a blank, Jinja, a slash) can be no port, and would reach the driver's error
// percent-encoded, so it is refused here in the engine's words, before anything connects.
inline std::string port_piece(const std::string& engine, const Value& port) {
  const std::string p = text_form(port);
  if (std::all_of(p.begin(), p.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
      }))
    return p;
  throw InvalidConnectionConfig(engine + ": port '" + p + "' is not a port number");
}

// ":" and the escaped password, or nothing at all for an empty password.
inline std::string password_part(const Value& password) {
  return is_empty(password) ? std::string() : ":" + escape_value(password);
}

inline std::string home_expanded(const Value& v) { return paths::expand_home(text_form(v)); }

// Sets the member unless the value is empty.
inline void add_when_not_empty(Value& object, const char* member, const Value& v) {
  if (!is_empty(v)) object[member] = v;
}

// A key embedded in the profile: a mapping travels as its own JSON text, text as it is.
inline std::string key_body(const Value& v) {
  if (v.is_object()) return json_text(v);
  return text_form(v);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace qel::integration::linkwright::detail

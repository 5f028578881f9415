// A DuckDB source read from files: dbt-duckdb's `external_location` meta, its fields filled in by
// the source's `formatter`, is what source() renders to.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

#include "project_detail.hpp"
#include "qel/core/duck.hpp"

namespace dbt_standin::detail {

namespace {

[[noreturn]] void location_error(const Source& s, const std::string& what) {
  throw DbtError("Compilation Error\n  The external_location of source '" + s.source_name + "." + s.name + "' (" +
                 s.ofp + ") " + what);
}

// The value a placeholder names, as Python's str() writes it.
std::string field(const Source& s, const Value& fields, const std::string& name) {
  if (!fields.contains(name)) {
    location_error(
        s, "names the field '" + name + "', which is none of name, identifier, schema, database or the source's meta");
  }
  return qel::text_form(fields[name]);
}

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool is_ident(std::string_view t) {
  return !t.empty() && ident_start(t[0]) && std::all_of(t.begin(), t.end(), [](char c) { return ident_char(c); });
}

// A placeholder at the start of a text: the field it names and the length it spans; nullopt when
// the text starts with no placeholder.
using Placeholder = std::optional<std::pair<std::string, std::size_t>>;

// Fills in each placeholder of `t`, which starts with `sign`; a doubled sign (and a doubled
// `closing`, where a placeholder has one) stands for itself.
template <class Read>
std::string fill(const Source& s, const std::string& t, const Value& fields, char sign, Read read,
                 const std::string& hint, char closing = '\0') {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c != sign && (c != closing || closing == '\0')) {
      out += c;
    } else if (i + 1 < t.size() && t[i + 1] == c) {
      out += c;
      ++i;
    } else {
      Placeholder at = c == sign ? read(std::string_view(t).substr(i)) : std::nullopt;
      if (!at) location_error(s, "has a '" + std::string(1, c) + "' that is no placeholder (" + hint + ")");
      out += field(s, fields, at->first);
      i += at->second - 1;
    }
  }
  return out;
}

// str.format: {field}.
Placeholder newstyle(std::string_view t) {
  const std::size_t end = t.find('}');
  if (end == std::string_view::npos || !is_ident(t.substr(1, end - 1))) return std::nullopt;
  return std::pair{std::string(t.substr(1, end - 1)), end + 1};
}

// The % operator with a mapping: %(field)s.
Placeholder oldstyle(std::string_view t) {
  const std::size_t close = t.size() > 1 && t[1] == '(' ? t.find(')') : std::string_view::npos;
  if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != 's') return std::nullopt;
  return std::pair{std::string(t.substr(2, close - 2)), close + 2};
}

// string.Template: $field or ${field}.
Placeholder templated(std::string_view t) {
  const bool braced = t.size() > 1 && t[1] == '{';
  const std::size_t from = braced ? 2 : 1;
  std::size_t end = from;
  while (end < t.size() && (end == from ? ident_start(t[end]) : ident_char(t[end]))) ++end;
  if (end == from || (braced && (end >= t.size() || t[end] != '}'))) return std::nullopt;
  return std::pair{std::string(t.substr(from, end - from)), braced ? end + 1 : end};
}

// Whether the text is SQL to read from (a call such as read_csv(...), a parenthesised query, a
// quoted literal) rather than a path.
bool is_sql(std::string_view t) {
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  if (t.empty()) return false;
  if (t.front() == '\'' || t.front() == '(') return true;
  std::size_t i = 0;
  if (!ident_start(t[0])) return false;
  while (i < t.size() && ident_char(t[i])) ++i;
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  return i < t.size() && t[i] == '(';
}

}  // namespace

std::optional<std::string> external_location(const Source& s) {
  // the fields a location may name: the source's names, then its meta, the table's over the block's
  Value fields{{"name", s.name}, {"identifier", s.identifier}, {"schema", s.schema}, {"database", s.database}};
  for (const Value* meta : {&s.source_meta, &s.meta}) {
    if (!meta->is_object()) continue;
    for (auto it = meta->begin(); it != meta->end(); ++it) fields[it.key()] = *it;
  }
  if (member(fields, "external_location").is_null()) return std::nullopt;
  const std::string pattern = value_text(fields["external_location"]);
  const std::string formatter = value_text(member(fields, "formatter"), "newstyle");
  std::string location;
  if (formatter == "newstyle") {
    location =
        fill(s, pattern, fields, '{', newstyle, "{field}, or {{ and }} for braces; or set formatter: oldstyle", '}');
  } else if (formatter == "oldstyle") {
    location = fill(s, pattern, fields, '%', oldstyle, "%(field)s, or %% for the sign");
  } else if (formatter == "template") {
    location = fill(s, pattern, fields, '$', templated, "$field or ${field}, or $$ for the sign");
  } else {
    location_error(s, "has the formatter '" + formatter + "', which is none of newstyle, oldstyle or template");
  }
  return is_sql(location) ? location : qel::duck::quote_literal(location);
}

}  // namespace dbt_standin::detail

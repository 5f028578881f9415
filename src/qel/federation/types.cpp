#include "qel/federation/types.hpp"

#include <cstdio>

#include "qel/core/duck.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/dialects.hpp"

namespace qel::federation::types {

namespace {

// "decimal(18, 2)", "NUMERIC(10)", "number(38,0)".
const Regex& _decimal_re() {
  static const Regex re(R"re(^\s*(?:decimal|numeric|number)\s*\(\s*(\d{1,2})\s*(?:,\s*(\d{1,2})\s*)?\)\s*$)re",
                        Regex::IGNORECASE);
  return re;
}

}  // namespace

std::vector<std::string> post_load_ddl(const Value& columns, const std::string& engine,
                                       const std::string& target_object) {
  std::vector<std::string> out;
  const std::string e = text::ascii_lower(engine);
  if (!columns.is_object() || columns.empty() || (e != "postgres" && e != "redshift")) return out;
  std::optional<std::string> relation;
  for (const auto& [name, declared] : columns.items()) {
    if (!declared.is_string()) continue;
    const auto m = _decimal_re().fullmatch(declared.get<std::string>());
    if (!m) continue;
    const int precision = std::stoi(m->str(1));
    const int scale = m->groups[2] ? std::stoi(m->str(2)) : 0;
    if (precision < 1 || scale > precision) continue;
    if (!relation) {
      relation = dialects::quote_relation(e, target_object);
      if (!relation) throw Error(target_object + ": not a relation name that can be altered safely");
    }
    out.push_back("ALTER TABLE " + *relation + " ALTER COLUMN " + dialects::quote_identifier(e, name) +
                  " TYPE numeric(" + std::to_string(precision) + "," + std::to_string(scale) + ")");
  }
  return out;
}

bool plain_type_name(std::string_view declared) {
  static const Regex PLAIN(
      R"re(^[A-Za-z_][A-Za-z0-9_]*(?:[ \t]+[A-Za-z_][A-Za-z0-9_]*)*)re"
      R"re((?:[ \t]*\([ \t]*(?:[0-9]+|max)(?:[ \t]*,[ \t]*[0-9]+)*[ \t]*\)(?:[ \t]+[A-Za-z_][A-Za-z0-9_]*)*)?)re"
      R"re((?:[ \t]*\[\])?$)re",
      Regex::IGNORECASE);
  return PLAIN.fullmatch(declared).has_value();
}

namespace {

// A character type, not an array of one (`varchar(10)`, `character varying`, `char`, which is one
// character, `bpchar(4)`).
bool character_type(const std::string& type) {
  const std::string t = text::ascii_lower(type);
  if (t.find('[') != std::string::npos) return false;
  for (const std::string_view word : {"character varying", "varchar", "character", "char", "bpchar"}) {
    if (!t.starts_with(word)) continue;
    const std::string rest = text::strip(t.substr(word.size()));
    return rest.empty() || rest.starts_with("(");
  }
  return false;
}

}  // namespace

std::vector<std::string> declared_type_ddl(const Value& declared, const std::string& engine,
                                           const std::string& target_object) {
  std::vector<std::string> out;
  const std::string e = text::ascii_lower(engine);
  const bool duck = e == "duckdb" || e == "motherduck";
  const bool pg = e == "postgres" || e == "postgresql";
  if (!declared.is_object() || declared.empty() || (!duck && !pg)) return out;
  std::optional<std::string> relation;
  for (const auto& [name, type] : declared.items()) {
    if (!type.is_string()) continue;
    const std::string t = text::strip(type.get<std::string>());
    if (t.empty() || !plain_type_name(t)) continue;
    if (!relation) {
      relation = dialects::quote_relation(e, target_object);
      if (!relation) throw Error(target_object + ": not a relation name that can be altered safely");
    }
    const std::string column = dialects::quote_identifier(e, name);
    // PostgreSQL's explicit cast cuts a text longer than a character type's length in silence; the
    // assignment cast it makes without USING refuses it, as an insert into that column would.
    const std::string conversion = character_type(t) ? "" : " USING CAST(" + column + " AS " + t + ")";
    out.push_back("ALTER TABLE " + *relation + " ALTER COLUMN " + column +
                  (duck ? " SET DATA TYPE " + t : " TYPE " + t + conversion));
  }
  return out;
}

std::vector<std::string> sqlite_declared_type_ddl(const std::vector<std::pair<std::string, std::string>>& columns,
                                                  const Value& declared, const std::string& table,
                                                  const std::string& scratch) {
  if (!declared.is_object()) return {};
  bool changed = false;
  std::vector<std::string> made, names;
  for (const auto& [name, type] : columns) {
    std::string t = type;
    if (const auto it = declared.find(name); it != declared.end() && it->is_string()) {
      const std::string wanted = text::strip(it->get<std::string>());
      if (!wanted.empty() && plain_type_name(wanted) && wanted != type) {
        t = wanted;
        changed = true;
      }
    }
    const std::string column = dialects::quote_identifier("sqlite", name);
    names.push_back(column);
    made.push_back(t.empty() ? column : column + " " + t);
  }
  if (!changed) return {};
  const std::string from = "\"main\"." + dialects::quote_identifier("sqlite", table);
  const std::string to = "\"main\"." + dialects::quote_identifier("sqlite", scratch);
  return {"CREATE TABLE " + to + " (" + text::join(made, ", ") + ")",
          "INSERT INTO " + to + " SELECT " + text::join(names, ", ") + " FROM " + from, "DROP TABLE " + from,
          "ALTER TABLE " + to + " RENAME TO " + dialects::quote_identifier("sqlite", table)};
}

namespace {

// A DECIMAL of no fraction with more digits than a 64-bit integer holds ("DECIMAL(38,0)").
bool wide_integer_decimal(const std::string& upper_type) {
  int precision = 0, scale = -1;
  return std::sscanf(upper_type.c_str(), "DECIMAL(%d,%d)", &precision, &scale) == 2 && scale == 0 && precision > 18;
}

}  // namespace

Value result_shaping(const Value& types, const std::string& engine) {
  Value shape = Value::object();
  if (!types.is_object()) return shape;
  const std::string e = text::ascii_lower(engine);
  for (auto it = types.begin(); it != types.end(); ++it) {
    if (!it.value().is_string()) continue;
    const std::string t = text::ascii_upper(text::strip(it.value().get<std::string>()));
    const std::string col = duck::quote_ident(it.key());  // the expressions run in DuckDB
    std::string expr;
    if (e == "sqlite") {
      if (t == "DATE")
        expr = "strftime(" + col + ", '%Y-%m-%d')";
      else if (t == "TIME")
        expr = "CAST(" + col + " AS VARCHAR)";
      else if (t == "TIMESTAMP" || t == "TIMESTAMP_S" || t == "TIMESTAMP_MS" || t == "TIMESTAMP_NS")
        expr = "strftime(" + col + ", '%Y-%m-%d %H:%M:%S.%f')";
      else if (t == "TIMESTAMP WITH TIME ZONE")
        expr = "strftime(timezone('UTC', " + col + "), '%Y-%m-%dT%H:%M:%S.%fZ')";
      else if (t == "BOOLEAN")
        expr = "CAST(" + col + " AS INTEGER)";
      else if (t == "HUGEINT" || t == "UHUGEINT" || t == "UBIGINT" || wide_integer_decimal(t))
        // SQLite holds no integer past 64 bits (it would keep a rounded REAL): the digits as text.
        expr = "CAST(" + col + " AS VARCHAR)";
    } else if (e == "postgres" || e == "postgresql" || e == "redshift") {
      if (t == "HUGEINT" || t == "UHUGEINT" || t == "UBIGINT") expr = "CAST(" + col + " AS DECIMAL(38,0))";
    }
    if (!expr.empty()) shape[it.key()] = expr;
  }
  return shape;
}

}  // namespace qel::federation::types

#include "qel/federation/dialects.hpp"

#include <cctype>
#include <map>
#include <set>

#include "qel/core/text.hpp"

namespace qel::federation::dialects {

const std::set<std::string> FILE_CONNECTION_TYPES{"s3",         "gcs",   "azure", "sftp",
                                                  "filesystem", "local", "file"};

const std::set<std::string> SINGLE_WRITER_FILE_TYPES{"duckdb", "sqlite"};

namespace {

bool _plain_identifier(const std::string& part) {
  if (part.empty() || !(std::isalpha(static_cast<unsigned char>(part[0])) || part[0] == '_')) return false;
  for (char c : part) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// split_relation, also telling for each part whether it was written without quotes.
std::optional<std::vector<std::string>> _split(std::string_view dotted, std::vector<bool>* bare) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  for (;;) {
    std::string part;
    const bool quoted = i < dotted.size() && (dotted[i] == '"' || dotted[i] == '`' || dotted[i] == '[');
    if (quoted) {
      const char close = dotted[i] == '[' ? ']' : dotted[i];
      ++i;
      bool closed = false;
      while (i < dotted.size()) {
        if (dotted[i] != close) {
          part += dotted[i++];
        } else if (i + 1 < dotted.size() && dotted[i + 1] == close) {
          part += close;
          i += 2;
        } else {
          ++i;
          closed = true;
          break;
        }
      }
      if (!closed || (i < dotted.size() && dotted[i] != '.')) return std::nullopt;
    } else {
      while (i < dotted.size() && dotted[i] != '.') part += dotted[i++];
    }
    if (part.empty() || part.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return std::nullopt;
    }
    parts.push_back(std::move(part));
    if (bare) bare->push_back(!quoted);
    if (i >= dotted.size()) return parts;
    if (++i >= dotted.size()) return std::nullopt;  // a trailing dot leaves an empty part
  }
}

}  // namespace

std::optional<std::vector<std::string>> split_relation(std::string_view dotted) {
  return _split(dotted, nullptr);
}

std::optional<std::string> quote_relation(std::string_view engine, std::string_view dotted) {
  const std::string e = text::ascii_lower(engine);
  char open = '"', close = '"';
  if (e == "mysql" || e == "mysql5" || e == "mariadb" || e == "starrocks" || e == "bigquery" ||
      e == "databricks" || e == "athena") {
    open = close = '`';
  } else if (e == "sqlserver" || e == "fabric") {
    open = '[';
    close = ']';
  }
  std::vector<bool> bare;
  auto parts = _split(dotted, &bare);
  if (!parts) return std::nullopt;
  std::string out;
  for (std::size_t k = 0; k < parts->size(); ++k) {
    std::string part = (*parts)[k];
    if (bare[k] && _plain_identifier(part)) {
      if (e == "snowflake" || e == "oracle") part = text::ascii_upper(part);
      if (e == "postgres" || e == "postgresql" || e == "redshift") part = text::ascii_lower(part);
    }
    if (k) out += '.';
    out += open;
    for (char c : part) {
      out += c;
      if (c == close) out += close;
    }
    out += close;
  }
  return out;
}

const std::map<std::string, std::string, std::less<>> DIALECT_MAP = {
    {"postgres", "postgres"},     {"postgresql", "postgres"}, {"redshift", "redshift"},
    {"snowflake", "snowflake"},   {"bigquery", "bigquery"},   {"databricks", "databricks"},
    {"duckdb", "duckdb"},         {"motherduck", "duckdb"},   {"sqlserver", "tsql"},
    {"fabric", "tsql"},           {"oracle", "oracle"},       {"clickhouse", "clickhouse"},
    {"sqlite", "sqlite"},         {"trino", "trino"},         {"athena", "athena"},
    {"mysql", "mysql"},           {"mysql5", "mysql"},        {"mariadb", "mysql"},
    {"starrocks", "starrocks"},
};

std::string dialect_for(std::string_view engine) {
  const auto it = DIALECT_MAP.find(text::ascii_lower(engine));
  return it == DIALECT_MAP.end() ? std::string() : it->second;
}

bool needs_quotes(std::string_view name, std::string_view dialect) {
  // Words that every engine we reach reserves, so a column of that name only resolves quoted.
  static const std::set<std::string, std::less<>> RESERVED = {
      "all",    "and",     "as",     "asc",    "between", "by",     "case",   "cast",
      "check",  "column",  "constraint", "create", "cross", "current_date", "current_time",
      "current_timestamp", "current_user", "default", "delete", "desc", "distinct", "drop",
      "else",   "end",     "except", "exists", "false",  "fetch",  "for",    "foreign",
      "from",   "full",    "grant",  "group",  "having", "in",     "inner",  "insert",
      "intersect", "into", "is",     "join",   "left",   "like",   "limit",  "natural",
      "not",    "null",    "offset", "on",     "or",     "order",  "outer",  "primary",
      "references", "right", "select", "table", "then",  "to",     "true",   "union",
      "unique", "update",  "user",   "using",  "values", "when",   "where",  "window",
      "with",
  };
  if (name.empty()) return true;
  const auto plain_start = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
  const auto plain = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (!plain_start(name[0])) return true;
  for (const char c : name) {
    if (!plain(c)) return true;
  }
  const std::string lower = text::ascii_lower(name);
  if (RESERVED.count(lower)) return true;
  const std::string d = text::ascii_lower(dialect);
  if (d == "postgres" || d == "redshift") return name != lower;
  if (d == "snowflake" || d == "oracle") return name != text::ascii_upper(name);
  return false;
}

std::string capped_select(std::string_view dialect, std::string_view relation, long long limit) {
  const std::string r(relation);
  if (limit <= 0) return "SELECT * FROM " + r;
  const std::string n = std::to_string(limit);
  if (dialect == "tsql") return "SELECT TOP " + n + " * FROM " + r;
  if (dialect == "oracle") return "SELECT * FROM " + r + " FETCH FIRST " + n + " ROWS ONLY";
  return "SELECT * FROM " + r + " LIMIT " + n;
}

std::string alias_anonymous_projections(std::string_view sql, std::string_view /*dialect*/) {
  return std::string(sql);
}

}  // namespace qel::federation::dialects

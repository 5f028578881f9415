/*
 * Builds the engine-specific SQL text and names a load needs: quoted relations, capped selects,
 * schema creation, string literals, column type pins and column renames. Names pass through one
 * small pipeline: a dotted string is split into parts, a bare part may be folded to the engine's
 * case, and each part is then quoted and joined again with dots. Some functions take an engine
 * name and others the dialect name that the engine map yields, and the two are not interchangeable
 * ("sqlserver" against "tsql"). The only shared state is constant tables. An empty string or
 * nullopt usually stands for "nothing to do" or "not usable", while names that cannot be used for
 * a load target throw.
 */
#include "qel/federation/dialects.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>
#include <system_error>

#include "qel/core/duck.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"

namespace qel::federation::dialects {

// Entries are lower-case, so a type must be lower-cased before the lookup. create_schema_sql
// prepares nothing for these.
const std::set<std::string> FILE_CONNECTION_TYPES{"s3", "gcs", "azure", "sftp", "filesystem", "local", "file"};

// load_concurrency answers 1 for these outputs, whatever thread count is configured.
const std::set<std::string> SINGLE_WRITER_FILE_TYPES{"duckdb", "sqlite"};

namespace {

// Only names passing this test are folded by the callers, since any other name could not have been
// written without quotes. The casts matter: std::isalpha and std::isalnum are undefined for
// negative char values, which bytes beyond ASCII can be.
bool _plain_identifier(const std::string& part) {
  if (part.empty() || !(std::isalpha(static_cast<unsigned char>(part[0])) || part[0] == '_')) return false;
  for (char c : part) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// split_relation, also telling for each part whether it was written without quotes.
std::optional<std::vector<std::string>> _split(std::string_view dotted, std::vector<bool>* bare) {
  // One pass of the loop reads one part and the dot after it. When `bare` is given it gains one
  // entry per part, so its indexes match the result; after a nullopt it may hold entries for the
  // parts read so far.
  std::vector<std::string> parts;
  std::size_t i = 0;
  for (;;) {
    std::string part;
    // A quote opens a quoted part only as its first character; further in, as in a"b, it is kept
    // as ordinary text.
    const bool quoted = i < dotted.size() && (dotted[i] == '"' || dotted[i] == '`' || dotted[i] == '[');
    if (quoted) {
      const char close = dotted[i] == '[' ? ']' : dotted[i];
      ++i;
      bool closed = false;
      while (i < dotted.size()) {
        if (dotted[i] != close) {
          part += dotted[i++];
        } else if (i + 1 < dotted.size() && dotted[i + 1] == close) {
          // A doubled closing quote stands for one literal quote: "a""b".c splits into a"b and c.
          part += close;
          i += 2;
        } else {
          ++i;
          closed = true;
          break;
        }
      }
      // After the closing quote only a dot or the end may follow, so "a"b is refused just like a
      // quote left open.
      if (!closed || (i < dotted.size() && dotted[i] != '.')) return std::nullopt;
    } else {
      while (i < dotted.size() && dotted[i] != '.') part += dotted[i++];
    }
    // The explicit length 3 is needed because a string_view built from the bare literal would stop
    // at its leading NUL and match nothing. The empty check refuses "a..b" and an empty input.
    if (part.empty() || part.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return std::nullopt;
    }
    parts.push_back(std::move(part));
    if (bare) bare->push_back(!quoted);
    if (i >= dotted.size()) return parts;
    if (++i >= dotted.size()) return std::nullopt;  // a trailing dot leaves an empty part
  }
}

// The identifier quotes of an engine's dialect: backticks, brackets or double quotes.
std::pair<char, char> _quotes(const std::string& e) {
  // Expects `e` already lower-cased, as do _folded and _quoted; a mixed-case name would fall
  // through to double quotes.
  if (e == "mysql" || e == "mysql5" || e == "mariadb" || e == "starrocks" || e == "bigquery" || e == "databricks" ||
      e == "athena")
    return {'`', '`'};
  if (e == "sqlserver" || e == "fabric" || e == "tsql") return {'[', ']'};
  return {'"', '"'};
}

// `part` in the case the engine gives an unquoted identifier (upper for snowflake and oracle,
// lower for postgres and redshift; unchanged elsewhere).
std::string _folded(const std::string& e, const std::string& part) {
  if (e == "snowflake" || e == "oracle") return text::ascii_upper(part);
  if (e == "postgres" || e == "postgresql" || e == "redshift") return text::ascii_lower(part);
  return part;
}

// `part` between the engine's quotes, the closing quote doubled inside.
std::string _quoted(const std::string& e, const std::string& part) {
  const auto [open, close] = _quotes(e);
  if (open == '"') return duck::quote_ident(part);
  std::string out(1, open);
  for (char c : part) {
    out += c;
    // Only the closing quote is doubled, because an opening bracket has no special meaning inside
    // brackets: a]b becomes [a]]b].
    if (c == close) out += close;
  }
  return out + close;
}

}  // namespace

// The name is one identifier taken exactly as written: a dot stays inside the quotes and no case
// folding is applied, unlike in quote_relation.
std::string quote_identifier(std::string_view engine, std::string_view name) {
  return _quoted(text::ascii_lower(engine), std::string(name));
}

std::optional<std::vector<std::string>> split_relation(std::string_view dotted) { return _split(dotted, nullptr); }

std::optional<std::string> quote_relation(std::string_view engine, std::string_view dotted) {
  const std::string e = text::ascii_lower(engine);
  std::vector<bool> bare;
  auto parts = _split(dotted, &bare);
  if (!parts) return std::nullopt;
  std::string out;
  for (std::size_t k = 0; k < parts->size(); ++k) {
    const std::string& part = (*parts)[k];
    if (k) out += '.';
    // Quoting freezes the case, so a part written bare must first get the case the engine would
    // have given it. For snowflake, raw."Orders" becomes "RAW"."Orders": the first part is folded,
    // the second was quoted and stays as written.
    out += _quoted(e, bare[k] && _plain_identifier(part) ? _folded(e, part) : part);
  }
  return out;
}

const std::map<std::string, std::string, std::less<>> DIALECT_MAP = {
    {"postgres", "postgres"}, {"postgresql", "postgres"},   {"redshift", "redshift"},   {"snowflake", "snowflake"},
    {"bigquery", "bigquery"}, {"databricks", "databricks"}, {"duckdb", "duckdb"},       {"motherduck", "duckdb"},
    {"sqlserver", "tsql"},    {"fabric", "tsql"},           {"oracle", "oracle"},       {"clickhouse", "clickhouse"},
    {"sqlite", "sqlite"},     {"trino", "trino"},           {"athena", "athena"},       {"mysql", "mysql"},
    {"mysql5", "mysql"},      {"mariadb", "mysql"},         {"starrocks", "starrocks"},
};

// An unknown engine gives an empty string, which capped_select and wrap_capped treat as a dialect
// using LIMIT.
std::string dialect_for(std::string_view engine) {
  const auto it = DIALECT_MAP.find(text::ascii_lower(engine));
  return it == DIALECT_MAP.end() ? std::string() : it->second;
}

// Tells whether a column name would fail to resolve, or resolve to another name, if written bare.
// `dialect` is a name as dialect_for returns it; its case does not matter.
bool needs_quotes(std::string_view name, std::string_view dialect) {
  // Words that every engine we reach reserves, so a column of that name only resolves quoted.
  static const std::set<std::string, std::less<>> RESERVED = {
      "all",          "and",          "as",           "asc",
      "between",      "by",           "case",         "cast",
      "check",        "column",       "constraint",   "create",
      "cross",        "current_date", "current_time", "current_timestamp",
      "current_user", "default",      "delete",       "desc",
      "distinct",     "drop",         "else",         "end",
      "except",       "exists",       "false",        "fetch",
      "for",          "foreign",      "from",         "full",
      "grant",        "group",        "having",       "in",
      "inner",        "insert",       "intersect",    "into",
      "is",           "join",         "left",         "like",
      "limit",        "natural",      "not",          "null",
      "offset",       "on",           "or",           "order",
      "outer",        "primary",      "references",   "right",
      "select",       "table",        "then",         "to",
      "true",         "union",        "unique",       "update",
      "user",         "using",        "values",       "when",
      "where",        "window",       "with",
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
  // These engines lower-case bare names, so "Id" would be looked up as "id" and needs quotes. The
  // next test is the mirror image: for snowflake and oracle "id" needs them and "ID" does not.
  if (d == "postgres" || d == "redshift") return name != lower;
  if (d == "snowflake" || d == "oracle") return name != text::ascii_upper(name);
  return false;
}

// `relation` is inserted as given, so the caller quotes it. The dialect is compared exactly, hence
// must be lower-case. A limit of zero or less means no cap.
std::string capped_select(std::string_view dialect, std::string_view relation, long long limit) {
  const std::string r(relation);
  if (limit <= 0) return "SELECT * FROM " + r;
  const std::string n = std::to_string(limit);
  if (dialect == "tsql") return "SELECT TOP " + n + " * FROM " + r;
  if (dialect == "oracle") return "SELECT * FROM " + r + " FETCH FIRST " + n + " ROWS ONLY";
  return "SELECT * FROM " + r + " LIMIT " + n;
}

std::string trim_statement(std::string_view sql) {
  // Stripping first keeps trailing blanks from hiding the semicolon, and the last rstrip removes
  // blanks that stood before it: "SELECT 1 ; " ends as "SELECT 1". wrap_capped depends on this, as
  // a semicolon inside its parentheses would be a syntax error.
  std::string body = text::strip(sql);
  while (!body.empty() && body.back() == ';') body.pop_back();
  return text::rstrip(body);
}

std::string wrap_capped(std::string_view dialect, std::string_view sql, long long limit) {
  const std::string body = trim_statement(sql);
  if (limit <= 0) return body;
  const std::string n = std::to_string(limit);
  // The line break before the closing parenthesis is needed: if the statement ends in a "--"
  // comment, the parenthesis would otherwise become part of that comment.
  if (dialect == "tsql") return "SELECT TOP " + n + " * FROM (\n" + body + "\n) AS qel_show";
  // Oracle does not accept AS before a table alias, so the alias stands alone here.
  if (dialect == "oracle") return "SELECT * FROM (\n" + body + "\n) qel_show FETCH FIRST " + n + " ROWS ONLY";
  return "SELECT * FROM (\n" + body + "\n) AS qel_show LIMIT " + n;
}

// True for "postgres" and "postgresql" alone. Redshift maps to its own dialect and is therefore
// left out.
bool has_read_only_session(std::string_view engine) { return dialect_for(engine) == "postgres"; }

std::string read_only_url(std::string_view engine, const std::string& url, long long statement_timeout_ms) {
  if (!has_read_only_session(engine)) return url;
  std::string SETTING = "-c default_transaction_read_only=on";
  // PostgreSQL reads a statement_timeout without a unit as milliseconds, matching the parameter.
  // Zero or less adds no timeout and leaves the server's own setting in force.
  if (statement_timeout_ms > 0) SETTING += " -c statement_timeout=" + std::to_string(statement_timeout_ms);
  // The fragment is cut off before the query is searched, so a '?' after the '#' is not mistaken
  // for the start of the query, and it is put back at the very end. Without a '#', substr(0, npos)
  // takes the whole URL.
  const std::size_t hash = url.find('#');
  const std::string head = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  const std::size_t q = head.find('?');
  if (q == std::string::npos) return head + "?" + text::query_encode({{"options", SETTING}}) + fragment;
  // One `options` only: a driver that reads the first of two would never see ours.
  std::vector<std::string> pairs;
  std::string options;
  for (const std::string& pair : text::split(head.substr(q + 1), "&")) {
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // The key is decoded before the comparison, so a percent-encoded spelling of "options" is
    // merged as well. A pair without '=' counts as a key with no value.
    if (text::percent_decode(pair.substr(0, eq), true) == "options") {
      const std::string v = eq == std::string::npos ? "" : text::percent_decode(pair.substr(eq + 1), true);
      if (!v.empty()) options += (options.empty() ? "" : " ") + v;
    } else {
      // Other parameters are kept byte for byte, not decoded and encoded again, so their meaning
      // cannot shift.
      pairs.push_back(pair);
    }
  }
  // Our settings go last because PostgreSQL applies repeated -c switches in order and the later
  // one wins. An existing "-c search_path=x" thus survives, while an earlier
  // default_transaction_read_only is overridden.
  options += (options.empty() ? "" : " ") + SETTING;
  pairs.push_back(text::query_encode({{"options", options}}));
  return head.substr(0, q) + "?" + text::join(pairs, "&") + fragment;
}

std::string alias_anonymous_projections(std::string_view sql, std::string_view /*dialect*/) { return std::string(sql); }

int load_concurrency(const Value& threads, const Value& output) {
  std::string type;
  if (output.is_object() && output.contains("type") && output["type"].is_string())
    type = text::ascii_lower(output["type"].get<std::string>());
  // Checked before `threads`, so a configured count cannot raise it. An output without a usable
  // type leaves `type` empty, which is not in the set.
  if (SINGLE_WRITER_FILE_TYPES.count(type)) return 1;
  // The cap of 65536 is applied while the value is still a long long, so the cast to int cannot
  // overflow. A count that is absent, zero, negative or not an integer falls through to 4.
  if (threads.is_number_integer() && threads.get<long long>() > 0)
    return static_cast<int>(std::min<long long>(threads.get<long long>(), 1 << 16));
  return 4;
}

namespace {

std::string quote_one(std::string_view engine, const std::string& name) {
  // One identifier: split_relation would read a dot as a separator, so quote it whole.
  const std::string e = text::ascii_lower(engine);
  // Folds as quote_relation does for a bare part: for snowflake, orders becomes "ORDERS", while
  // "my orders" is not plain and keeps its case.
  return _quoted(e, _plain_identifier(name) ? _folded(e, name) : name);
}

}  // namespace

// Returns the statement that makes sure the target schema exists, or an empty string when there is
// nothing to run, which callers must handle.
std::string create_schema_sql(std::string_view engine, const std::optional<std::string>& database,
                              const std::string& schema) {
  const std::string e = text::ascii_lower(engine);
  if (schema.empty() || FILE_CONNECTION_TYPES.count(e) || e == "sqlite" || e == "oracle") return "";
  // Every DuckDB database has its main schema, and it cannot be dropped: nothing to prepare (and
  // no reason to open and checkpoint the target file for it).
  if ((e == "duckdb" || e == "motherduck") && text::ascii_lower(schema) == "main") return "";
  // A name holding a NUL or a line break gives no statement at all instead of an exception, unlike
  // landed_relation_spellings.
  if (schema.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) return "";
  // dbt's PostgreSQL adapter quotes the schemas it creates, so a name keeps its case there.
  std::string name = e == "postgres" || e == "postgresql" ? _quoted(e, schema) : quote_one(e, schema);
  // Only these three engines get the database as a prefix; for others the argument is ignored and
  // the schema is created in the connection's current database.
  if (database && !database->empty() && (e == "snowflake" || e == "databricks" || e == "trino"))
    name = quote_one(e, *database) + "." + name;
  if (e == "sqlserver" || e == "fabric") {
    // T-SQL requires CREATE SCHEMA to be the first statement of its batch, so it cannot follow the
    // IF directly and runs through EXEC. The name is therefore quoted twice: in brackets as an
    // identifier, then with the whole statement as a string literal. The sys.schemas test compares
    // against the plain name, without brackets.
    return "IF NOT EXISTS (SELECT 1 FROM sys.schemas WHERE name = N" + literal(schema, "tsql") + ") EXEC(" +
           literal("CREATE SCHEMA " + name, "tsql") + ")";
  }
  // ClickHouse has databases where other engines have schemas.
  if (e == "clickhouse") return "CREATE DATABASE IF NOT EXISTS " + name;
  return "CREATE SCHEMA IF NOT EXISTS " + name;
}

std::string create_stage_sql(std::string_view, const std::optional<std::string>&, const std::string&) { return ""; }

Value sling_load_target_options(std::string_view) { return Value::object(); }

std::string sling_target_object(std::string_view engine, const std::optional<std::string>&, const std::string& schema,
                                const std::string& name) {
  // Each check below relies on this throwing: the first rule a name breaks decides the message,
  // and no later line runs.
  auto unsafe = [&](const std::string& why) {
    throw UnsafeRelationName("'" + name + "' cannot be a relation name: " + why);
  };
  if (name.empty()) unsafe("it is empty");
  // The parts are joined with dots at the end, so a dot inside the name would read as one more
  // level.
  if (name.find('.') != std::string::npos) unsafe("it holds a dot");
  if (name.find_first_of("\"'`") != std::string::npos) unsafe("it holds a quote");
  if (name.find('\0') != std::string::npos) unsafe("it holds a NUL byte");
  // Works on code points because several of these separators, such as U+0085 and U+2028, take more
  // than one byte in UTF-8 and a test on single bytes could not recognise them.
  for (char32_t cp : text::to_u32(name))
    if (cp == '\n' || cp == '\r' || cp == 0x0b || cp == 0x0c || cp == 0x1c || cp == 0x1d || cp == 0x1e || cp == 0x85 ||
        cp == 0x2028 || cp == 0x2029)
      unsafe("it holds a line break");
  const std::string e = text::ascii_lower(engine);
  // The schema argument is ignored here; the relation goes into SQLite's built-in "main" database.
  if (e == "sqlite") return "main." + name;
  // PostgreSQL folds a bare name to lower case, where dbt's adapter quotes the relations it makes:
  // a part that would read otherwise bare is handed quoted, so it lands as written ("Lieferung").
  auto part = [&e](const std::string& p) {
    const bool folds = e == "postgres" || e == "postgresql";
    // For postgres, orders stays bare, while Lieferung or a name with a blank is quoted. For other
    // engines the part is handed over unquoted.
    return folds && !(_plain_identifier(p) && p == text::ascii_lower(p)) ? duck::quote_ident(p) : p;
  };
  if (schema.empty()) return part(name);
  return part(schema) + "." + part(name);
}

std::string PinPlan::report(const std::string& subject) const {
  if (unpinned.empty()) return "";
  std::vector<std::string> items;
  for (auto it = unpinned.begin(); it != unpinned.end(); ++it)
    items.push_back(it.key() + " (" + text_form(it.value()) + ")");
  return subject + ": " + std::to_string(items.size()) +
         " column(s) left to the transfer tool's own typing: " + text::join(items, ", ");
}

// Sorts each column into exactly one of two groups: pins, with a general type name, or unpinned,
// with its declared type untouched so that PinPlan::report can show it. Input that is not an
// object gives an empty plan.
PinPlan pin_plan(const Value& column_types, std::string_view) {
  PinPlan plan;
  if (!column_types.is_object()) return plan;
  for (auto it = column_types.begin(); it != column_types.end(); ++it) {
    // Trimmed and upper-cased so the comparisons ignore case and outer blanks. A type that is not
    // a string becomes empty, matches nothing and ends up unpinned. UINTEGER needs bigint because
    // its largest value, 4294967295, exceeds a signed 32-bit integer; USMALLINT, up to 65535, fits
    // in integer.
    const std::string t = it.value().is_string() ? text::ascii_upper(text::strip(it.value().get<std::string>())) : "";
    std::string general;
    if (t == "BIGINT" || t == "HUGEINT" || t == "UBIGINT" || t == "UINTEGER")
      general = "bigint";
    else if (t == "INTEGER" || t == "SMALLINT" || t == "TINYINT" || t == "USMALLINT" || t == "UTINYINT")
      general = "integer";
    else if (t == "DOUBLE" || t == "FLOAT" || t == "REAL")
      general = "float";
    else if (t.rfind("DECIMAL(", 0) == 0 && t.back() == ')') {
      // Drops the 8 characters of "DECIMAL(" and the closing parenthesis: "DECIMAL(18,3)" has 13
      // characters, so 4 are taken from position 8, giving "18,3".
      std::string inner = t.substr(8, t.size() - 9);
      bool ok = !inner.empty();
      for (char c : inner) ok = ok && (std::isdigit(static_cast<unsigned char>(c)) || c == ',');
      // Anything but digits and commas, even a blank as in "DECIMAL(18, 3)", leaves `general`
      // empty and the column unpinned.
      if (ok) general = "decimal(" + inner + ")";
    } else if (t == "BOOLEAN")
      general = "bool";
    else if (t == "DATE")
      general = "date";
    else if (t == "TIMESTAMP" || t == "TIMESTAMP_NS" || t == "TIMESTAMP_MS" || t == "TIMESTAMP_S")
      general = "timestamp";
    else if (t == "TIMESTAMP WITH TIME ZONE")
      general = "timestampz";
    else if (t == "VARCHAR")
      general = "string";
    if (general.empty()) {
      plan.unpinned[it.key()] = it.value();
    } else {
      plan.pins[it.key()] = general;
    }
  }
  return plan;
}

// Returns the new column name, or an empty string when no rename is needed, which covers both an
// unknown casing and a name that already has the wanted form.
std::string sling_column_casing(const std::string& name, const std::string& casing_in) {
  const std::string casing = text::ascii_lower(text::strip(casing_in));
  std::string out;
  if (casing == "lower") {
    out = text::ascii_lower(name);
  } else if (casing == "upper") {
    out = text::ascii_upper(name);
  } else if (casing == "snake") {
    // The tool's rule: ASCII words split at case changes and at anything not alphanumeric,
    // lower-cased and joined by "_"; bytes beyond ASCII are kept.
    auto is_lower = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    auto is_upper = [](unsigned char c) { return c >= 'A' && c <= 'Z'; };
    auto is_word = [&](unsigned char c) { return is_lower(c) || is_upper(c) || c >= 0x80; };
    std::string spaced;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if (i > 0 && is_upper(c)) {
        const unsigned char p = static_cast<unsigned char>(name[i - 1]);
        const bool next_lower = i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
        // A word starts at a capital after a lower-case letter or digit, or at the last capital of
        // a run when a lower-case letter follows. "orderID2Name" becomes "order_ID2_Name", and
        // "HTTPServer" becomes "HTTP_Server".
        if (is_lower(p) || (is_upper(p) && next_lower)) spaced += '_';
      }
      spaced += is_word(c) ? static_cast<char>(c) : '_';
    }
    for (char c : text::ascii_lower(spaced)) {
      // Drops leading underscores and collapses runs, whether they came from the name or from
      // replaced characters: "__Total  Sum" ends as "total_sum".
      if (c == '_' && (out.empty() || out.back() == '_')) continue;
      out += c;
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    // A name made up only of separators, such as "%%", would leave nothing, and a column needs a
    // name.
    if (out.empty()) out = "col";
  } else {
    return "";
  }
  return out == name ? "" : out;
}

// Entries are lower-case, so an error message has to be lower-cased before it is searched for
// them.
const std::vector<std::string> GONE_MARKERS = {
    "does not exist", "doesn't exist", "no such table", "no such view",          "not found",
    "unknown table",  "ora-00942",     "ora-04043",     "cannot drop the table", "cannot drop the view",
    "is not present"};

// Lists the quoted names under which a loaded relation may exist: first as written, then in the
// engine's folded case if that differs. For snowflake, raw and orders give "raw"."orders", then
// "RAW"."ORDERS".
std::vector<std::string> landed_relation_spellings(std::string_view engine, const std::optional<std::string>& database,
                                                   const std::string& schema, const std::string& name) {
  const std::string e = text::ascii_lower(engine);
  auto check = [](const std::string& part) {
    if (part.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
      throw UnsafeRelationName("'" + part + "' cannot be part of a relation name: it holds a NUL or a line break");
  };
  check(name);
  check(schema);
  std::vector<std::string> parts;
  const bool three =
      e == "snowflake" || e == "databricks" || e == "trino" || e == "sqlserver" || e == "fabric" || e == "bigquery";
  if (database && !database->empty() && three) {
    // The database is checked only when it becomes part of the name; for engines outside the list
    // above it is ignored.
    check(*database);
    parts.push_back(*database);
  }
  if (e != "sqlite" && !schema.empty()) parts.push_back(schema);
  parts.push_back(name);

  auto spell = [&](bool fold) {
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (k) out += '.';
      // Folding applies to every part here, even one that is not a plain identifier, unlike in
      // quote_relation.
      out += _quoted(e, fold ? _folded(e, parts[k]) : parts[k]);
    }
    return out;
  };
  std::vector<std::string> forms = {spell(false)};
  const std::string folded = spell(true);
  // Avoids listing the same relation twice, as for an engine without folding or for postgres names
  // already in lower case.
  if (folded != forms[0]) forms.push_back(folded);
  return forms;
}

// `dialect` is a dialect name, so MariaDB must arrive as "mysql", as dialect_for maps it.
std::string literal(std::string_view value, std::string_view dialect) {
  const std::string d = text::ascii_lower(dialect);
  if (d != "mysql") return duck::quote_literal(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    // MySQL by default treats a backslash in a string as an escape, so a single one would alter
    // the next character or swallow the closing quote. The value a\b is written 'a\\b'.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace qel::federation::dialects

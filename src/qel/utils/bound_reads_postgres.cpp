// PostgreSQL's plan (EXPLAIN (VERBOSE, FORMAT JSON)) read into what it scans and calls, and the
// relations a statement locks while it is planned.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/utils/bound_reads.hpp"

namespace qel::utils::bound_reads {

namespace {

// The plan nodes of a statement that only reads.
const std::set<std::string, std::less<>>& KNOWN_NODES() {
  static const std::set<std::string, std::less<>> names = {"Result",
                                                           "ProjectSet",
                                                           "Append",
                                                           "Merge Append",
                                                           "Recursive Union",
                                                           "BitmapAnd",
                                                           "BitmapOr",
                                                           "Nested Loop",
                                                           "Merge Join",
                                                           "Hash Join",
                                                           "Seq Scan",
                                                           "Sample Scan",
                                                           "Gather",
                                                           "Gather Merge",
                                                           "Index Scan",
                                                           "Index Only Scan",
                                                           "Bitmap Index Scan",
                                                           "Bitmap Heap Scan",
                                                           "Tid Scan",
                                                           "Tid Range Scan",
                                                           "Subquery Scan",
                                                           "Function Scan",
                                                           "Table Function Scan",
                                                           "Values Scan",
                                                           "CTE Scan",
                                                           "Named Tuplestore Scan",
                                                           "WorkTable Scan",
                                                           "Foreign Scan",
                                                           "Materialize",
                                                           "Memoize",
                                                           "Sort",
                                                           "Incremental Sort",
                                                           "Group",
                                                           "Aggregate",
                                                           "WindowAgg",
                                                           "Unique",
                                                           "SetOp",
                                                           "Limit",
                                                           "Hash"};
  return names;
}

// The keys of a plan node that hold names, words or numbers, never an expression.
const std::set<std::string, std::less<>>& NAME_KEYS() {
  static const std::set<std::string, std::less<>> names = {
      "Node Type",           "Relation Name",   "Schema",          "Alias",
      "Index Name",          "CTE Name",        "Subplan Name",    "Function Name",
      "Parent Relationship", "Join Type",       "Strategy",        "Partial Mode",
      "Scan Direction",      "Command",         "Operation",       "Sort Method",
      "Sort Space Type",     "Parallel Aware",  "Async Capable",   "Inner Unique",
      "Single Copy",         "Workers Planned", "Plan Rows",       "Plan Width",
      "Startup Cost",        "Total Cost",      "Sampling Method", "Repeatable Seed"};
  return names;
}

// The special words the server prints for the session's names and the clock, as the functions
// that give them.
const std::map<std::string, std::string, std::less<>>& VALUE_WORDS() {
  static const std::map<std::string, std::string, std::less<>> words = {
      {"CURRENT_USER", "current_user"},           {"SESSION_USER", "session_user"},
      {"CURRENT_ROLE", "current_user"},           {"USER", "current_user"},
      {"CURRENT_CATALOG", "current_database"},    {"CURRENT_SCHEMA", "current_schema"},
      {"CURRENT_DATE", "current_date"},           {"CURRENT_TIME", "current_time"},
      {"CURRENT_TIMESTAMP", "current_timestamp"}, {"LOCALTIME", "localtime"},
      {"LOCALTIMESTAMP", "localtimestamp"}};
  return words;
}

// The words the server prints before a bracket that are no call: SQL's own forms (COALESCE, ANY,
// ARRAY, ROW, ...), whose parts are read in turn.
const std::set<std::string, std::less<>>& NOT_CALLS() {
  static const std::set<std::string, std::less<>> words = {
      "any",    "all",      "some", "array",  "row",   "coalesce", "nullif", "greatest", "least", "exists", "filter",
      "within", "group",    "in",   "values", "case",  "when",     "then",   "else",     "and",   "or",     "not",
      "is",     "distinct", "from", "as",     "using", "on",       "order",  "by",       "cast",  "treat"};
  return words;
}

constexpr std::string_view OPERATOR_CHARS = "+-*/<>=~!@#%^&|`?";

struct Token {
  enum Kind { Name, Quoted, Literal, Number, Op, Punct } kind;
  std::string text;
};

// The server's printed expression as tokens: names (unquoted ones folded, as the server folds
// them), quoted names, literals, numbers, operators and punctuation.
std::vector<Token> tokens_of(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
    } else if (c == '\'' || ((c == 'E' || c == 'e') && i + 1 < s.size() && s[i + 1] == '\'')) {
      const bool escapes = c != '\'';
      std::size_t j = i + (escapes ? 2 : 1);
      while (j < s.size()) {
        if (escapes && s[j] == '\\') {
          j += 2;
        } else if (s[j] == '\'') {
          if (j + 1 < s.size() && s[j + 1] == '\'') {
            j += 2;
          } else {
            break;
          }
        } else {
          ++j;
        }
      }
      out.push_back({Token::Literal, ""});
      i = j + 1;
    } else if (c == '"') {
      std::string name;
      std::size_t j = i + 1;
      while (j < s.size()) {
        if (s[j] == '"') {
          if (j + 1 < s.size() && s[j + 1] == '"') {
            name += '"';
            j += 2;
            continue;
          }
          break;
        }
        name += s[j++];
      }
      out.push_back({Token::Quoted, name});
      i = j + 1;
    } else if (std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' ||
               (static_cast<unsigned char>(c) & 0x80U)) {
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) != 0 || s[j] == '_' || s[j] == '$' ||
                              (static_cast<unsigned char>(s[j]) & 0x80U)))
        ++j;
      out.push_back({Token::Name, std::string(s.substr(i, j - i))});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '$') {
      std::size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) != 0 || s[j] == '.')) ++j;
      out.push_back({Token::Number, std::string(s.substr(i, j - i))});
      i = j;
    } else if (c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      out.push_back({Token::Punct, "::"});
      i += 2;
    } else if (OPERATOR_CHARS.find(c) != std::string_view::npos) {
      std::size_t j = i;
      while (j < s.size() && OPERATOR_CHARS.find(s[j]) != std::string_view::npos) ++j;
      out.push_back({Token::Op, std::string(s.substr(i, j - i))});
      i = j;
    } else {
      out.push_back({Token::Punct, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

bool is_punct(const std::vector<Token>& t, std::size_t i, std::string_view p) {
  return i < t.size() && t[i].kind == Token::Punct && t[i].text == p;
}
bool is_name(const std::vector<Token>& t, std::size_t i) {
  return i < t.size() && (t[i].kind == Token::Name || t[i].kind == Token::Quoted);
}
// A name as the server holds it: an unquoted one folded to lower case.
std::string held(const Token& t) { return t.kind == Token::Quoted ? t.text : text::ascii_lower(t.text); }

// The index past the bracket that closes the one at `open`, and the number of arguments inside
// (top-level commas; none for "()" and "(*)").
std::pair<std::size_t, int> call_span(const std::vector<Token>& t, std::size_t open) {
  int depth = 0;
  int commas = 0;
  bool any = false;
  bool star_only = true;
  std::size_t i = open;
  for (; i < t.size(); ++i) {
    if (is_punct(t, i, "(") || is_punct(t, i, "[")) {
      if (depth++ == 0) continue;
    } else if (is_punct(t, i, ")") || is_punct(t, i, "]")) {
      if (--depth == 0) break;
    } else if (depth == 1 && is_punct(t, i, ",")) {
      ++commas;
    }
    if (depth >= 1 && i != open) {
      any = true;
      if (!(t[i].kind == Token::Op && t[i].text == "*")) star_only = false;
    }
  }
  const int arguments = !any || star_only ? 0 : commas + 1;
  return {i + 1, arguments};
}

// After "::" at `i`: the index past the type name (its schema, its words, its modifier in
// brackets, an array's brackets).
std::size_t past_type(const std::vector<Token>& t, std::size_t i) {
  while (i < t.size()) {
    if (is_name(t, i)) {
      ++i;
      if (is_punct(t, i, ".")) {
        ++i;
        continue;
      }
      if (is_punct(t, i, "(")) i = call_span(t, i).first;
      // Words of one type's name: double precision, character varying, with time zone.
      while (i < t.size() && t[i].kind == Token::Name) {
        const std::string w = text::ascii_lower(t[i].text);
        if (w != "precision" && w != "varying" && w != "with" && w != "without" && w != "time" && w != "zone") break;
        ++i;
        if (is_punct(t, i, "(")) i = call_span(t, i).first;
      }
      while (is_punct(t, i, "[") && is_punct(t, i + 1, "]")) i += 2;
      return i;
    }
    return i;
  }
  return i;
}

// What one printed expression calls and which columns (alias, column) it names.
void read_expression(std::string_view expr, std::vector<Function>& calls,
                     std::vector<std::pair<std::string, std::string>>& columns) {
  const std::vector<Token> t = tokens_of(expr);
  for (std::size_t i = 0; i < t.size();) {
    if (is_punct(t, i, "::")) {
      i = past_type(t, i + 1);
      continue;
    }
    if (t[i].kind == Token::Op) {
      // "*" alone as an argument (count(*)) or a whole row (t.*) is no operator.
      const bool star = t[i].text == "*" && ((i > 0 && (is_punct(t, i - 1, "(") || is_punct(t, i - 1, "."))) ||
                                             is_punct(t, i + 1, ")") || is_punct(t, i + 1, ","));
      if (!star) calls.push_back({"", "", t[i].text, "operator"});
      ++i;
      continue;
    }
    if (t[i].kind == Token::Name && text::ascii_upper(t[i].text) == "OPERATOR" && is_punct(t, i + 1, "(")) {
      // OPERATOR(schema.op): an operator the session's path would not find by its symbol.
      const auto [end, unused] = call_span(t, i + 1);
      std::string schema;
      std::string op;
      for (std::size_t k = i + 2; k + 1 < end; ++k) {
        if (is_name(t, k)) schema = held(t[k]);
        if (t[k].kind == Token::Op) op += t[k].text;
      }
      calls.push_back({"", schema, op, "operator"});
      i = end;
      continue;
    }
    if (!is_name(t, i)) {
      ++i;
      continue;
    }
    // A name, or a dotted name.
    std::vector<std::string> parts = {held(t[i])};
    const bool quoted = t[i].kind == Token::Quoted;
    std::size_t k = i;
    while (is_punct(t, k + 1, ".") && is_name(t, k + 2)) {
      parts.push_back(held(t[k + 2]));
      k += 2;
    }
    if (parts.size() == 1 && !quoted && is_punct(t, k + 1, "(")) {
      // A window's frame, which the server prints as "OVER (?)".
      if (parts[0] == "over") {
        i = call_span(t, k + 1).first;
        continue;
      }
      if (NOT_CALLS().count(parts[0]) != 0) {
        i = k + 1;
        continue;
      }
    }
    if (is_punct(t, k + 1, "(")) {
      const auto [end, arguments] = call_span(t, k + 1);
      Function f{"", parts.size() >= 2 ? parts[parts.size() - 2] : "", parts.back(), "scalar", arguments};
      calls.push_back(std::move(f));
      i = k + 1;  // the arguments are read in turn
      continue;
    }
    if (parts.size() == 1 && !quoted) {
      if (const auto w = VALUE_WORDS().find(t[i].text); w != VALUE_WORDS().end())
        calls.push_back({"", "", w->second, "scalar", 0});
    }
    if (parts.size() >= 2) columns.emplace_back(parts[parts.size() - 2], parts.back());
    // alias.*: the whole row.
    if (is_punct(t, k + 1, ".") && k + 2 < t.size() && t[k + 2].kind == Token::Op && t[k + 2].text == "*") {
      columns.emplace_back(parts.back(), "*");
      i = k + 3;
      continue;
    }
    i = k + 1;
  }
}

// Every expression text a node holds (its values under keys that hold expressions).
void expressions_of(const Value& v, std::vector<std::string>& out) {
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array())
    for (const Value& item : v) expressions_of(item, out);
  if (v.is_object())
    for (const auto& item : v.items()) expressions_of(item.value(), out);
}

struct Scan {
  std::size_t relation;  // its index in the reads
  std::string alias;
  const Value* node;
  bool root;
};

}  // namespace

std::string postgres_explain_sql(const std::string& sql) { return "EXPLAIN (VERBOSE, FORMAT JSON) " + sql; }

BoundReads postgres_reads(const Value& explain) {
  const Value& plan = explain.is_array() && explain.size() == 1 ? member(explain[0], "Plan") : Value();
  if (!plan.is_object()) throw PlanError(PlanError::Why::Unreadable, "no plan of one statement");
  BoundReads out;
  std::vector<Scan> scans;
  // Each node's expressions, and whether they are a scan's own columns (which the server lists
  // whole below a node that takes only some of them).
  struct Said {
    const Value* node;
    std::string key;
    std::vector<std::pair<std::string, std::string>> columns;
  };
  std::vector<Said> said;
  std::vector<std::pair<const Value*, bool>> todo = {{&plan, true}};
  while (!todo.empty()) {
    const auto [node, root] = todo.back();
    todo.pop_back();
    const std::string type = value_text(member(*node, "Node Type"));
    if (KNOWN_NODES().count(type) == 0) out.unknown.push_back(type);
    if (const Value& relation = member(*node, "Relation Name"); relation.is_string()) {
      out.relations.push_back({"", value_text(member(*node, "Schema")), relation.get<std::string>()});
      scans.push_back({out.relations.size() - 1, value_text(member(*node, "Alias")), node, root});
    }
    if (const Value& function = member(*node, "Function Name"); function.is_string())
      out.functions.push_back({"", value_text(member(*node, "Schema")), function.get<std::string>(), "table"});
    for (const auto& item : node->items()) {
      if (item.key() == "Plans") {
        for (const Value& child : item.value())
          if (child.is_object()) todo.emplace_back(&child, false);
        continue;
      }
      if (NAME_KEYS().count(item.key()) != 0) continue;
      std::vector<std::string> texts;
      expressions_of(item.value(), texts);
      Said s{node, item.key(), {}};
      for (const std::string& text : texts) read_expression(text, out.functions, s.columns);
      said.push_back(std::move(s));
    }
  }
  for (const Scan& scan : scans) {
    Relation& r = out.relations[scan.relation];
    std::set<std::string> used;
    for (const Said& s : said) {
      // A scan's own list of columns counts only where it is the statement's answer.
      if (s.node == scan.node && s.key == "Output" && !scan.root) continue;
      for (const auto& [alias, column] : s.columns)
        if (alias == scan.alias) used.insert(column);
    }
    r.columns.assign(used.begin(), used.end());
    r.all_columns = false;
  }
  return out;
}

std::string postgres_locks_sql(const std::string& sql) {
  // The statement is parsed and rewritten, which locks every relation it names and each view it
  // expands, and then planned away unrun: "true OR" leaves nothing of it to execute.
  return "SELECT pg_catalog.json_agg(pg_catalog.json_build_array(n.nspname, c.relname, c.relkind::text) ORDER BY "
         "n.nspname, c.relname)::text AS locked FROM pg_catalog.pg_locks l JOIN pg_catalog.pg_class c ON c.oid = "
         "l.relation JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE l.pid = "
         "pg_catalog.pg_backend_pid() AND l.locktype = 'relation' AND n.nspname <> 'pg_catalog' AND n.nspname <> "
         "'information_schema' AND pg_catalog.left(n.nspname, 8) <> 'pg_toast' AND (true OR EXISTS (SELECT 1 FROM (" +
         sql + "\n) AS qel_bound))";
}

std::vector<Relation> postgres_locked(const Value& locked) {
  if (locked.is_null()) return {};
  Value list;
  try {
    list = locked.is_string() ? parse_json(locked.get<std::string>()) : locked;
  } catch (const std::exception& e) {
    throw PlanError(PlanError::Why::Unreadable, e.what());
  }
  if (list.is_null()) return {};
  if (!list.is_array()) throw PlanError(PlanError::Why::Unreadable, "no list of relations");
  std::vector<Relation> out;
  for (const Value& row : list) {
    if (!row.is_array() || row.size() != 3)
      throw PlanError(PlanError::Why::Unreadable, "no relation: " + json_text(row));
    const std::string kind = value_text(row[2]);
    if (kind != "r" && kind != "p" && kind != "m" && kind != "f" && kind != "v") continue;
    Relation r{"", value_text(row[0]), value_text(row[1]), kind == "v" ? "view" : "table"};
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qel::utils::bound_reads

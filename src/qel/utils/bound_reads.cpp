// DuckDB's plan as its binder gives it: json_serialize_plan, read into what it scans and calls.
#include "qel/utils/bound_reads.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qel/core/duck.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/core/whole_number.hpp"
#include "qel/utils/bound_reads_detail.hpp"

namespace qel::utils::bound_reads {

namespace {

// The plan's operators that only read, join, group, order or compute: what they read and call is
// in their expressions and their children.
const std::set<std::string, std::less<>>& KNOWN_OPERATORS() {
  static const std::set<std::string, std::less<>> names = {"LOGICAL_PROJECTION",
                                                           "LOGICAL_FILTER",
                                                           "LOGICAL_AGGREGATE_AND_GROUP_BY",
                                                           "LOGICAL_WINDOW",
                                                           "LOGICAL_UNNEST",
                                                           "LOGICAL_LIMIT",
                                                           "LOGICAL_ORDER_BY",
                                                           "LOGICAL_TOP_N",
                                                           "LOGICAL_DISTINCT",
                                                           "LOGICAL_SAMPLE",
                                                           "LOGICAL_PIVOT",
                                                           "LOGICAL_GET",
                                                           "LOGICAL_CHUNK_GET",
                                                           "LOGICAL_DELIM_GET",
                                                           "LOGICAL_EXPRESSION_GET",
                                                           "LOGICAL_DUMMY_SCAN",
                                                           "LOGICAL_EMPTY_RESULT",
                                                           "LOGICAL_CTE_REF",
                                                           "LOGICAL_JOIN",
                                                           "LOGICAL_DELIM_JOIN",
                                                           "LOGICAL_COMPARISON_JOIN",
                                                           "LOGICAL_ANY_JOIN",
                                                           "LOGICAL_CROSS_PRODUCT",
                                                           "LOGICAL_POSITIONAL_JOIN",
                                                           "LOGICAL_ASOF_JOIN",
                                                           "LOGICAL_DEPENDENT_JOIN",
                                                           "LOGICAL_UNION",
                                                           "LOGICAL_EXCEPT",
                                                           "LOGICAL_INTERSECT",
                                                           "LOGICAL_RECURSIVE_CTE",
                                                           "LOGICAL_MATERIALIZED_CTE"};
  return names;
}

// The plan's expressions; a function, an aggregate and a window name what they call.
const std::set<std::string, std::less<>>& KNOWN_EXPRESSIONS() {
  static const std::set<std::string, std::less<>> names = {
      "BOUND_AGGREGATE",   "BOUND_CASE",     "BOUND_CAST",       "BOUND_COLUMN_REF", "BOUND_COMPARISON",
      "BOUND_CONJUNCTION", "BOUND_CONSTANT", "BOUND_DEFAULT",    "BOUND_FUNCTION",   "BOUND_OPERATOR",
      "BOUND_PARAMETER",   "BOUND_REF",      "BOUND_SUBQUERY",   "BOUND_WINDOW",     "BOUND_BETWEEN",
      "BOUND_UNNEST",      "BOUND_LAMBDA",   "BOUND_LAMBDA_REF", "BOUND_EXPANDED"};
  return names;
}

// The keys whose numbers the binder gives out afresh in every plan: a view's plan compares with a
// part of another plan without them.
const std::set<std::string, std::less<>>& RENUMBERED() {
  static const std::set<std::string, std::less<>> names = {"table_index",     "cte_index",       "group_index",
                                                           "aggregate_index", "groupings_index", "window_index",
                                                           "unnest_index",    "projection_index"};
  return names;
}

using detail::text_of;

// A window function's name: its own, or the one its kind gives (row_number, dense_rank, lag, ...).
std::string window_name(const Value& expr) {
  if (std::string name = text_of(member(expr, "name")); !name.empty()) return name;
  std::string kind = text::ascii_lower(text_of(member(expr, "type")));
  if (kind.starts_with("window_")) kind = kind.substr(7);
  return kind == "rank_dense" ? "dense_rank" : kind;
}

// The labels of every ENUM type a part of a plan holds, each list once.
void enum_types_of(const Value& v, std::set<std::vector<std::string>>& out) {
  if (v.is_array()) {
    for (const Value& item : v) enum_types_of(item, out);
    return;
  }
  if (!v.is_object()) return;
  if (text_of(member(v, "type")) == "ENUM_TYPE_INFO") {
    std::vector<std::string> labels;
    for (const Value& l : member(v, "values")) labels.push_back(text_of(l));
    out.insert(std::move(labels));
  }
  for (const auto& item : v.items())
    if (item.value().is_structured()) enum_types_of(item.value(), out);
}

// The relation a catalog function's argument names ("orders", "main.orders", "\"Orders\""): its
// last part, unquoted.
std::string named_relation(const std::string& argument) {
  std::string last = argument.substr(argument.rfind('.') == std::string::npos ? 0 : argument.rfind('.') + 1);
  if (last.size() >= 2 && last.front() == '"' && last.back() == '"') last = last.substr(1, last.size() - 2);
  return last;
}

struct Reader {
  BoundReads out;
  std::map<const Value*, std::size_t> gets;  // each table function's scan, and its function's number
  // The ENUM types of the columns the plan scans: a table's own (its rows give their labels).
  std::set<std::vector<std::string>> scanned_enums;

  void operator_node(const Value& op, const std::string& type) {
    if (KNOWN_OPERATORS().count(type) == 0) {
      out.unknown.push_back(type);
      return;
    }
    if (type == "LOGICAL_CHUNK_GET") {
      out.catalog_rows = true;
      // DESCRIBE's rows: name, type, null, key, default, extra; a default is a value.
      const Value& values = member(member(op, "collection"), "values");
      if (values.is_array() && values.size() == 6 && values[4].is_array())
        for (const Value& cell : values[4])
          if (member(cell, "is_null") == false) out.catalog_values = true;
    }
    if (type != "LOGICAL_GET") return;
    const Value& data = member(op, "function_data");
    const std::string function = text_of(member(op, "name"));
    if (function == "seq_scan" && member(data, "table").is_string()) {
      out.relations.push_back(
          {text_of(member(data, "catalog")), text_of(member(data, "schema")), text_of(member(data, "table"))});
      enum_types_of(member(op, "returned_types"), scanned_enums);
      return;
    }
    gets[&op] = out.functions.size();
    Function f{text_of(member(op, "catalog_name")), text_of(member(op, "schema_name")), function, "table"};
    const Value& parameters = member(op, "parameters");
    if (function == "pragma_table_info" && parameters.is_array() && parameters.size() == 1 &&
        member(parameters[0], "is_null") == false && member(parameters[0], "value").is_string())
      f.describes = std::vector<std::string>{named_relation(parameters[0]["value"].get<std::string>())};
    out.functions.push_back(std::move(f));
  }

  void expression_node(const Value& expr, const std::string& kind) {
    if (KNOWN_EXPRESSIONS().count(kind) == 0) {
      out.unknown.push_back(kind);
      return;
    }
    const std::string catalog = text_of(member(expr, "catalog_name"));
    const std::string schema = text_of(member(expr, "schema_name"));
    if (kind == "BOUND_FUNCTION") {
      out.functions.push_back({catalog, schema, text_of(member(expr, "name")),
                               member(expr, "is_operator") == true ? "operator" : "scalar"});
    } else if (kind == "BOUND_AGGREGATE") {
      out.functions.push_back({catalog, schema, text_of(member(expr, "name")), "aggregate"});
    } else if (kind == "BOUND_WINDOW") {
      out.functions.push_back({catalog, schema, window_name(expr), "window"});
    }
  }

  void read(const Value& v) {
    if (v.is_array()) {
      for (const Value& item : v) read(item);
      return;
    }
    if (!v.is_object()) return;
    const std::string type = text_of(member(v, "type"));
    const std::string kind = text_of(member(v, "expression_class"));
    const bool op = kind.empty() && type.starts_with("LOGICAL_");
    if (op) operator_node(v, type);
    if (!kind.empty()) expression_node(v, kind);
    for (const auto& item : v.items())
      if (item.value().is_structured()) read(item.value());
  }
};

// The one plan of json_serialize_plan's answer.
const Value& one_plan(const Value& plan) {
  const Value& plans = member(plan, "plans");
  if (member(plan, "error") != Value(false) || !plans.is_array() || plans.size() != 1 || !plans[0].is_object())
    throw PlanError(PlanError::Why::Unreadable, "no plan of one statement");
  return plans[0];
}

// A digest of a plan's part that two plans share wherever one holds the other's part: its keys in
// order, the table indexes left out; one entry of `parts` per operator under it.
std::string digest(const Value& v, std::unordered_set<std::string>* parts) {
  std::string key;
  if (v.is_object()) {
    std::map<std::string, const Value*> sorted;
    for (const auto& item : v.items())
      if (RENUMBERED().count(item.key()) == 0) sorted.emplace(item.key(), &item.value());
    key = "{";
    for (const auto& [k, value] : sorted) key += json_text(k) + ":" + digest(*value, parts) + ",";
    key += "}";
  } else if (v.is_array()) {
    key = "[";
    for (const Value& item : v) key += digest(item, parts) + ",";
    key += "]";
  } else {
    return json_text(v);
  }
  std::string d = hash::sha256_hex(key);
  if (parts && v.is_object() && text_of(member(v, "type")).starts_with("LOGICAL_")) parts->insert(d);
  return d;
}

Value columns_value(const std::vector<std::string>& columns, bool all) { return all ? Value(nullptr) : Value(columns); }

Value names_value(const std::optional<std::vector<std::string>>& names) {
  return names ? Value(*names) : Value(nullptr);
}

std::optional<std::vector<std::string>> names_from(const Value& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) throw PlanError(PlanError::Why::Unreadable, "no names");
  std::vector<std::string> out;
  for (const Value& n : v) out.push_back(text_of(n));
  return out;
}

void columns_from(const Value& v, std::vector<std::string>& columns, bool& all) {
  all = v.is_null();
  if (all) return;
  if (!v.is_array()) throw PlanError(PlanError::Why::Unreadable, "no columns");
  for (const Value& c : v) columns.push_back(text_of(c));
}

Function function_from(const Value& v) {
  if (!v.is_array() || v.size() != 9 || !v[7].is_array())
    throw PlanError(PlanError::Why::Unreadable, "no function: " + json_text(v));
  Function f{text_of(v[0]), text_of(v[1]), text_of(v[2]), text_of(v[3]),
             static_cast<int>(as_whole_number(v[4]).value_or(-1))};
  columns_from(v[5], f.columns, f.all_columns);
  f.definition = text_of(v[6]);
  for (const Value& literal : v[7]) f.literals.push_back(text_of(literal));
  f.describes = names_from(v[8]);
  return f;
}

Value relations_value(const std::vector<Relation>& relations) {
  Value out = Value::array();
  for (const Relation& r : relations)
    out.push_back(Value::array({r.catalog, r.schema, r.name, r.kind, columns_value(r.columns, r.all_columns)}));
  return out;
}

std::vector<Relation> relations_from(const Value& v) {
  if (!v.is_array()) throw PlanError(PlanError::Why::Unreadable, "no relations");
  std::vector<Relation> out;
  for (const Value& r : v) {
    if (!r.is_array() || r.size() != 5) throw PlanError(PlanError::Why::Unreadable, "no relation: " + json_text(r));
    Relation rel{text_of(r[0]), text_of(r[1]), text_of(r[2]), text_of(r[3])};
    columns_from(r[4], rel.columns, rel.all_columns);
    out.push_back(std::move(rel));
  }
  return out;
}

// Every value a plan holds as a constant (not null), as text.
void literals_of(const Value& v, std::vector<std::string>& out) {
  if (v.is_array()) {
    for (const Value& item : v) literals_of(item, out);
    return;
  }
  if (!v.is_object()) return;
  // The check the binder adds itself to a subquery (a CASE over its count, with its error's words)
  // stands nowhere in a text: it carries no place in one.
  const Value& place = member(v, "query_location");
  if (text_of(member(v, "expression_class")) == "BOUND_CASE" && !place.is_null() &&
      json_text(place) == std::to_string(UINT64_MAX))
    return;
  if (member(v, "is_null") == false && v.contains("value")) {
    const Value& value = v["value"];
    out.push_back(value.is_string() ? value.get<std::string>() : json_text(value));
    return;
  }
  for (const auto& item : v.items())
    if (item.value().is_structured()) literals_of(item.value(), out);
}

// Each view of `con`'s databases (not DuckDB's own) that binds, with its expansion as the binder
// puts it into a query's plan: the one child of the projection that selects its columns. Only
// those of `among` (views, by catalog, schema and name) where it is given.
std::vector<std::pair<Relation, Value>> view_expansions(duck::Connection& con,
                                                        const std::vector<Relation>* among = nullptr) {
  std::vector<std::pair<Relation, Value>> out;
  if (among && among->empty()) return out;
  const duck::Result views =
      con.query("SELECT database_name, schema_name, view_name FROM duckdb_views() WHERE NOT internal ORDER BY ALL");
  for (const auto& row : views.rows) {
    if (row.size() != 3) continue;
    Relation view{value_text(row[0]), value_text(row[1]), value_text(row[2]), "view"};
    if (among && std::find(among->begin(), among->end(), view) == among->end()) continue;
    Value own;
    try {
      own = duckdb_plan(con, "SELECT * FROM " + duck::quote_ident(view.catalog) + "." + duck::quote_ident(view.schema) +
                                 "." + duck::quote_ident(view.name));
    } catch (const PlanError&) {
      continue;  // a view that does not bind cannot be read either
    }
    const Value& children = member(one_plan(own), "children");
    if (children.is_array() && children.size() == 1) out.emplace_back(std::move(view), children[0]);
  }
  return out;
}

// DuckDB's own parse of `sql` (json_serialize_sql); null where it gives none (a statement that is
// no SELECT).
Value parse_of(duck::Connection& con, const std::string& sql) {
  try {
    const duck::Result r = con.execute("SELECT json_serialize_sql($1::VARCHAR)", {Value(sql)});
    if (r.rows.size() != 1 || r.rows[0].size() != 1) return nullptr;
    Value parsed = parse_json(value_text(r.rows[0][0]));
    return member(parsed, "error") == Value(false) ? parsed : Value(nullptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Calls `visit` on every object of `v`, outermost first.
void visit_nodes(const Value& v, const std::function<void(const Value&)>& visit) {
  if (v.is_array()) {
    for (const Value& item : v) visit_nodes(item, visit);
    return;
  }
  if (!v.is_object()) return;
  visit(v);
  for (const auto& item : v.items())
    if (item.value().is_structured()) visit_nodes(item.value(), visit);
}

// The relations (tables and views, by name) whose columns DESCRIBE's rows describe: each SHOW_REF
// of the parse bound on its own as the query it describes; nullopt when one cannot be told.
std::optional<std::vector<std::string>> described_by(duck::Connection& con, const Value& parse) {
  std::vector<const Value*> shows;
  visit_nodes(parse, [&](const Value& node) {
    if (text_of(member(node, "type")) == "SHOW_REF") shows.push_back(&node);
  });
  if (shows.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value* show : shows) {
    const Value& query = member(*show, "query");
    if (!query.is_object() || !text_of(member(*show, "table_name")).empty()) return std::nullopt;
    try {
      const Value statement{
          {"error", false},
          {"statements", Value::array({Value{{"node", query}, {"named_param_map", Value::array()}}})}};
      const duck::Result r = con.execute("SELECT json_deserialize_sql($1::JSON)", {Value(json_text(statement))});
      if (r.rows.size() != 1 || r.rows[0].size() != 1) return std::nullopt;
      const Value plan = duckdb_plan(con, value_text(r.rows[0][0]));
      for (const Relation& rel : duckdb_reads(plan).relations) out.push_back(rel.name);
      for (const Relation& view : duckdb_views_read(con, plan)) out.push_back(view.name);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return out;
}

// The ENUM types of the database whose labels `plan` holds other than as the type of a column it
// scans (enum_range(NULL::t), a cast to t), kind "type"; one no type of the database holds is
// named by its labels. An ENUM the query's own text writes out (`parse`) holds nothing hidden.
std::vector<Relation> enum_types_read(duck::Connection& con, const Value& plan, const Value& parse) {
  std::set<std::vector<std::string>> held;
  enum_types_of(plan, held);
  std::set<std::vector<std::string>> known;
  enum_types_of(parse, known);
  visit_nodes(plan, [&](const Value& node) {
    if (text_of(member(node, "type")) == "LOGICAL_GET" && text_of(member(node, "name")) == "seq_scan")
      enum_types_of(member(node, "returned_types"), known);
  });
  std::vector<std::vector<std::string>> unknown;
  for (const auto& labels : held)
    if (known.count(labels) == 0) unknown.push_back(labels);
  std::vector<Relation> out;
  if (unknown.empty()) return out;
  const duck::Result types = con.query(
      "SELECT database_name, schema_name, type_name FROM duckdb_types() WHERE NOT internal AND logical_type = 'ENUM' "
      "ORDER BY ALL");
  for (const auto& row : types.rows) {
    if (row.size() != 3) continue;
    Relation type{value_text(row[0]), value_text(row[1]), value_text(row[2]), "type"};
    std::set<std::vector<std::string>> own;
    try {
      enum_types_of(duckdb_plan(con, "SELECT NULL::" + duck::quote_ident(type.catalog) + "." +
                                         duck::quote_ident(type.schema) + "." + duck::quote_ident(type.name)),
                    own);
    } catch (const PlanError&) {
      continue;
    }
    const auto it = std::find_if(unknown.begin(), unknown.end(), [&](const auto& l) { return own.count(l) != 0; });
    if (it == unknown.end()) continue;
    unknown.erase(it);
    out.push_back(std::move(type));
  }
  for (const auto& labels : unknown)
    out.push_back({"", "", "an ENUM type of " + std::to_string(labels.size()) + " label(s)", "type"});
  return out;
}

}  // namespace

namespace {

// A word, comma, semicolon or parenthesis of SQL text outside quotes and comments, lower-cased,
// with how many parentheses hold it (a parenthesis counts at the depth outside it).
struct DeepToken {
  std::size_t begin;
  std::string text;
  long depth;
};

// Every such token of `sql`; nullopt where its quotes, comments or parentheses do not close.
std::optional<std::vector<DeepToken>> deep_tokens(std::string_view sql) {
  std::vector<DeepToken> out;
  long depth = 0;
  const auto word_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
  };
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      while (j < sql.size() && (sql[j] != c || (j + 1 < sql.size() && sql[j + 1] == c && ++j))) ++j;
      if (j >= sql.size()) return std::nullopt;
      i = j + 1;
    } else if (sql.compare(i, 2, "--") == 0) {
      const std::size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.compare(i, 2, "/*") == 0) {
      const std::size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
    } else if (c == '(' || c == ')') {
      if (c == ')' && --depth < 0) return std::nullopt;
      out.push_back({i, std::string(1, c), depth});
      if (c == '(') ++depth;
      ++i;
    } else if (word_char(c)) {
      std::size_t j = i;
      while (j < sql.size() && word_char(sql[j])) ++j;
      out.push_back({i, text::ascii_lower(std::string(sql.substr(i, j - i))), depth});
      i = j;
    } else {
      if (c == ',' || c == ';') out.push_back({i, std::string(1, c), depth});
      ++i;
    }
  }
  if (depth != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<detail::TopToken>> detail::top_tokens(std::string_view sql) {
  const std::optional<std::vector<DeepToken>> all = deep_tokens(sql);
  if (!all) return std::nullopt;
  std::vector<TopToken> out;
  for (const DeepToken& t : *all)
    if (t.depth == 0 && t.text != "(" && t.text != ")") out.push_back({t.begin, t.text});
  return out;
}

Value to_value(const BoundReads& reads) {
  Value functions = Value::array();
  Value macros = Value::array();
  for (const auto& [list, into] : {std::pair{&reads.functions, &functions}, std::pair{&reads.macros, &macros}})
    for (const Function& f : *list)
      into->push_back(
          Value::array({f.catalog, f.schema, f.name, f.kind, f.arguments, columns_value(f.columns, f.all_columns),
                        f.definition, f.literals, names_value(f.describes)}));
  return Value{{"relations", relations_value(reads.relations)},
               {"functions", std::move(functions)},
               {"catalog_rows", reads.catalog_rows},
               {"described", names_value(reads.described)},
               {"catalog_values", reads.catalog_values},
               {"written_values", reads.written_values},
               {"database", relations_value(reads.database)},
               {"unknown", reads.unknown},
               {"macros", std::move(macros)},
               {"parsed", reads.parsed}};
}

BoundReads from_value(const Value& value) {
  BoundReads out;
  const Value& relations = member(value, "relations");
  const Value& functions = member(value, "functions");
  const Value& unknown = member(value, "unknown");
  const Value& macros = member(value, "macros");
  if (!relations.is_array() || !functions.is_array() || !unknown.is_array() || !macros.is_array())
    throw PlanError(PlanError::Why::Unreadable, "no reads");
  out.relations = relations_from(relations);
  out.database = relations_from(member(value, "database").is_null() ? Value::array() : member(value, "database"));
  out.described = names_from(member(value, "described"));
  out.catalog_values = member(value, "catalog_values") == true;
  out.written_values = member(value, "written_values") != false;
  for (const Value& f : functions) out.functions.push_back(function_from(f));
  for (const Value& f : macros) out.macros.push_back(function_from(f));
  for (const Value& u : unknown) out.unknown.push_back(text_of(u));
  out.catalog_rows = member(value, "catalog_rows") == true;
  out.parsed = member(value, "parsed") == true;
  return out;
}

Value duckdb_plan(duck::Connection& con, const std::string& sql) {
  // DuckDB's words for a plan it has not: a statement its binder splits in several (a PIVOT
  // without IN) has no one plan; one that binds but cannot be written out (EXPLAIN) is none this
  // reader could read.
  const auto refused = [](const std::string& words) {
    if (words.find("statement of type MULTI") != std::string::npos) return PlanError(PlanError::Why::Several, words);
    if (words.find("does not support serialization") != std::string::npos)
      return PlanError(PlanError::Why::Unreadable, words);
    return PlanError(PlanError::Why::Failed, words.empty() ? "it does not bind" : words);
  };
  Value plan;
  try {
    const duck::Result r = con.execute("SELECT json_serialize_plan($1::VARCHAR)", {Value(sql)});
    if (r.rows.size() != 1 || r.rows[0].size() != 1) throw PlanError(PlanError::Why::Unreadable, "no plan");
    plan = parse_json(value_text(r.rows[0][0]));
  } catch (const PlanError&) {
    throw;
  } catch (const JsonTooDeep& e) {
    throw PlanError(PlanError::Why::Unreadable, e.what());
  } catch (const std::exception& e) {
    throw refused(e.what());
  }
  if (member(plan, "error") != Value(false)) throw refused(text_of(member(plan, "error_message")));
  const Value& plans = member(plan, "plans");
  if (!plans.is_array() || plans.size() != 1)
    throw PlanError(PlanError::Why::Several, "it is " + std::to_string(plans.size()) + " statements");
  return plan;
}

BoundReads duckdb_reads(const Value& plan) {
  Reader reader;
  const Value& root = one_plan(plan);
  reader.read(root);
  // The columns of each table function that reach the answer.
  for (const auto& [number, used] : detail::used_columns(root, reader.gets)) {
    Function& f = reader.out.functions[number];
    f.all_columns = !used.has_value();
    if (used) f.columns.assign(used->begin(), used->end());
  }
  // The relations a catalog's rows describe, where a filter keeps them to named ones.
  for (const auto& [number, names] : detail::kept_table_names(root, reader.gets)) {
    Function& f = reader.out.functions[number];
    if (!f.describes) f.describes = std::vector<std::string>(names.begin(), names.end());
  }
  return std::move(reader.out);
}

std::vector<Relation> duckdb_views_read(duck::Connection& con, const Value& plan, const std::vector<Relation>* among) {
  std::unordered_set<std::string> parts;
  digest(one_plan(plan), &parts);
  std::vector<Relation> out;
  for (auto& [view, expansion] : view_expansions(con, among))
    if (parts.count(digest(expansion, nullptr)) != 0) out.push_back(std::move(view));
  return out;
}

std::vector<Function> duckdb_macros(duck::Connection& con) {
  std::vector<Function> out;
  const duck::Result macros = con.query(
      "SELECT database_name, schema_name, function_name, function_type, macro_definition FROM duckdb_functions() "
      "WHERE NOT internal AND function_type IN ('macro', 'table_macro') ORDER BY ALL");
  if (macros.rows.empty()) return out;
  // The values the views bring: a view's are judged as the view's (a macro that reads a view
  // brings them too).
  std::set<std::string> of_views;
  for (const auto& [view, expansion] : view_expansions(con)) {
    std::vector<std::string> literals;
    literals_of(expansion, literals);
    of_views.insert(literals.begin(), literals.end());
  }
  for (const auto& row : macros.rows) {
    if (row.size() != 5) continue;
    Function f{value_text(row[0]), value_text(row[1]), value_text(row[2]), "macro"};
    f.definition = value_text(row[4]);
    const auto same = [&](const Function& o) {
      return o.catalog == f.catalog && o.schema == f.schema && o.name == f.name;
    };
    if (const auto it = std::find_if(out.begin(), out.end(), same); it != out.end()) {
      it->definition += "\n" + f.definition;
      continue;
    }
    // What it brings into a plan alone: bound with NULL for each of up to 8 arguments, as each of
    // its overloads takes them (its parameters' defaults are kept nowhere else).
    const bool table = value_text(row[3]) == "table_macro";
    const std::string called =
        duck::quote_ident(f.catalog) + "." + duck::quote_ident(f.schema) + "." + duck::quote_ident(f.name);
    std::string arguments;
    std::vector<std::string> literals;
    for (int n = 0; n <= 8; ++n) {
      if (n > 0) arguments += n > 1 ? ", NULL" : "NULL";
      try {
        literals_of(duckdb_plan(con, table ? "SELECT * FROM " + called + "(" + arguments + ")"
                                           : "SELECT " + called + "(" + arguments + ")"),
                    literals);
      } catch (const PlanError&) {
        // No overload takes that many.
      }
    }
    for (std::string& literal : literals)
      if (of_views.count(literal) == 0) f.literals.push_back(std::move(literal));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<std::string> pivot_with_values(std::string_view sql) {
  const std::optional<std::vector<DeepToken>> found = deep_tokens(sql);
  if (!found || found->empty()) return std::nullopt;
  const std::vector<DeepToken>& t = *found;
  for (std::size_t k = 0; k < t.size(); ++k)
    if (t[k].text == ";" && t[k].depth == 0 && k + 1 != t.size()) return std::nullopt;
  std::vector<std::size_t> missing;
  for (std::size_t p = 0; p < t.size(); ++p) {
    if (t[p].text != "pivot" && t[p].text != "pivot_wider") continue;
    // A PIVOT statement: the text's first word, or the first inside a parenthesis (a subquery).
    const long d = t[p].depth;
    if (p == 0 ? d != 0 : t[p - 1].text != "(" || t[p - 1].depth != d - 1) continue;
    // Its words end where its parenthesis closes.
    const auto own = [&](std::size_t k) { return k < t.size() && t[k].depth >= d; };
    std::size_t k = p + 1;
    while (own(k) && !(t[k].depth == d && t[k].text == "on")) ++k;
    if (!own(k)) continue;
    // Each ON column ends at a comma, or where USING, GROUP BY, ORDER BY, LIMIT or the PIVOT ends.
    bool listed = false;
    for (++k;; ++k) {
      const bool here = own(k) && t[k].depth == d;
      const bool last = !own(k) || (here && (t[k].text == "using" || t[k].text == "group" || t[k].text == "order" ||
                                             t[k].text == "limit" || t[k].text == ";"));
      if (last || (here && t[k].text == ",")) {
        if (!listed) missing.push_back(k == t.size() ? sql.size() : t[k].begin);
        listed = false;
        if (last) break;
        continue;
      }
      if (here && t[k].text == "in") listed = true;
    }
  }
  if (missing.empty()) return std::nullopt;
  std::sort(missing.begin(), missing.end());
  std::string out(sql);
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) out.insert(*at, " IN (NULL) ");
  return out;
}

BoundReads duckdb_bound_reads(duck::Connection& con, const std::string& sql, const BoundReads* parsed) {
  // A PIVOT without its IN list is bound as the same PIVOT over one value: its binder would read
  // the values from its source first.
  std::string bound = sql;
  Value plan;
  try {
    plan = duckdb_plan(con, sql);
  } catch (const PlanError& e) {
    const std::optional<std::string> values =
        e.why == PlanError::Why::Several ? pivot_with_values(sql) : std::optional<std::string>();
    if (!values) throw;
    try {
      plan = duckdb_plan(con, *values);
    } catch (const PlanError&) {
      throw e;
    }
    bound = *values;
  }
  BoundReads out = duckdb_reads(plan);
  // The views its parse reached are those the binder may expand (a view binds its body, whose
  // names the parse read too); and where the parse found no macro of the database, none is listed.
  std::optional<std::vector<Relation>> views;
  if (parsed) {
    views.emplace();
    for (const Relation& r : parsed->relations)
      if (r.kind == "view") views->push_back(r);
  }
  for (Relation& view : duckdb_views_read(con, plan, views ? &*views : nullptr))
    out.relations.push_back(std::move(view));
  if (!parsed || !parsed->macros.empty()) out.macros = duckdb_macros(con);
  // DuckDB's parse of the statement: the values its text writes, the calls the binder folds away.
  const Value parse = parse_of(con, bound);
  std::vector<std::string> written;
  literals_of(parse, written);
  const std::set<std::string> own(written.begin(), written.end());
  visit_nodes(parse, [&](const Value& node) {
    // getvariable() becomes its variable's value as it is bound: the plan never shows it.
    if (text_of(member(node, "class")) == "FUNCTION" &&
        text::ascii_lower(text_of(member(node, "function_name"))) == "getvariable")
      out.functions.push_back({"system", "main", "getvariable", "scalar"});
  });
  std::vector<std::string> constants;
  literals_of(plan, constants);
  const std::set<std::string> held(constants.begin(), constants.end());
  for (const Function& m : out.macros)
    if (std::any_of(m.literals.begin(), m.literals.end(),
                    [&](const std::string& l) { return held.count(l) != 0 && own.count(l) == 0; }))
      out.relations.push_back({m.catalog, m.schema, m.name, "macro"});
  for (Relation& type : enum_types_read(con, plan, parse)) out.relations.push_back(std::move(type));
  if (out.catalog_rows) out.described = described_by(con, parse);
  const bool catalog =
      out.catalog_rows || std::any_of(out.functions.begin(), out.functions.end(), [](const Function& f) {
        return f.kind == "table" && f.catalog == "system" &&
               (f.name.starts_with("duckdb_") || f.name == "pragma_table_info");
      });
  if (catalog) {
    const duck::Result all = con.query(
        "SELECT database_name, schema_name, table_name, 'table' FROM duckdb_tables() WHERE NOT internal UNION ALL "
        "SELECT database_name, schema_name, view_name, 'view' FROM duckdb_views() WHERE NOT internal ORDER BY ALL");
    for (const auto& row : all.rows)
      if (row.size() == 4)
        out.database.push_back({value_text(row[0]), value_text(row[1]), value_text(row[2]), value_text(row[3])});
    // Whether anything was written beside the rows that a catalog lists (DuckDB's own hold none).
    const duck::Result written = con.query(
        "SELECT (SELECT count(*) FROM duckdb_columns() WHERE column_default IS NOT NULL OR comment IS NOT NULL) + "
        "(SELECT count(*) FROM duckdb_tables() WHERE comment IS NOT NULL OR cardinality(tags) > 0) + "
        "(SELECT count(*) FROM duckdb_views() WHERE comment IS NOT NULL OR cardinality(tags) > 0) + "
        "(SELECT count(*) FROM duckdb_schemas() WHERE comment IS NOT NULL OR cardinality(tags) > 0)");
    out.written_values =
        written.rows.size() != 1 || written.rows[0].size() != 1 || value_text(written.rows[0][0]) != "0";
  }
  return out;
}

}  // namespace qel::utils::bound_reads

// DuckDB's plan as its binder gives it: json_serialize_plan, read into what it scans and calls.
#include "qel/utils/bound_reads.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A window function's name: its own, or the one its kind gives (row_number, dense_rank, lag, ...).
std::string window_name(const Value& expr) {
  if (std::string name = text_of(member(expr, "name")); !name.empty()) return name;
  std::string kind = text::ascii_lower(text_of(member(expr, "type")));
  if (kind.starts_with("window_")) kind = kind.substr(7);
  return kind == "rank_dense" ? "dense_rank" : kind;
}

struct Reader {
  BoundReads out;
  std::map<const Value*, std::size_t> gets;  // each table function's scan, and its function's number

  void operator_node(const Value& op, const std::string& type) {
    if (KNOWN_OPERATORS().count(type) == 0) {
      out.unknown.push_back(type);
      return;
    }
    if (type == "LOGICAL_CHUNK_GET") out.catalog_rows = true;
    if (type != "LOGICAL_GET") return;
    const Value& data = member(op, "function_data");
    const std::string function = text_of(member(op, "name"));
    if (function == "seq_scan" && member(data, "table").is_string()) {
      out.relations.push_back(
          {text_of(member(data, "catalog")), text_of(member(data, "schema")), text_of(member(data, "table"))});
      return;
    }
    gets[&op] = out.functions.size();
    out.functions.push_back(
        {text_of(member(op, "catalog_name")), text_of(member(op, "schema_name")), function, "table"});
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

void columns_from(const Value& v, std::vector<std::string>& columns, bool& all) {
  all = v.is_null();
  if (all) return;
  if (!v.is_array()) throw PlanError(PlanError::Why::Unreadable, "no columns");
  for (const Value& c : v) columns.push_back(text_of(c));
}

Function function_from(const Value& v) {
  if (!v.is_array() || v.size() != 8 || !v[7].is_array())
    throw PlanError(PlanError::Why::Unreadable, "no function: " + json_text(v));
  Function f{text_of(v[0]), text_of(v[1]), text_of(v[2]), text_of(v[3]),
             static_cast<int>(as_whole_number(v[4]).value_or(-1))};
  columns_from(v[5], f.columns, f.all_columns);
  f.definition = text_of(v[6]);
  for (const Value& literal : v[7]) f.literals.push_back(text_of(literal));
  return f;
}

// Every value a plan holds as a constant (not null), as text.
void literals_of(const Value& v, std::vector<std::string>& out) {
  if (v.is_array()) {
    for (const Value& item : v) literals_of(item, out);
    return;
  }
  if (!v.is_object()) return;
  if (member(v, "is_null") == false && v.contains("value")) {
    const Value& value = v["value"];
    out.push_back(value.is_string() ? value.get<std::string>() : json_text(value));
    return;
  }
  for (const auto& item : v.items())
    if (item.value().is_structured()) literals_of(item.value(), out);
}

// Each view of `con`'s databases (not DuckDB's own) that binds, with its expansion as the binder
// puts it into a query's plan: the one child of the projection that selects its columns.
std::vector<std::pair<Relation, Value>> view_expansions(duck::Connection& con) {
  std::vector<std::pair<Relation, Value>> out;
  const duck::Result views =
      con.query("SELECT database_name, schema_name, view_name FROM duckdb_views() WHERE NOT internal ORDER BY ALL");
  for (const auto& row : views.rows) {
    if (row.size() != 3) continue;
    Relation view{value_text(row[0]), value_text(row[1]), value_text(row[2]), "view"};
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

}  // namespace

Value to_value(const BoundReads& reads) {
  Value relations = Value::array();
  for (const Relation& r : reads.relations)
    relations.push_back(Value::array({r.catalog, r.schema, r.name, r.kind, columns_value(r.columns, r.all_columns)}));
  Value functions = Value::array();
  Value macros = Value::array();
  for (const auto& [list, into] : {std::pair{&reads.functions, &functions}, std::pair{&reads.macros, &macros}})
    for (const Function& f : *list)
      into->push_back(Value::array({f.catalog, f.schema, f.name, f.kind, f.arguments,
                                    columns_value(f.columns, f.all_columns), f.definition, f.literals}));
  return Value{{"relations", std::move(relations)},
               {"functions", std::move(functions)},
               {"catalog_rows", reads.catalog_rows},
               {"unknown", reads.unknown},
               {"macros", std::move(macros)}};
}

BoundReads from_value(const Value& value) {
  BoundReads out;
  const Value& relations = member(value, "relations");
  const Value& functions = member(value, "functions");
  const Value& unknown = member(value, "unknown");
  const Value& macros = member(value, "macros");
  if (!relations.is_array() || !functions.is_array() || !unknown.is_array() || !macros.is_array())
    throw PlanError(PlanError::Why::Unreadable, "no reads");
  for (const Value& r : relations) {
    if (!r.is_array() || r.size() != 5) throw PlanError(PlanError::Why::Unreadable, "no relation: " + json_text(r));
    Relation rel{text_of(r[0]), text_of(r[1]), text_of(r[2]), text_of(r[3])};
    columns_from(r[4], rel.columns, rel.all_columns);
    out.relations.push_back(std::move(rel));
  }
  for (const Value& f : functions) out.functions.push_back(function_from(f));
  for (const Value& f : macros) out.macros.push_back(function_from(f));
  for (const Value& u : unknown) out.unknown.push_back(text_of(u));
  out.catalog_rows = member(value, "catalog_rows") == true;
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
  return std::move(reader.out);
}

std::vector<Relation> duckdb_views_read(duck::Connection& con, const Value& plan) {
  std::unordered_set<std::string> parts;
  digest(one_plan(plan), &parts);
  std::vector<Relation> out;
  for (auto& [view, expansion] : view_expansions(con))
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

BoundReads duckdb_bound_reads(duck::Connection& con, const std::string& sql) {
  const Value plan = duckdb_plan(con, sql);
  BoundReads out = duckdb_reads(plan);
  for (Relation& view : duckdb_views_read(con, plan)) out.relations.push_back(std::move(view));
  out.macros = duckdb_macros(con);
  return out;
}

}  // namespace qel::utils::bound_reads

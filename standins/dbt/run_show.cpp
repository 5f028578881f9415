// `show`: a node's or an inline query's first rows, printed as dbt prints a preview or as JSON.
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "console.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "run_detail.hpp"
#include "select.hpp"

namespace dbt_standin::run_detail {

namespace text = qel::text;

namespace {

// The table of a preview, as dbt prints it: | a | b | with a rule under the header.
std::string table(const Rows& r) {
  // Column widths start from the headers, at least 1, and grow with the cells. They are indexed by
  // cell position, so a row must not have more cells than there are columns.
  std::vector<std::size_t> w;
  for (const auto& c : r.columns) w.push_back(std::max<std::size_t>(text::length(c), 1));
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : r.rows) {
    std::vector<std::string> cs;
    for (std::size_t i = 0; i < row.size(); ++i) {
      cs.push_back(qel::value_text(row[i]));
      w[i] = std::max(w[i], text::length(cs.back()));
    }
    cells.push_back(cs);
  }
  // Reads the widths by reference, so it may be called only once all cells have been measured.
  auto line = [&](const std::vector<std::string>& cs, const std::vector<bool>& right) {
    std::string s = "|";
    for (std::size_t i = 0; i < cs.size(); ++i)
      s += " " + (right[i] ? text::rjust(cs[i], w[i]) : text::ljust(cs[i], w[i])) + " |";
    return s;
  };
  std::vector<bool> right(r.columns.size(), false);
  for (std::size_t i = 0; i < r.columns.size(); ++i) {
    // A column is right-aligned when each cell is a number or null: 1, null, 30 qualifies and 1,
    // "x" does not. A column of nulls alone qualifies too; without rows all columns stay
    // left-aligned.
    bool num = !r.rows.empty();
    for (const auto& row : r.rows) num = num && (row[i].is_null() || (row[i].is_number() && !row[i].is_boolean()));
    right[i] = num;
  }
  // The header is left-aligned even over numbers. Columns id and name with the row 10, ab give "|
  // id | name |", then "| -- | ---- |", then "| 10 | ab   |".
  std::string out = line(r.columns, std::vector<bool>(r.columns.size(), false)) + "\n|";
  for (std::size_t i = 0; i < w.size(); ++i) out += " " + std::string(w[i], '-') + " |";
  for (const auto& cs : cells) out += "\n" + line(cs, right);
  return out;
}

}  // namespace

// Settles on one query, from inline SQL or from exactly one selected node, runs it and prints the
// rows. A failed query leaves by an exception, so run results are written only after a success.
int run_show(Project& p, const Flags& f, double t0) {
  // Five rows unless a limit is given. atoll gives 0 for text that is not a number, and a limit of
  // 0 or less runs the query without a limit.
  long long limit = f.limit ? std::atoll(f.limit->c_str()) : 5;
  std::string sql, label;
  const Node* node = nullptr;
  if (f.inline_sql) {
    sql = compile_inline(p, *f.inline_sql);
  } else {
    std::set<std::string> ids = select_ids(p, f.select, f.exclude);
    std::vector<const Node*> picked;
    for (const auto& uid : ids) {
      const Node* n = p.find_node(uid);
      // A test counts only when it is the sole selector and is named exactly; otherwise selecting
      // a model would bring in its tests as well.
      if (n && (n->resource_type == "model" || n->resource_type == "seed" || n->resource_type == "analysis" ||
                (n->resource_type == "test" && f.select.size() == 1 && f.select[0] == n->name))) {
        if (n->resource_type == "test" && picked.size()) continue;
        picked.push_back(n);
      }
    }
    // tests that came in by their model do not count
    std::vector<const Node*> models;
    for (const auto* n : picked) {
      if (n->resource_type != "test") models.push_back(n);
    }
    // With no other kind of node picked, the test that was asked for by name becomes the one to
    // show.
    if (models.empty()) models = picked;
    if (models.size() != 1) {
      throw DbtError("Runtime Error\n  " + std::string(models.empty()
                                                           ? "No nodes selected for show"
                                                           : "dbt show only supports one node at a time; selected " +
                                                                 std::to_string(models.size())));
    }
    node = models[0];
  }
  console().info(found_line(p));
  concurrency_header(p);
  std::unique_ptr<Engine> engine = open_engine(p);
  // Comes after the engine so that it is destroyed before it, and the signal thread never holds a
  // pointer to a freed engine.
  EngineSlot slot(engine.get());
  double start = qel::timefmt::now();
  if (node) {
    Node& n = *p.find_node(node->uid);
    // Must come before rel and kind below, which are given only a schema and an alias.
    engine->use_database(n.database);
    if (n.resource_type == "seed") {
      // A seed has no SQL to compile, so its table is read directly and must already have been
      // loaded.
      sql = "select * from " + engine->rel(n.schema, n.alias);
    } else {
      // Compiles as incremental only when the target already exists as a table and no full refresh
      // was asked for; on a first run the node compiles as a full build.
      bool inc = qel::value_text(n.config["materialized"]) == "incremental" &&
                 engine->kind(n.schema, n.alias) == std::string("table") && !f.full_refresh;
      sql = compile_node(p, n, inc);
    }
  }
  // A semicolon left at the end would close the statement inside the parentheses of the wrapper
  // below.
  std::string body = strip_semicolons(sql);
  // The line breaks around the body matter: if it ends in a -- comment, the closing parenthesis on
  // the same line would become part of that comment.
  std::string q =
      limit > 0 ? "select * from (\n" + body + "\n) as model_limit_subq limit " + std::to_string(limit) : body;
  Rows r;
  try {
    r = engine->run(q);
  } catch (const std::exception& e) {
    // NOLINTNEXTLINE(hicpp-exception-baseclass): the exit code travels to main, past every catch of a failure.
    if (g_interrupted) throw ExitCode{2};
    std::string where = node ? node_label(*node) : "sql_operation inline_query (from remote system.sql)";
    throw DbtError("Runtime Error in " + where + "\n  " + text::strip(e.what()));
  }
  double end = qel::timefmt::now();
  std::string name = node ? node->name : "inline_query";
  // An output option that was not given compares unequal to "json", so the table is the default.
  if (f.output == std::string("json")) {
    Value rows = Value::array();
    for (const auto& row : r.rows) {
      Value o = Value::object();
      // Keys are column names, so of two columns with the same name only the later value remains
      // in the JSON.
      for (std::size_t i = 0; i < r.columns.size(); ++i) o[r.columns[i]] = row[i];
      rows.push_back(o);
    }
    Value doc = node ? Value{{"node", name}, {"show", rows}} : Value{{"show", rows}};
    console().info(qel::json_pretty(doc, 2));
  } else {
    console().info(node ? "Previewing node '" + name + "':" : std::string("Previewing inline node:"));
    console().plain(table(r));
  }
  // Records sql and not q, so the stored code is the node's own query without the limit wrapper.
  Value res = success_result(node ? node->uid : "sql_operation." + p.name + ".inline_query", start, start, end, sql,
                             std::nullopt);
  write_run_results(p, f, Value::array({res}), qel::timefmt::now() - t0);
  return 0;
}

}  // namespace dbt_standin::run_detail

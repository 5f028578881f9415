// dbt docs generate: compiles the project, then reads every relation it declares (models, seeds,
// snapshots, sources) from the engine into target/catalog.json (v1), and writes a plain
// target/index.html that lists the nodes.
#include <algorithm>

#include "commands.hpp"
#include "console.hpp"
#include "engine.hpp"
#include "qel/core/html.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "select.hpp"

namespace dbt_standin {

using qel::Value;
namespace text = qel::text;

namespace {

// One catalog entry, or null when the relation is not on the engine.
Value catalog_entry(Engine& e, const Project& p, const std::string& uid, const std::string& database,
                    const std::string& schema, const std::string& name) {
  // The lookup comes before the columns are read, so a relation that was never built yields null
  // and build_catalog leaves it out instead of failing.
  auto kind = e.kind(schema, name);
  if (!kind) return Value();
  Value columns = Value::object();
  // Positions count from 1: the increment happens before use, so the first column gets 1. The
  // index records the table's order independently of how the object orders its keys.
  int index = 0;
  for (const auto& [col, type] : e.column_types(schema, name)) {
    columns[col] = Value{{"type", type}, {"index", ++index}, {"name", col}, {"comment", nullptr}};
  }
  // On DuckDB a view becomes `VIEW` and anything else `BASE TABLE`; on other targets the engine's
  // own word, such as `table`, is kept.
  std::string type = p.target.type == "duckdb" ? (*kind == "view" ? "VIEW" : "BASE TABLE") : *kind;
  Value meta{{"type", type},         {"schema", schema},   {"name", name},
             {"database", database}, {"comment", nullptr}, {"owner", nullptr}};
  // No statistics are collected; this single entry says so and is the same for every relation.
  Value stats{{"has_stats", Value{{"id", "has_stats"},
                                  {"label", "Has Stats?"},
                                  {"value", false},
                                  {"include", false},
                                  {"description", "Indicates whether there are statistics for this table"}}}};
  return Value{{"metadata", meta}, {"columns", columns}, {"stats", stats}, {"unique_id", uid}};
}

// Decides which nodes are looked up on the engine. An ephemeral model has no relation of its own;
// a model with no materialization set still counts as having one. Tests and other resource types
// do not.
bool has_relation(const Node& n) {
  if (n.resource_type == "seed" || n.resource_type == "snapshot") return true;
  return n.resource_type == "model" && qel::value_text(n.config["materialized"]) != "ephemeral";
}

// One engine serves all lookups. Nodes and sources are keyed by unique id, and those without a
// relation on the engine are simply absent, which index_html has to allow for.
Value build_catalog(const Project& p) {
  Value nodes = Value::object(), sources = Value::object();
  auto engine = open_engine(p);
  for (const auto& n : p.nodes) {
    if (!has_relation(n)) continue;
    Value entry = catalog_entry(*engine, p, n.uid, n.database, n.schema, n.alias);
    if (!entry.is_null()) nodes[n.uid] = entry;
  }
  for (const auto& s : p.sources) {
    Value entry = catalog_entry(*engine, p, s.uid, s.database, s.schema, s.identifier);
    if (!entry.is_null()) sources[s.uid] = entry;
  }
  Value doc = Value::object();
  doc["metadata"] = artifact_metadata(p, "https://schemas.getdbt.com/dbt/catalog/v1.json");
  doc["nodes"] = nodes;
  doc["sources"] = sources;
  // Stays null because a failing lookup throws out of this function, so no catalog with partial
  // errors is ever returned.
  doc["errors"] = nullptr;
  return doc;
}

// Escaping happens here, once for each cell, so a description containing `<` shows as text.
// Callers pass raw text; escaping it beforehand would show the entities.
std::string cell(const std::string& s) { return "<td>" + qel::html::escape(s) + "</td>"; }

// Gives for example `id INTEGER, name VARCHAR`. A node that has no catalog entry arrives as null
// and gets an empty cell.
std::string column_list(const Value& entry) {
  if (!entry.is_object()) return "";
  std::vector<std::string> cols;
  for (const auto& c : entry["columns"]) cols.push_back(qel::value_text(c["name"]) + " " + qel::value_text(c["type"]));
  return text::join(cols, ", ");
}

// A page of its own that lists what dbt's documentation site would show: each node and source
// with its relation, description and columns as the catalog read them.
std::string index_html(const Project& p, const Value& catalog) {
  std::string rows;
  std::vector<const Node*> nodes;
  for (const auto& n : p.nodes) nodes.push_back(&n);
  // Pointers are sorted rather than nodes, since the project is const here and its own order must
  // stay. Sources follow after the nodes in project order.
  std::sort(nodes.begin(), nodes.end(), [](const Node* a, const Node* b) { return a->uid < b->uid; });
  for (const Node* n : nodes) {
    const Value entry = catalog["nodes"].contains(n->uid) ? catalog["nodes"][n->uid] : Value();
    rows += "<tr>" + cell(n->resource_type) + cell(n->name) + cell(n->uid) + cell(n->relation_name.value_or("")) +
            cell(n->description) + cell(column_list(entry)) + "</tr>\n";
  }
  for (const auto& s : p.sources) {
    const Value entry = catalog["sources"].contains(s.uid) ? catalog["sources"][s.uid] : Value();
    rows += "<tr>" + cell("source") + cell(s.source_name + "." + s.name) + cell(s.uid) + cell(s.relation_name) +
            cell(s.description) + cell(column_list(entry)) + "</tr>\n";
  }
  std::string title = qel::html::escape(p.name);
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
         " documentation</title>\n</head>\n<body>\n<h1>" + title +
         "</h1>\n<table>\n<thead><tr><th>Type</th><th>Name</th><th>Unique id</th><th>Relation</th>"
         "<th>Description</th><th>Columns</th></tr></thead>\n<tbody>\n" +
         rows + "</tbody>\n</table>\n</body>\n</html>\n";
}

}  // namespace

// Compiles the selected nodes, writes the manifest, then reads the catalog from the engine and
// renders the page from that same catalog value.
int cmd_docs_generate(const Flags& f) {
  double t0 = qel::timefmt::now();
  Project p = open_project(f);
  console().info(found_line(p));
  // With --no-compile the run results are not written either; the manifest, catalog and page still
  // are.
  bool compile = std::find(f.args.begin(), f.args.end(), "--no-compile") == f.args.end();
  Value results = Value::array();
  if (compile) {
    concurrency_header(p);
    // The selection narrows only what is compiled: build_catalog and index_html go over the whole
    // project.
    for (const auto& uid : topo_order(p, select_ids(p, f.select, f.exclude))) {
      Node* n = p.find_node(uid);
      // Seeds have nothing to compile; a unit test compiles when it runs, against its inputs.
      if (!n || n->resource_type == "seed" || n->resource_type == "unit_test") continue;
      // Ephemeral models get no entry of their own in the run results.
      if (n->resource_type == "model" && qel::value_text(n->config["materialized"]) == "ephemeral") continue;
      double s = qel::timefmt::now();
      std::string sql = compile_node(p, *n, is_incremental_now(p, *n, f.full_refresh));
      double e = qel::timefmt::now();
      // The end time is passed twice because no execution follows the compile step.
      results.push_back(success_result(uid, s, e, e, sql, n->relation_name));
    }
    write_run_results(p, f, results, qel::timefmt::now() - t0);
  }
  write_manifest(p);
  console().info("Building catalog");
  // Read in full before either file is written, so a failing lookup leaves an earlier catalog.json
  // and index.html untouched.
  Value catalog = build_catalog(p);
  write_target_file(p, "catalog.json", qel::json_text(catalog));
  write_target_file(p, "index.html", index_html(p, catalog));
  console().info("Catalog written to " + target_file(p, "catalog.json"));
  return 0;
}

}  // namespace dbt_standin

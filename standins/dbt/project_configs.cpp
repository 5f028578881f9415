// The last stages of reading a project: every node's config (the defaults, the dbt_project.yml
// trees, properties YAML, then config() in the file), disabled nodes dropped, refs and sources
// turned into edges, and the graph checked for cycles.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "context.hpp"
#include "project.hpp"
#include "project_detail.hpp"
#include "snapshots.hpp"

namespace dbt_standin::detail {

namespace {

// Takes the parsed nodes through stages that share one Project and build on each other:
// configure_nodes, drop_disabled, link_edges, check_cycles. The first layers config from weakest
// to strongest into each node. The second reads the merged `enabled` value and hands link_edges
// the disabled names, which serve there to word an error. link_edges turns names into unique ids
// in depends_on, looking only among the nodes that are left. check_cycles then walks those ids
// depth first and throws on a loop.
const std::set<std::string>& dict_configs() {
  static const std::set<std::string> s = {"meta", "grants",  "column_types", "persist_docs",
                                          "docs", "quoting", "contract"};
  return s;
}

// One level of a dbt_project.yml resource tree: the configs it sets for `fqn` (depth `d`), nearest
// level applied last.
void apply_tree(const Value& level, const std::vector<std::string>& fqn, std::size_t d, Value& cfg) {
  if (!level.is_object()) return;
  Value here = Value::object();
  for (auto it = level.begin(); it != level.end(); ++it) {
    const std::string& k = it.key();
    // A leading '+' marks a config outright, so `+docs` and `docs` both land under `docs`. Without
    // it, a dictionary is taken for a folder level unless dict_configs lists its key.
    if (!k.empty() && k[0] == '+') {
      here[k.substr(1)] = *it;
    } else if (!it->is_object() || dict_configs().count(k)) {
      here[k] = *it;
    }
  }
  merge_config(cfg, here);
  // fqn {shop, staging, orders} can merge four levels: the root, shop, staging and orders. At d =
  // 3 the walk ends here, before fqn[d] would read past the end.
  if (d >= fqn.size()) return;
  for (auto it = level.begin(); it != level.end(); ++it) {
    if (it.key() == fqn[d] && it->is_object() && !dict_configs().count(it.key())) apply_tree(*it, fqn, d + 1, cfg);
  }
}

Value default_config(const std::string& rt) {
  Value c = Value::object();
  c["enabled"] = true;
  if (rt == "unit_test") return Value{{"tags", Value::array()}, {"meta", Value::object()}, {"enabled", true}};
  c["alias"] = nullptr;
  c["schema"] = rt == "test" ? Value("dbt_test__audit") : Value();
  c["database"] = nullptr;
  c["tags"] = Value::array();
  c["meta"] = Value::object();
  c["group"] = nullptr;
  if (rt == "test") {
    c["materialized"] = "test";
    c["severity"] = "ERROR";
    c["store_failures"] = nullptr;
    c["store_failures_as"] = nullptr;
    c["where"] = nullptr;
    c["limit"] = nullptr;
    c["fail_calc"] = "count(*)";
    c["warn_if"] = "!= 0";
    c["error_if"] = "!= 0";
    return c;
  }
  c["materialized"] = rt == "seed" ? "seed" : "view";
  if (rt == "snapshot") add_snapshot_defaults(c);
  c["incremental_strategy"] = nullptr;
  c["persist_docs"] = Value::object();
  c["post-hook"] = Value::array();
  c["pre-hook"] = Value::array();
  c["quoting"] = Value::object();
  c["column_types"] = Value::object();
  c["full_refresh"] = nullptr;
  c["unique_key"] = nullptr;
  c["on_schema_change"] = "ignore";
  c["on_configuration_change"] = "apply";
  c["grants"] = Value::object();
  c["packages"] = Value::array();
  c["docs"] = Value{{"show", true}, {"node_color", nullptr}};
  c["contract"] = Value{{"enforced", false}, {"alias_types", true}};
  if (rt == "model") c["access"] = "protected";
  if (rt == "seed") {
    c["delimiter"] = ",";
    c["quote_columns"] = nullptr;
  }
  return c;
}

// The configs the dbt_project.yml trees give `n`: an installed package's own dbt_project.yml, then
// the project's, which wins.
void apply_project_trees(const Project& p, const Node& n, Value& cfg, Value& unrendered) {
  std::vector<const Value*> ytrees = {&p.yml};
  if (p.packages.count(n.package)) ytrees.insert(ytrees.begin(), &p.packages.at(n.package).yml);
  for (const Value* ytree : ytrees) {
    Value tree = member(*ytree, section_for(n.resource_type).c_str());
    if (n.resource_type == "test" && tree.is_null()) tree = member(*ytree, "tests");
    if (tree.is_object()) {
      // The levels of one tree are merged raw and only the outcome is rendered, so Jinja in a
      // value that a nearer level replaced is not evaluated for this node.
      Value collected = Value::object();
      apply_tree(tree, n.fqn, 0, collected);
      // only keys outside the package level apply from the top; package level is fqn[0]
      DbtContext ctx(p, n.name, false);
      for (auto it = collected.begin(); it != collected.end(); ++it) {
        Value v;
        try {
          v = render_yaml_value(ctx, *it);
        } catch (const JinjaError& e) {
          compilation_error(n, e.what());
        }
        // Wrapped as a one-key object so that merge_config can apply the rule for that key, such
        // as adding up tags, instead of a plain overwrite.
        Value one = Value::object();
        one[it.key()] = v;
        merge_config(cfg, one);
        unrendered[it.key()] = *it;
      }
    }
  }
}

// A node's config, then what follows from it: tags, meta, names and its relation.
void configure_node(Project& p, Node& n, const std::map<std::string, Value>& yml_configs,
                    const std::map<std::string, Value>& sql_configs) {
  Value cfg = default_config(n.resource_type);
  Value unrendered = Value::object();
  apply_project_trees(p, n, cfg, unrendered);
  // These nodes bring their own YAML config in n.config, which has to be merged here, before
  // n.config is overwritten below.
  if ((n.resource_type == "test" && !n.test_metadata.is_null()) || n.resource_type == "unit_test") {
    merge_config(cfg, n.config);
    merge_config(unrendered, n.config);
  }
  if (auto y = yml_configs.find(n.uid); y != yml_configs.end()) {
    merge_config(cfg, y->second);
    merge_config(unrendered, y->second);
  }
  if (auto s = sql_configs.find(n.uid); s != sql_configs.end()) {
    merge_config(cfg, s->second);
    merge_config(unrendered, s->second);
  }
  // Checked once all layers are merged, so a hook set at whatever level stops the parse, while the
  // empty default lists pass. Tests have no hook keys by default, hence contains().
  for (const char* hook : {"pre-hook", "post-hook"}) {
    if (cfg.contains(hook) && !qel::is_empty(cfg[hook]))
      unsupported("hooks (" + std::string(hook) + " of " + node_label(n) + ")");
  }
  n.config = cfg;
  n.unrendered = unrendered;
  n.tags.clear();
  for (const auto& t : cfg["tags"]) n.tags.push_back(value_text(t));
  n.meta = cfg["meta"];
  if (n.resource_type == "unit_test") {
    // a unit test is named after the model it tests, which comes before it
    if (const Node* m = p.find_node(n.attached_node.value_or(""))) {
      n.database = m->database;
      n.schema = m->schema;
    }
    return;
  }
  apply_generated_names(p, n);
  if (n.resource_type == "snapshot") finish_snapshot_node(n);
  std::string mat = value_text(cfg["materialized"]);
  if (n.refable() && mat != "ephemeral") {
    n.relation_name = relation_text(p, n.database, n.schema, n.alias);
  } else if (n.resource_type == "test" &&
             (qel::is_empty(cfg["store_failures"]) == false || !qel::is_empty(cfg["store_failures_as"]))) {
    n.relation_name = relation_text(p, n.database, n.schema, n.alias);
  }
}

// Generic tests of disabled models and seeds, and unit tests of disabled models, are disabled with
// them.
bool tests_disabled_node(const Node& n, const std::map<std::string, std::string>& disabled) {
  if (n.resource_type == "unit_test") return disabled.count(value_text(member(n.unit_test, "model"))) > 0;
  // A test without metadata is kept even if it refs a disabled model; link_edges then reports that
  // ref as disabled.
  if (!n.test_metadata.is_object()) return false;
  // Every ref counts, not only the tested model: a relationships test on an enabled `orders` goes
  // too when its `to` is ref('customers') and customers is disabled.
  for (const auto& r : n.refs) {
    if (disabled.count(value_text(r["name"]))) return true;
  }
  return false;
}

}  // namespace

void configure_nodes(Project& p, const std::map<std::string, Value>& yml_configs,
                     const std::map<std::string, Value>& sql_configs) {
  // p.nodes must not grow or shrink during this loop, since n refers into the vector. Its order
  // matters too: a unit test copies database and schema from its model.
  for (auto& n : p.nodes) configure_node(p, n, yml_configs, sql_configs);
}

std::map<std::string, std::string> drop_disabled(Project& p) {
  std::vector<Node> kept;
  std::map<std::string, std::string> disabled;  // name -> uid
  for (auto& n : p.nodes) {
    // Only a boolean false drops a node; a string or null under `enabled` keeps it.
    if (n.config["enabled"].is_boolean() && !n.config["enabled"].get<bool>()) {
      if (n.resource_type != "unit_test") disabled[n.name] = n.uid;
      continue;
    }
    kept.push_back(std::move(n));
  }
  p.nodes.clear();
  // A second pass, because a test may stand before its model in p.nodes, and the disabled names
  // are complete only now.
  for (auto& n : kept) {
    if (!tests_disabled_node(n, disabled)) p.nodes.push_back(std::move(n));
  }
  p.node_index.clear();
  // Positions shift when nodes go: with the second of three dropped, index 2 becomes 1, and a
  // stale entry would lead to the wrong place.
  for (std::size_t i = 0; i < p.nodes.size(); ++i) p.node_index[p.nodes[i].uid] = i;
  return disabled;
}

void link_edges(Project& p, const std::map<std::string, std::string>& disabled) {
  std::map<std::string, std::string> by_name;
  for (const auto& n : p.nodes) {
    if (n.refable()) by_name[n.name] = n.uid;
  }
  for (auto& n : p.nodes) {
    std::string kind = n.resource_type == "test"       ? "Test"
                       : n.resource_type == "analysis" ? "Analysis"
                       : n.resource_type == "snapshot" ? "Snapshot"
                                                       : "Model";
    n.depends_on.clear();
    for (const auto& r : n.refs) {
      std::string name = value_text(r["name"]);
      auto it = by_name.find(name);
      if (it == by_name.end()) {
        std::string why = disabled.count(name) ? "which is disabled" : "which was not found";
        throw DbtError("Compilation Error\n  " + kind + " '" + n.uid + "' (" + n.ofp + ") depends on a node named '" +
                       name + "' " + why);
      }
      if (std::find(n.depends_on.begin(), n.depends_on.end(), it->second) == n.depends_on.end())
        n.depends_on.push_back(it->second);
    }
    for (const auto& s : n.sources) {
      std::string uid = "source." + p.name + "." + value_text(s[0]) + "." + value_text(s[1]);
      if (!p.source_index.count(uid)) {
        throw DbtError("Compilation Error\n  " + kind + " '" + n.uid + "' (" + n.ofp + ") depends on a source named '" +
                       value_text(s[0]) + "." + value_text(s[1]) + "' which was not found");
      }
      if (std::find(n.depends_on.begin(), n.depends_on.end(), uid) == n.depends_on.end()) n.depends_on.push_back(uid);
    }
    // test_target holds kind, name and table. Tests of sources are passed over here and get no
    // attached_node.
    if (n.test_target.is_array() && n.test_target[0] != "source") {
      auto it = by_name.find(value_text(n.test_target[1]));
      if (it != by_name.end()) n.attached_node = it->second;
    }
  }
}

// Depth-first search with three states: 0 unseen, 1 on the current path, 2 finished. Reaching a
// node in state 1 closes a loop; state 2 lets shared dependencies be walked once.
void check_cycles(const Project& p) {
  std::map<std::string, int> state;
  std::vector<std::string> stack;
  std::function<void(const std::string&)> visit = [&](const std::string& uid) {
    int& st = state[uid];
    if (st == 2) return;
    if (st == 1) {
      // Only the loop is reported, not the way into it: if x depends on a, a on b and b on a, the
      // stack is x, a, b and the text reads a --> b --> a.
      auto at = std::find(stack.begin(), stack.end(), uid);
      std::string path;
      for (auto it = at; it != stack.end(); ++it) path += *it + " --> ";
      throw DbtError("Found a cycle: " + path + uid);
    }
    st = 1;
    stack.push_back(uid);
    // Source ids are in depends_on too but have no entry in p.nodes, so they end the walk as
    // leaves.
    if (const Node* n = p.find_node(uid)) {
      for (const auto& d : n->depends_on) visit(d);
    }
    stack.pop_back();
    state[uid] = 2;
  };
  for (const auto& n : p.nodes) visit(n.uid);
}

}  // namespace dbt_standin::detail

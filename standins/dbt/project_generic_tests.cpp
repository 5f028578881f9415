// The generic tests of properties YAML (not_null, unique, accepted_values, relationships and the
// project's own test macros) turned into test nodes, as dbt names and configures them.
#include <set>

#include "project.hpp"
#include "project_detail.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"

namespace dbt_standin {

using namespace detail;
namespace text = qel::text;

namespace {

// Test arguments that are configs, not arguments of the test.
const std::set<std::string>& test_config_args() {
  // A key listed here goes into the node's config, so it stays out of the kwargs and of the
  // generated name.
  static const std::set<std::string> s = {
      "severity", "tags",     "where",     "limit", "store_failures", "store_failures_as", "enabled",
      "warn_if",  "error_if", "fail_calc", "alias", "schema",         "database",          "meta"};
  return s;
}

// Each run of other characters becomes one underscore, so ref('customers') turns into
// ref_customers_.
std::string clean_arg(const std::string& s) {
  static const qel::Regex re("[^0-9a-zA-Z_]+");
  return re.sub("_", s);
}

// Splits the YAML entry into config and kwargs, derives the name and id from the kwargs, then
// records the refs and sources that link_edges will turn into edges. It either appends exactly one
// node to p.nodes or throws, which add_generic_tests relies on.
void make_generic_test(Project& p, const PendingTest& t) {
  std::string type;
  Value args = Value::object();
  if (t.def.is_string()) {
    type = t.def.get<std::string>();
  } else if (t.def.is_object() && t.def.size() == 1) {
    type = t.def.begin().key();
    args = *t.def.begin();
    // `unique:` with nothing after the colon gives null, the same as no arguments.
    if (args.is_null()) args = Value::object();
    if (!args.is_object())
      throw DbtError("Compilation Error\n  test arguments for '" + type + "' in " + t.yml + " must be a dictionary");
  } else {
    throw DbtError("Compilation Error\n  test definition dictionary must have exactly one key, got " +
                   qel::repr_text(t.def) + " instead (" + std::to_string(t.def.is_object() ? t.def.size() : 0) +
                   " keys)");
  }
  Value cfg = Value::object();
  Value kwargs = Value::object();
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it.key() == "config") {
      merge_config(cfg, *it);
    } else if (it.key() == "arguments" && it->is_object()) {
      // Arguments nested under `arguments` and those written directly end up in the same kwargs,
      // so both spellings give the same test name.
      for (auto jt = it->begin(); jt != it->end(); ++jt) kwargs[jt.key()] = *jt;
    } else if (test_config_args().count(it.key())) {
      Value one = Value::object();
      one[it.key()] = *it;
      merge_config(cfg, one);
    } else {
      kwargs[it.key()] = *it;
    }
  }
  std::string ns;
  if (type.find('.') != std::string::npos) ns = type.substr(0, type.find('.'));
  static const std::set<std::string> known = {"not_null", "unique", "accepted_values", "relationships"};
  bool is_source = t.target_kind == "source";
  std::string target_label = is_source ? t.target_name + "_" + t.table : t.target_name;
  std::string test_type = (is_source ? "source_" : "") + type;
  // name: the test type, the target and the flattened arguments
  Value name_args = kwargs;
  if (t.column) name_args["column_name"] = *t.column;
  std::vector<std::string> keys;
  for (auto it = name_args.begin(); it != name_args.end(); ++it) keys.push_back(it.key());
  // Sorting makes the name independent of the order of the arguments in the YAML. accepted_values
  // on orders.status with values placed and shipped gives
  // accepted_values_orders_status__placed__shipped.
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> flat;
  for (const auto& k : keys) {
    const Value& v = name_args[k];
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) flat.push_back(clean_arg(value_text(*it)));
    } else if (v.is_array()) {
      for (const auto& x : v) flat.push_back(clean_arg(value_text(x)));
    } else {
      flat.push_back(clean_arg(value_text(v)));
    }
  }
  std::string full = test_type + "_" + target_label + "_" + text::join(flat, "__");
  std::string name = full;
  // A long name is cut to at most 30 + 1 + 32 = 63 characters. The hash is of the full text, so
  // tests that differ only past the cut still get different names.
  if (full.size() >= 64) name = (test_type + "_" + target_label).substr(0, 30) + "_" + md5_hex(full);

  Node n;
  n.resource_type = "test";
  n.package = p.name;
  n.name = name;
  n.ofp = t.yml;
  n.path = name + ".sql";
  // The file is part of the hash: the same test in two YAML files has one name but two ids.
  n.uid = "test." + p.name + "." + name + "." + md5_hex(full + "|" + t.yml).substr(0, 10);
  // The layout apply_tree walks: package, folders, then the test's own name.
  n.fqn = {p.name};
  for (const auto& f : t.folders) n.fqn.push_back(f);
  n.fqn.push_back(name);
  n.raw_code = "{{ " + (ns.empty() ? "" : ns + ".") + "test_" + (ns.empty() ? type : type.substr(ns.size() + 1)) +
               "(**_dbt_generic_test_kwargs) }}";
  n.column_name = t.column;
  n.file_key_name = (is_source ? "sources." : t.target_kind + "s.") + t.target_name;
  std::string model_expr =
      is_source ? "source('" + t.target_name + "', '" + t.table + "')" : "ref('" + t.target_name + "')";
  std::string short_type = ns.empty() ? type : type.substr(ns.size() + 1);
  // a test macro of the project, which may also stand in for one of dbt's
  bool own = (ns.empty() || ns == p.name) && p.macros.count("test_" + short_type);
  // What passes is a macro of the project or one of the known tests written without a namespace; a
  // namespace other than the project's ends here.
  if (!own && (!ns.empty() || !known.count(type))) {
    compilation_error(n, "'test_" + type + "' is undefined" + UNDEFINED_TAIL);
  }
  // A copy, because kwargs is still searched below for ref() and source() and must hold just what
  // the YAML gave.
  Value kw = kwargs;
  if (t.column) kw["column_name"] = *t.column;
  kw["model"] = "{{ get_where_subquery(" + model_expr + ") }}";
  n.test_metadata = Value{{"name", short_type}, {"kwargs", kw}, {"namespace", ns.empty() ? Value() : Value(ns)}};
  n.test_target = Value::array({t.target_kind, t.target_name, t.table});
  n.macros = {"macro." + std::string(own ? p.name : "dbt") + ".test_" + short_type, "macro.dbt.get_where_subquery"};
  if (own) {
    // ref() and source() written as arguments are edges of the test, as in dbt
    for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
      if (auto r = ref_argument(*it)) {
        n.refs.push_back(Value{{"name", *r}, {"package", nullptr}, {"version", nullptr}});
      } else if (auto s = source_argument(*it)) {
        n.sources.push_back(Value::array({s->first, s->second}));
      }
    }
  } else if (type == "relationships") {
    // Of the built-in tests only relationships points at a second node, so only its `to` is
    // searched.
    Value to = member(kwargs, "to");
    if (auto r = ref_argument(to)) {
      n.refs.push_back(Value{{"name", *r}, {"package", nullptr}, {"version", nullptr}});
    } else if (auto s = source_argument(to)) {
      n.sources.push_back(Value::array({s->first, s->second}));
    } else {
      compilation_error(n, "relationships test 'to' must be ref('...') or source('...', '...'), got " +
                               qel::repr_text(Value(value_text(to))));
    }
    if (!kwargs.contains("field"))
      compilation_error(n, "test_relationships() missing 1 required positional argument: 'field'");
  }
  if (!own && type == "accepted_values" && !member(kwargs, "values").is_array()) {
    compilation_error(n, "macro 'dbt_macro__test_accepted_values' takes no keyword argument 'values'");
  }
  // The tested node comes after those named in arguments: relationships from orders to customers
  // lists customers, then orders.
  if (is_source) {
    n.sources.push_back(Value::array({t.target_name, t.table}));
  } else {
    n.refs.push_back(Value{{"name", t.target_name}, {"package", nullptr}, {"version", nullptr}});
  }
  // configure_node reads n.config as this test's own layer, then replaces both fields with the
  // merged result.
  n.unrendered = cfg;
  n.config = cfg;  // resolved later over the defaults and the project tree
  p.nodes.push_back(std::move(n));
}

}  // namespace

namespace detail {

void add_generic_tests(Project& p, const std::vector<PendingTest>& tests) {
  for (const auto& t : tests) {
    // The size before the call is the new node's position, as one node is appended at the end.
    std::size_t before = p.nodes.size();
    make_generic_test(p, t);
    Node& n = p.nodes.back();
    // Checked before the index is written, as the assignment would silently overwrite the first
    // test's entry. Since the uid hashes name and file, it takes the same test twice in one YAML
    // file to get here.
    if (p.node_index.count(n.uid))
      throw DbtError("Compilation Error\n  dbt found two tests with the name \"" + n.name + "\".");
    p.node_index[n.uid] = before;
  }
}

}  // namespace detail

}  // namespace dbt_standin

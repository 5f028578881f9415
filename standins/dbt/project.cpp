// The project's shared pieces: node lookup, labels, relation names, and the helpers
// the stages of reading a project share (project_detail.hpp).
#include "project.hpp"

#include <cstdlib>

#include "project_detail.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/envvars.hpp"
#include "qel/core/hash.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"

namespace dbt_standin {

namespace paths = qel::paths;
namespace text = qel::text;

namespace detail {

// Helpers shared by the steps that load a project and render its SQL: they turn YAML values into
// strings and lists, answer env_var(), var() and target, pick names out of a written ref() or
// source(), find nodes, sources and macros, and quote relation names. node_index and source_index
// hold positions in the nodes and sources vectors, so index and vector have to change together.
// Bad template calls throw JinjaError, which a caller that knows the node can turn into a labelled
// DbtError through compilation_error.
const char* const UNDEFINED_TAIL =
    ". This can happen when calling a macro that does not exist. Check for typos and/or install "
    "package dependencies with \"dbt deps\".";

// A lone string becomes a one-item list, so "a" and ["a"] read alike. Null or another non-array
// value gives the default, but an empty array gives an empty list.
std::vector<std::string> str_list(const Value& v, std::vector<std::string> dflt) {
  if (v.is_string()) return {v.get<std::string>()};
  if (!v.is_array()) return dflt;
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(value_text(x));
  return out;
}

Value env_var_value(const std::vector<Value>& args, bool allow_secret) {
  if (args.empty()) throw JinjaError("env_var() missing required argument 'var'");
  std::string name = value_text(args[0]);
  // The prefix is tested before the lookup, so a secret name is refused even when it is unset and
  // a default is given.
  if (!allow_secret && text::starts_with(name, "DBT_ENV_SECRET")) {
    throw JinjaError("Secret env vars are allowed only in profiles.yml or packages.yml. Found '" + name +
                     "' referencing 'DBT_ENV_SECRET'");
  }
  // A variable set to the empty string counts as set, since getenv returns null only for an unset
  // name.
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  if (args.size() > 1) return args[1].is_string() ? args[1] : Value(value_text(args[1]));
  throw JinjaError("Env var required but not provided: '" + name + "'");
}

// [[noreturn]] lets callers such as compile_with end in a catch block without returning a value.
[[noreturn]] void compilation_error(const Node& n, const std::string& msg) {
  throw DbtError("Compilation Error in " + node_label(n) + "\n  " + msg);
}

std::optional<std::string> ref_argument(const Value& v) {
  // The whole string has to be a call with one quoted name: "ref('a')" gives a, while a
  // two-argument ref gives nullopt.
  static const qel::Regex ref_re(R"re(^\s*ref\(\s*['"]([^'"]+)['"]\s*\)\s*$)re");
  if (!v.is_string()) return std::nullopt;
  if (auto m = ref_re.match(v.get<std::string>())) return m->str(1);
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> source_argument(const Value& v) {
  static const qel::Regex src_re(R"re(^\s*source\(\s*['"]([^'"]+)['"]\s*,\s*['"]([^'"]+)['"]\s*\)\s*$)re");
  if (!v.is_string()) return std::nullopt;
  if (auto m = src_re.match(v.get<std::string>())) return std::make_pair(m->str(1), m->str(2));
  return std::nullopt;
}

std::string stem_of(const std::string& file) {
  std::string b = paths::basename(file);
  // The last dot counts, so a.b.csv gives a.b, and a name whose only dot comes first stays whole.
  auto dot = b.rfind('.');
  return dot == std::string::npos || dot == 0 ? b : b.substr(0, dot);
}

Value var_value(const Project& p, const std::string& node_name, const std::vector<Value>& args) {
  if (args.empty()) throw JinjaError("var() missing required argument 'var_name'");
  std::string name = value_text(args[0]);
  // Command-line vars win, then vars nested under the project's name, then top-level ones, then
  // the call's default. In project shop with {shop: {n: 1}, n: 2}, var('n') gives 1.
  if (p.cli_vars.is_object() && p.cli_vars.contains(name)) return p.cli_vars[name];
  const Value& pv = p.project_vars;
  if (pv.is_object()) {
    auto scoped = pv.find(p.name);
    if (scoped != pv.end() && scoped->is_object() && scoped->contains(name)) return (*scoped)[name];
    auto it = pv.find(name);
    // A mapping under the project's own name is the scope searched above, not a variable; a plain
    // value under that name is still returned.
    if (it != pv.end() && !(it.key() == p.name && it->is_object())) return *it;
  }
  if (args.size() > 1) return args[1];
  std::string supplied = "{\n";
  Value all = Value::object();
  if (pv.is_object()) {
    for (auto it = pv.begin(); it != pv.end(); ++it) all[it.key()] = *it;
  }
  // These are copied last so that the message shows the command-line value where both define a
  // var.
  for (auto it = p.cli_vars.begin(); it != p.cli_vars.end(); ++it) all[it.key()] = *it;
  supplied = qel::json_pretty(all, 4);
  throw JinjaError("Required var '" + name + "' not found in config:\nVars supplied to " + node_name + " = " +
                   supplied);
}

Value target_value(const Project& p) {
  Value t{{"name", p.target.name},       {"schema", p.target.schema},   {"database", p.target.database},
          {"type", p.target.type},       {"threads", p.target.threads}, {"profile_name", p.target.profile},
          {"target_name", p.target.name}};
  // dbt-postgres's credentials that a project may read (never the password)
  if (p.target.type == "postgres") {
    t["dbname"] = p.target.database;
    for (const char* key : {"host", "port", "user"}) t[key] = member(p.target.output, key);
  }
  return t;
}

}  // namespace detail

using namespace detail;

std::string node_label(const Node& n) { return n.resource_type + " " + n.name + " (" + n.ofp + ")"; }

// The pointer aims into the nodes vector, so adding nodes can invalidate it.
const Node* Project::find_node(const std::string& uid) const {
  auto it = node_index.find(uid);
  return it == node_index.end() ? nullptr : &nodes[it->second];
}

std::string read_project_file(const std::string& path, std::size_t max_bytes) {
  try {
    return qel::files::read_regular_text(path, max_bytes);
  } catch (const qel::files::FileError& e) {
    throw DbtError("Runtime Error\n  " + std::string(e.what()));
  }
}

// Changing uid through this pointer would leave node_index filed under the old id.
Node* Project::find_node(const std::string& uid) {
  auto it = node_index.find(uid);
  return it == node_index.end() ? nullptr : &nodes[it->second];
}
const ProjectMacro* Project::find_macro(const std::string& ns, const std::string& name,
                                        const std::string& package) const {
  auto at = [&](const std::string& key) -> const ProjectMacro* {
    auto it = macros.find(key);
    return it == macros.end() ? nullptr : &it->second;
  };
  // Package macros are keyed "package.name", so a dotted name would otherwise reach one without
  // going through the namespace checks.
  if (name.find('.') != std::string::npos) return nullptr;
  if (ns.empty()) {
    if (!package.empty()) {
      // For a bare m called in package pk, "pk.m" is tried first, then the project's "m".
      if (const ProjectMacro* own = at(package + "." + name)) return own;
    }
    return at(name);
  }
  // The project's own macros are keyed without a prefix, so its namespace is dropped here.
  if (ns == this->name) return at(name);
  if (packages.count(ns)) return at(ns + "." + name);
  return nullptr;
}

const Source* Project::find_source(const std::string& uid) const {
  auto it = source_index.find(uid);
  return it == source_index.end() ? nullptr : &sources[it->second];
}

std::string md5_hex(const std::string& data) { return qel::hash::md5_hex(data); }
std::string sha256_hex(const std::string& data) { return qel::hash::sha256_hex(data); }
std::string new_uuid() { return qel::hash::uuid4(); }

Value render_profile_value(const Value& v) {
  try {
    return qel::envvars::render_env_vars(v);
  } catch (const qel::envvars::EnvVarMissing& e) {
    throw JinjaError(e.what());
  } catch (const qel::envvars::UnrenderableValue& e) {
    throw JinjaError("Could not render profiles.yml: " + std::string(e.what()));
  }
}

std::string relation_text(const Project& p, const std::string& database, const std::string& schema,
                          const std::string& identifier) {
  // SQLite relations have two parts, schema and identifier; other engines also get the database in
  // front.
  if (p.target.type == "sqlite") return qel::duck::quote_ident(schema) + "." + qel::duck::quote_ident(identifier);
  return qel::duck::quote_ident(database) + "." + qel::duck::quote_ident(schema) + "." +
         qel::duck::quote_ident(identifier);
}

}  // namespace dbt_standin

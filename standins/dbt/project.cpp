#include "project.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "qel/core/hash.hpp"
#include "qel/core/envvars.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/core/yaml.hpp"

namespace dbt_standin {

using qel::Value;
namespace paths = qel::paths;
namespace text = qel::text;

namespace {

const char* const UNDEFINED_TAIL =
    ". This can happen when calling a macro that does not exist. Check for typos and/or install "
    "package dependencies with \"dbt deps\".";

std::string str_of(const Value& v, const std::string& dflt = "") {
  if (v.is_null()) return dflt;
  if (v.is_string()) return v.get<std::string>();
  return qel::text_form(v);
}

Value get(const Value& m, const char* key) {
  if (!m.is_object()) return Value();
  auto it = m.find(key);
  return it == m.end() ? Value() : *it;
}

std::vector<std::string> str_list(const Value& v, std::vector<std::string> dflt) {
  if (v.is_string()) return {v.get<std::string>()};
  if (!v.is_array()) return dflt;
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(str_of(x));
  return out;
}

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

Value env_var_value(const std::vector<Value>& args, bool allow_secret) {
  if (args.empty()) throw JinjaError("env_var() missing required argument 'var'");
  std::string name = str_of(args[0]);
  if (!allow_secret && text::starts_with(name, "DBT_ENV_SECRET")) {
    throw JinjaError("Secret env vars are allowed only in profiles.yml or packages.yml. Found '" + name +
                     "' referencing 'DBT_ENV_SECRET'");
  }
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  if (args.size() > 1) return args[1].is_string() ? args[1] : Value(str_of(args[1]));
  throw JinjaError("Env var required but not provided: '" + name + "'");
}

// dbt's config merge: tags and hooks add up, dictionaries update, everything else is replaced.
void merge_config(Value& into, const Value& more) {
  if (!more.is_object()) return;
  for (auto it = more.begin(); it != more.end(); ++it) {
    std::string key = it.key();
    if (!key.empty() && key[0] == '+') key.erase(0, 1);
    if (key == "pre_hook") key = "pre-hook";
    if (key == "post_hook") key = "post-hook";
    const Value& v = *it;
    if (key == "tags") {
      Value& tags = into["tags"];
      if (!tags.is_array()) tags = Value::array();
      for (const auto& t : (v.is_array() ? v : Value::array({v}))) {
        if (t.is_null()) continue;
        if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
      }
    } else if (key == "pre-hook" || key == "post-hook") {
      Value& hooks = into[key];
      if (!hooks.is_array()) hooks = Value::array();
      for (const auto& h : (v.is_array() ? v : Value::array({v}))) {
        if (!h.is_null()) hooks.push_back(h);
      }
    } else if ((key == "meta" || key == "grants" || key == "column_types" || key == "persist_docs" ||
                key == "docs" || key == "quoting" || key == "contract") &&
               v.is_object()) {
      Value& d = into[key];
      if (!d.is_object()) d = Value::object();
      for (auto jt = v.begin(); jt != v.end(); ++jt) d[jt.key()] = *jt;
    } else {
      into[key] = v;
    }
  }
}

const std::set<std::string>& dict_configs() {
  static const std::set<std::string> s = {"meta", "grants", "column_types", "persist_docs", "docs", "quoting", "contract"};
  return s;
}

// One level of a dbt_project.yml resource tree: the configs it sets for `fqn` (depth `d`), nearest
// level applied last.
void apply_tree(const Value& level, const std::vector<std::string>& fqn, std::size_t d, Value& cfg) {
  if (!level.is_object()) return;
  Value here = Value::object();
  for (auto it = level.begin(); it != level.end(); ++it) {
    const std::string& k = it.key();
    if (!k.empty() && k[0] == '+') {
      here[k.substr(1)] = *it;
    } else if (!it->is_object() || dict_configs().count(k)) {
      here[k] = *it;
    }
  }
  merge_config(cfg, here);
  if (d >= fqn.size()) return;
  for (auto it = level.begin(); it != level.end(); ++it) {
    if (it.key() == fqn[d] && it->is_object() && !dict_configs().count(it.key())) apply_tree(*it, fqn, d + 1, cfg);
  }
}

Value default_config(const std::string& rt) {
  Value c = Value::object();
  c["enabled"] = true;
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

std::string section_for(const std::string& rt) {
  if (rt == "model") return "models";
  if (rt == "seed") return "seeds";
  if (rt == "test") return "data_tests";
  if (rt == "analysis") return "analyses";
  return rt + "s";
}

std::string resource_word(const std::string& rt) { return rt; }

[[noreturn]] void compilation_error(const Node& n, const std::string& msg) {
  throw DbtError("Compilation Error in " + node_label(n) + "\n  " + msg);
}

std::string stem_of(const std::string& file) {
  std::string b = paths::basename(file);
  auto dot = b.rfind('.');
  return dot == std::string::npos || dot == 0 ? b : b.substr(0, dot);
}

// Files under each of `roots` (relative to the project) with one of `exts`, sorted by path.
std::vector<std::pair<std::string, std::string>> files_under(const Project& p, const std::vector<std::string>& roots,
                                                             const std::vector<std::string>& exts) {
  std::vector<std::pair<std::string, std::string>> out;  // (root, path relative to root)
  for (const auto& root : roots) {
    std::string abs = paths::join(p.dir, root);
    if (!paths::is_dir(abs)) continue;
    paths::walk(abs, [&](paths::WalkStep& step) {
      std::string rel_dir = paths::relpath(step.dir, abs);
      for (const auto& f : step.files) {
        std::string ext = paths::extension(f);
        if (std::find(exts.begin(), exts.end(), ext) == exts.end()) continue;
        out.emplace_back(root, rel_dir == "." ? f : paths::join(rel_dir, f));
      }
    });
  }
  return out;
}

std::vector<std::string> folder_parts(const std::string& rel) {
  std::vector<std::string> parts;
  std::string dir = paths::dirname(rel);
  if (dir.empty() || dir == ".") return parts;
  for (const auto& s : text::split(dir, "/")) {
    if (!s.empty()) parts.push_back(s);
  }
  return parts;
}

// The context of a node's Jinja at parse time: calls are recorded, not resolved.
struct Capture {
  Value refs = Value::array();
  Value sources = Value::array();
  Value config = Value::object();
};

Value var_value(const Project& p, const std::string& node_name, const std::vector<Value>& args) {
  if (args.empty()) throw JinjaError("var() missing required argument 'var_name'");
  std::string name = str_of(args[0]);
  if (p.cli_vars.is_object() && p.cli_vars.contains(name)) return p.cli_vars[name];
  const Value& pv = p.project_vars;
  if (pv.is_object()) {
    auto scoped = pv.find(p.name);
    if (scoped != pv.end() && scoped->is_object() && scoped->contains(name)) return (*scoped)[name];
    auto it = pv.find(name);
    if (it != pv.end() && !(it.key() == p.name && it->is_object())) return *it;
  }
  if (args.size() > 1) return args[1];
  std::string supplied = "{\n";
  Value all = Value::object();
  if (pv.is_object()) {
    for (auto it = pv.begin(); it != pv.end(); ++it) all[it.key()] = *it;
  }
  for (auto it = p.cli_vars.begin(); it != p.cli_vars.end(); ++it) all[it.key()] = *it;
  supplied = qel::json_pretty(all, 4);
  throw JinjaError("Required var '" + name + "' not found in config:\nVars supplied to " + node_name + " = " + supplied);
}

Value target_value(const Project& p) {
  return Value{{"name", p.target.name},         {"schema", p.target.schema}, {"database", p.target.database},
               {"type", p.target.type},         {"threads", p.target.threads}, {"profile_name", p.target.profile},
               {"target_name", p.target.name}};
}

std::string quote(const std::string& s) { return "\"" + text::replace_all(s, "\"", "\"\"") + "\""; }

}  // namespace

// ---- small helpers shared with the commands ----------------------------------------------------

std::string node_label(const Node& n) { return resource_word(n.resource_type) + " " + n.name + " (" + n.ofp + ")"; }

const Node* Project::find_node(const std::string& uid) const {
  auto it = node_index.find(uid);
  return it == node_index.end() ? nullptr : &nodes[it->second];
}
Node* Project::find_node(const std::string& uid) {
  auto it = node_index.find(uid);
  return it == node_index.end() ? nullptr : &nodes[it->second];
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
  }
}

std::string schema_for(const Project& p, const Value& custom) {
  if (custom.is_null() || (custom.is_string() && custom.get<std::string>().empty())) return p.target.schema;
  return p.target.schema + "_" + text::strip(str_of(custom));
}

std::string relation_text(const Project& p, const std::string& database, const std::string& schema,
                          const std::string& identifier) {
  if (p.target.type == "sqlite") return quote(schema) + "." + quote(identifier);
  return quote(database) + "." + quote(schema) + "." + quote(identifier);
}

// ---- project and profile -----------------------------------------------------------------------

Project load_project(const Flags& flags) {
  Project p;
  p.dir = paths::abspath(flags.project_dir.empty() ? "." : flags.project_dir);
  p.started_at = qel::timefmt::now();
  p.invocation_id = new_uuid();
  std::string proj_file = paths::join(p.dir, "dbt_project.yml");
  if (!paths::is_file(proj_file)) {
    throw DbtError("Runtime Error\n  No dbt_project.yml found at expected path " + proj_file +
                   "\n  Verify that each entry within packages.yml (and their transitive dependencies) contains a file named dbt_project.yml\n");
  }
  try {
    p.yml = qel::load_yaml(qel::files::read_text(proj_file));
  } catch (const std::exception& e) {
    throw DbtError("Runtime Error\n  Syntax error near line: " + std::string(e.what()));
  }
  if (!p.yml.is_object()) throw DbtError("Runtime Error\n  dbt_project.yml does not parse to a dictionary");
  p.name = str_of(get(p.yml, "name"));
  if (p.name.empty()) throw DbtError("Runtime Error\n  at path []: 'name' is a required property");
  p.profile_name = str_of(get(p.yml, "profile"));
  p.version = str_of(get(p.yml, "version"));
  p.model_paths = str_list(get(p.yml, "model-paths"), {"models"});
  p.seed_paths = str_list(get(p.yml, "seed-paths"), {"seeds"});
  p.test_paths = str_list(get(p.yml, "test-paths"), {"tests"});
  p.analysis_paths = str_list(get(p.yml, "analysis-paths"), {"analyses"});
  p.macro_paths = str_list(get(p.yml, "macro-paths"), {"macros"});
  p.snapshot_paths = str_list(get(p.yml, "snapshot-paths"), {"snapshots"});
  if (get(p.yml, "target-path").is_string()) p.target_path = get(p.yml, "target-path").get<std::string>();
  if (get(p.yml, "log-path").is_string()) p.log_path = get(p.yml, "log-path").get<std::string>();
  if (get(p.yml, "vars").is_object()) p.project_vars = get(p.yml, "vars");
  if (flags.vars_text && !text::strip(*flags.vars_text).empty()) {
    Value v;
    try {
      v = qel::load_yaml(*flags.vars_text);
    } catch (const std::exception& e) {
      throw DbtError("Runtime Error\n  The --vars argument must be a YAML dictionary, but was of type 'str'");
    }
    if (!v.is_object()) throw DbtError("Runtime Error\n  The --vars argument must be a YAML dictionary, but was of type '" + std::string(v.is_array() ? "list" : "str") + "'");
    p.cli_vars = v;
  }

  // profiles.yml: --profiles-dir, $DBT_PROFILES_DIR, the current folder, ~/.dbt
  std::string dir;
  if (flags.profiles_dir && !flags.profiles_dir->empty()) {
    dir = *flags.profiles_dir;
  } else if (auto env = env_nonempty("DBT_PROFILES_DIR")) {
    dir = *env;
  } else if (paths::is_file("profiles.yml")) {
    dir = paths::abspath(".");
  } else {
    dir = paths::join(paths::home_dir(), ".dbt");
  }
  p.profiles_path = paths::join(paths::expand_home(dir), "profiles.yml");
  Value profiles;
  if (paths::is_file(p.profiles_path)) {
    try {
      profiles = qel::load_yaml(qel::files::read_text(p.profiles_path));
    } catch (const std::exception& e) {
      throw DbtError("Runtime Error\n  Syntax error near line: " + std::string(e.what()));
    }
  }
  if (!profiles.is_object() || !profiles.contains(p.profile_name) || !profiles[p.profile_name].is_object()) {
    throw DbtError("Runtime Error\n  Could not find profile named '" + p.profile_name + "'");
  }
  const Value& prof = profiles[p.profile_name];
  // dbt renders the whole profile, so `target:` may name its output through an env_var() too.
  std::string tname = "default";
  if (flags.target && !flags.target->empty()) {
    tname = *flags.target;
  } else {
    try {
      tname = str_of(render_profile_value(get(prof, "target")), "default");
    } catch (const JinjaError& e) {
      throw DbtError("Runtime Error\n  Could not render the target of profile \"" + p.profile_name + "\": " + e.what());
    }
  }
  Value outputs = get(prof, "outputs");
  if (!outputs.is_object() || !outputs.contains(tname) || !outputs[tname].is_object()) {
    std::string msg = "Runtime Error\n  The profile '" + p.profile_name + "' does not have a target named '" + tname +
                      "'. The valid target names for this profile are:";
    if (outputs.is_object()) {
      for (auto it = outputs.begin(); it != outputs.end(); ++it) msg += "\n   - " + it.key();
    }
    throw DbtError(msg);
  }
  Value out;
  try {
    out = render_profile_value(outputs[tname]);
  } catch (const JinjaError& e) {
    throw DbtError("Runtime Error\n  Credentials in profile \"" + p.profile_name + "\", target \"" + tname +
                   "\" invalid: " + e.what());
  }
  Target& t = p.target;
  t.profile = p.profile_name;
  t.name = tname;
  t.output = out;
  t.type = text::ascii_lower(str_of(get(out, "type")));
  Value threads = get(out, "threads");
  t.threads = threads.is_number_integer() ? threads.get<int>() : 1;
  if (flags.threads) t.threads = std::max(1, std::atoi(flags.threads->c_str()));
  t.schema = str_of(get(out, "schema"), "main");
  if (t.type == "duckdb") {
    t.path = str_of(get(out, "path"), ":memory:");
    if (t.path != ":memory:") {
      t.path = paths::expand_home(t.path);
      if (t.path[0] != '/') t.path = paths::join(p.dir, t.path);
    }
    t.database = t.path == ":memory:" ? "memory" : stem_of(t.path);
  } else if (t.type == "sqlite") {
    t.database = str_of(get(out, "database"), "main");
    Value sp = get(out, "schemas_and_paths");
    if (sp.is_object()) {
      for (auto it = sp.begin(); it != sp.end(); ++it) t.schema_paths[it.key()] = paths::expand_home(str_of(*it));
    }
    t.schema_directory = paths::expand_home(str_of(get(out, "schema_directory")));
  } else {
    throw DbtError("Runtime Error\n  Could not find adapter type " + t.type + "!");
  }
  return p;
}

// ---- parse --------------------------------------------------------------------------------------

namespace {

void unsupported(const std::string& what) {
  throw DbtError("Not supported by the qel stand-in for dbt: " + what);
}

void check_unsupported(const Project& p) {
  for (const char* f : {"packages.yml", "dependencies.yml"}) {
    std::string path = paths::join(p.dir, f);
    if (paths::is_file(path)) {
      Value v;
      try {
        v = qel::load_yaml(qel::files::read_text(path));
      } catch (...) {
      }
      if (!qel::is_empty(get(v, "packages")) || !qel::is_empty(get(v, "projects"))) unsupported(std::string("packages (") + f + ")");
    }
  }
  for (const auto& [root, rel] : files_under(p, p.macro_paths, {".sql"})) unsupported("macros (" + paths::join(root, rel) + ")");
  for (const auto& [root, rel] : files_under(p, p.snapshot_paths, {".sql"})) unsupported("snapshots (" + paths::join(root, rel) + ")");
  for (const auto& [root, rel] : files_under(p, p.model_paths, {".py"})) unsupported("Python models (" + paths::join(root, rel) + ")");
  for (const char* hook : {"on-run-start", "on-run-end"}) {
    if (!qel::is_empty(get(p.yml, hook))) unsupported(std::string("hooks (") + hook + " in dbt_project.yml)");
  }
}

Value parse_capture_call(const Project& p, const Node& n, Capture& cap, const std::string& fn,
                         const std::vector<Value>& args, const Kwargs& kw) {
  if (fn == "ref") {
    if (args.empty() || args.size() > 2) throw JinjaError("ref() takes at most two arguments (" + std::to_string(args.size()) + " given)");
    Value r = Value::object();
    r["name"] = str_of(args.back());
    r["package"] = args.size() == 2 ? Value(str_of(args[0])) : Value();
    r["version"] = nullptr;
    for (const auto& [k, v] : kw) {
      if (k == "v" || k == "version") r["version"] = v;
    }
    cap.refs.push_back(r);
    return make_relation(quote(str_of(args.back())), "", "", str_of(args.back()));
  }
  if (fn == "source") {
    if (args.size() != 2) throw JinjaError("source() takes exactly two arguments (" + std::to_string(args.size()) + " given)");
    cap.sources.push_back(Value::array({str_of(args[0]), str_of(args[1])}));
    return make_relation(quote(str_of(args[1])), "", "", str_of(args[1]));
  }
  if (fn == "config") {
    for (const auto& a : args) {
      if (!a.is_object()) throw JinjaError("Invalid inline model config");
      merge_config(cap.config, a);
    }
    Value kv = Value::object();
    for (const auto& [k, v] : kw) kv[k] = v;
    merge_config(cap.config, kv);
    return "";
  }
  if (fn == "var") return var_value(p, n.name, args);
  if (fn == "env_var") return env_var_value(args, false);
  if (fn == "is_incremental") return false;
  throw JinjaError("'" + fn + "' is undefined" + UNDEFINED_TAIL);
}

JinjaContext parse_context(const Project& p, const Node& n, Capture& cap) {
  JinjaContext ctx;
  ctx.lookup = [&p, &n](const std::string& name) -> std::optional<Value> {
    if (name == "this") return make_relation(quote(n.name), "", "", n.name);
    if (name == "target") return target_value(p);
    return std::nullopt;
  };
  ctx.call = [&p, &n, &cap](const std::string& fn, const std::vector<Value>& args, const Kwargs& kw) {
    return parse_capture_call(p, n, cap, fn, args, kw);
  };
  return ctx;
}

std::string render_description(const Project& p, const std::string& desc, const std::string& where) {
  if (desc.find("{{") == std::string::npos && desc.find("{%") == std::string::npos) return desc;
  JinjaContext ctx;
  ctx.lookup = [](const std::string&) { return std::optional<Value>(); };
  ctx.call = [&p, &where](const std::string& fn, const std::vector<Value>& args, const Kwargs&) -> Value {
    if (fn == "doc") {
      std::string name = args.empty() ? "" : str_of(args.back());
      auto it = p.docs.find(name);
      if (it == p.docs.end()) {
        throw JinjaError("Documentation for '" + where + "' depends on doc '" + name + "'  which was not found");
      }
      return it->second;
    }
    if (fn == "var") return var_value(p, where, args);
    if (fn == "env_var") return env_var_value(args, false);
    throw JinjaError("'" + fn + "' is undefined" + UNDEFINED_TAIL);
  };
  try {
    return render(desc, ctx);
  } catch (const JinjaError& e) {
    throw DbtError("Compilation Error\n  " + std::string(e.what()));
  }
}

Value column_entry(const Project& p, const Value& c, const std::string& where) {
  Value e = Value::object();
  e["name"] = str_of(get(c, "name"));
  e["description"] = render_description(p, str_of(get(c, "description")), where);
  e["meta"] = get(c, "meta").is_object() ? get(c, "meta") : Value::object();
  e["data_type"] = get(c, "data_type");
  e["constraints"] = Value::array();
  e["quote"] = get(c, "quote");
  e["tags"] = get(c, "tags").is_array() ? get(c, "tags") : Value::array();
  return e;
}

// Test arguments that are configs, not arguments of the test.
const std::set<std::string>& test_config_args() {
  static const std::set<std::string> s = {"severity", "tags", "where", "limit", "store_failures", "store_failures_as",
                                          "enabled", "warn_if", "error_if", "fail_calc", "alias", "schema",
                                          "database", "meta"};
  return s;
}

struct PendingTest {
  Value def;            // the YAML test entry
  std::string target_kind;  // "model", "source", "seed"
  std::string target_name;  // model name, or source name
  std::string table;        // source table
  std::optional<std::string> column;
  std::string yml;          // original file path
  std::vector<std::string> folders;  // of the yml, under its resource path
};

std::string clean_arg(const std::string& s) {
  static const qel::Regex re("[^0-9a-zA-Z_]+");
  return re.sub("_", s);
}

void make_generic_test(Project& p, const PendingTest& t) {
  std::string type;
  Value args = Value::object();
  if (t.def.is_string()) {
    type = t.def.get<std::string>();
  } else if (t.def.is_object() && t.def.size() == 1) {
    type = t.def.begin().key();
    args = *t.def.begin();
    if (args.is_null()) args = Value::object();
    if (!args.is_object()) throw DbtError("Compilation Error\n  test arguments for '" + type + "' in " + t.yml + " must be a dictionary");
  } else {
    throw DbtError("Compilation Error\n  test definition dictionary must have exactly one key, got " + qel::repr_text(t.def) +
                   " instead (" + std::to_string(t.def.is_object() ? t.def.size() : 0) + " keys)");
  }
  Value cfg = Value::object();
  Value kwargs = Value::object();
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it.key() == "config") {
      merge_config(cfg, *it);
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
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> flat;
  for (const auto& k : keys) {
    const Value& v = name_args[k];
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) flat.push_back(clean_arg(str_of(*it)));
    } else if (v.is_array()) {
      for (const auto& x : v) flat.push_back(clean_arg(str_of(x)));
    } else {
      flat.push_back(clean_arg(str_of(v)));
    }
  }
  std::string full = test_type + "_" + target_label + "_" + text::join(flat, "__");
  std::string name = full;
  if (full.size() >= 64) name = (test_type + "_" + target_label).substr(0, 30) + "_" + md5_hex(full);

  Node n;
  n.resource_type = "test";
  n.package = p.name;
  n.name = name;
  n.ofp = t.yml;
  n.path = name + ".sql";
  n.uid = "test." + p.name + "." + name + "." + md5_hex(full + "|" + t.yml).substr(0, 10);
  n.fqn = {p.name};
  for (const auto& f : t.folders) n.fqn.push_back(f);
  n.fqn.push_back(name);
  n.raw_code = "{{ " + (ns.empty() ? "" : ns + ".") + "test_" + (ns.empty() ? type : type.substr(ns.size() + 1)) +
               "(**_dbt_generic_test_kwargs) }}";
  n.column_name = t.column;
  n.file_key_name = (is_source ? "sources." : (t.target_kind == "seed" ? "seeds." : "models.")) + t.target_name;
  std::string model_expr = is_source ? "source('" + t.target_name + "', '" + t.table + "')" : "ref('" + t.target_name + "')";
  if (!ns.empty() || !known.count(type)) {
    compilation_error(n, "'test_" + type + "' is undefined" + UNDEFINED_TAIL);
  }
  Value kw = kwargs;
  if (t.column) kw["column_name"] = *t.column;
  kw["model"] = "{{ get_where_subquery(" + model_expr + ") }}";
  n.test_metadata = Value{{"name", type}, {"kwargs", kw}, {"namespace", nullptr}};
  n.test_target = Value::array({t.target_kind, t.target_name, t.table});
  n.macros = {"macro.dbt.test_" + type, "macro.dbt.get_where_subquery"};
  if (type == "relationships") {
    std::string to = str_of(get(kwargs, "to"));
    static const qel::Regex ref_re(R"re(^\s*ref\(\s*['"]([^'"]+)['"]\s*\)\s*$)re");
    static const qel::Regex src_re(R"re(^\s*source\(\s*['"]([^'"]+)['"]\s*,\s*['"]([^'"]+)['"]\s*\)\s*$)re");
    if (auto m = ref_re.match(to)) {
      n.refs.push_back(Value{{"name", m->str(1)}, {"package", nullptr}, {"version", nullptr}});
    } else if (auto m2 = src_re.match(to)) {
      n.sources.push_back(Value::array({m2->str(1), m2->str(2)}));
    } else {
      compilation_error(n, "relationships test 'to' must be ref('...') or source('...', '...'), got " + qel::repr_text(Value(to)));
    }
    if (!kwargs.contains("field")) compilation_error(n, "test_relationships() missing 1 required positional argument: 'field'");
  }
  if (type == "accepted_values" && !get(kwargs, "values").is_array()) {
    compilation_error(n, "macro 'dbt_macro__test_accepted_values' takes no keyword argument 'values'");
  }
  if (is_source) {
    n.sources.push_back(Value::array({t.target_name, t.table}));
  } else {
    n.refs.push_back(Value{{"name", t.target_name}, {"package", nullptr}, {"version", nullptr}});
  }
  n.unrendered = cfg;
  n.config = cfg;  // resolved later over the defaults and the project tree
  p.nodes.push_back(std::move(n));
}

}  // namespace

void parse_project(Project& p) {
  check_unsupported(p);
  // docs blocks
  std::vector<std::string> doc_roots = p.model_paths;
  for (const auto& [root, rel] : files_under(p, doc_roots, {".md"})) {
    std::string path = paths::join(p.dir, root, rel);
    try {
      for (auto& [name, body] : docs_blocks(qel::files::read_text(path))) p.docs[name] = body;
    } catch (const JinjaError& e) {
      throw DbtError("Compilation Error\n  " + std::string(e.what()) + "\n  (in " + paths::join(root, rel) + ")");
    }
  }

  std::map<std::string, Value> sql_configs;  // uid -> config() of the file
  std::set<std::string> seen_models;
  auto add_sql_node = [&](const std::string& rt, const std::string& root, const std::string& rel) {
    Node n;
    n.resource_type = rt;
    n.package = p.name;
    n.name = stem_of(rel);
    n.path = rel;
    n.ofp = paths::join(root, rel);
    n.uid = rt + "." + p.name + "." + n.name;
    n.fqn = {p.name};
    if (rt == "analysis") n.fqn.push_back("analysis");
    for (const auto& f : folder_parts(rel)) n.fqn.push_back(f);
    n.fqn.push_back(n.name);
    n.raw_code = qel::files::read_text(paths::join(p.dir, n.ofp));
    n.checksum = sha256_hex(n.raw_code);
    if (p.node_index.count(n.uid)) {
      const Node& other = p.nodes[p.node_index[n.uid]];
      throw DbtError("Compilation Error\n  dbt found two " + rt + "s with the name \"" + n.name + "\".\n  \n  Since these resources have the same name,\n  dbt will be unable to find the correct resource\n  when looking for ref(\"" + n.name + "\").\n  \n  To fix this, change the name of one of these resources:\n  - " + other.uid + " (" + other.ofp + ")\n  - " + n.uid + " (" + n.ofp + ")");
    }
    Capture cap;
    try {
      render(n.raw_code, parse_context(p, n, cap));
    } catch (const JinjaError& e) {
      compilation_error(n, e.what());
    }
    n.refs = cap.refs;
    n.sources = cap.sources;
    sql_configs[n.uid] = cap.config;
    p.node_index[n.uid] = p.nodes.size();
    p.nodes.push_back(std::move(n));
  };
  for (const auto& [root, rel] : files_under(p, p.model_paths, {".sql"})) add_sql_node("model", root, rel);
  for (const auto& [root, rel] : files_under(p, p.analysis_paths, {".sql"})) add_sql_node("analysis", root, rel);
  for (const auto& [root, rel] : files_under(p, p.test_paths, {".sql"})) add_sql_node("test", root, rel);
  for (const auto& [root, rel] : files_under(p, p.seed_paths, {".csv"})) {
    Node n;
    n.resource_type = "seed";
    n.package = p.name;
    n.name = stem_of(rel);
    n.path = rel;
    n.ofp = paths::join(root, rel);
    n.uid = "seed." + p.name + "." + n.name;
    n.fqn = {p.name};
    for (const auto& f : folder_parts(rel)) n.fqn.push_back(f);
    n.fqn.push_back(n.name);
    n.checksum = sha256_hex(qel::files::read_text(paths::join(p.dir, n.ofp)));
    if (p.node_index.count(n.uid)) throw DbtError("Compilation Error\n  dbt found two seeds with the name \"" + n.name + "\".");
    p.node_index[n.uid] = p.nodes.size();
    p.nodes.push_back(std::move(n));
  }

  // properties YAML
  std::map<std::string, Value> yml_configs;
  std::vector<PendingTest> tests;
  std::vector<std::string> yml_roots = p.model_paths;
  for (const auto& r : p.seed_paths) yml_roots.push_back(r);
  for (const auto& r : p.analysis_paths) yml_roots.push_back(r);
  auto yml_files = files_under(p, yml_roots, {".yml", ".yaml"});
  for (const auto& [root, rel] : yml_files) {
    std::string ofp = paths::join(root, rel);
    Value doc;
    try {
      doc = qel::load_yaml(qel::files::read_text(paths::join(p.dir, ofp)));
    } catch (const std::exception& e) {
      throw DbtError("Parsing Error\n  Error reading " + p.name + ": " + ofp + " - Runtime Error\n    Syntax error near line: " + e.what());
    }
    if (doc.is_null()) continue;
    if (!doc.is_object()) throw DbtError("Parsing Error\n  Error reading " + p.name + ": " + ofp + " - Runtime Error\n    dictionary expected");
    if (!qel::is_empty(get(doc, "snapshots"))) unsupported("snapshots (" + ofp + ")");
    std::vector<std::string> folders = folder_parts(rel);
    // sources
    for (const auto& src : (get(doc, "sources").is_array() ? get(doc, "sources") : Value::array())) {
      std::string sname = str_of(get(src, "name"));
      Value src_cfg = get(src, "config");
      Value source_meta = get(src, "meta").is_object() ? get(src, "meta") : Value::object();
      if (get(src_cfg, "meta").is_object()) {
        Value cm = get(src_cfg, "meta");
        for (auto it = cm.begin(); it != cm.end(); ++it) source_meta[it.key()] = *it;
      }
      for (const auto& tbl : (get(src, "tables").is_array() ? get(src, "tables") : Value::array())) {
        Source s;
        s.source_name = sname;
        s.name = str_of(get(tbl, "name"));
        s.package = p.name;
        s.ofp = ofp;
        s.uid = "source." + p.name + "." + sname + "." + s.name;
        s.fqn = {p.name};
        for (const auto& f : folders) s.fqn.push_back(f);
        s.fqn.push_back(sname);
        s.fqn.push_back(s.name);
        s.identifier = str_of(get(tbl, "identifier"), s.name);
        s.database = str_of(get(src, "database"), p.target.database);
        s.schema = str_of(get(src, "schema"), sname);
        s.description = render_description(p, str_of(get(tbl, "description")), s.uid);
        s.source_description = render_description(p, str_of(get(src, "description")), s.uid);
        s.loader = str_of(get(src, "loader"));
        s.source_meta = source_meta;
        s.meta = get(tbl, "meta").is_object() ? get(tbl, "meta") : Value::object();
        Value tcfg = get(tbl, "config");
        if (get(tcfg, "meta").is_object()) {
          Value tm = get(tcfg, "meta");
          for (auto it = tm.begin(); it != tm.end(); ++it) s.meta[it.key()] = *it;
        }
        Value fresh = tbl.contains("freshness") ? get(tbl, "freshness") : get(src, "freshness");
        if (!tbl.contains("freshness") && !src.contains("freshness")) {
          fresh = Value{{"warn_after", {{"count", nullptr}, {"period", nullptr}}},
                        {"error_after", {{"count", nullptr}, {"period", nullptr}}},
                        {"filter", nullptr}};
        } else if (fresh.is_object()) {
          Value f = Value::object();
          for (const char* k : {"warn_after", "error_after"}) {
            Value c = get(fresh, k);
            f[k] = Value{{"count", get(c, "count")}, {"period", get(c, "period")}};
          }
          f["filter"] = get(fresh, "filter");
          fresh = f;
        }
        s.freshness = fresh;
        s.loaded_at_field = tbl.contains("loaded_at_field") ? get(tbl, "loaded_at_field") : get(src, "loaded_at_field");
        for (const auto& c : (get(tbl, "columns").is_array() ? get(tbl, "columns") : Value::array())) {
          s.columns[str_of(get(c, "name"))] = column_entry(p, c, s.uid);
        }
        for (const auto& x : {get(src, "tags"), get(tbl, "tags")}) {
          for (const auto& tg : str_list(x, {})) {
            if (std::find(s.tags.begin(), s.tags.end(), tg) == s.tags.end()) s.tags.push_back(tg);
          }
        }
        bool enabled = true;
        for (const auto& c : {src_cfg, tcfg}) {
          if (get(c, "enabled").is_boolean()) enabled = get(c, "enabled").get<bool>();
        }
        s.config = Value{{"enabled", enabled}};
        s.relation_name = relation_text(p, s.database, s.schema, s.identifier);
        for (const char* key : {"tests", "data_tests"}) {
          for (const auto& td : (get(tbl, key).is_array() ? get(tbl, key) : Value::array())) {
            tests.push_back({td, "source", sname, s.name, std::nullopt, ofp, folders});
          }
        }
        for (const auto& c : (get(tbl, "columns").is_array() ? get(tbl, "columns") : Value::array())) {
          for (const char* key : {"tests", "data_tests"}) {
            for (const auto& td : (get(c, key).is_array() ? get(c, key) : Value::array())) {
              tests.push_back({td, "source", sname, s.name, str_of(get(c, "name")), ofp, folders});
            }
          }
        }
        if (!enabled) continue;
        if (p.source_index.count(s.uid)) throw DbtError("Compilation Error\n  dbt found two sources with the name \"" + sname + "_" + s.name + "\".");
        p.source_index[s.uid] = p.sources.size();
        p.sources.push_back(std::move(s));
      }
    }
    // models, seeds, analyses
    for (const char* section : {"models", "seeds", "analyses"}) {
      std::string rt = std::string(section) == "models" ? "model" : std::string(section) == "seeds" ? "seed" : "analysis";
      for (const auto& entry : (get(doc, section).is_array() ? get(doc, section) : Value::array())) {
        std::string name = str_of(get(entry, "name"));
        std::string uid = rt + "." + p.name + "." + name;
        Node* n = p.find_node(uid);
        if (!n) {
          p.warnings.push_back("[WARNING]: Did not find matching node for patch with name '" + name + "' in the '" +
                               section + "' section of file '" + ofp + "'");
        } else {
          n->description = render_description(p, str_of(get(entry, "description")), uid);
          n->patch_path = p.name + "://" + ofp;
          for (const auto& c : (get(entry, "columns").is_array() ? get(entry, "columns") : Value::array())) {
            n->columns[str_of(get(c, "name"))] = column_entry(p, c, uid);
          }
          Value cfg = get(entry, "config").is_object() ? get(entry, "config") : Value::object();
          Value extra = Value::object();
          if (get(entry, "meta").is_object()) extra["meta"] = get(entry, "meta");
          if (!get(entry, "tags").is_null()) extra["tags"] = get(entry, "tags");
          if (get(entry, "docs").is_object()) extra["docs"] = get(entry, "docs");
          merge_config(extra, cfg);
          yml_configs[uid] = extra;
        }
        std::string kind = rt == "seed" ? "seed" : "model";
        if (rt == "analysis") continue;
        for (const char* key : {"tests", "data_tests"}) {
          for (const auto& td : (get(entry, key).is_array() ? get(entry, key) : Value::array())) {
            tests.push_back({td, kind, name, "", std::nullopt, ofp, folders});
          }
        }
        for (const auto& c : (get(entry, "columns").is_array() ? get(entry, "columns") : Value::array())) {
          for (const char* key : {"tests", "data_tests"}) {
            for (const auto& td : (get(c, key).is_array() ? get(c, key) : Value::array())) {
              tests.push_back({td, kind, name, "", str_of(get(c, "name")), ofp, folders});
            }
          }
        }
      }
    }
  }
  for (const auto& t : tests) {
    std::size_t before = p.nodes.size();
    make_generic_test(p, t);
    Node& n = p.nodes.back();
    if (p.node_index.count(n.uid)) throw DbtError("Compilation Error\n  dbt found two tests with the name \"" + n.name + "\".");
    p.node_index[n.uid] = before;
  }

  // configs: defaults, the project tree, properties YAML, then config() in the file
  Value& ytree = p.yml;
  for (auto& n : p.nodes) {
    Value cfg = default_config(n.resource_type);
    Value tree = get(ytree, section_for(n.resource_type).c_str());
    if (n.resource_type == "test" && tree.is_null()) tree = get(ytree, "tests");
    Value unrendered = Value::object();
    if (tree.is_object()) {
      Value collected = Value::object();
      apply_tree(tree, n.fqn, 0, collected);
      // only keys outside the package level apply from the top; package level is fqn[0]
      for (auto it = collected.begin(); it != collected.end(); ++it) {
        Value v = *it;
        if (v.is_string() && v.get<std::string>().find("{{") != std::string::npos) {
          JinjaContext ctx;
          ctx.lookup = [&p](const std::string& name) -> std::optional<Value> {
            if (name == "target") return target_value(p);
            return std::nullopt;
          };
          ctx.call = [&p, &n](const std::string& fn, const std::vector<Value>& args, const Kwargs&) -> Value {
            if (fn == "var") return var_value(p, n.name, args);
            if (fn == "env_var") return env_var_value(args, false);
            throw JinjaError("'" + fn + "' is undefined" + UNDEFINED_TAIL);
          };
          try {
            v = render(v.get<std::string>(), ctx);
          } catch (const JinjaError& e) {
            compilation_error(n, e.what());
          }
        }
        Value one = Value::object();
        one[it.key()] = v;
        merge_config(cfg, one);
        unrendered[it.key()] = *it;
      }
    }
    if (n.resource_type == "test" && !n.test_metadata.is_null()) {
      merge_config(cfg, n.config);
      merge_config(unrendered, n.config);
    }
    if (yml_configs.count(n.uid)) {
      merge_config(cfg, yml_configs[n.uid]);
      merge_config(unrendered, yml_configs[n.uid]);
    }
    if (sql_configs.count(n.uid)) {
      merge_config(cfg, sql_configs[n.uid]);
      merge_config(unrendered, sql_configs[n.uid]);
    }
    if (cfg.contains("severity") && cfg["severity"].is_string() && n.resource_type == "test") {
      // dbt keeps what the user wrote; only the default is upper-case
    }
    for (const char* hook : {"pre-hook", "post-hook"}) {
      if (cfg.contains(hook) && !qel::is_empty(cfg[hook])) unsupported("hooks (" + std::string(hook) + " of " + node_label(n) + ")");
    }
    n.config = cfg;
    n.unrendered = unrendered;
    n.tags.clear();
    for (const auto& t : cfg["tags"]) n.tags.push_back(str_of(t));
    n.meta = cfg["meta"];
    n.alias = qel::is_empty(cfg["alias"]) ? n.name : str_of(cfg["alias"]);
    n.database = qel::is_empty(cfg["database"]) ? p.target.database : str_of(cfg["database"]);
    n.schema = schema_for(p, cfg["schema"]);
    std::string mat = str_of(cfg["materialized"]);
    bool relational = n.resource_type == "model" || n.resource_type == "seed";
    if (relational && mat != "ephemeral") {
      n.relation_name = relation_text(p, n.database, n.schema, n.alias);
    } else if (n.resource_type == "test" && (qel::is_empty(cfg["store_failures"]) == false || !qel::is_empty(cfg["store_failures_as"]))) {
      n.relation_name = relation_text(p, n.database, n.schema, n.alias);
    }
  }

  // disabled nodes leave the graph
  std::vector<Node> kept;
  std::map<std::string, std::string> disabled;  // name -> uid
  for (auto& n : p.nodes) {
    if (n.config["enabled"].is_boolean() && !n.config["enabled"].get<bool>()) {
      disabled[n.name] = n.uid;
      continue;
    }
    kept.push_back(std::move(n));
  }
  p.nodes = std::move(kept);
  p.node_index.clear();
  for (std::size_t i = 0; i < p.nodes.size(); ++i) p.node_index[p.nodes[i].uid] = i;

  // refs and sources become edges
  std::map<std::string, std::string> by_name;
  for (const auto& n : p.nodes) {
    if (n.resource_type == "model" || n.resource_type == "seed") by_name[n.name] = n.uid;
  }
  for (auto& n : p.nodes) {
    std::string kind = n.resource_type == "test" ? "Test" : n.resource_type == "analysis" ? "Analysis" : "Model";
    n.depends_on.clear();
    for (const auto& r : n.refs) {
      std::string name = str_of(r["name"]);
      auto it = by_name.find(name);
      if (it == by_name.end()) {
        std::string why = disabled.count(name) ? "which is disabled" : "which was not found";
        throw DbtError("Compilation Error\n  " + kind + " '" + n.uid + "' (" + n.ofp + ") depends on a node named '" + name + "' " + why);
      }
      if (std::find(n.depends_on.begin(), n.depends_on.end(), it->second) == n.depends_on.end()) n.depends_on.push_back(it->second);
    }
    for (const auto& s : n.sources) {
      std::string uid = "source." + p.name + "." + str_of(s[0]) + "." + str_of(s[1]);
      if (!p.source_index.count(uid)) {
        throw DbtError("Compilation Error\n  " + kind + " '" + n.uid + "' (" + n.ofp + ") depends on a source named '" + str_of(s[0]) + "." + str_of(s[1]) + "' which was not found");
      }
      if (std::find(n.depends_on.begin(), n.depends_on.end(), uid) == n.depends_on.end()) n.depends_on.push_back(uid);
    }
    if (n.test_target.is_array() && n.test_target[0] != "source") {
      auto it = by_name.find(str_of(n.test_target[1]));
      if (it != by_name.end()) n.attached_node = it->second;
    }
  }
  // a cycle stops the parse, as dbt's graph check does
  std::map<std::string, int> state;
  std::vector<std::string> stack;
  std::function<void(const std::string&)> visit = [&](const std::string& uid) {
    int& st = state[uid];
    if (st == 2) return;
    if (st == 1) {
      auto at = std::find(stack.begin(), stack.end(), uid);
      std::string path;
      for (auto it = at; it != stack.end(); ++it) path += *it + " --> ";
      throw DbtError("Found a cycle: " + path + uid);
    }
    st = 1;
    stack.push_back(uid);
    if (const Node* n = p.find_node(uid)) {
      for (const auto& d : n->depends_on) visit(d);
    }
    stack.pop_back();
    state[uid] = 2;
  };
  for (const auto& n : p.nodes) visit(n.uid);
}

// ---- compile ------------------------------------------------------------------------------------

namespace {

struct CompileState {
  std::vector<std::pair<std::string, std::string>> ctes;  // (cte name, sql), dependencies first
};

std::string compile_with(const Project& p, const Node& n, bool incremental, CompileState& st);

Value ref_relation(const Project& p, const Node& from, const std::vector<Value>& args, CompileState& st) {
  std::string name = str_of(args.back());
  for (const auto& n : p.nodes) {
    if ((n.resource_type == "model" || n.resource_type == "seed") && n.name == name) {
      if (str_of(n.config["materialized"]) == "ephemeral") {
        std::string cte = "__dbt__cte__" + n.name;
        bool have = false;
        for (const auto& c : st.ctes) have = have || c.first == cte;
        if (!have) {
          std::string sql = compile_with(p, n, false, st);
          st.ctes.emplace_back(cte, sql);
        }
        return make_relation(cte, "", "", cte);
      }
      return make_relation(relation_text(p, n.database, n.schema, n.alias), n.database, n.schema, n.alias);
    }
  }
  throw JinjaError("Model '" + from.uid + "' (" + from.ofp + ") depends on a node named '" + name + "' which was not found");
}

Value source_relation(const Project& p, const std::vector<Value>& args) {
  if (args.size() != 2) throw JinjaError("source() takes exactly two arguments (" + std::to_string(args.size()) + " given)");
  std::string uid = "source." + p.name + "." + str_of(args[0]) + "." + str_of(args[1]);
  const Source* s = p.find_source(uid);
  if (!s) throw JinjaError("depends on a source named '" + str_of(args[0]) + "." + str_of(args[1]) + "' which was not found");
  return make_relation(s->relation_name, s->database, s->schema, s->identifier);
}

JinjaContext compile_context(const Project& p, const Node& n, bool incremental, CompileState& st) {
  JinjaContext ctx;
  ctx.lookup = [&p, &n](const std::string& name) -> std::optional<Value> {
    if (name == "this") return make_relation(relation_text(p, n.database, n.schema, n.alias), n.database, n.schema, n.alias);
    if (name == "target") return target_value(p);
    return std::nullopt;
  };
  ctx.call = [&p, &n, incremental, &st](const std::string& fn, const std::vector<Value>& args, const Kwargs& kw) -> Value {
    if (fn == "ref") {
      if (args.empty() || args.size() > 2) throw JinjaError("ref() takes at most two arguments");
      return ref_relation(p, n, args, st);
    }
    if (fn == "source") return source_relation(p, args);
    if (fn == "config") return "";
    if (fn == "var") return var_value(p, n.name, args);
    if (fn == "env_var") return env_var_value(args, false);
    if (fn == "is_incremental") return incremental;
    (void)kw;
    throw JinjaError("'" + fn + "' is undefined" + UNDEFINED_TAIL);
  };
  return ctx;
}

std::string compile_with(const Project& p, const Node& n, bool incremental, CompileState& st) {
  if (n.test_metadata.is_object()) return generic_test_sql(p, n);
  try {
    return render(n.raw_code, compile_context(p, n, incremental, st));
  } catch (const JinjaError& e) {
    compilation_error(n, e.what());
  }
}

std::string inject_ctes(const std::string& sql, const CompileState& st) {
  if (st.ctes.empty()) return sql;
  std::vector<std::string> parts;
  for (const auto& [name, body] : st.ctes) parts.push_back(name + " as (\n" + body + "\n)");
  std::string prefix = "with " + text::join(parts, ",\n");
  static const qel::Regex with_re(R"re(^\s*with\s)re", qel::Regex::IGNORECASE);
  if (auto m = with_re.match(sql)) return prefix + ",\n" + sql.substr(m->end());
  return prefix + "\n" + sql;
}

}  // namespace

std::string compile_sql(const Project& p, const Node& node, bool incremental) {
  CompileState st;
  std::string sql = compile_with(p, node, incremental, st);
  return inject_ctes(sql, st);
}

std::string compile_inline(const Project& p, const std::string& sql) {
  Node n;
  n.resource_type = "sql_operation";
  n.name = "inline_query";
  n.uid = "sql_operation." + p.name + ".inline_query";
  n.ofp = "from remote system.sql";
  n.database = p.target.database;
  n.schema = p.target.schema;
  n.alias = "inline_query";
  n.raw_code = sql;
  CompileState st;
  std::string out;
  try {
    out = render(sql, compile_context(p, n, false, st));
  } catch (const JinjaError& e) {
    throw DbtError("Compilation Error in sql_operation inline_query (from remote system.sql)\n  " + std::string(e.what()));
  }
  return inject_ctes(out, st);
}

namespace {
// The relation a generic test reads: [kind, model or source name, source table].
std::string test_relation(const Project& p, const Value& target) {
  if (!target.is_array() || target.size() < 3) return "";
  if (target[0] == "source") {
    const Source* s = p.find_source("source." + p.name + "." + str_of(target[1]) + "." + str_of(target[2]));
    return s ? s->relation_name : "";
  }
  for (const auto& m : p.nodes) {
    if ((m.resource_type == "model" || m.resource_type == "seed") && m.name == str_of(target[1])) {
      if (str_of(m.config["materialized"]) == "ephemeral") return "__dbt__cte__" + m.name;
      return relation_text(p, m.database, m.schema, m.alias);
    }
  }
  return "";
}
}  // namespace

std::string generic_test_sql(const Project& p, const Node& n) {
  const Value& md = n.test_metadata;
  std::string type = str_of(md["name"]);
  const Value& kw = md["kwargs"];
  std::string rel = test_relation(p, n.test_target);
  if (!qel::is_empty(n.config["where"])) rel = "(select * from " + rel + " where " + str_of(n.config["where"]) + ") dbt_subquery";
  std::string col = str_of(kw.contains("column_name") ? kw["column_name"] : Value());
  bool store = !qel::is_empty(n.config["store_failures"]) || !qel::is_empty(n.config["store_failures_as"]);
  if (type == "not_null") {
    return "\n\n\n\nselect " + (store ? std::string("*") : col) + "\nfrom " + rel + "\nwhere " + col + " is null\n\n\n";
  }
  if (type == "unique") {
    return "\n\n\nselect\n    " + col + " as unique_field,\n    count(*) as n_records\n\nfrom " + rel + "\nwhere " + col +
           " is not null\ngroup by " + col + "\nhaving count(*) > 1\n\n\n";
  }
  if (type == "accepted_values") {
    bool q = !kw.contains("quote") || kw["quote"].is_null() || (kw["quote"].is_boolean() && kw["quote"].get<bool>());
    std::vector<std::string> vals;
    for (const auto& v : kw["values"]) vals.push_back(q ? "'" + text::replace_all(jinja_str(v), "'", "''") + "'" : jinja_str(v));
    return "\n    \n    \n\nwith all_values as (\n\n    select\n        " + col + " as value_field,\n        count(*) as n_records\n\n    from " +
           rel + "\n    group by " + col + "\n\n)\n\nselect *\nfrom all_values\nwhere value_field not in (\n    " +
           text::join(vals, ",") + "\n)\n\n\n";
  }
  if (type == "relationships") {
    std::string to_rel;
    std::string to = str_of(kw["to"]);
    static const qel::Regex ref_re(R"re(^\s*ref\(\s*['"]([^'"]+)['"]\s*\)\s*$)re");
    static const qel::Regex src_re(R"re(^\s*source\(\s*['"]([^'"]+)['"]\s*,\s*['"]([^'"]+)['"]\s*\)\s*$)re");
    if (auto m = ref_re.match(to)) {
      to_rel = test_relation(p, Value::array({"model", m->str(1), ""}));
    } else if (auto m2 = src_re.match(to)) {
      to_rel = test_relation(p, Value::array({"source", m2->str(1), m2->str(2)}));
    }
    std::string field = str_of(kw["field"]);
    return "\n    \n    \n\nwith child as (\n    select " + col + " as from_field\n    from " + rel + "\n    where " + col +
           " is not null\n),\n\nparent as (\n    select " + field + " as to_field\n    from " + to_rel +
           "\n)\n\nselect\n    from_field\n\nfrom child\nleft join parent\n    on child.from_field = parent.to_field\n\nwhere parent.to_field is null\n\n\n";
  }
  return "";
}

// ---- manifest -----------------------------------------------------------------------------------

Value artifact_metadata(const Project& p, const std::string& schema_url) {
  Value m = Value::object();
  m["dbt_schema_version"] = schema_url;
  m["dbt_version"] = "1.8.0";
  m["generated_at"] = qel::timefmt::format_utc(qel::timefmt::now(), "%Y-%m-%dT%H:%M:%S.%fZ");
  m["invocation_id"] = p.invocation_id;
  m["env"] = Value::object();
  return m;
}

Value node_json(const Project& p, const Node& n) {
  Value j = Value::object();
  j["database"] = n.database;
  j["schema"] = n.schema;
  j["name"] = n.name;
  j["resource_type"] = n.resource_type;
  j["package_name"] = n.package;
  j["path"] = n.path;
  j["original_file_path"] = n.ofp;
  j["unique_id"] = n.uid;
  j["fqn"] = n.fqn;
  j["alias"] = n.alias;
  j["checksum"] = n.test_metadata.is_object() ? Value{{"name", "none"}, {"checksum", ""}}
                                               : Value{{"name", "sha256"}, {"checksum", n.checksum}};
  j["config"] = n.config;
  j["tags"] = n.tags;
  j["description"] = n.description;
  j["columns"] = n.columns;
  j["meta"] = n.meta;
  j["group"] = nullptr;
  j["docs"] = n.config.contains("docs") ? n.config["docs"] : Value{{"show", true}, {"node_color", nullptr}};
  j["patch_path"] = n.patch_path ? Value(*n.patch_path) : Value();
  j["build_path"] = nullptr;
  j["unrendered_config"] = n.unrendered;
  j["created_at"] = p.started_at;
  j["relation_name"] = n.relation_name ? Value(*n.relation_name) : Value();
  j["raw_code"] = n.raw_code;
  if (n.resource_type == "seed") {
    j["root_path"] = p.dir;
    j["depends_on"] = Value{{"macros", Value::array()}};
    return j;
  }
  j["language"] = n.language;
  j["refs"] = n.refs;
  j["sources"] = n.sources;
  j["metrics"] = Value::array();
  j["depends_on"] = Value{{"macros", n.macros}, {"nodes", n.depends_on}};
  j["compiled_path"] = n.compiled_path ? Value(*n.compiled_path) : Value();
  if (n.compiled_code) {
    j["compiled"] = true;
    j["compiled_code"] = *n.compiled_code;
    j["extra_ctes_injected"] = true;
    j["extra_ctes"] = Value::array();
  }
  j["contract"] = Value{{"enforced", false}, {"alias_types", true}, {"checksum", nullptr}};
  if (n.resource_type == "model") {
    j["access"] = "protected";
    j["constraints"] = Value::array();
    j["version"] = nullptr;
    j["latest_version"] = nullptr;
    j["deprecation_date"] = nullptr;
  }
  if (n.test_metadata.is_object()) {
    j["column_name"] = n.column_name ? Value(*n.column_name) : Value();
    j["file_key_name"] = n.file_key_name ? Value(*n.file_key_name) : Value();
    j["attached_node"] = n.attached_node ? Value(*n.attached_node) : Value();
    j["test_metadata"] = n.test_metadata;
  }
  return j;
}

Value source_json(const Project& p, const Source& s) {
  Value j = Value::object();
  j["database"] = s.database;
  j["schema"] = s.schema;
  j["name"] = s.name;
  j["resource_type"] = "source";
  j["package_name"] = s.package;
  j["path"] = s.ofp;
  j["original_file_path"] = s.ofp;
  j["unique_id"] = s.uid;
  j["fqn"] = s.fqn;
  j["source_name"] = s.source_name;
  j["source_description"] = s.source_description;
  j["loader"] = s.loader;
  j["identifier"] = s.identifier;
  j["quoting"] = Value{{"database", nullptr}, {"schema", nullptr}, {"identifier", nullptr}, {"column", nullptr}};
  j["loaded_at_field"] = s.loaded_at_field;
  j["freshness"] = s.freshness;
  j["external"] = nullptr;
  j["description"] = s.description;
  j["columns"] = s.columns;
  j["meta"] = s.meta;
  j["source_meta"] = s.source_meta;
  j["tags"] = s.tags;
  j["config"] = s.config;
  j["patch_path"] = nullptr;
  j["unrendered_config"] = Value::object();
  j["relation_name"] = s.relation_name;
  j["created_at"] = p.started_at;
  return j;
}

std::map<std::string, std::vector<std::string>> child_map(const Project& p) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& n : p.nodes) out[n.uid];
  for (const auto& s : p.sources) out[s.uid];
  for (const auto& n : p.nodes) {
    for (const auto& d : n.depends_on) out[d].push_back(n.uid);
  }
  for (auto& [k, v] : out) std::sort(v.begin(), v.end());
  return out;
}

Value manifest_json(const Project& p) {
  Value m = Value::object();
  Value meta = artifact_metadata(p, "https://schemas.getdbt.com/dbt/manifest/v12.json");
  meta["project_name"] = p.name;
  meta["project_id"] = md5_hex(p.name);
  meta["user_id"] = nullptr;
  meta["send_anonymous_usage_stats"] = false;
  meta["adapter_type"] = p.target.type;
  m["metadata"] = meta;
  Value nodes = Value::object();
  for (const auto& n : p.nodes) nodes[n.uid] = node_json(p, n);
  m["nodes"] = nodes;
  Value sources = Value::object();
  for (const auto& s : p.sources) sources[s.uid] = source_json(p, s);
  m["sources"] = sources;
  m["macros"] = Value::object();
  Value docs = Value::object();
  for (const auto& [name, body] : p.docs) {
    std::string uid = "doc." + p.name + "." + name;
    docs[uid] = Value{{"name", name}, {"resource_type", "doc"}, {"package_name", p.name}, {"path", ""},
                      {"original_file_path", ""}, {"unique_id", uid}, {"block_contents", body}};
  }
  m["docs"] = docs;
  m["exposures"] = Value::object();
  m["metrics"] = Value::object();
  m["groups"] = Value::object();
  m["selectors"] = Value::object();
  m["disabled"] = Value::object();
  Value parents = Value::object();
  for (const auto& n : p.nodes) {
    std::vector<std::string> d = n.depends_on;
    std::sort(d.begin(), d.end());
    parents[n.uid] = d;
  }
  for (const auto& s : p.sources) parents[s.uid] = Value::array();
  m["parent_map"] = parents;
  Value children = Value::object();
  auto cm = child_map(p);
  for (const auto& n : p.nodes) children[n.uid] = cm[n.uid];
  for (const auto& s : p.sources) children[s.uid] = cm[s.uid];
  m["child_map"] = children;
  m["group_map"] = Value::object();
  m["saved_queries"] = Value::object();
  m["semantic_models"] = Value::object();
  m["unit_tests"] = Value::object();
  return m;
}

}  // namespace dbt_standin

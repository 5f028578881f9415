// Reading dbt_project.yml, --vars and the active profile output.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "context.hpp"
#include "project.hpp"
#include "project_detail.hpp"
#include "qel/core/envvars.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/core/yaml.hpp"

namespace dbt_standin {

using namespace detail;
namespace paths = qel::paths;
namespace text = qel::text;

namespace {

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The Jinja of dbt_project.yml's own values (paths and the like), rendered once the target is
// known. The resource trees are rendered for each node, vars when read, hooks when they run.
void render_project_values(Project& p) {
  static const std::set<std::string> later = {"name",         "profile",    "vars",       "models",  "seeds",
                                              "data_tests",   "tests",      "snapshots",  "sources", "analyses",
                                              "on-run-start", "on-run-end", "unit_tests", "dispatch"};
  DbtContext ctx(p, "dbt_project.yml", false);
  for (auto it = p.yml.begin(); it != p.yml.end(); ++it) {
    if (later.count(it.key())) continue;
    try {
      *it = render_yaml_value(ctx, *it);
    } catch (const JinjaError& e) {
      throw DbtError("Compilation Error\n  Could not render " + it.key() +
                     " in dbt_project.yml: " + std::string(e.what()));
    }
  }
}

// dbt_project.yml: its document, name, profile, version and vars.
void read_project_file(Project& p) {
  std::string proj_file = paths::join(p.dir, "dbt_project.yml");
  if (!paths::is_file(proj_file)) {
    throw DbtError("Runtime Error\n  No dbt_project.yml found at expected path " + proj_file +
                   "\n  Verify that each entry within packages.yml (and their transitive dependencies) contains a file "
                   "named dbt_project.yml\n");
  }
  try {
    p.yml = qel::load_yaml(qel::files::read_regular_text(proj_file));
  } catch (const std::exception& e) {
    throw DbtError("Runtime Error\n  Syntax error near line: " + std::string(e.what()));
  }
  if (!p.yml.is_object()) throw DbtError("Runtime Error\n  dbt_project.yml does not parse to a dictionary");
  p.name = value_text(member(p.yml, "name"));
  if (p.name.empty()) throw DbtError("Runtime Error\n  at path []: 'name' is a required property");
  try {
    p.profile_name = value_text(render_profile_value(member(p.yml, "profile")));
  } catch (const JinjaError& e) {
    throw DbtError("Runtime Error\n  Could not render the profile of dbt_project.yml: " + std::string(e.what()));
  }
  p.version = value_text(member(p.yml, "version"));
  if (member(p.yml, "vars").is_object()) p.project_vars = member(p.yml, "vars");
}

// The --vars of the command line, a YAML dictionary.
void read_cli_vars(Project& p, const Flags& flags) {
  if (flags.vars_text && !text::strip(*flags.vars_text).empty()) {
    Value v;
    try {
      v = qel::load_yaml(*flags.vars_text);
    } catch (const std::exception& e) {
      throw DbtError("Runtime Error\n  The --vars argument must be a YAML dictionary, but was of type 'str'");
    }
    if (!v.is_object())
      throw DbtError("Runtime Error\n  The --vars argument must be a YAML dictionary, but was of type '" +
                     std::string(v.is_array() ? "list" : "str") + "'");
    p.cli_vars = v;
  }
}

// profiles.yml: --profiles-dir, $DBT_PROFILES_DIR, the current folder, ~/.dbt
std::string profiles_path(const Flags& flags) {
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
  return paths::join(paths::expand_home(dir), "profiles.yml");
}

// The project's profile in profiles.yml.
Value read_profile(const Project& p) {
  Value profiles;
  if (paths::is_file(p.profiles_path)) {
    try {
      profiles = qel::load_yaml(qel::files::read_regular_text(p.profiles_path));
    } catch (const std::exception& e) {
      throw DbtError("Runtime Error\n  Syntax error near line: " + std::string(e.what()));
    }
  }
  if (!profiles.is_object() || !profiles.contains(p.profile_name) || !profiles[p.profile_name].is_object()) {
    throw DbtError("Runtime Error\n  Could not find profile named '" + p.profile_name + "'");
  }
  return profiles[p.profile_name];
}

// The target's name and its output, rendered.
std::pair<std::string, Value> target_output(const Project& p, const Value& prof, const Flags& flags) {
  // dbt renders the whole profile, so `target:` may name its output through an env_var() too.
  std::string tname = "default";
  if (flags.target && !flags.target->empty()) {
    tname = *flags.target;
  } else {
    try {
      tname = value_text(render_profile_value(member(prof, "target")), "default");
    } catch (const JinjaError& e) {
      throw DbtError("Runtime Error\n  Could not render the target of profile \"" + p.profile_name + "\": " + e.what());
    }
  }
  Value outputs = member(prof, "outputs");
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
    // The adapter reads its keys under every name it knows them by (dbt-postgres's `pass`).
    out = qel::envvars::with_canonical_keys(render_profile_value(outputs[tname]));
  } catch (const JinjaError& e) {
    throw DbtError("Runtime Error\n  Credentials in profile \"" + p.profile_name + "\", target \"" + tname +
                   "\" invalid: " + e.what());
  } catch (const qel::envvars::KeyAliasConflict& e) {
    throw DbtError("Runtime Error\n  Credentials in profile \"" + p.profile_name + "\", target \"" + tname +
                   "\" invalid: " + e.what());
  }
  return {tname, out};
}

// The target `tname` whose output is `out`, as the adapter of its type reads it.
void fill_target(Project& p, const std::string& tname, const Value& out, const Flags& flags) {
  Target& t = p.target;
  t.profile = p.profile_name;
  t.name = tname;
  t.output = out;
  t.type = text::ascii_lower(value_text(member(out, "type")));
  Value threads = member(out, "threads");
  t.threads = threads.is_number_integer() ? threads.get<int>() : 1;
  if (flags.threads) t.threads = std::max(1, std::atoi(flags.threads->c_str()));
  t.schema = value_text(member(out, "schema"), "main");
  if (t.type == "duckdb") {
    t.path = value_text(member(out, "path"), ":memory:");
    if (t.path != ":memory:") {
      t.path = paths::expand_home(t.path);
      // As dbt 1.5 and later: a relative path is taken from the current folder, whatever
      // --project-dir says.
      t.path = paths::abspath(t.path);
    }
    t.database = t.path == ":memory:" ? "memory" : stem_of(t.path);
    // dbt-duckdb's attach: list, each file a database of its own, named by its alias or its stem.
    const Value attach = member(out, "attach");
    if (!attach.is_null() && !attach.is_array())
      throw DbtError("Runtime Error\n  Credentials in profile \"" + p.profile_name + "\", target \"" + tname +
                     "\" invalid: attach must be a list");
    for (const Value& entry : attach.is_array() ? attach : Value::array()) {
      Attachment a;
      a.path = value_text(member(entry, "path"));
      if (a.path.empty())
        throw DbtError("Runtime Error\n  Credentials in profile \"" + p.profile_name + "\", target \"" + tname +
                       "\" invalid: an attach entry has no path");
      if (a.path.find(':') == std::string::npos) a.path = paths::abspath(paths::expand_home(a.path));
      a.alias = value_text(member(entry, "alias"), stem_of(a.path));
      a.type = text::ascii_lower(value_text(member(entry, "type")));
      const Value read_only = member(entry, "read_only");
      a.read_only = read_only.is_boolean() ? read_only.get<bool>() : text::ascii_lower(value_text(read_only)) == "true";
      t.attach.push_back(std::move(a));
    }
  } else if (t.type == "sqlite") {
    t.database = value_text(member(out, "database"), "main");
    Value sp = member(out, "schemas_and_paths");
    if (sp.is_object()) {
      for (auto it = sp.begin(); it != sp.end(); ++it) t.schema_paths[it.key()] = paths::expand_home(value_text(*it));
    }
    t.schema_directory = paths::expand_home(value_text(member(out, "schema_directory")));
  } else if (t.type == "postgres") {
    // As dbt-postgres reads its credentials: the database (`dbname` too, read as `database` with
    // the output), and the schema has no default. Nothing here connects: the stand-in parses,
    // lists and compiles for PostgreSQL, and its verbs that need the server say they cannot run
    // (open_engine).
    t.database = qel::nonempty_text(member(out, "database"));
    t.schema = qel::nonempty_text(member(out, "schema"));
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"host", qel::nonempty_text(member(out, "host"))},
                                                          {"user", qel::nonempty_text(member(out, "user"))},
                                                          {"database", t.database},
                                                          {"schema", t.schema}}) {
      if (value.empty())
        throw DbtError("Runtime Error\n  Credentials in profile \"" + p.profile_name + "\", target \"" + tname +
                       "\" invalid: '" + key + "' is a required property");
    }
  } else {
    // A stand-in, not dbt: it says which adapters it has, so that a project on another engine is
    // not taken for a broken one.
    throw DbtError("Runtime Error\n  Could not find adapter type " + t.type +
                   "! (this dbt stand-in has the duckdb, sqlite and postgres adapters only)");
  }
}

// A folder list that dbt 1.0 renamed: the new key when the project sets it, else the old one with
// dbt's deprecation warning, else the default.
std::vector<std::string> renamed_paths(Project& p, const std::string& key, const std::string& old_key,
                                       const std::string& fallback) {
  if (!member(p.yml, key).is_null() || member(p.yml, old_key).is_null())
    return str_list(member(p.yml, key), {fallback});
  p.warnings.push_back("[WARNING]: Deprecated functionality\nThe `" + old_key + "` config has been renamed to `" + key +
                       "`. Please update your `dbt_project.yml` configuration to reflect this change.");
  return str_list(member(p.yml, old_key), {fallback});
}

// The project's folders, as dbt_project.yml names them (rendered).
void read_project_paths(Project& p) {
  p.model_paths = renamed_paths(p, "model-paths", "source-paths", "models");
  p.seed_paths = renamed_paths(p, "seed-paths", "data-paths", "seeds");
  p.test_paths = str_list(member(p.yml, "test-paths"), {"tests"});
  p.analysis_paths = str_list(member(p.yml, "analysis-paths"), {"analyses"});
  p.macro_paths = str_list(member(p.yml, "macro-paths"), {"macros"});
  p.snapshot_paths = str_list(member(p.yml, "snapshot-paths"), {"snapshots"});
  // Docs blocks are looked for in every resource folder unless docs-paths names its own.
  std::vector<std::string> every = p.model_paths;
  for (const auto* more : {&p.seed_paths, &p.analysis_paths, &p.macro_paths, &p.snapshot_paths})
    every.insert(every.end(), more->begin(), more->end());
  p.docs_paths = str_list(member(p.yml, "docs-paths"), every);
  if (member(p.yml, "target-path").is_string()) p.target_path = member(p.yml, "target-path").get<std::string>();
  if (member(p.yml, "log-path").is_string()) p.log_path = member(p.yml, "log-path").get<std::string>();
}

}  // namespace

Project load_project(const Flags& flags) {
  Project p;
  p.dir = paths::abspath(flags.project_dir.empty() ? "." : flags.project_dir);
  p.started_at = qel::timefmt::now();
  p.invocation_id = new_uuid();
  read_project_file(p);
  read_cli_vars(p, flags);
  p.profiles_path = profiles_path(flags);
  const Value prof = read_profile(p);
  const auto [tname, out] = target_output(p, prof, flags);
  fill_target(p, tname, out, flags);
  render_project_values(p);
  read_project_paths(p);
  // Where the artifacts go, as dbt takes it: the flag, else DBT_TARGET_PATH, else the project's
  // target-path (relative to the project).
  if (const char* env = std::getenv("DBT_TARGET_PATH"); env && *env) p.target_path = env;
  if (flags.target_path && !flags.target_path->empty()) p.target_path = *flags.target_path;
  return p;
}

}  // namespace dbt_standin

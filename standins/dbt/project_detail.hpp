// What the stages of reading a project (load, parse, compile, manifest) share with each other.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "project.hpp"

namespace dbt_standin::detail {

using qel::member;
using qel::Value;
using qel::value_text;

// The tail of dbt's message for a name that Jinja does not know.
extern const char* const UNDEFINED_TAIL;

// A string as a one-item list, a list as the texts of its items, anything else `dflt`.
std::vector<std::string> str_list(const Value& v, std::vector<std::string> dflt);
// env_var() in Jinja; names starting DBT_ENV_SECRET only where `allow_secret`.
Value env_var_value(const std::vector<Value>& args, bool allow_secret);
// var(): --vars first, then the project's vars (its own scope first), then the default argument.
Value var_value(const Project& p, const std::string& node_name, const std::vector<Value>& args);
// `target` in Jinja.
Value target_value(const Project& p);
// DbtError "Compilation Error in <node label>".
[[noreturn]] void compilation_error(const Node& n, const std::string& msg);
// A test argument written as ref('name') or source('source', 'table'): the names it gives.
std::optional<std::string> ref_argument(const Value& v);
std::optional<std::pair<std::string, std::string>> source_argument(const Value& v);
// A file name without its last extension.
std::string stem_of(const std::string& file);

// What source() renders to for a DuckDB source whose meta (the table's over its block's) names an
// `external_location`: the pattern with its fields filled in by the meta's `formatter`, a path put in
// single quotes; nullopt when the meta names none. DbtError when the pattern does not fill in.
std::optional<std::string> external_location(const Source& s);

// The members that name a resource in the manifest, in its order: name, resource_type,
// package_name, path, original_file_path, unique_id, fqn.
void put_names(Value& j, const std::string& name, const std::string& resource_type, const std::string& package,
               const std::string& path, const std::string& ofp, const std::string& uid,
               const std::vector<std::string>& fqn);

// dbt's config merge: tags and hooks add up, dictionaries update, everything else is replaced.
void merge_config(Value& into, const Value& more);
// The section of dbt_project.yml and of properties YAML that holds a resource type's entries.
std::string section_for(const std::string& rt);
// DbtError for what the stand-in does not do (hooks, Python models, ...).
[[noreturn]] void unsupported(const std::string& what);

// The stages of parse that follow reading the files (project_configs.cpp): every node's config
// (defaults, the dbt_project.yml trees, then `yml_configs` and `sql_configs` by unique id); the
// disabled nodes dropped, their names (name -> unique id) returned; refs and sources turned into
// edges; a cycle stops the parse, as dbt's graph check does.
void configure_nodes(Project& p, const std::map<std::string, Value>& yml_configs,
                     const std::map<std::string, Value>& sql_configs);
std::map<std::string, std::string> drop_disabled(Project& p);
void link_edges(Project& p, const std::map<std::string, std::string>& disabled);
void check_cycles(const Project& p);

// A generic test of properties YAML waiting for every node to be read (project_generic_tests.cpp).
struct PendingTest {
  Value def;                // the YAML test entry
  std::string target_kind;  // "model", "source", "seed"
  std::string target_name;  // model name, or source name
  std::string table;        // source table
  std::optional<std::string> column;
  std::string yml;                   // original file path
  std::vector<std::string> folders;  // of the yml, under its resource path
};

// Each pending test as a test node; two tests of one name stop the parse.
void add_generic_tests(Project& p, const std::vector<PendingTest>& tests);

}  // namespace dbt_standin::detail

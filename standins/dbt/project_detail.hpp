// What the stages of reading a project (load, parse, compile, manifest) share with each other.
#pragma once

#include <string>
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
// A file name without its last extension.
std::string stem_of(const std::string& file);

}  // namespace dbt_standin::detail

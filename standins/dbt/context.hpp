// dbt's Jinja context, shared by every place that renders a project's Jinja (nodes at parse and at
// compile, dbt_project.yml values, properties YAML): target, var, env_var, invocation_id,
// run_started_at, execute, modules.datetime, exceptions, log, print, the project's macros with
// adapter.dispatch, and dbt's own macros that projects call (the cross-database ones, the
// generate_*_name defaults). What belongs to one node (ref, source, config, this, ...) is answered
// by the caller's hooks first.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "jinja.hpp"
#include "project.hpp"

namespace dbt_standin {

struct NodeHooks {
  // Names of the node (this, ...); nullopt when the name is not the node's.
  std::function<std::optional<qel::Value>(const std::string& name)> lookup;
  // Calls of the node (ref, source, config, is_incremental, ...); nullopt when not the node's.
  std::function<std::optional<qel::Value>(const std::string& fn, const std::vector<qel::Value>& args,
                                          const Kwargs& kwargs)>
      call;
};

class DbtContext {
 public:
  // `where` names the node or file in var()'s messages; `execute` is dbt's `execute` flag (false
  // while parsing).
  DbtContext(const Project& p, std::string where, bool execute, NodeHooks hooks = {});
  DbtContext(const DbtContext&) = delete;
  DbtContext& operator=(const DbtContext&) = delete;

  const JinjaContext& jinja() const { return ctx_; }
  std::string render(const std::string& source) const { return dbt_standin::render(source, ctx_); }
  qel::Value render_native(const std::string& source) const { return dbt_standin::render_native(source, ctx_); }
  // Calls a macro (the project's, else dbt's) by name.
  qel::Value call(const std::string& name, const std::vector<qel::Value>& args, const Kwargs& kwargs = {});
  // Renders for a node of an installed package: its own macros answer to their bare names.
  void set_package(const std::string& package) { packages_ = {package}; }

  // Unique ids of the macros the rendered text called itself (not those called by macros), in
  // the order of their first call.
  std::vector<std::string> macros_used;

 private:
  const Project& p_;
  std::string where_;
  bool execute_;
  NodeHooks hooks_;
  JinjaContext ctx_;
  int depth_ = 0;
  std::vector<std::string> packages_;  // the package whose code runs now, innermost last

  std::optional<qel::Value> lookup(const std::string& name) const;
  qel::Value dispatch_call(const std::string& fn, const std::vector<qel::Value>& args, const Kwargs& kwargs);
  qel::Value dispatch(const std::vector<qel::Value>& args, const Kwargs& kwargs) const;
  void used(const std::string& uid);
  // A project macro called from this context's text or from a macro.
  qel::Value nested(const ProjectMacro& m, const std::vector<qel::Value>& args, const Kwargs& kwargs);
  // The package whose macro runs now; "" for the project's own code.
  std::string running_package() const;
};

// Whether a text holds Jinja ({{, {% or {#).
bool has_jinja(const std::string& s);
// A YAML value with the Jinja of its texts rendered natively, as dbt renders dbt_project.yml and
// config: values.
qel::Value render_yaml_value(const DbtContext& ctx, const qel::Value& v);
// A properties YAML entry (a source with its tables and columns) rendered as dbt renders it:
// every text natively, but those under `description` (rendered later, with doc()) and `tests` or
// `data_tests` (rendered when the tests are made).
qel::Value render_properties_entry(const DbtContext& ctx, const qel::Value& entry);

// dbt's own macro `name` for the project's adapter: the SQL text (or value) it gives, nullopt when
// dbt has no such macro here.
std::optional<qel::Value> builtin_macro(const Project& p, const std::string& name, const std::vector<qel::Value>& args,
                                        const Kwargs& kwargs);
bool is_builtin_macro(const std::string& name);

// The schema, alias and database dbt chooses for a node: the project's generate_schema_name,
// generate_alias_name and generate_database_name where it has them, else dbt's defaults.
void apply_generated_names(const Project& p, Node& n);

// The node as a Jinja value (`node` of generate_schema_name, `model`).
qel::Value node_value(const Node& n);

}  // namespace dbt_standin

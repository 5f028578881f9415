#include "context.hpp"

#include <algorithm>

#include "console.hpp"
#include "project_detail.hpp"
#include "qel/core/duck.hpp"
#include "qel/core/text.hpp"

namespace dbt_standin {

using namespace detail;
namespace text = qel::text;

namespace {

// Names that stand for a namespace of calls: attributes of them are called through `call`.
bool is_namespace(const Project& p, const std::string& name) {
  return name == "dbt" || name == "adapter" || name == "exceptions" || name == "modules" || name == p.name ||
         p.packages.count(name);
}

std::string arg_text(const std::vector<Value>& args, const Kwargs& kw, std::size_t i, const char* name) {
  for (const auto& [k, v] : kw) {
    if (k == name) return jinja_str(v);
  }
  if (i < args.size()) return jinja_str(args[i]);
  return "";
}

}  // namespace

DbtContext::DbtContext(const Project& p, std::string where, bool execute, NodeHooks hooks)
    : p_(p), where_(std::move(where)), execute_(execute), hooks_(std::move(hooks)) {
  ctx_.lookup = [this](const std::string& name) { return lookup(name); };
  ctx_.call = [this](const std::string& fn, const std::vector<Value>& args, const Kwargs& kw) {
    return dispatch_call(fn, args, kw);
  };
}

std::optional<Value> DbtContext::lookup(const std::string& name) const {
  if (hooks_.lookup) {
    if (auto v = hooks_.lookup(name)) return v;
  }
  if (name == "target") return target_value(p_);
  if (name == "execute") return execute_;
  if (name == "invocation_id") return p_.invocation_id;
  if (name == "run_started_at") return make_datetime(p_.started_at, true);
  if (name == "project_name") return p_.name;
  if (name == "dbt_version") return "1.8.0";
  if (is_namespace(p_, name)) return make_callable(name);
  if (p_.find_macro("", name, running_package()) || is_builtin_macro(name)) return make_callable(name);
  return std::nullopt;
}

std::string DbtContext::running_package() const { return packages_.empty() ? "" : packages_.back(); }

Value DbtContext::nested(const ProjectMacro& m, const std::vector<Value>& args, const Kwargs& kw) {
  ++depth_;
  packages_.push_back(m.package);
  struct Leave {
    int& depth;
    std::vector<std::string>& packages;
    ~Leave() {
      --depth;
      packages.pop_back();
    }
  } leave{depth_, packages_};
  return call_macro(*m.macro, args, kw, ctx_);
}

void DbtContext::used(const std::string& uid) {
  if (depth_ > 0) return;
  if (std::find(macros_used.begin(), macros_used.end(), uid) == macros_used.end()) macros_used.push_back(uid);
}

Value DbtContext::call(const std::string& name, const std::vector<Value>& args, const Kwargs& kw) {
  return dispatch_call(name, args, kw);
}

// adapter.dispatch(name, macro_namespace): the root project first, then the namespace's own
// macros (dbt's for "dbt" or none); in each, `<adapter>__name` before `default__name`.
Value DbtContext::dispatch(const std::vector<Value>& args, const Kwargs& kw) const {
  std::string name = arg_text(args, kw, 0, "macro_name");
  std::string ns = arg_text(args, kw, 1, "macro_namespace");
  if (name.empty()) throw JinjaError("dispatch() missing required argument 'macro_name'");
  if (name.find('.') != std::string::npos) {
    auto dot = name.find('.');
    throw JinjaError("In adapter.dispatch, got a macro name of \"" + name +
                     "\", but \".\" is not a valid macro name component. Did you mean `adapter.dispatch(\"" +
                     name.substr(dot + 1) + "\", macro_namespace=\"" + name.substr(0, dot) + "\")`?");
  }
  std::vector<std::string> packages = {p_.name};
  if (ns.empty() || ns == "dbt")
    packages.push_back("dbt");
  else if (ns != p_.name)
    packages.push_back(ns);
  std::vector<std::string> searched;
  for (const auto& pkg : packages) {
    for (const std::string& prefix : {p_.target.type, std::string("default")}) {
      std::string candidate = prefix + "__" + name;
      searched.push_back("'" + pkg + "." + candidate + "'");
      if (p_.find_macro(pkg, candidate)) return make_callable(pkg + "." + candidate);
    }
    if (pkg == "dbt" && is_builtin_macro(name)) return make_callable("dbt." + name);
  }
  throw JinjaError("In dispatch: No macro named '" + name + "' found within namespace: '" +
                   (ns.empty() ? p_.name : ns) + "'\n    Searched for: " + text::join(searched, ", "));
}

Value DbtContext::dispatch_call(const std::string& fn, const std::vector<Value>& args, const Kwargs& kw) {
  if (hooks_.call) {
    if (auto v = hooks_.call(fn, args, kw)) return *v;
  }
  if (fn == "var") return var_value(p_, where_, args);
  if (fn == "env_var") return env_var_value(args, false);
  if (fn == "log") {
    std::string msg = arg_text(args, kw, 0, "msg");
    Value info = Value(false);
    for (const auto& [k, v] : kw) {
      if (k == "info") info = v;
    }
    if (args.size() > 1) info = args[1];
    if (!qel::is_empty(info))
      console().info(msg);
    else
      console().debug(msg);
    return "";
  }
  if (fn == "print") {
    console().plain(arg_text(args, kw, 0, "msg"));
    return "";
  }
  if (text::starts_with(fn, "modules.datetime.")) {
    if (auto v = datetime_module_call(fn.substr(17), args, kw)) return *v;
  }
  if (fn == "exceptions.raise_compiler_error") throw JinjaError(arg_text(args, kw, 0, "msg"));
  if (fn == "exceptions.warn") {
    console().warn("[WARNING]: " + arg_text(args, kw, 0, "msg"));
    return "";
  }
  if (fn == "adapter.dispatch") return dispatch(args, kw);
  if (fn == "adapter.quote") return qel::duck::quote_ident(arg_text(args, kw, 0, "identifier"));

  std::string ns, name = fn;
  if (auto dot = fn.find('.'); dot != std::string::npos) {
    ns = fn.substr(0, dot);
    name = fn.substr(dot + 1);
  }
  if (name.find('.') == std::string::npos) {
    if (const ProjectMacro* own = p_.find_macro(ns, name, running_package())) {
      used(own->uid);
      return nested(*own, args, kw);
    }
    if (ns.empty() || ns == "dbt") {
      // dbt's dispatching macros look in the root project first
      if (ns == "dbt") {
        for (const std::string& prefix : {p_.target.type, std::string("default")}) {
          auto shim = p_.macros.find(prefix + "__" + name);
          if (shim != p_.macros.end()) {
            used("macro.dbt." + name);
            return nested(shim->second, args, kw);
          }
        }
      }
      if (auto v = builtin_macro(p_, name, args, kw)) {
        used("macro.dbt." + name);
        return *v;
      }
    }
  }
  std::string shown = ns.empty() ? fn : ns;
  throw JinjaError("'" + shown + "' is undefined" + UNDEFINED_TAIL);
}

bool has_jinja(const std::string& s) {
  return s.find("{{") != std::string::npos || s.find("{%") != std::string::npos || s.find("{#") != std::string::npos;
}

Value render_yaml_value(const DbtContext& ctx, const Value& v) {
  if (v.is_string()) return has_jinja(v.get<std::string>()) ? ctx.render_native(v.get<std::string>()) : v;
  if (!v.is_array() && !v.is_object()) return v;
  Value out = v;
  for (auto it = out.begin(); it != out.end(); ++it) *it = render_yaml_value(ctx, *it);
  return out;
}

Value render_properties_entry(const DbtContext& ctx, const Value& entry) {
  if (!entry.is_object() && !entry.is_array()) return render_yaml_value(ctx, entry);
  Value out = entry;
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (out.is_object() && (it.key() == "description" || it.key() == "tests" || it.key() == "data_tests")) continue;
    *it = render_properties_entry(ctx, *it);
  }
  return out;
}

Value node_value(const Node& n) {
  Value v = Value::object();
  v["unique_id"] = n.uid;
  v["name"] = n.name;
  v["resource_type"] = n.resource_type;
  v["package_name"] = n.package;
  v["path"] = n.path;
  v["original_file_path"] = n.ofp;
  v["fqn"] = n.fqn;
  v["config"] = n.config;
  v["tags"] = n.tags;
  v["alias"] = n.alias;
  v["schema"] = n.schema;
  v["database"] = n.database;
  return v;
}

void apply_generated_names(const Project& p, Node& n) {
  Value node = node_value(n);
  auto generated = [&](const char* macro, const char* key) -> std::string {
    Value custom = n.config.contains(key) ? n.config[key] : Value();
    if (custom.is_string() && custom.get<std::string>().empty()) custom = Value();
    if (!p.macros.count(macro)) return jinja_str(*builtin_macro(p, macro, {custom, node}, {}));
    DbtContext ctx(p, n.name, false);
    try {
      return text::strip(jinja_str(ctx.call(macro, {custom, node})));
    } catch (const JinjaError& e) {
      compilation_error(n, e.what());
    }
  };
  n.schema = generated("generate_schema_name", "schema");
  n.alias = generated("generate_alias_name", "alias");
  n.database = generated("generate_database_name", "database");
}

}  // namespace dbt_standin

#include "qel/core/envvars.hpp"

#include <cstdlib>
#include <vector>

#include "qel/core/regex.hpp"

namespace qel::envvars {

std::string render_env_var(std::string_view text) {
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  // A quoted literal holds no quote of its own kind and no backslash: an escaped literal is not
  // one of the accepted forms and stays as written.
  static const Regex call(R"re(\{\{\s*env_var\s*\(\s*(?:'([^'\\]*)'|"([^"\\]*)")\s*)re"
                          R"re((?:,\s*(?:'([^'\\]*)'|"([^"\\]*)")\s*)?\)\s*\}\})re");
  return call.sub(
      [](const Regex::Match& m) -> std::string {
        const std::string name = m.groups[1] ? *m.groups[1] : m.str(2);
        if (const char* set = std::getenv(name.c_str())) return set;
        if (m.groups[3]) return *m.groups[3];
        if (m.groups[4]) return *m.groups[4];
        throw EnvVarMissing("Env var required but not provided: '" + name + "'");
      },
      text);
}

std::set<std::string> named_env_vars(std::string_view text) {
  static const Regex call(R"re(\benv_var\s*\(\s*(?:'([^'\\]*)'|"([^"\\]*)"))re");
  std::set<std::string> names;
  for (const Regex::Match& m : call.finditer(text)) {
    std::string name = m.groups[1] ? *m.groups[1] : m.str(2);
    if (!name.empty()) names.insert(std::move(name));
  }
  return names;
}

std::set<std::string> named_env_vars_of(const Value& document) {
  std::set<std::string> names;
  // A walk with a stack of its own: a document of any depth is read without recursion.
  std::vector<const Value*> todo = {&document};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      names.merge(named_env_vars(v->get_ref<const std::string&>()));
    } else if (v->is_object()) {
      for (const auto& item : v->items()) {
        names.merge(named_env_vars(item.key()));
        todo.push_back(&item.value());
      }
    } else if (v->is_array()) {
      for (const Value& item : *v) todo.push_back(&item);
    }
  }
  return names;
}

Value render_env_vars(const Value& value) {
  if (value.is_string()) return render_env_var(value.get_ref<const std::string&>());
  if (value.is_object()) {
    Value out = Value::object();
    for (const auto& item : value.items()) out[item.key()] = render_env_vars(item.value());
    return out;
  }
  if (value.is_array()) {
    Value out = Value::array();
    for (const auto& item : value) out.push_back(render_env_vars(item));
    return out;
  }
  return value;
}

}  // namespace qel::envvars

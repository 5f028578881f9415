#include "qel/core/envvars.hpp"

#include <cctype>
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
  static const Regex call(R"re(\benv_var\s*\(\s*(?:'([^'\\]*)'|"([^"\\]*)")\s*[,)])re");
  std::set<std::string> names;
  for (const Regex::Match& m : call.finditer(text)) {
    std::string name = m.groups[1] ? *m.groups[1] : m.str(2);
    if (!name.empty()) names.insert(std::move(name));
  }
  return names;
}

void EnvVarReads::merge(EnvVarReads other) {
  named.merge(other.named);
  unnamed = unnamed || other.unnamed;
}

namespace {

constexpr std::size_t NPOS = std::string_view::npos;

bool _name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::size_t _skip_blanks(std::string_view code, std::size_t at) {
  while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at])) != 0) ++at;
  return at;
}

// The place just past the string literal whose quote stands at `at` (NPOS when it never closes);
// `escaped` tells whether a backslash stands inside it.
std::size_t _literal_end(std::string_view code, std::size_t at, bool& escaped) {
  const char quote = code[at];
  escaped = false;
  for (std::size_t i = at + 1; i < code.size(); ++i) {
    if (code[i] == '\\') {
      escaped = true;
      ++i;
    } else if (code[i] == quote) {
      return i + 1;
    }
  }
  return NPOS;
}

// Whether the code of one Jinja expression or tag reads env_var() of anything but one plain
// literal, or reaches env_var otherwise than to call it (by itself, or by its name as text).
bool _code_reads_unnamed(std::string_view code) {
  std::size_t i = 0;
  while (i < code.size()) {
    const char c = code[i];
    if (c == '\'' || c == '"') {
      bool escaped = false;
      const std::size_t end = _literal_end(code, i, escaped);
      if (end == NPOS) return false;
      if (code.substr(i + 1, end - i - 2) == "env_var") return true;  // context['env_var']
      i = end;
      continue;
    }
    if (!_name_char(c)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < code.size() && _name_char(code[end])) ++end;
    const std::string_view name = code.substr(i, end - i);
    i = end;
    if (name != "env_var") continue;
    // One plain literal, the whole first argument: env_var('NAME') or env_var("NAME", default).
    std::size_t at = _skip_blanks(code, end);
    if (at >= code.size() || code[at] != '(') return true;
    at = _skip_blanks(code, at + 1);
    if (at >= code.size() || (code[at] != '\'' && code[at] != '"')) return true;
    bool escaped = false;
    const std::size_t literal_end = _literal_end(code, at, escaped);
    if (escaped || literal_end == NPOS) return true;
    at = _skip_blanks(code, literal_end);
    if (at >= code.size() || (code[at] != ',' && code[at] != ')')) return true;
    i = at;
  }
  return false;
}

// Whether a tag's code is the one word `word`, its whitespace marks aside ("{%- raw -%}").
bool _raw_tag(std::string_view code, std::string_view word) {
  std::size_t from = 0;
  std::size_t to = code.size();
  while (from < to &&
         (std::isspace(static_cast<unsigned char>(code[from])) != 0 || code[from] == '-' || code[from] == '+'))
    ++from;
  while (to > from &&
         (std::isspace(static_cast<unsigned char>(code[to - 1])) != 0 || code[to - 1] == '-' || code[to - 1] == '+'))
    --to;
  return code.substr(from, to - from) == word;
}

// Whether the Jinja of `text` (each "{{ }}" and "{% %}"; comments and raw blocks are no code)
// reads env_var() of a name that is not one plain literal.
bool _reads_unnamed(std::string_view text) {
  std::size_t i = 0;
  while ((i = text.find('{', i)) != NPOS && i + 1 < text.size()) {
    const char kind = text[i + 1];
    if (kind == '#') {
      const std::size_t end = text.find("#}", i + 2);
      if (end == NPOS) return false;
      i = end + 2;
      continue;
    }
    if (kind != '{' && kind != '%') {
      ++i;
      continue;
    }
    // The code runs to its closing mark, one inside a string literal aside.
    const std::string_view close = kind == '{' ? "}}" : "%}";
    std::size_t j = i + 2;
    while (j < text.size() && text.compare(j, 2, close) != 0) {
      if (text[j] == '\'' || text[j] == '"') {
        bool escaped = false;
        j = _literal_end(text, j, escaped);
        if (j == NPOS) j = text.size();
      } else {
        ++j;
      }
    }
    const std::string_view code = text.substr(i + 2, j - i - 2);
    if (kind == '%' && _raw_tag(code, "raw")) {
      // Nothing up to its endraw tag is code.
      std::size_t k = j;
      while ((k = text.find("{%", k)) != NPOS) {
        const std::size_t tag_end = text.find("%}", k + 2);
        if (tag_end == NPOS) return false;
        if (_raw_tag(text.substr(k + 2, tag_end - k - 2), "endraw")) break;
        k = tag_end + 2;
      }
      if (k == NPOS) return false;
      i = k;
      continue;
    }
    if (_code_reads_unnamed(code)) return true;
    i = j + 2;
  }
  return false;
}

// Calls `fn` with every string of `document`, mapping keys too, walked with a stack of its own: a
// document of any depth is read without recursion.
template <typename Fn>
void _each_string(const Value& document, Fn&& fn) {
  std::vector<const Value*> todo = {&document};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      fn(v->get_ref<const std::string&>());
    } else if (v->is_object()) {
      for (const auto& item : v->items()) {
        fn(item.key());
        todo.push_back(&item.value());
      }
    } else if (v->is_array()) {
      for (const Value& item : *v) todo.push_back(&item);
    }
  }
}

}  // namespace

std::set<std::string> named_env_vars_of(const Value& document) {
  std::set<std::string> names;
  _each_string(document, [&](const std::string& s) { names.merge(named_env_vars(s)); });
  return names;
}

EnvVarReads env_var_reads(std::string_view text) {
  EnvVarReads out;
  if (text.find("env_var") == NPOS) return out;
  out.named = named_env_vars(text);
  out.unnamed = _reads_unnamed(text);
  return out;
}

EnvVarReads env_var_reads_of(const Value& document) {
  EnvVarReads out;
  _each_string(document, [&](const std::string& s) { out.merge(env_var_reads(s)); });
  return out;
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

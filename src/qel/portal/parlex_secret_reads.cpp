// What a proposed file may not read through dbt's Jinja: a secret of the environment or of the
// profile. Once the user applies a proposal, `compile_project` renders it with the real
// environment and the model reads the compiled text; an expression can carry a value there in a
// form no mask of known values finds (reversed, spelled out, encoded), so such a read is refused
// before anything is stored. The check reads the Jinja as dbt's lexer does (blocks, string
// literals, brackets) and accepts only reads whose name it can tell: env_var() of a name written
// out, a member of `target` named plainly.
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/envvars.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/portal/parlex_detail.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::portal::parlex::detail {

using chat_common::ChatError;

namespace {

const char* const NEVER = " — the assistant never proposes reading it: leave it out";

struct Token {
  enum Kind { Name, Text, Other } kind;
  std::string text;      // a name, a text literal's characters, or one character
  bool escaped = false;  // a text literal with a backslash escape (its characters are not its value)
};

// The tokens of one Jinja block whose code starts at `at`, up to its end (`close`, outside any
// text literal and bracket); `at` is left after the end. An unclosed block runs to the end of the
// text, as far as the check is concerned.
std::vector<Token> block_tokens(std::string_view text, std::size_t& at, std::string_view close) {
  std::vector<Token> out;
  int depth = 0;
  const auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  while (at < text.size()) {
    const char c = text[at];
    if (depth == 0 && text.substr(at, close.size()) == close) {
      at += close.size();
      return out;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++at;
    } else if (c == '\'' || c == '"') {
      Token t{Token::Text, ""};
      ++at;
      while (at < text.size() && text[at] != c) {
        if (text[at] == '\\') {
          t.escaped = true;
          if (++at == text.size()) break;
        }
        t.text += text[at++];
      }
      ++at;
      out.push_back(std::move(t));
    } else if (is_name_char(c)) {
      Token t{Token::Name, ""};
      while (at < text.size() && is_name_char(text[at])) t.text += text[at++];
      out.push_back(std::move(t));
    } else {
      if (c == '(' || c == '[' || c == '{') ++depth;
      if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
      out.push_back({Token::Other, std::string(1, c)});
      ++at;
    }
  }
  return out;
}

// The code of every block of a Jinja text ({{ }}, {% %}), each block's tokens apart; comments
// ({# #}) and the text between blocks are no code.
std::vector<std::vector<Token>> jinja_code(std::string_view text) {
  std::vector<std::vector<Token>> blocks;
  std::size_t at = 0;
  while ((at = text.find('{', at)) != std::string_view::npos) {
    const char kind = at + 1 < text.size() ? text[at + 1] : '\0';
    if (kind == '#') {
      const std::size_t end = text.find("#}", at + 2);
      at = end == std::string_view::npos ? text.size() : end + 2;
    } else if (kind == '{' || kind == '%') {
      at += 2;
      blocks.push_back(block_tokens(text, at, kind == '{' ? "}}" : "%}"));
    } else {
      ++at;
    }
  }
  return blocks;
}

bool is_other(const std::vector<Token>& t, std::size_t i, char c) {
  return i < t.size() && t[i].kind == Token::Other && t[i].text.size() == 1 && t[i].text[0] == c;
}

// The text literal written plainly at `i` and closed by "," or ")" (a call's first argument) or by
// `end`: its characters, or nothing when it is no such literal.
std::optional<std::string> plain_argument(const std::vector<Token>& t, std::size_t i, char end = ',') {
  if (i >= t.size() || t[i].kind != Token::Text || t[i].escaped) return std::nullopt;
  if (!is_other(t, i + 1, end) && !is_other(t, i + 1, ')')) return std::nullopt;
  return t[i].text;
}

// The methods of a mapping, through which `target` gives its members without naming them.
bool mapping_method(const std::string& name) {
  static const std::set<std::string> METHODS = {"items",    "values", "keys",       "get",   "pop",
                                                "popitem",  "copy",   "setdefault", "update", "iteritems",
                                                "itervalues", "iterkeys", "to_dict", "fromkeys"};
  return METHODS.count(name) != 0 || name.starts_with("__");
}

}  // namespace

SecretReads::SecretReads(const std::string& project_dir, const std::optional<std::string>& profiles_dir)
    : settings_vars_(utils::siteprefs::settings_env_vars(project_dir, profiles_dir)) {
  // dbt_project.yml's vars may be filled from the environment: var() of such a var reads that
  // variable as much as env_var() does.
  const Value project = utils::siteprefs::read_siteprefs(project_dir);
  const Value& vars = member(project, "vars");
  if (!vars.is_object()) return;
  const auto note = [&](const std::string& name, const Value& value) {
    for (const std::string& variable : envvars::named_env_vars_of(value))
      if (guarded(variable)) dbt_vars_.emplace(name, variable);
  };
  for (const auto& [name, value] : vars.items()) {
    note(name, value);
    // A package's own vars stand in a mapping under its name.
    if (value.is_object())
      for (const auto& [inner, inner_value] : value.items()) note(inner, inner_value);
  }
}

bool SecretReads::guarded(const std::string& variable) const {
  const char* value = std::getenv(variable.c_str());
  return settings_vars_.count(variable) != 0 || secrets::is_secret_variable(variable, value ? value : "");
}

void SecretReads::check(std::string_view text) const {
  for (const std::vector<Token>& t : jinja_code(text)) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i].kind != Token::Name) continue;
      const std::string& name = t[i].text;
      const bool attribute = i > 0 && is_other(t, i - 1, '.');
      if (name == "env_var") {
        const std::optional<std::string> variable = is_other(t, i + 1, '(') ? plain_argument(t, i + 2) : std::nullopt;
        if (!variable)
          throw ChatError(400,
                          "refused: the proposal gives env_var() a name that is not written out as one plain text "
                          "literal, so qel cannot tell which variable it reads — write the name out");
        if (guarded(*variable))
          throw ChatError(400, "refused: the proposal reads the environment variable '" + *variable +
                                   "' through env_var(), which holds a secret or a setting of this project" + NEVER);
      } else if (name == "target" && !attribute && !(is_other(t, i + 1, '=') && !is_other(t, i + 2, '='))) {
        // A keyword argument (config(target='pg')) or an assignment names no profile.
        std::optional<std::string> read;
        if (is_other(t, i + 1, '.') && i + 2 < t.size() && t[i + 2].kind == Token::Name) {
          const std::string& attr = t[i + 2].text;
          if (attr == "get" && is_other(t, i + 3, '('))
            read = plain_argument(t, i + 4);
          else if (!mapping_method(attr))
            read = attr;
        } else if (is_other(t, i + 1, '[')) {
          read = plain_argument(t, i + 2, ']');
        }
        if (!read)
          throw ChatError(400,
                          "refused: the proposal reads `target` otherwise than by one member named plainly "
                          "(target.schema, target['name']), so it could print the profile's secrets — name the "
                          "member it needs");
        if (secrets::is_secret_variable(*read, ""))
          throw ChatError(400, "refused: the proposal reads target." + *read + ", a secret of the profile" + NEVER);
      } else if (name == "var" && !dbt_vars_.empty()) {
        const std::optional<std::string> var = is_other(t, i + 1, '(') ? plain_argument(t, i + 2) : std::nullopt;
        if (!var)
          throw ChatError(400,
                          "refused: the proposal gives var() a name that is not written out as one plain text "
                          "literal, and some vars of dbt_project.yml hold secrets — write the name out");
        if (const auto it = dbt_vars_.find(*var); it != dbt_vars_.end())
          throw ChatError(400, "refused: the proposal reads var('" + *var +
                                   "'), which dbt_project.yml fills from the environment variable '" + it->second +
                                   "'" + NEVER);
      }
    }
  }
}

void SecretReads::check_yaml(const std::string& text) const {
  Value doc;
  try {
    doc = load_yaml(text);
  } catch (const YamlError&) {
    check(text);  // no YAML: its text is what dbt would read, if anything
    return;
  }
  // Every string dbt may render, keys too, as YAML unquotes it.
  std::vector<const Value*> todo = {&doc};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      check(v->get_ref<const std::string&>());
    } else if (v->is_object()) {
      for (const auto& item : v->items()) {
        check(item.key());
        todo.push_back(&item.value());
      }
    } else if (v->is_array()) {
      for (const Value& item : *v) todo.push_back(&item);
    }
  }
}

void SecretReads::check_file(const std::string& path, const std::string& text) const {
  const std::string ext = text::ascii_lower(paths::extension(path));
  if (ext == ".yml" || ext == ".yaml")
    check_yaml(text);
  else
    check(text);
}

}  // namespace qel::portal::parlex::detail

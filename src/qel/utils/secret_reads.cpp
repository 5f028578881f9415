// What a proposed file may not read through dbt's Jinja: a secret of the environment or of the
// profile. Once the user applies a proposal, `compile_project` renders it with the real
// environment and the model reads the compiled text; an expression can carry a value there in a
// form no mask of known values finds (reversed, spelled out, encoded), so such a read is refused
// before anything is stored. The check reads the Jinja as dbt's lexer does (blocks, text literals
// with their escapes, brackets) and accepts only reads whose name it can tell: env_var() of a
// name written out, a member of `target` named plainly. A value that the masks do hide (any other
// variable's, a secret var's) they find only as it stands, so a proposal may not transform one.
#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/envvars.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/yaml.hpp"
#include "qel/utils/errors.hpp"
#include "qel/utils/project.hpp"
#include "qel/utils/secret_reads.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::utils::secret_reads {

namespace {

// How deep text literals that hold Jinja of their own (a hook's SQL) are read.
constexpr int MAX_NESTING = 8;
// The most macro files of the project that are read for macros that read a secret.
constexpr std::size_t MAX_MACRO_FILES = 2000;

struct Token {
  enum Kind { Name, Text, Other } kind;
  std::string text;      // a name, a text literal's value (escapes decoded), or one character
  bool escaped = false;  // a text literal written with a backslash escape
  bool opaque = false;   // a text literal with an escape that is not decoded here (\N{...})
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One escape of a text literal (Python's, which Jinja's lexer decodes) whose backslash is at
// `at - 1`, appended to `t`; `at` is left after it.
void decode_escape(std::string_view text, std::size_t& at, Token& t) {
  const char c = text[at++];
  const auto hex = [&](std::size_t digits) {
    char32_t cp = 0;
    for (std::size_t n = 0; n < digits; ++n) {
      const int v = at < text.size() ? hex_value(text[at]) : -1;
      if (v < 0) {
        t.opaque = true;
        return;
      }
      cp = cp * 16 + static_cast<char32_t>(v);
      ++at;
    }
    text::append_utf8(t.text, cp);
  };
  switch (c) {
    case 'n': t.text += '\n'; break;
    case 't': t.text += '\t'; break;
    case 'r': t.text += '\r'; break;
    case 'x': hex(2); break;
    case 'u': hex(4); break;
    case 'U': hex(8); break;
    case 'N': t.opaque = true; break;
    default:
      if (c >= '0' && c <= '7') {
        char32_t cp = static_cast<char32_t>(c - '0');
        for (int n = 0; n < 2 && at < text.size() && text[at] >= '0' && text[at] <= '7'; ++n)
          cp = cp * 8 + static_cast<char32_t>(text[at++] - '0');
        text::append_utf8(t.text, cp);
      } else if (c == '\\' || c == '\'' || c == '"') {
        t.text += c;
      } else {
        t.text += '\\';  // no escape: the backslash stands
        t.text += c;
      }
  }
}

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
        if (text[at] == '\\' && at + 1 < text.size()) {
          t.escaped = true;
          ++at;
          decode_escape(text, at, t);
        } else {
          t.text += text[at++];
        }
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

bool is_other(const std::vector<Token>& t, std::size_t i, char c) {
  return i < t.size() && t[i].kind == Token::Other && t[i].text.size() == 1 && t[i].text[0] == c;
}

// One block of Jinja code: an expression printed ({{ }}) or a statement ({% %}), its whitespace
// control ("-", "+" at either end) left out; `captured` when what it prints is taken up by a block
// around it (a macro's body, {% set name %}, {% filter %}, {% call %}) rather than printed as it is.
struct Block {
  bool output = false;
  std::vector<Token> tokens;
  bool captured = false;
};

bool is_name_in(const std::vector<Token>& t, std::size_t i, std::initializer_list<std::string_view> names) {
  return i < t.size() && t[i].kind == Token::Name && std::find(names.begin(), names.end(), t[i].text) != names.end();
}

// +1 for a statement that opens a block taking up what is printed inside it, -1 for its end.
int capture_step(const Block& b) {
  if (b.output) return 0;
  const std::vector<Token>& t = b.tokens;
  if (is_name_in(t, 0, {"macro", "filter", "call"})) return 1;
  // {% set name %} has no "=": what follows it, up to {% endset %}, is the name's value.
  const auto assigns = [](const Token& k) { return k.kind == Token::Other && k.text == "="; };
  if (is_name_in(t, 0, {"set"})) return std::any_of(t.begin(), t.end(), assigns) ? 0 : 1;
  if (is_name_in(t, 0, {"endmacro", "endfilter", "endcall", "endset"})) return -1;
  return 0;
}

// The code of every block of a Jinja text, each block's tokens apart; comments ({# #}) and the
// text between blocks are no code.
std::vector<Block> jinja_code(std::string_view text) {
  std::vector<Block> blocks;
  std::size_t at = 0;
  int capturing = 0;
  while ((at = text.find('{', at)) != std::string_view::npos) {
    const char kind = at + 1 < text.size() ? text[at + 1] : '\0';
    if (kind == '#') {
      const std::size_t end = text.find("#}", at + 2);
      at = end == std::string_view::npos ? text.size() : end + 2;
    } else if (kind == '{' || kind == '%') {
      at += 2;
      Block b{kind == '{', block_tokens(text, at, kind == '{' ? "}}" : "%}")};
      std::vector<Token>& t = b.tokens;
      if (is_other(t, 0, '-') || is_other(t, 0, '+')) t.erase(t.begin());
      if (!t.empty() && (is_other(t, t.size() - 1, '-') || is_other(t, t.size() - 1, '+'))) t.pop_back();
      const int step = capture_step(b);
      if (step < 0) capturing = std::max(0, capturing - 1);
      b.captured = capturing > 0;
      if (step > 0) ++capturing;
      blocks.push_back(std::move(b));
    } else {
      ++at;
    }
  }
  return blocks;
}

// Whether the tokens at `i` are "==" or "!=".
bool equality_at(const std::vector<Token>& t, std::size_t i) {
  return (is_other(t, i, '=') || is_other(t, i, '!')) && is_other(t, i + 1, '=');
}

// The index of the bracket that closes the one opened at `open` (t.size() when none does).
std::size_t closing(const std::vector<Token>& t, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    if (t[i].kind != Token::Other) continue;
    const char c = t[i].text[0];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if ((c == ')' || c == ']' || c == '}') && --depth == 0) return i;
  }
  return t.size();
}

// The name of the call among whose arguments the token at `i` stands ("" when its innermost
// bracket is no call's).
std::string enclosing_call(const std::vector<Token>& t, std::size_t i) {
  int depth = 0;
  for (std::size_t k = i; k-- > 0;) {
    if (t[k].kind != Token::Other) continue;
    const char c = t[k].text[0];
    if (c == ')' || c == ']' || c == '}') {
      ++depth;
    } else if (c == '(' || c == '[' || c == '{') {
      if (depth-- > 0) continue;
      return c == '(' && k > 0 && t[k - 1].kind == Token::Name ? t[k - 1].text : "";
    }
  }
  return "";
}

// How a block uses the value that its tokens [first, last] give (a read of the environment or a
// var, a name set from one, a macro that prints one): handed to config() is plain too, but may
// name the relation.
enum class Use { Plain, Config, Alias, Transformed };

// The masks find a value only as it stands: it may be printed whole ({{ value }}, through filters
// that hand it back unchanged, where no block around takes up what is printed), compared whole
// (== and !=, the condition of an if), handed to config(), ref() or source(), or set to a name
// ({% set name = value %}, whose uses are judged in turn). Anything else (any other filter, a
// slice, a method, an operator, another call, a loop) may carry it in a form no mask finds.
Use value_use(const Block& b, std::size_t first, std::size_t last) {
  const std::vector<Token>& t = b.tokens;
  std::size_t end = last + 1;
  while (is_other(t, end, '|') && is_name_in(t, end + 1, {"string", "safe", "as_text", "default", "d"})) {
    end += 2;
    if (is_other(t, end, '(')) end = closing(t, end) + 1;
  }
  const bool last_in_block = end >= t.size();
  if (b.output && first == 0 && last_in_block) return b.captured ? Use::Transformed : Use::Plain;
  if (!b.output && first == 3 && last_in_block && is_name_in(t, 0, {"set"}) && t[1].kind == Token::Name &&
      is_other(t, 2, '='))
    return Use::Alias;
  const bool assigned = is_other(t, first - 1, '=') && first >= 2 && t[first - 2].kind != Token::Other;
  const bool operand_start = first == 0 || assigned || is_other(t, first - 1, '(') || is_other(t, first - 1, ',') ||
                             is_name_in(t, first - 1, {"if", "elif", "and", "or", "not", "else"});
  const bool operand_end = last_in_block || is_other(t, end, ')') || is_other(t, end, ',') ||
                           is_name_in(t, end, {"and", "or", "if", "else"});
  if (operand_start && equality_at(t, end)) return Use::Plain;
  if (first >= 2 && equality_at(t, first - 2) && operand_end) return Use::Plain;
  if (!b.output && is_name_in(t, 0, {"if", "elif"}) && is_name_in(t, first - 1, {"if", "elif", "and", "or", "not"}) &&
      (last_in_block || is_name_in(t, end, {"and", "or"})))
    return Use::Plain;
  const bool keyword = is_other(t, first - 1, '=') && first >= 3 && t[first - 2].kind == Token::Name &&
                       (is_other(t, first - 3, '(') || is_other(t, first - 3, ','));
  if ((keyword || is_other(t, first - 1, '(') || is_other(t, first - 1, ',')) &&
      (is_other(t, end, ',') || is_other(t, end, ')'))) {
    const std::string call = enclosing_call(t, first);
    if (call == "config") return Use::Config;
    if (call == "ref" || call == "source") return Use::Plain;
  }
  return Use::Transformed;
}

// The text literal written plainly at `i` and closed by `end` or ")" (a call's first argument,
// a subscript): its characters, or nothing when it is no such literal.
std::optional<std::string> plain_argument(const std::vector<Token>& t, std::size_t i, char end = ',') {
  if (i >= t.size() || t[i].kind != Token::Text || t[i].escaped) return std::nullopt;
  if (!is_other(t, i + 1, end) && !is_other(t, i + 1, ')')) return std::nullopt;
  return t[i].text;
}

// The methods of a mapping, through which `target` gives its members without naming them.
bool mapping_method(const std::string& name) {
  static const std::set<std::string> METHODS = {"items",      "values",   "keys",       "get",     "pop",
                                                "popitem",    "copy",     "setdefault", "update",  "iteritems",
                                                "itervalues", "iterkeys", "to_dict",    "fromkeys"};
  return METHODS.count(name) != 0 || name.starts_with("__");
}

// The part of a relation's name that a config() key gives ("" for none): dbt's own keys and
// BigQuery's and Databricks' names for the database and schema.
std::string config_part(std::string_view key) {
  if (key == "alias") return "alias";
  if (key == "schema" || key == "target_schema" || key == "dataset") return "schema";
  if (key == "database" || key == "target_database" || key == "project" || key == "catalog") return "database";
  return "";
}

// The part that an output member of profiles.yml gives every relation's name ("" for none).
std::string output_part(std::string_view member) {
  if (member == "schema" || member == "dataset") return "schema";
  if (member == "database" || member == "dbname" || member == "project" || member == "catalog") return "database";
  return "";
}

// What a read of `this`, `model` or `config.get()` at `i` takes of the relation's name: the index
// of its last token and the part it reads ("alias", "schema", "database", "config" for another
// config value, "any" for the whole or a part qel cannot tell, "" for none: model.name is the
// file's own name).
struct RelationRead {
  std::size_t last;
  std::string part;
};

RelationRead relation_read(const std::vector<Token>& t, std::size_t i) {
  const std::string& name = t[i].text;
  if (name == "config") {
    if (is_name_in(t, i + 2, {"get", "require"}) && is_other(t, i + 3, '(')) {
      const std::optional<std::string> key = plain_argument(t, i + 4);
      const std::string part = key ? config_part(*key) : "any";
      return {std::min(closing(t, i + 3), t.size() - 1), part.empty() ? "config" : part};
    }
    return {i, "any"};
  }
  // this.identifier, model['alias']: the first member names the part.
  std::size_t last = i;
  std::optional<std::string> member;
  for (;;) {
    if (is_other(t, last + 1, '.') && last + 2 < t.size() && t[last + 2].kind == Token::Name &&
        !is_other(t, last + 3, '(')) {
      if (!member) member = t[last + 2].text;
      last += 2;
    } else if (is_other(t, last + 1, '[') && plain_argument(t, last + 2, ']') && is_other(t, last + 3, ']')) {
      // A member named plainly (model['alias']); any other subscript is a slice, a transform.
      if (!member) member = t[last + 2].text;
      last += 3;
    } else {
      break;
    }
  }
  if (!member || member->empty()) return {last, "any"};
  const std::string& m = *member;
  if (m == "schema" || m == "database") return {last, m};
  if (m == "alias" || (name == "this" && (m == "identifier" || m == "name" || m == "table"))) return {last, "alias"};
  static const std::set<std::string, std::less<>> OWN = {"name",         "unique_id",          "path",
                                                         "package_name", "original_file_path", "resource_type",
                                                         "fqn",          "language",           "raw_code"};
  if (name == "model" && OWN.count(m) != 0) return {last, ""};
  return {last, "any"};
}

// The hidden value that `fed` gives the part read.
std::optional<std::string> fed_value(const std::map<std::string, std::string>& fed, const std::string& part) {
  if (part.empty()) return std::nullopt;
  for (const char* p : {"alias", "schema", "database", "config"}) {
    if (part != "any" && part != p) continue;
    if (const auto it = fed.find(p); it != fed.end()) return it->second;
  }
  return std::nullopt;
}

// The part a value handed to config() at `first` feeds ("config" for any other key).
std::string config_fed_part(const std::vector<Token>& t, std::size_t first) {
  const bool keyword = first >= 2 && is_other(t, first - 1, '=') && t[first - 2].kind == Token::Name;
  const std::string part = keyword ? config_part(t[first - 2].text) : "";
  return part.empty() ? "config" : part;
}

const char* const NEVER = " — the assistant never proposes reading a secret, so leave that read out";
const char* const TRANSFORMED = " — print it as it stands or leave it out";

}  // namespace

SecretReads::SecretReads(const std::string& project_dir, const std::optional<std::string>& profiles_dir)
    : settings_vars_(utils::siteprefs::settings_env_vars(project_dir, profiles_dir)) {
  const Value project = utils::siteprefs::read_siteprefs(project_dir);
  // dbt_project.yml's vars may be filled from the environment: var() of such a var reads that
  // variable as much as env_var() does.
  const Value& vars = member(project, "vars");
  if (vars.is_object()) {
    const auto note = [&](const std::string& name, const Value& value) {
      for (const std::string& variable : envvars::named_env_vars_of(value)) {
        if (guarded(variable))
          dbt_vars_.emplace(name, variable);
        else if (masked(variable))
          masked_vars_.emplace(name, "var('" + name + "')");
      }
    };
    for (const auto& [name, value] : vars.items()) {
      note(name, value);
      // A package's own vars stand in a mapping under its name.
      if (value.is_object())
        for (const auto& [inner, inner_value] : value.items()) note(inner, inner_value);
    }
    for (const std::string& name : utils::siteprefs::secret_var_names(vars))
      masked_vars_.emplace(name, "var('" + name + "')");
  }
  read_relation_feeds(project_dir, profiles_dir, project);
  read_macros(project_dir, project);
  // The project's own rule for a part of every relation's name feeds it what that macro reads.
  for (const auto& [macro, part] :
       {std::pair{"generate_alias_name", "alias"}, std::pair{"generate_schema_name", "schema"},
        std::pair{"generate_database_name", "database"}}) {
    if (const auto it = macros_.find(macro); it != macros_.end() && !it->second.source.empty())
      relation_fed_.emplace(part, it->second.source);
    else if (const auto carrier = carriers_.find(macro); carrier != carriers_.end())
      relation_fed_.emplace(part, carrier->second);
  }
}

void SecretReads::read_relation_feeds(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                                      const Value& project) {
  // The first variable a text reads through env_var() whose value these checks guard.
  const auto hidden = [&](const Value& text) -> std::optional<std::string> {
    if (!text.is_string()) return std::nullopt;
    for (const std::string& variable : envvars::named_env_vars(text.get_ref<const std::string&>()))
      if (guarded(variable) || masked(variable)) return "the environment variable '" + variable + "'";
    return std::nullopt;
  };
  // Each output of profiles.yml, as written: its schema and database name every relation built
  // there, and `target` gives them.
  try {
    const utils::siteprefs::ProfilesFile profiles =
        utils::siteprefs::read_profiles_checked(utils::siteprefs::resolve_profiles_path(project_dir, profiles_dir));
    if (profiles.doc.is_object())
      for (const auto& [profile, entry] : profiles.doc.items()) {
        const Value& outputs = member(entry, "outputs");
        if (!outputs.is_object()) continue;
        for (const auto& [output, settings] : outputs.items()) {
          if (!settings.is_object()) continue;
          for (const auto& [key, value] : settings.items()) {
            const std::string part = output_part(key);
            if (part.empty()) continue;
            if (const std::optional<std::string> source = hidden(value)) {
              target_fed_.emplace(key, *source);
              relation_fed_.emplace(part, *source);
            }
          }
        }
      }
  } catch (const std::exception&) {
    // No profile to read: none of its members is fed.
  }
  // The alias, schema and database that dbt_project.yml gives models, seeds and snapshots.
  for (const char* kind : {"models", "seeds", "snapshots"}) {
    std::vector<const Value*> todo = {&member(project, kind)};
    while (!todo.empty()) {
      const Value* v = todo.back();
      todo.pop_back();
      if (!v->is_object()) continue;
      for (const auto& [key, value] : v->items()) {
        const std::string part = config_part(key.starts_with("+") ? key.substr(1) : key);
        if (!part.empty())
          if (const std::optional<std::string> source = hidden(value)) relation_fed_.emplace(part, *source);
        todo.push_back(&value);
      }
    }
  }
}

bool SecretReads::guarded(const std::string& variable) const {
  const char* value = std::getenv(variable.c_str());
  return settings_vars_.count(variable) != 0 || secrets::is_secret_variable(variable, value ? value : "");
}

bool SecretReads::masked(const std::string& variable) {
  const char* value = std::getenv(variable.c_str());
  return value != nullptr && text::length(value) >= secrets::ValueMask::MIN_CHARS && !secrets::is_plain_word(value);
}

void SecretReads::read_macros(const std::string& project_dir, const Value& project) {
  // The project's own macros that read a secret: a proposal that calls one reads it too. (Those of
  // installed packages are the package's.) A macro that prints a value the masks hide hands it to
  // its caller, who may not transform it either.
  static const Regex definition(R"re(\{%-?\s*macro\s+([A-Za-z_]\w*)\s*\()re");
  static const Regex end(R"re(\{%-?\s*endmacro\b)re");
  std::map<std::string, std::string> bodies;
  std::size_t files_read = 0;
  for (const std::string& folder : utils::project::macro_paths_of(project)) {
    const std::string root = paths::join(project_dir, folder);
    if (!paths::is_dir(root) || !paths::is_within(root, project_dir)) continue;
    paths::walk(root, [&](paths::WalkStep& step) {
      std::erase_if(step.dirs, [](const std::string& d) { return utils::siteprefs::PROJECT_SKIP_DIRS.count(d) != 0; });
      for (const std::string& f : step.files) {
        if (!text::ends_with(f, ".sql") || ++files_read > MAX_MACRO_FILES) continue;
        const std::optional<std::string> sql = files::try_read_regular_text(paths::join(step.dir, f));
        if (!sql) continue;
        for (const Regex::Match& m : definition.finditer(*sql)) {
          const std::optional<Regex::Match> closing = end.search(*sql, m.end());
          bodies[m.str(1)] = sql->substr(m.end(), closing ? closing->start() - m.end() : std::string::npos);
        }
      }
    });
  }
  // A macro that calls one that reads a secret reads it too: until nothing more is found.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [name, body] : bodies) {
      if (macros_.count(name)) continue;
      const Scan found = scan(body, 0);
      if (found.refused) {
        macros_[name] = *found.refused;
        grew = true;
      } else if (found.carried && carriers_.emplace(name, *found.carried).second) {
        grew = true;
      }
    }
  }
}

SecretReads::Scan SecretReads::scan(std::string_view text, int nesting, bool as_data, bool proposal) const {
  const std::vector<Block> blocks = jinja_code(text);
  std::map<std::string, std::string> aliases;              // a name set to a value the masks hide -> that value
  std::map<std::string, std::string> fed = relation_fed_;  // the relation's name too, by its part
  Scan out;
  // The value at the tokens [first, last] of `b`, which the masks hide as it stands: refused when
  // the block transforms it, a name that now holds it when the block sets one, a part of the
  // relation's name when the block hands it to config(). `relation`: a read of that name.
  const auto judge = [&](const Block& b, std::size_t first, std::size_t last, const std::string& source,
                         const std::string& via = "", bool relation = false) -> std::optional<Found> {
    switch (value_use(b, first, last)) {
      case Use::Plain:
        if (!out.carried) out.carried = source;
        if (!relation && !out.data) out.data = source;
        return std::nullopt;
      case Use::Config:
        if (!out.carried) out.carried = source;
        fed.insert_or_assign(config_fed_part(b.tokens, first), source);
        return std::nullopt;
      case Use::Alias: aliases.emplace(b.tokens[1].text, source); return std::nullopt;
      case Use::Transformed: break;
    }
    return Found{"transforms the value of " + source + via +
                     " (through a filter, a slice, a method, an operator or a call), which the masks then cannot find",
                 true, source};
  };
  const auto block_read = [&](const Block& b) -> std::optional<Found> {
    const std::vector<Token>& t = b.tokens;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const std::string& name = t[i].text;
      if (t[i].kind == Token::Text) {
        if (t[i].opaque)
          return Found{
              "writes a text literal with an escape qel does not read (\\N{...}), so qel cannot tell "
              "what it holds",
              false, ""};
        // A text that holds Jinja of its own (a hook's SQL) is rendered in its turn.
        if (nesting < MAX_NESTING && (name.find("{{") != std::string::npos || name.find("{%") != std::string::npos)) {
          Scan inner = scan(name, nesting + 1, as_data, proposal);
          if (inner.refused) return inner.refused;
          if (!out.carried) out.carried = std::move(inner.carried);
          if (!out.data) out.data = std::move(inner.data);
        }
        continue;
      }
      if (t[i].kind != Token::Name) continue;
      const bool attribute = i > 0 && is_other(t, i - 1, '.');
      // A keyword argument (config(target='pg')) or an assignment reads nothing of that name.
      const bool assigned = is_other(t, i + 1, '=') && !is_other(t, i + 2, '=');
      if (name == "env_var") {
        const std::optional<std::string> variable = is_other(t, i + 1, '(') ? plain_argument(t, i + 2) : std::nullopt;
        if (!variable)
          return Found{
              "gives env_var() a name that is not written out as one plain text literal, so qel cannot tell which "
              "variable it reads",
              false, ""};
        const std::string source = "the environment variable '" + *variable + "'";
        if (guarded(*variable) && !as_data)
          return Found{"reads " + source + " through env_var(), which holds a secret or a setting of this project",
                       false, source};
        if (guarded(*variable) || masked(*variable))
          if (auto found = judge(b, i, closing(t, i + 1), source)) return found;
      } else if (name == "target" && !attribute && !assigned) {
        std::optional<std::string> read;
        std::size_t read_end = i;
        if (is_other(t, i + 1, '.') && i + 2 < t.size() && t[i + 2].kind == Token::Name) {
          const std::string& attr = t[i + 2].text;
          if (attr == "get" && is_other(t, i + 3, '(')) {
            read = plain_argument(t, i + 4);
            read_end = closing(t, i + 3);
          } else if (!mapping_method(attr)) {
            read = attr;
            read_end = i + 2;
          }
        } else if (is_other(t, i + 1, '[')) {
          read = plain_argument(t, i + 2, ']');
          read_end = closing(t, i + 1);
        }
        if (!read)
          return Found{
              "reads `target` otherwise than by one member named plainly (target.schema, target['name']), so it "
              "could print the profile's secrets",
              false, ""};
        if (secrets::is_secret_variable(*read, ""))
          return Found{"reads target." + *read + ", a secret of the profile", false, "target." + *read};
        if (const auto fed_member = target_fed_.find(*read); fed_member != target_fed_.end())
          if (auto found =
                  judge(b, i, std::min(read_end, t.size() - 1), fed_member->second, " through target." + *read, true))
            return found;
      } else if (name == "var" && !attribute && (proposal || !dbt_vars_.empty() || !masked_vars_.empty())) {
        const std::optional<std::string> var = is_other(t, i + 1, '(') ? plain_argument(t, i + 2) : std::nullopt;
        if (!var && (!dbt_vars_.empty() || !masked_vars_.empty()))
          return Found{
              "gives var() a name that is not written out as one plain text literal, and some vars of "
              "dbt_project.yml hold secrets",
              false, ""};
        const bool known = var && (dbt_vars_.count(*var) != 0 || masked_vars_.count(*var) != 0);
        if (const auto it = var ? dbt_vars_.find(*var) : dbt_vars_.end(); it != dbt_vars_.end()) {
          if (!as_data)
            return Found{"reads var('" + *var + "'), which dbt_project.yml fills from the environment variable '" +
                             it->second + "'",
                         false, "var('" + *var + "')"};
          if (auto found = judge(b, i, closing(t, i + 1), "var('" + *var + "')")) return found;
        }
        if (const auto it = var ? masked_vars_.find(*var) : masked_vars_.end(); it != masked_vars_.end())
          if (auto found = judge(b, i, closing(t, i + 1), it->second)) return found;
        // Any var may be handed a secret when the proposal runs (--vars), which the masks then
        // find only as it stands.
        if (proposal && !known && is_other(t, i + 1, '('))
          if (auto found = judge(b, i, closing(t, i + 1), var ? "var('" + *var + "')" : std::string("var()")))
            return found;
      } else if ((name == "this" || name == "model" || (name == "config" && is_other(t, i + 1, '.'))) && !attribute &&
                 !assigned) {
        // The relation's own name, where a hidden value feeds it.
        const RelationRead read = relation_read(t, i);
        if (const std::optional<std::string> source = fed_value(fed, read.part))
          if (auto found = judge(b, i, read.last, *source, " through `" + name + "`", true)) return found;
      } else if (const auto it = macros_.find(name);
                 it != macros_.end() &&
                 !(as_data && !it->second.transform && !it->second.source.empty() && is_other(t, i + 1, '('))) {
        return Found{"calls the project's macro '" + name + "', which " + it->second.what, it->second.transform,
                     it->second.source};
      } else if (const auto carrier = carriers_.find(name);
                 (carrier != carriers_.end() || it != macros_.end()) && is_other(t, i + 1, '(')) {
        // A call through the package's name (shop.m()) stands from that name on. (A macro that
        // reads a guarded value as it stands hands it on, as far as what a node prints goes.)
        const std::string& source = carrier != carriers_.end() ? carrier->second : it->second.source;
        const std::size_t first = attribute && i >= 2 && t[i - 2].kind == Token::Name ? i - 2 : i;
        if (auto found = judge(b, first, closing(t, i + 1), source, " that the project's macro '" + name + "' prints"))
          return found;
      } else if (const auto alias = aliases.find(name); alias != aliases.end() && !attribute && !assigned) {
        if (auto found = judge(b, i, i, alias->second, " set as '" + name + "'")) return found;
      }
    }
    return std::nullopt;
  };
  // A name may be set after a block that uses it (a macro's body runs when it is called), and a
  // relation's name may be fed after a block that reads it: until nothing is set anew.
  for (std::size_t known = fed.size();; known = aliases.size() + fed.size()) {
    out.carried.reset();
    out.data.reset();
    for (const Block& b : blocks) {
      if (std::optional<Found> found = block_read(b)) {
        out.refused = std::move(found);
        return out;
      }
    }
    if (aliases.size() + fed.size() == known) return out;
  }
}

std::optional<std::string> SecretReads::data_read(std::string_view text) const {
  const Scan found = scan(text, 0, true);
  if (found.refused)
    return found.refused->source.empty() ? "a value qel cannot name (it " + found.refused->what + ")"
                                         : found.refused->source;
  return found.data;
}

void SecretReads::check(std::string_view text) const {
  if (const std::optional<Found> found = scan(text, 0, false, true).refused)
    throw errors::InvalidValue("refused: the proposal " + found->what + (found->transform ? TRANSFORMED : NEVER));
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

std::vector<std::optional<std::string>> data_reads(const std::string& project_dir,
                                                   const std::optional<std::string>& profiles_dir,
                                                   const std::vector<std::string_view>& texts) {
  const SecretReads reads(project_dir, profiles_dir);
  std::vector<std::optional<std::string>> out;
  out.reserve(texts.size());
  for (const std::string_view text : texts) out.push_back(reads.data_read(text));
  return out;
}

}  // namespace qel::utils::secret_reads

// A profiles.yml value rendered as dbt renders it: its `{{ env_var(...) }}` calls, with the filters
// users write after them (`| int`, `| as_number`, `| as_bool`, `| as_text`, ...), so that a profile
// written for dbt gives the same credentials and the same typed values here.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/value.hpp"

namespace qel::envvars {

// A variable that a value requires, unset and without a default:
// "Env var required but not provided: 'NAME'".
struct EnvVarMissing : Error {
  using Error::Error;
};

// A value whose Jinja qel does not render as dbt would (a `{% %}` block, a name, call, operator or
// filter beyond those below, a value a filter refuses, a text that is no template). `why` says
// what, without the rendered value; `key` is where the value stands in the tree rendered
// (render_env_vars: "port", "keyfile_json.private_key", "hosts[1]"; "" for a lone text).
struct UnrenderableValue : Error {
  explicit UnrenderableValue(const std::string& why_, std::string key_ = "")
      : Error(key_.empty() ? why_ : key_ + ": " + why_), why(why_), key(std::move(key_)) {}
  std::string why;
  std::string key;
};

// The filters a profile value may use, as their names read in the refusal of another one.
inline constexpr const char* RENDERED_FILTERS =
    "int, float, string, trim, lower, upper, default (d), as_text, as_bool, as_number and as_native";

// `text` rendered as dbt renders a profiles.yml value (its native rendering): a text without `{{`,
// `{%` or `{#` is itself; otherwise each `{{ expression }}` is evaluated (`{# #}` comments and the
// `-` of `{{-`/`-}}` as Jinja reads them) and
//   - a template that is one expression alone gives that expression's value as it is: a number
//     from `| int`, `| float` or an `env_var` default written as a number, text from `env_var()`,
//     `| string`, `| as_text`; a value ending in `| as_number`, `| as_bool` or `| as_native` is read
//     as a Python literal (`5432` a number, `True` a truth value; as_number refuses what is no
//     number, as_bool what is not True or False, as_native keeps text that is no literal);
//   - any other template gives the text of its pieces joined (numbers and truth words in their
//     text form, True/False/None).
// Expressions: `env_var('NAME')` and `env_var('NAME', default)` (set but empty counts as set),
// string and number literals, True/False/None (either case), parentheses, `~` joining texts, and
// the filters of RENDERED_FILTERS with their arguments as Jinja takes them. A value taken from the
// environment is never rendered again. Throws EnvVarMissing, UnrenderableValue.
Value render_profile_value(std::string_view text);

// render_profile_value as text: a typed result in its text form (5432, True).
std::string render_env_var(std::string_view text);

// The names of the variables that `text` reads through `env_var('NAME')` or `env_var("NAME", ...)`
// anywhere in it (inside any Jinja, with or without a default): a name written out as one plain
// literal, the call's whole first argument ("SLACK_" of `env_var("SLACK_" ~ "TOKEN")` is none).
std::set<std::string> named_env_vars(std::string_view text);
// The same of every string of a parsed document (mapping keys too): a settings file is read so,
// after YAML's own unquoting, since its raw text may spell a call so that it no longer reads as
// one ('{{ env_var(''NAME'') }}' in single quotes, "{{ env_var(\"NAME\") }}" in double quotes).
std::set<std::string> named_env_vars_of(const Value& document);

// What a text reads of the environment through env_var().
struct EnvVarReads {
  // The names written out as one plain literal (named_env_vars).
  std::set<std::string> named;
  // Its Jinja (inside "{{ }}" and "{% %}"; comments and raw blocks aside) reads env_var() of a
  // name that is not one plain literal (a macro's parameter, a name built with "~" or "+", two
  // literals side by side, an escape, a call, a keyword), or hands env_var on uncalled ("{% set f
  // = env_var %}", context['env_var']): which variables it reads cannot be told.
  bool unnamed = false;
  void merge(EnvVarReads other);
};
EnvVarReads env_var_reads(std::string_view text);
// The same of every string of a parsed document, mapping keys too (as named_env_vars_of).
EnvVarReads env_var_reads_of(const Value& document);

// `value` with render_profile_value applied to every string inside it (mapping keys are kept); an
// UnrenderableValue names the member it stands under (`key`).
Value render_env_vars(const Value& value);

// One key of a profile output that dbt's adapter for the output's type also reads under other
// names: dbt-postgres reads `pass` as `password` and `dbname` as `database`.
struct KeyAliases {
  std::string key;
  std::vector<std::string> aliases;
  // Where the connection mapping decides between the names, the names (the key among them) in the
  // order it tries them, the first that is not empty winning (dbname before database, server
  // before host); empty where nothing decides, and two different values are refused.
  std::vector<std::string> order = {};
};
// The keys of an output of `type` (compared lower-cased) that have aliases, as the adapters'
// documentation and the connection mapping give them; empty for a type without any.
const std::vector<KeyAliases>& output_key_aliases(std::string_view type);

// Two names of one key given with different values: `key` and `alias` are the two names, the text
// one line without either value.
struct KeyAliasConflict : Error {
  KeyAliasConflict(const std::string& key_, const std::string& alias_)
      : Error("`" + key_ + "` is given twice, as `" + key_ + "` and as `" + alias_ +
              "`, with different values: keep one of them"),
        key(key_),
        alias(alias_) {}
  std::string key;
  std::string alias;
};

// A rendered output as its adapter reads it: each alias's value under its key's own name, the alias
// left out, so that every reader finds it where it looks (a null value counts as not given). Where
// the names have an `order`, the first of them that is not empty (is_empty: missing, null, false,
// 0, "") gives the value, whatever the others say; elsewhere two names of one key with the same
// value read as one, and with different values they are KeyAliasConflict. An output that is no
// mapping, or whose type has no aliases, is returned as it is.
Value with_canonical_keys(const Value& output);

}  // namespace qel::envvars

// The environment variables that a profiles.yml value names through `{{ env_var(...) }}`, as dbt
// renders them, so that a profile written for dbt gives the same credentials here.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "qel/core/errors.hpp"
#include "qel/core/value.hpp"

namespace qel::envvars {

// A variable that a value requires, unset and without a default:
// "Env var required but not provided: 'NAME'".
struct EnvVarMissing : Error {
  using Error::Error;
};

// `text` with each `{{ env_var('NAME') }}` and `{{ env_var('NAME', 'default') }}` replaced by the
// variable's value (set but empty counts as set), or by the default when it is unset. Quotes of
// either kind and blanks between the tokens are accepted; the call may stand alone or inside a
// longer text. Every other `{{ ... }}` or `{% ... %}` is kept as written, and a value taken from
// the environment is never rendered again. Throws EnvVarMissing.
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

// `value` with render_env_var applied to every string inside it (mapping keys are kept).
Value render_env_vars(const Value& value);

}  // namespace qel::envvars

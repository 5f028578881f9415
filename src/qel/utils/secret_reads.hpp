// What a text of the project takes from the environment and the profile through dbt's Jinja:
// the check of every file the assistant proposes, and the judgement of the live query's taint,
// which the verbs that build relations record too (utils::taint). Below both the portal and the
// verbs, so that each reads a project's texts the one way.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::utils::secret_reads {

// What a proposed file may not read through dbt's Jinja, since the compile tool renders it with the
// real environment and the model reads what it prints: env_var() of a variable the project's
// settings read or of a secret variable (secrets::is_secret_variable), env_var() of a name not
// written out as one plain text literal, a secret member of `target` (target.password,
// target['token'], target.get('token')) or `target` read otherwise than by one member named
// plainly (whole, through a filter, a mapping method or a computed name), var() of a var that
// dbt_project.yml fills from such a variable, and a call of one of the project's macros that reads
// any of these; a text literal that holds Jinja of its own (a hook's SQL) is read in its turn.
// A value the masks hide only as it stands (env_var() of any other variable whose value is no
// plain word, a secret var of dbt_project.yml, a name set from one, a project macro that prints
// one) may be printed, compared or handed to config(), ref() or source(), never transformed
// (filtered, sliced, given to a method, an operator or another call). A proposal treats every
// var() so, since a run may hand any var a secret (--vars), which the masks then hide only as it
// stands; what a node already there takes (data_read) is judged by the vars qel knows. Each check throws
// utils::errors::InvalidValue (a refused tool result to the assistant) naming the variable, member
// or macro, never a value. Read afresh for each call of a tool.
//
// A relation's name, schema or database fed from such a value (config(alias=...), schema= or
// database= in the text; an alias, schema or database of dbt_project.yml's models, seeds or
// snapshots, or an output's schema or database in profiles.yml, that reads one; a project macro
// generate_schema_name, generate_alias_name or generate_database_name that reads one) counts as
// that value: `this`, `model`, `config.get()` and the fed members of `target` may be printed or
// compared as they stand, and a transform of them is refused naming the variable.
class SecretReads {
 public:
  SecretReads(const std::string& project_dir, const std::optional<std::string>& profiles_dir);
  // A text as dbt renders it (a model, a macro, one YAML string).
  void check(std::string_view text) const;
  // YAML text: each string (keys too) once YAML has unquoted it; text that is no YAML as it stands.
  void check_yaml(const std::string& text) const;
  // A file's whole text, by its path's suffix (.yml and .yaml are YAML).
  void check_file(const std::string& path, const std::string& text) const;
  // What a text of the project already there (a node's SQL as written) takes into what it prints
  // of the values these checks guard, a guarded variable's included: the first such value
  // printed as data or transformed, or a read whose name qel cannot tell, named ("the environment
  // variable 'X'", "var('k')"); nullopt when none. A value handed to config(), or `this` printed
  // as it stands, names a relation rather than giving it data, and does not count.
  std::optional<std::string> data_read(std::string_view text) const;

 private:
  // What a refused read does ("reads target.password, ..."), whether it is a transform, and the
  // value it reads ("" when qel cannot tell which).
  struct Found {
    std::string what;
    bool transform = false;
    std::string source;
  };
  // A text's first refused read, the first value the masks hide that it prints as it stands
  // (what a macro hands its caller), and the first of those that is no relation's name.
  struct Scan {
    std::optional<Found> refused;
    std::optional<std::string> carried;
    std::optional<std::string> data;
  };
  bool guarded(const std::string& variable) const;
  // Whether the masks hide the variable's value: set, no plain word, long enough to be masked.
  static bool masked(const std::string& variable);
  void read_macros(const std::string& project_dir, const Value& project);
  void read_relation_feeds(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                           const Value& project);
  // `as_data`: a guarded read is judged by its use, as a hidden value is (data_read). `proposal`:
  // every var() is a value the masks hide only as it stands (check).
  Scan scan(std::string_view text, int nesting, bool as_data = false, bool proposal = false) const;

  std::set<std::string> settings_vars_;
  std::map<std::string, std::string> dbt_vars_;     // var name -> the guarded variable it reads
  std::map<std::string, std::string> masked_vars_;  // var name -> "var('name')", for a var the masks hide
  std::map<std::string, Found> macros_;             // macro name -> what it reads
  std::map<std::string, std::string> carriers_;     // macro name -> the hidden value it prints
  // "alias", "schema" or "database" -> the hidden value the settings feed that part of every
  // relation's name from; an output member of profiles.yml ("schema", "dbname") -> the value
  // that `target` gives under it.
  std::map<std::string, std::string> relation_fed_;
  std::map<std::string, std::string> target_fed_;
};

// For each text of the project given (a node's SQL as written), SecretReads::data_read of one
// SecretReads made for all of them: the settings and the macros are read once.
std::vector<std::optional<std::string>> data_reads(const std::string& project_dir,
                                                   const std::optional<std::string>& profiles_dir,
                                                   const std::vector<std::string_view>& texts);

}  // namespace qel::utils::secret_reads

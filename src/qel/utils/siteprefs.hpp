// Project files: where profiles.yml lives, the readers of dbt_project.yml and qel_project.yml, and
// the gate that keeps qel's own settings out of dbt_project.yml.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/envvars.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/value.hpp"
#include "qel/core/yaml.hpp"

namespace qel::utils::siteprefs {

// Folders of a project that hold nothing of the user's own sources: version control, qel's and
// dbt's output, installed packages, environments, caches, editor settings. Whoever walks the
// project for the user's files prunes them at any depth (names compared exactly).
extern const std::set<std::string, std::less<>> PROJECT_SKIP_DIRS;

// The settings that belong to qel_project.yml alone, in their documented order.
extern const std::vector<std::string> QEL_OWNED_PROJECT_KEYS;

// A qel setting written into dbt_project.yml; the text is the whole refusal.
struct MisplacedQELKeyError : Error {
  using Error::Error;
};

// (key without a leading "+", dotted location as written)
using Finding = std::pair<std::string, std::string>;

// The path of profiles.yml that every part of qel reads. A folder the user named (--profiles-dir,
// else $DBT_PROFILES_DIR) is final: its profiles.yml, whether or not it is there. Otherwise the
// first of the project folder, the current folder (absolute) and ~/.dbt that holds one, else
// ~/.dbt's (never the project folder nor the current one). Never fails.
std::string resolve_profiles_path(const std::string& project_dir = ".",
                                  const std::optional<std::string>& profiles_dir = std::nullopt);

// The profiles folder the user named, and how: `profiles_dir` (the --profiles-dir value) when it is
// given and not empty, else $DBT_PROFILES_DIR when it is set and not empty; nullopt otherwise.
struct NamedProfilesDir {
  std::string dir;  // as named, before any ~ is expanded
  std::string by;   // "--profiles-dir" or "DBT_PROFILES_DIR"
};
std::optional<NamedProfilesDir> named_profiles_dir(const std::optional<std::string>& profiles_dir);

// When the user named a profiles folder (named_profiles_dir) that holds no profiles.yml: the one
// line that refuses the command, naming the path and what named it. nullopt otherwise.
std::optional<std::string> missing_named_profiles(const std::optional<std::string>& profiles_dir);
// The path of profiles.yml that dbt reads for a command given `profiles_dir` (its --profiles-dir):
// that folder's file, else $DBT_PROFILES_DIR's, else the current folder's when it is there, else
// ~/.dbt's; whether or not the file exists. dbt never looks in the project folder.
std::string dbt_profiles_path(const std::optional<std::string>& profiles_dir = std::nullopt);

// A profile's `target` that is not text; the text names the profile and the file.
struct ProfileTargetError : Error {
  using Error::Error;
};

// profiles.yml as every reader of it reads it, once per use.
struct ProfilesFile {
  // The file read.
  std::string path;
  // The document as written: null for an empty file.
  Value doc;
  // When `doc` is a mapping, the same profiles with each value rendered as dbt renders it
  // (envvars::render_profile_value: `{{ env_var(...) }}` and its filters, `| int` giving a
  // number), each key an adapter also reads under another name under its own name
  // (envvars::with_canonical_keys: `pass` as `password`); else `doc` itself. dbt renders only the
  // output it uses, so an output naming a variable that is unset (and has no default), or holding
  // Jinja qel does not render, stays as written, its refusal kept in `unrendered`, and so does one
  // that gives two names of one key different values; a profile-level value (`target`) stays as
  // written too.
  Value rendered;
  // (profile, output) -> the refusal of each output left as written, one line: dbt's "Env var
  // required but not provided: 'NAME'", "<path>: cannot render <key> of output '<output>' in
  // profile '<profile>': <why>", or "<path>: output '<output>' in profile '<profile>': `password`
  // is given twice, ...".
  std::map<std::pair<std::string, std::string>, std::string> unrendered;
};

// A profiles.yml that is not YAML: the text is "<path>: <reason>", `reason` the parser's words.
struct ProfilesYamlError : YamlError {
  ProfilesYamlError(const std::string& path, const std::string& why) : YamlError(path + ": " + why), reason(why) {}
  std::string reason;
};

// A project text file read with the checks of every project file (files::FileError, see
// files::read_regular_text), refused when it is not UTF-8 text (utils::errors::InvalidValue
// "<path>: not valid UTF-8 text"), its line ends read as universal newlines.
std::string read_project_text_checked(const std::string& path, std::size_t max_bytes = files::MAX_PROJECT_FILE_BYTES);

// The one reader of profiles.yml: the file at `path` read with the checks of every project file
// (files::FileError "<path>: <platform words>" for a file that is missing, is not a regular file,
// is larger than MAX_YAML_FILE_BYTES or cannot be read), refused when it is not UTF-8 text
// (utils::errors::InvalidValue "<path>: not valid UTF-8 text"), its line ends read as universal
// newlines, parsed as one YAML document (ProfilesYamlError) and rendered. A caller that treats a
// missing file otherwise looks before it reads.
ProfilesFile read_profiles_checked(const std::string& path);

// The `target` of one profile entry of profiles.yml (read from `profiles_path`) as dbt reads it,
// rendered (envvars::render_env_var). Absent when the entry is not a mapping, or its target is
// missing or null. Throws ProfileTargetError for a target that is not text or holds Jinja qel does
// not render (naming the profile and the file), and envvars::EnvVarMissing for a variable that it
// needs and is unset.
std::optional<std::string> profile_target(const Value& profile, const std::string& profile_name,
                                          const std::string& profiles_path);

// The profile's default target: profile_target of the entry `profile_name` in the profiles.yml
// that resolve_profiles_path finds for `project_dir` and `profiles_dir` (an empty one counts as not
// given). Absent when there is no file, or the file lacks the profile or its target. Throws what
// read_profiles_checked throws for an unreadable or malformed file, qel::Error for a file that is not a
// mapping of profiles, and what profile_target throws. Every reader of the default target calls
// this (or profile_target, when it holds the profile already); each caller decides what a failure
// means to it.
std::optional<std::string> default_target(const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir,
                                          const std::string& profile_name);
// The same for a caller that holds the file read already: absent when the document is empty or
// lacks the profile or its target; qel::Error for a document that is not a mapping of profiles.
std::optional<std::string> default_target(const ProfilesFile& profiles, const std::string& profile_name);

// The environment variables that the project's settings read through env_var(...): those named
// anywhere in the profiles.yml that resolve_profiles_path finds for `project_dir` and
// `profiles_dir`, and in the project's dbt_project.yml. A file that is missing or cannot be read
// names none. Never fails.
std::set<std::string> settings_env_vars(const std::string& project_dir,
                                        const std::optional<std::string>& profiles_dir = std::nullopt);

// The environment variables that the project's own files read through env_var(...) wherever they
// stand (models, macros, tests, snapshots, analyses, properties YAML, docs, dbt_project.yml) and
// those of the packages installed in it: every value a compile may take from the environment;
// and whether one of those files reads env_var() of a name that is not one plain literal
// (envvars::EnvVarReads::unnamed), so that every variable may be read. The files are found by
// walking the project folder (PROJECT_SKIP_DIRS pruned) and its packages' folder; at most
// MAX_ENV_SCAN_FILES of them are read. Never fails.
envvars::EnvVarReads project_env_vars(const std::string& project_dir);
inline constexpr std::size_t MAX_ENV_SCAN_FILES = 20000;

// The values of the vars of a `vars:` mapping (dbt_project.yml's, or a --vars mapping) that hold a
// secret: a var whose name is_secret_like ("stripe_api_key", "db_password"; not "partition_key")
// or whose value shows a credential by its shape (secrets::mask_shapes), a package's vars (a
// mapping under its name) included. A value that still holds Jinja is no value
// of its own (what it reads is the environment's).
std::vector<std::string> secret_var_values(const Value& vars);
// The names of those vars.
std::set<std::string> secret_var_names(const Value& vars);

// Tells the process's mask (secrets::remember_secret_values, which every console line, log line and
// journal text passes through mask_secrets) the literal secrets of the project: the values of the
// variables settings_env_vars names, of the environment's secret variables and of the variables
// the project's files read (project_env_vars; but a plain word, secrets::remember_environment;
// every variable but the machine's set-up when a file or profiles.yml reads a name it cannot tell),
// each password, token and key of the outputs of that profiles.yml as rendered
// (read_profiles_checked tells those), and the secret vars of dbt_project.yml and of `vars` (the
// text of a --vars flag) (secret_var_values). A variable that profiles.yml reads only for where an
// output connects (its host, server, port, dbname, database or schema) and dbt_project.yml does not
// read is left out of those values: a connection error names the host, and it is no secret (a
// secret variable is masked all the same). A file that is missing or cannot be read tells nothing;
// never fails. Answers what settings_env_vars answers, those variables included (the assistant's
// masks hide them).
std::set<std::string> remember_settings_secrets(const std::string& project_dir,
                                                const std::optional<std::string>& profiles_dir = std::nullopt,
                                                const std::optional<std::string>& vars = std::nullopt);

// The schema that one output of profiles.yml lands relations in, as dbt's adapters read it: the
// output's `schema` where it is set (null or empty counts as not set); else "main" for an output of
// type duckdb or sqlite (their adapters' default) and "public" for every other type. `type` names
// the engine when the caller knows it better than the output's own `type` (a mapper of one engine).
// Every reader of an output's schema calls this.
std::string output_schema(const Value& output, const std::optional<std::string>& type = std::nullopt);
// How a load names the columns of a file on an output of type `engine` when the user chose no
// casing: "source" (the file's own names, as dbt's adapters land a seed: they quote its columns)
// for duckdb, sqlite, postgres and redshift, "snake" for every other type. A seed whose
// `quote_columns` is false lands unquoted, as the engine folds a plain name: "lower" on postgres
// and redshift, its own names elsewhere (duckdb and sqlite keep a name's case either way).
std::string default_column_casing(std::string_view engine, bool quote_columns = true);

// The folders that dbt_project.yml's `key` ("model-paths", "seed-paths", "snapshot-paths",
// "analysis-paths", "macro-paths", "test-paths") lists, relative to the project, as dbt reads them:
// a key left out or empty falls back to its name before dbt 1.0 ("source-paths" for model-paths,
// "data-paths" for seed-paths), then to dbt's default folder; a single text is a list of one.
// Every reader of a project's folders calls this.
std::vector<std::string> project_paths(const Value& project, std::string_view key);
// The key dbt_project.yml gives `key` its folders under: `key`, or its old name when only that is
// set ("" when neither is).
std::string project_paths_key(const Value& project, std::string_view key);

// The folder $DBT_PROJECT_DIR names, when it is set and not empty.
std::optional<std::string> named_project_dir();
// The project a command works on, found where dbt finds it: the folder `named` (its --project-dir)
// when it is given and not empty, as given; else the folder $DBT_PROJECT_DIR names (set and not
// empty), as given; else the nearest folder at or above the current one
// that holds dbt_project.yml ("." when that is the current folder, its absolute path when it lies
// above); else "." (no project: each verb says so in its own words). Every verb and the
// dispatcher find the project so. Never fails.
std::string find_project_dir(const std::optional<std::string>& named = std::nullopt);
// A command typed in a folder below its project (no --project-dir, no $DBT_PROJECT_DIR) goes on
// from the project's folder: a relative path of the profile (a DuckDB or SQLite file) names a file of the
// project, and nothing is made in the folder below. The folders the command line names
// (--profiles-dir, --state, --defer-state, --log-path) are kept as the user meant them from where they stood,
// made absolute; the arguments come back so. In the project's folder already, or in no project,
// nothing changes. Error when the folder cannot be entered.
std::vector<std::string> enter_project_folder(const std::vector<std::string>& args);
// The folder dbt writes the project's artifacts in (manifest.json, run_results.json,
// sources.json, catalog.json, compiled SQL), as dbt takes it: `target_path` (its --target-path)
// when given and not empty, else $DBT_TARGET_PATH when set and not empty, else dbt_project.yml's
// `target-path` (its env_var() rendered), else "target"; a relative folder lies in the project
// folder. Absolute and normalised. Every reader of dbt's artifacts asks it. Never fails.
std::string dbt_target_path(const std::string& project_dir,
                            const std::optional<std::string>& target_path = std::nullopt);
// The folder dbt writes its log (dbt.log) in, as dbt takes it: `log_path` (its --log-path) when
// given and not empty, else $DBT_LOG_PATH when set and not empty, either relative to the current
// folder (where dbt runs); else dbt_project.yml's `log-path` (read as written: dbt renders nothing
// there), else "logs", relative to the project folder. Absolute and normalised. Never fails.
std::string dbt_log_path(const std::string& project_dir, const std::optional<std::string>& log_path = std::nullopt);
// `path` as a line shows it: relative to the project folder when it lies inside ("target/
// manifest.json"), else absolute.
std::string shown_path(const std::string& project_dir, const std::string& path);

// The top-level mapping of dbt_project.yml / qel_project.yml in project_dir; an empty mapping when
// the file is absent, unreadable, malformed or not a mapping. No defaults are applied.
Value read_siteprefs(const std::string& project_dir = ".");
Value read_qel_siteprefs(const std::string& project_dir = ".");
// As read_siteprefs for a caller that must not mistake an unreadable project file for an empty
// one: absent or not a mapping is still an empty mapping, but a dbt_project.yml that is there and
// cannot be read (a folder, a FIFO, a device, too large) or parsed throws files::FileError or
// YamlError, and one that is not UTF-8 text utils::errors::InvalidValue; each text starts with the
// path.
Value read_siteprefs_checked(const std::string& project_dir = ".");
// The one checked read of dbt_project.yml in project_dir, for a caller that says itself what a
// missing file or a top level that is not a mapping means: the document as written (null for an
// empty file). A file that is missing or cannot be read throws files::FileError, one that is not
// UTF-8 text utils::errors::InvalidValue, one that is not one YAML document YamlError; each text
// starts with the path. read_siteprefs_checked reads through it.
Value read_dbt_project_checked(const std::string& project_dir = ".");
// The same for qel_project.yml, for a caller whose safe default depends on what the file says
// (whether AI may be used, whether telemetry is on): absent or empty is an empty mapping, but a
// file that is there and cannot be read or parsed throws as above, and one whose document is no
// mapping (a list, a number, plain text) throws utils::errors::InvalidValue "<path>: must hold a
// mapping of settings ...".
Value read_qel_siteprefs_checked(const std::string& project_dir = ".");

std::vector<Finding> find_qel_keys_in_dbt_project(const std::string& project_dir = ".");
// `findings` must not be empty.
std::string format_misplaced_qel_keys(const std::vector<Finding>& findings, const std::string& project_dir = ".");
// Throws MisplacedQELKeyError carrying every finding.
void check_dbt_project_has_no_qel_keys(const std::string& project_dir = ".");

namespace detail {
// The dbt_project.yml sections whose nested configuration is searched.
extern const std::vector<std::string> CONFIG_SUBTREES;
void walk_for_qel_keys(const Value& node, const std::string& trail, std::vector<Finding>& found);
}  // namespace detail

}  // namespace qel::utils::siteprefs

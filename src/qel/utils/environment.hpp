// How dbt is started.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/process.hpp"

namespace qel::utils::environment {

// The command prefix that starts dbt: the words of $QEL_DBT when it is set and not blank (split
// like a shell splits words, with quotes and backslashes), else "dbt" found on PATH.
std::vector<std::string> dbt_cmd();

// `args` (a dbt command line after dbt's command prefix, verb first) as handed to dbt, so that dbt
// reads the profiles.yml that qel's own verbs read (siteprefs::resolve_profiles_path for the
// project folder: --project-dir, else the nearest folder at or above the current one holding
// dbt_project.yml): a verb that reads the profile and has no --profiles-dir of the user's gets
// "--profiles-dir DIR" after its verb words when that file is there and is not the one dbt would
// read by itself (siteprefs::dbt_profiles_path). A folder the user named (the flag, or
// $DBT_PROFILES_DIR) is dbt's and qel's alike, so dbt is never handed another one. Anything else
// comes back unchanged.
std::vector<std::string> with_project_profiles(const std::vector<std::string>& args);

// Whether the dbt command `args` (verb first) is one of dbt's verbs that read the profile (they all
// take --profiles-dir after the verb words).
bool reads_profile(const std::vector<std::string>& args);

// dbt's global flags, those it takes before its verb as well as after it: each name (both
// spellings of a switch, "--debug" and "--no-debug") with whether it takes a value.
const std::map<std::string, bool>& DBT_GLOBAL_FLAGS();
// The options that dbt's verbs take after their words (each with whether it takes a value), which
// users type before the verb as well: the project, the profile, its folder, the target, the
// variables, the threads, the target path.
const std::map<std::string, bool>& DBT_COMMON_FLAGS();
// One item typed before the verb that is one of dbt's global or common flags: the flag's name
// ("-t" for "-tdev" and "-t=dev", "--log-level" for "--log-level=debug") and whether its value is
// the next item. nullopt for any other item, a switch given "=value" included.
struct LeadingFlag {
  std::string name;
  bool value_follows = false;
};
std::optional<LeadingFlag> leading_flag(const std::string& item);
// How many leading items of `args` are dbt's global or common flags and their values
// ("--log-level debug", "--log-level=debug", "-q", "--target dev", "-tdev"): the verb word, if
// any, comes right after them.
std::size_t leading_global_flags(const std::vector<std::string>& args);
// How many leading words of a dbt command line (verb first) name its verb: 2 for a group and its
// command ("docs generate", "source freshness"), 1 for any other verb, 0 when `args` begins with
// no word.
std::size_t dbt_verb_words(const std::vector<std::string>& args);

// Shell-like word splitting without expansion; throws qel::Error on an unclosed quote.
std::vector<std::string> split_words(const std::string& text);

// Runs `cmd` (a dbt command line) with its output captured and stdin closed, for at most
// `timeout_s` seconds on the process clock, in `cwd` (the caller's folder when empty). When it
// runs longer it is stopped and qel::Error "Command '['dbt', 'ls', ...]' timed out after N
// seconds" is thrown; on a thread whose deadline (threads::ScopedDeadline) comes sooner, the child
// ends then and threads::DeadlineReached is thrown; a child that cannot start throws what
// process::run throws. With
// `environment`, the child gets exactly those variables and nothing else of this process's.
process::Result run_captured(const std::vector<std::string>& cmd, int timeout_s, const std::string& cwd = "",
                             const std::optional<std::map<std::string, std::string>>& environment = std::nullopt);

// The one time-out of a dbt command whose output a verb waits for (an ls that resolves a
// selection, a compile for a preview or for the test lane).
inline constexpr int DBT_CAPTURE_TIMEOUT_S = 600;

// dbt_cmd() followed by with_project_profiles(args), run by run_captured with DBT_CAPTURE_TIMEOUT_S.
process::Result run_dbt_captured(const std::vector<std::string>& args);

// One `dbt ls` that resolves a verb's selection into nodes.
struct DbtLs {
  std::vector<std::string> resource_types;  // one --resource-type each; none: dbt's default set
  std::string output = "json";              // --output: json, name, path or selector
  std::vector<std::string> output_keys;     // --output-keys K1 K2 ...: the members of each json line
  bool quiet = false;                       // --quiet: no log lines around the listing
  // The verb's selection and project flags in dbt's own spelling ("--project-dir", DIR,
  // "--select", A, B, "--exclude", C, ...), passed on in this order after the listing flags.
  std::vector<std::string> flags;
};

// The arguments after dbt's command prefix: "ls", the resource types, --output, --output-keys (when
// any), --quiet, the flags.
std::vector<std::string> dbt_ls_args(const DbtLs& ls);

// Runs the ls through run_dbt_captured.
process::Result run_dbt_ls(const DbtLs& ls);

}  // namespace qel::utils::environment

// The federated verbs: `show`, `source freshness`, `retry`, `clone`, and the variables that every
// dbt compile of the system carries. Each keeps dbt's own behaviour for the nodes of the project's
// default target and answers for every other node on the engine where it landed (the
// materialization ledger says where) or where its source is declared.
//
// The verb entries take the argument list from the verb word on, read their few flags by hand
// with the scanners below (never with an option parser, so every other flag reaches dbt exactly as
// typed) and hand the whole list to dbt through the dispatcher's pass-through when nothing
// federated is involved.
//
// The modules this one calls (settings, connection mapping, the transfer layer, the ledger, the
// model runner, the live query lane, the table printer) are linked, not looked up when a call
// needs them: C++ has no loading of a module by name at call time, so a module that is missing
// fails the build rather than one call. The dispatcher is the exception: it links this module to
// register the verbs, so it hands its two entries over through `bind_dispatcher` instead of this
// module linking it back.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/value.hpp"

namespace qel::cli::spanworks {

using Args = std::vector<std::string>;

// A failure of the query lane itself: a bucket or file connection refused, a file-database error.
struct QueryError : Error {
  using Error::Error;
};

// (columns, rows) of one query: column names in result order, one list of values per row.
struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// ---- the dispatcher's entries ----
struct Dispatcher {
  std::function<int(const Args&)> pass_to_dbt;  // runs one dbt command for the user
  std::function<int(const Args&)> dispatch;     // dispatches one qel command line in this process
  // runs one dbt command that lands, recording what it built as a run's landings are recorded
  std::function<int(const Args&)> land_with_dbt;
};
// Called by the dispatcher before it runs a verb of this module.
void bind_dispatcher(Dispatcher dispatcher);

// ---- what the dispatcher and the chat app share with these verbs ----
// The dispatcher's test phase and its landings read the arguments, run dbt and look up the
// project as these verbs do; the chat app's live query finds node homes with the show verb's
// patterns. What only this module's files and its tests use is in spanworks_detail.hpp.

extern const std::vector<std::string> SELECT_FLAGS;   // --select -s --models -m --model
extern const std::vector<std::string> EXCLUDE_FLAGS;  // --exclude
// The names of the --resource-type and --exclude-resource-type flags (dbt's compile has neither).
extern const std::vector<std::string> RESOURCE_TYPE_FLAGS;

// ---- argument scanning ----
// The value of a single-value flag: the item after the first item equal to a name (absent when it
// is last), or what follows "=" in the first item that begins with a name and "=".
std::optional<std::string> flag(const Args& args, const std::vector<std::string>& names);
// Every value of a multi-value flag: the items after each occurrence up to the next item that
// begins with "-", and the whitespace-separated pieces of each joined "name=value" item.
std::vector<std::string> flag_values(const Args& args, const std::vector<std::string>& names);
// `args` without every occurrence of the named flags and their values (every following item up to
// the next flag with `multi`, exactly one item without it; a joined item goes alone).
Args without(const Args& args, const std::vector<std::string>& names, bool multi = true);
// The project folder: --project-dir, else the nearest folder upward that holds dbt_project.yml
// (utils::siteprefs::find_project_dir).
std::string project_dir(const Args& args);
// The folder dbt writes the command's artifacts in: utils::siteprefs::dbt_target_path of the
// project folder and --target-path.
std::string target_path(const Args& args);
// --profiles-dir as given (absent when not given).
std::optional<std::string> profiles_dir(const Args& args);
// Every flag of the user's that chooses nodes (--select and its aliases, --exclude, --selector,
// --resource-type, --exclude-resource-type, --indirect-selection, --state, --defer-state, --defer,
// --favor-state and their --no- forms) or the project a command reads (--project-dir,
// --profiles-dir, --target/-t, --vars, --target-path), with its values, in the order typed and in long form: what
// a compile or ls that chooses nodes for a verb must be given so that it sees what the verb sees.
// The aliases of --select go on as --select (dbt's ls reads --models as "models only").
Args selection_args(const Args& args);

// ---- running dbt ----
// Runs dbt (the command prefix of qel.utils.environment, then `argv`) by argv, never through a
// shell, through environment::run_dbt_captured (its one time-out); answers (exit status, standard
// output with line ends normalised). Standard error is read and dropped. A dbt that cannot be
// started throws (process::NotFound, process::StartError); one that overruns throws qel::Error.
std::pair<int, std::string> dbt_capture(const Args& argv);
// Hands a whole dbt command to the dispatcher's pass-through; answers its exit code.
int pass(const Args& argv);
// Hands a whole dbt command that lands (a clone) to the dispatcher, which runs it as it runs dbt's
// `run`: the ledger checked first, an intent, dbt's turns and waits, and what dbt built recorded in
// the materialization ledger and the taint record from its own results; answers its exit code.
int land(const Args& argv);

// ---- project lookups ----
// manifest.json of dbt's target path (target_path) as a mapping; with `ensure`, `dbt parse` (with
// the verb's common flags, --target-path among them) runs once first when the file is missing. A
// file older than the project's files, or damaged, is parsed again first
// (utils::manifest_guard::current_manifest, which throws ManifestBehindError when dbt cannot).
// Absent when there is none to read.
std::optional<Value> manifest(const std::string& project_dir, const Args& args, bool ensure);
// The project as dbt reads it now: `dbt parse` with the verb's common flags (its output captured,
// run_results.json kept as it was), then the manifest it wrote. Absent when the parse
// fails or leaves no manifest to read: an older manifest is never taken for the project's files.
std::optional<Value> parsed_manifest(const std::string& project_dir, const Args& args);
// The `profile` of dbt_project.yml as text; "" when none can be read.
std::string profile_name(const std::string& project_dir);
// `cli_target` when non-empty, else the profile's `target` in profiles.yml; absent when unknown.
std::optional<std::string> default_target(const std::string& project_dir,
                                          const std::optional<std::string>& profiles_dir,
                                          const std::optional<std::string>& cli_target);

// The line (after the verb's "Nothing ...: ") that stops a verb before it reaches anything when the
// server of one of `outputs` (in order, repeats and "" skipped) refuses the login: "the server of
// output 'x' refused the login: <the server's words>" (federation::haulwright::refused_login).
// Absent when none does; an output that cannot be mapped is left to the verb's own work.
std::optional<std::string> refused_login(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                                         const std::vector<std::string>& outputs);

// ---- what dbt built ----
// The target a dbt command runs on, as its flags name it: --project-dir, --profiles-dir, the
// profile (--profile, else dbt_project.yml's), the output (--target, else the profile's default)
// and its engine type, lower-cased. Throws qel::Error when no output is named or the profile
// lacks it.
struct DbtTarget {
  std::string project_dir;
  std::optional<std::string> profiles_dir;
  std::string profile;
  std::string connection;
  std::string engine;
  std::string profiles_folder;  // the folder of the profiles.yml read
};
DbtTarget dbt_target(const Args& dbt_args);
// What dbt reported built (`run_results`, with the `manifest` it ran) recorded in the record of
// relations that may hold a hidden value (utils::taint::record_built), each where its schema
// lands on the target; `since` the record's mark taken before dbt started, `unjudged` why this
// process cannot judge the run (its nodes are then all tainted). Answers how many it recorded;
// throws (utils::taint::RecordError, qel::Error) when it cannot.
std::size_t record_built_taint(const Args& dbt_args, const Value& run_results, const Value& manifest, long long since,
                               const std::optional<std::string>& unjudged = std::nullopt);

// ---- node homes ----
// The connection a source node names (tasks::model_runner::source_connection): `connection` of
// its table meta (`meta` and its config's `meta`), then of its block meta (`origintag`, or dbt's
// `source_meta`), then `qel_connection` likewise; the last is taken as found (absent, or "" when
// present but empty). A non-text value throws qel::Error.
std::optional<std::string> source_connection(const Value& source);
// {{ ref('a') }} / {{ ref('pkg', 'a') }}: groups 1 quote, 2 first argument, 3 quote, 4 second.
const Regex& REF_RE();
// {{ source('s', 't') }}: groups 1 quote, 2 source name, 3 quote, 4 table name.
const Regex& SOURCE_RE();

// ---- compile variables ----
// The user's --vars mapping (when it is one) with `qel_incremental_state` set to the runner's
// state for the command's target. Throws when the runner cannot be made or --vars is not YAML.
Value compile_vars(const Args& args);
// `qel compile`: dbt's compile with the user's arguments (without --vars) and the compile
// variables; the arguments unchanged when compile_vars fails. `args` are those after "compile".
int compile_cli(const Args& args);

// ---- show ----
// `qel show`; `argv` starts with the verb word.
int show_cli(const Args& argv);
// The options among `args` (a verb's arguments after its words) that neither the verb `command`
// ("show", "source", "test") nor dbt's verb of that name takes, as `qel <command> --help` lists
// them (dbt's global flags too), each as typed up to any "=". A value is read as the verb's
// scanners read it (the item after its option, or after "="), and a short option may carry its
// value or further short switches in the same item, as dbt reads them; nothing after "--" is
// looked at.
std::vector<std::string> unknown_options(const std::string& command, const Args& args);
// When `args` hold such an option: the usage line of `qel <verb>` and one error line naming them
// on standard error, and true (the verb then ends with 2, before anything runs or is written).
bool refuses_unknown_options(const std::string& verb, const std::string& command, const Args& args);

// ---- source freshness ----
// The sources that live on a connection other than the default target and carry a threshold and
// a loaded-at field, narrowed by the selectors and exclusions: one record of twelve members each
// (unique_id, source_name, name, connection, schema, identifier, loaded_at_field, warn_after,
// error_after, filter, warn_s, error_s), in manifest order.
std::vector<Value> foreign_freshness_sources(const Value& manifest, const std::optional<std::string>& default_target,
                                             const std::vector<std::string>& selectors = {},
                                             const std::vector<std::string>& excludes = {});
// "runtime error" without an age; "error" above the error threshold, "warn" above the warn
// threshold, else "pass" (a threshold itself does not count as above).
std::string freshness_status(std::optional<double> age_s, std::optional<double> warn_s, std::optional<double> error_s);
// The query that measure_freshness runs: (project_dir, profiles_dir, connection, sql).
using QueryFunction = std::function<QueryResult(const std::string&, const std::optional<std::string>&,
                                                const std::string&, const std::string&)>;
// Each source measured on its own connection (the query lane unless `query` is given): one
// result of fourteen members each, in order; a failing source gets status "runtime error" and
// never stops the next.
std::vector<Value> measure_freshness(const std::vector<Value>& sources, const std::string& project_dir,
                                     const std::optional<std::string>& profiles_dir,
                                     const QueryFunction& query = nullptr);
// `qel source freshness` / `snapshot-freshness`: dbt measures the default target's sources with
// every foreign source excluded; the foreign ones are measured here, reported and merged.
// `argv` starts with the verb word "source".
int source_cli(const Args& argv);

// ---- retry ----
// The commands retry repeats, in the order its refusal lists them.
extern const std::vector<std::string> RETRYABLE;
// Result statuses (lower-cased) that count as left to do.
extern const std::set<std::string> RETRY_STATUSES;
// (command, node names) from run_results.json and the manifest (absent allowed): the previous
// command (`args.which`, "run" without one) and the names of its failed and skipped nodes, each
// once, in result order. A name beginning with "-" is left out.
std::pair<std::string, std::vector<std::string>> retry_plan(const Value& run_results,
                                                            const std::optional<Value>& manifest);
// `qel retry`: the previous command again, through the dispatcher in this process, with --select
// and the plan's names, the user's arguments, and the previous run's target, variables and full
// refresh where the user gives none. `argv` starts with the verb word.
int retry_cli(const Args& argv);

// ---- clone ----
// (name, home) of every federation model, sorted; the home is "its target" when none is known.
std::vector<std::pair<std::string, std::string>> clone_skips(const Value& manifest,
                                                             const std::optional<std::string>& cli_target,
                                                             const std::optional<std::string>& default_target);
// `qel clone`: dbt's clone with every federation model named on standard error and excluded.
int clone_cli(const Args& argv);

}  // namespace qel::cli::spanworks

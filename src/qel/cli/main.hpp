// The command dispatcher: qel's own verbs go to their entry functions, every other verb to dbt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/value.hpp"
#include "qel/utils/materialization_ledger.hpp"

namespace qel::process {
struct Options;
}

namespace qel::cli::main {

extern const char* const QEL_VERSION;

// A verb's entry takes the arguments after the verb and returns the exit code.
using VerbEntry = std::function<int(const std::vector<std::string>&)>;

struct Verb {
  std::string name;     // "seed", or two words such as "source freshness"
  std::string summary;  // one line for `qel --help`
  VerbEntry entry;
  bool recorded = false;  // journaled: run through qel.utils.operations' run_operation
  // dbt's global flags (utils::environment::DBT_GLOBAL_FLAGS) typed before the verb word go after
  // it when the verb takes them, and are refused there otherwise: a verb whose arguments reach dbt
  // (`reaches_dbt`) takes every one, any other verb those of `dbt_flags`, which mean to it what
  // they mean to dbt.
  bool reaches_dbt = false;
  std::set<std::string> dbt_flags = {};
  // Reads the project's profile: a profiles folder the user named (--profiles-dir, else
  // $DBT_PROFILES_DIR) that holds no profiles.yml stops the command in one line before it starts.
  bool reads_profile = true;
};

// The verbs qel owns, in the order `qel --help` lists them.
const std::vector<Verb>& verbs();

// Dispatches one command line (without the program name) and returns its exit code.
int dispatch(const std::vector<std::string>& args);

// The process entry: signal set-up, dispatch, exit code.
int run(int argc, char** argv);

namespace detail {
// Adds a verb that this process dispatches without listing it in `qel --help`: for programs built
// on the dispatcher that bring verbs of their own. Call before run().
void add_verb(Verb verb);

// The ledger landings of what dbt built, by its artifacts: one per result whose status is "success"
// (the federation lane's results aside) and whose manifest node is a model, seed or snapshot with a
// relation; `connection` is the target dbt ran on and `engine` its type. Kinds: "seed", "snapshot",
// "view", "table" (incremental models too), else the node's materialization. Lane "dbt", no rows.
// `databases`, when given, receives each landing's database as its node names it ("" for none), in
// the landings' order. For what dbt's clone made (`cloned`) the kind is what dbt makes of it: a
// view of the state's relation, or a table where the adapter clones tables (Snowflake, Databricks,
// BigQuery) and the node is one; a result dbt calls "No-op" made nothing and lands nothing.
std::vector<utils::materialization_ledger::Landing> dbt_landings(const Value& run_results, const Value& manifest,
                                                                 const std::string& connection,
                                                                 const std::string& engine,
                                                                 std::vector<std::string>* databases = nullptr,
                                                                 bool cloned = false);

// The variable through which qel names a dbt command it runs: dbt writes every
// DBT_ENV_CUSTOM_ENV_ variable into its artifacts' metadata ("env", under the name without the
// prefix), so the manifest and the results a command wrote carry its own token, and those of any
// other command (a later compile, a test, a dbt run by hand) do not.
inline constexpr const char* RUN_TOKEN_VARIABLE = "DBT_ENV_CUSTOM_ENV_QEL_RUN";
inline constexpr const char* RUN_TOKEN_KEY = "QEL_RUN";

// One journaled dbt command that lands, as its record reads it: the verb and its flags, the token
// its artifacts carry, and the folder dbt writes them in.
struct DbtRun {
  std::vector<std::string> args;
  std::string token;
  std::string target_path;  // absolute
  // The mark of the record of relations that may hold a hidden value, taken before dbt starts
  // (kept in the intent too): what the run built clean clears only taints older than it.
  long long taint_since = 0;
  // The marks of qel's landings standing in the output's own database before dbt starts
  // (landed::standing_marks): a relation dbt rebuilds loses its mark with its comment, and this
  // says whose landing the run replaced.
  std::map<std::pair<std::string, std::string>, std::string> marks_before;
};
// A new run of the dbt command `dbt_args` (the verb and its flags), with a token of its own and the
// marks standing in its output's own database (read once, none where the output cannot be mapped
// or read; the caller holds the output's turns, so no writer of qel's is in the file meanwhile).
DbtRun new_dbt_run(const std::vector<std::string>& dbt_args);
// The folder dbt writes a command's artifacts in (utils::siteprefs::dbt_target_path of the
// command's project and --target-path).
std::string dbt_target_path(const std::vector<std::string>& dbt_args);

// What reading a dbt run's own artifacts came to.
struct DbtReading {
  enum class Outcome {
    Recorded,      // `count` landings recorded (0: its results hold none)
    NothingBuilt,  // no artifact of the run's own: dbt stopped before it read the project
    Unreadable,    // the run's results cannot be read as its own (gone, replaced by another command's)
    Unrecorded,    // read, but the ledger could not take them: a later try may
  };
  Outcome outcome = Outcome::NothingBuilt;
  std::size_t count = 0;
  std::string why;
};
// Records dbt_landings of the run's own run_results.json (its metadata carries the run's token)
// with the manifest of the same invocation (dbt's invocation_id) in the materialization ledger.
// The target is --target, else the profile's default (--profile, else dbt_project.yml's). An
// artifact of another command is never read as the run's. A failure other than Unreadable is one
// warning line on stderr; nothing is thrown. It records too which of the relations built may hold
// a hidden value (spanworks::record_built_taint, from the run's mark, and `unjudged` when this
// process cannot judge the run), a failure there one warning line of its own.
DbtReading record_dbt_landings(const DbtRun& run, const std::optional<std::string>& unjudged = std::nullopt);

// Before a journaled dbt command that lands: the intent of its record (under .qel/intents: the
// flags the record reads, never --vars, the run's token and its target folder), so a run that ends
// before the record leaves it for the next run. Answers its path, "" when it cannot be written (one
// warning line; dbt still runs, and the record after it still comes) or when the command's project
// folder holds no dbt_project.yml (nothing written, nothing said: dbt says it).
std::string begin_dbt_record(const DbtRun& run);
// Names dbt's own process in the intent, so the next run waits for dbt's results too.
void note_dbt_child(const std::string& intent, long long pid);
// After dbt has ended, on its own or on an interrupt: record_dbt_landings, held against the drain
// (utils::interrupt::Settling), then the intent goes (it stays when the ledger could not be
// written). Results that are not the run's own while its manifest is are one warning line, and the
// intent stays for the next run's settling, unless dbt is known to have built nothing
// (`built_nothing`: it stopped on a held file before any node).
void end_dbt_record(const DbtRun& run, const std::string& intent, bool built_nothing = false);
// How long a run waits for the dbt of an interrupted run (its qel gone, dbt still ending) before it
// starts, so that what that dbt built is recorded from its own results first.
inline constexpr std::chrono::seconds DBT_END_WAIT{60};
// The records of dbt commands whose qel run ended before them (their intents): each dbt still
// ending is waited for (up to DBT_END_WAIT, said in one line), then record_dbt_landings as its run
// would have, with one line on stderr for each that recorded something, and one, "what dbt built in
// the interrupted run cannot be read: retract may leave it", for each whose results are gone. Run
// before every verb that lets dbt write its artifacts.
void settle_left_dbt_runs(const std::string& project_dir);

// The lock files (yieldlock) of the warehouse files that a verb run with `args` (its words and
// flags) may write, which it claims before it starts: those of the DuckDB and SQLite files that
// the outputs of the project's profile name (--profile, else dbt_project.yml's; --profiles-dir as
// every verb reads it), and every lock file the project's folder holds already (the files that
// the assistant has read). What cannot be read is left out; nothing is thrown.
std::vector<std::string> warehouse_lock_files(const std::string& project_dir, const std::vector<std::string>& args);

// The DuckDB and SQLite files that dbt's run with `args` writes: its target output's file (the
// output --target names, else the profile's default target) and the files dbt attaches beside it
// (Linkwright::attachments: SQLite's schema files, the DuckDB files of an `attach:` list). dbt's landing runs take
// their turns (haulwright::FileTurns) for dbt's whole run. What cannot be read is left out; nothing is thrown.
std::vector<std::string> dbt_target_files(const std::string& project_dir, const std::vector<std::string>& args);

// The verbs that never open the warehouse: qel's own that read only the project, and dbt's that
// read the project alone (parse, ls, deps, clean).
extern const std::set<std::string> NO_WAREHOUSE_VERBS;
// Whether dbt's command `args` (its words and flags) opens the warehouse: every verb but those that
// never do (parse, ls, deps, clean, ...) and `docs serve`, which serves files for as long as the
// user keeps it. Such a command takes its target files' turns for dbt's whole run, readers as
// writers: dbt-duckdb opens its file for writing whatever the verb, so two of them meet as the
// engine's lock unless they take turns.
bool opens_warehouse(const std::vector<std::string>& args);

// dbt's log file for a command with `args`, where dbt writes it: dbt.log in
// siteprefs::dbt_log_path of the command's project and --log-path.
std::string dbt_log_file(const std::vector<std::string>& args);
// The size of a file, 0 when it is not there: where dbt's words of a command begin in its log.
std::uintmax_t log_size(const std::string& path);
// A dbt command with `args`, handed the run token `token`, that ended with a failure: when it
// built nothing (no results of its own, or, of a command that builds (run, build, snapshot, seed,
// clone), none that succeeded: what another compiled or previewed is no build) and its own words (its log from
// `log_from` on, its results' messages) hold an engine's refusal of a file another process holds,
// those words; nullopt otherwise. dbt then stopped on a held file having built nothing.
std::optional<std::string> stopped_on_held_file(const std::vector<std::string>& args, const std::string& token,
                                                std::uintmax_t log_from);

// dbt's console lines, passed on to qel's own streams as they come, but for its words of a file
// another program holds: a line with the engine's refusal of such a file, and every line from
// dbt's "Encountered an error:" on (a stop that ends dbt), are kept while dbt runs. dbt started
// again once the file is free drops them (the wait's own line has said what happened); any other
// end prints them then, in their order. Called from one reader thread.
class DbtConsole {
 public:
  // Sets `opts` to hand dbt's two streams, line by line, to this console (which outlives the run).
  void attach(process::Options& opts);
  void line(std::string_view text, bool to_stderr);
  void drop();
  void flush();

 private:
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::pair<bool, std::string>> kept_;
};

// The entries a dbt command with `args` that lands may add to the materialization ledger, as the
// up-front check counts its room: one for each model, seed and snapshot file of the project, at
// least one.
std::size_t landing_room(const std::vector<std::string>& args);
// The relations a run's own results report built (their relation names), for the line that says
// which ones qel could not record; none when its results cannot be read as its own.
std::vector<std::string> built_relations(const DbtRun& run);
}  // namespace detail

}  // namespace qel::cli::main

// The command dispatcher: qel's own verbs go to their entry functions, every other verb to dbt.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qel/core/value.hpp"
#include "qel/utils/materialization_ledger.hpp"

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
std::vector<utils::materialization_ledger::Landing> dbt_landings(const Value& run_results, const Value& manifest,
                                                                 const std::string& connection,
                                                                 const std::string& engine);

// The modification time of the project's target/run_results.json for a dbt command (`dbt_args`:
// the verb and its flags); absent while there is none.
std::optional<double> dbt_artifact_time(const std::vector<std::string>& dbt_args);

// After a journaled dbt command: records dbt_landings of the project's target/run_results.json in
// the materialization ledger, when dbt wrote that file during the command (its time differs from
// `artifact_before`, taken with dbt_artifact_time before dbt started). The target is --target,
// else the profile's default (--profile, else dbt_project.yml's). Answers how many landings it
// recorded (0 when there were none, or when they cannot be read), none when the ledger could not
// be written (a later try may). A failure is one warning line on stderr; nothing is thrown.
std::optional<std::size_t> record_dbt_landings(const std::vector<std::string>& dbt_args,
                                               const std::optional<double>& artifact_before);

// Before a journaled dbt command that lands: the intent of its record (under .qel/intents: the
// flags the record reads, never --vars, and run_results.json's time before dbt), so a run that ends
// before the record leaves it for the next run. Answers its path, "" when it cannot be written (one
// warning line; dbt still runs, and the record after it still comes).
std::string begin_dbt_record(const std::vector<std::string>& dbt_args, const std::optional<double>& artifact_before);
// Names dbt's own process in the intent, so the next run waits for dbt's results too.
void note_dbt_child(const std::string& intent, long long pid);
// After dbt has ended, on its own or on an interrupt: record_dbt_landings, held against the drain
// (utils::interrupt::Settling), then the intent goes (it stays when the ledger could not be
// written).
void end_dbt_record(const std::vector<std::string>& dbt_args, const std::optional<double>& artifact_before,
                    const std::string& intent);
// The records of dbt commands whose qel run ended before them (their intents, once qel and dbt
// are both gone): record_dbt_landings as each run would have, and one line on stderr for each that
// recorded something.
void settle_left_dbt_runs(const std::string& project_dir);

// The lock files (yieldlock) of the warehouse files that a verb run with `args` (its words and
// flags) may write, which it claims before it starts: those of the DuckDB and SQLite files that
// the outputs of the project's profile name (--profile, else dbt_project.yml's; --profiles-dir as
// every verb reads it), and every lock file the project's folder holds already (the files that
// the assistant has read). What cannot be read is left out; nothing is thrown.
std::vector<std::string> warehouse_lock_files(const std::string& project_dir, const std::vector<std::string>& args);

// The DuckDB and SQLite files that dbt's run with `args` writes: its target output's file (the
// output --target names, else the profile's default target) and, on SQLite, the schema files dbt
// attaches beside it. dbt's landing runs take their turns (haulwright::FileTurns) for dbt's whole
// run. What cannot be read is left out; nothing is thrown.
std::vector<std::string> dbt_target_files(const std::string& project_dir, const std::vector<std::string>& args);
}  // namespace detail

}  // namespace qel::cli::main

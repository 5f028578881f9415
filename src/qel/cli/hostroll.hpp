// The per-user registry of running portal servers (~/.qel/serving.json), the stopping of one
// registered server, and `qel kill`: registered servers of the project (or of the machine),
// unregistered servers found by their command lines, and suspended qel processes reaped.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::cli::hostroll {

// The registry file: ~/.qel/serving.json with the home folder as it was when first asked for.
const std::string& REGISTRY();
// The lock file beside it.
std::string lock_path();

// App kind -> the command-line marker of the verb that runs that kind of server, in table order.
extern const std::vector<std::pair<std::string, std::string>> APP_MARKERS;
// The marker of an app kind, or "" for a kind that has none.
std::string marker_for(const std::string& app);

// A lock file older than this is left over from a registrant that died, and is removed.
inline constexpr double STALE_LOCK_SECONDS = 10.0;

// Registers the calling process's server, dropping the dead, pid-less and own earlier entries,
// under the registry lock.
// (`register` is a C++ keyword, hence the trailing underscore.)
void register_(int port, const std::string& project, const std::string& app = "catalog",
               const std::optional<std::string>& project_dir = std::nullopt,
               const std::optional<std::string>& version = std::nullopt);
// Removes every entry of `pid` (the calling process when absent), under the registry lock.
void unregister(std::optional<long long> pid = std::nullopt);

// The app kind of an entry: its "app" when that is a non-empty text, else "catalog".
std::string entry_app(const Value& entry);

// Live servers, in file order, each a copy whose "app" is the resolved kind.
std::vector<Value> running_apps();
// The project's first live suite entry, or nullopt.
std::optional<Value> suite_entry_for(const std::string& project_dir);
// Stops a registered server: SIGTERM, up to `wait` seconds (on the process clock) for it to go,
// SIGKILL when it has not; then its entry is removed. False when nothing could be signalled.
// A live pid that no longer runs the entry's server (reused) gets no signal and its entry goes.
bool stop_suite(const Value& entry, double wait = 5.0);

// `qel kill`: stops the registered servers of the project (every server when absent), then the
// unregistered ones found by their command lines; prints its report. Returns 0.
int kill_all(const std::optional<std::string>& project_dir = std::nullopt);

// Reaps suspended qel processes with SIGKILL and reports the running ones. Returns 0.
int kill_processes();

// The entry point of `qel kill [--all]`.
int kill_cli(const std::vector<std::string>& args);

namespace detail {
// The registry document as a list of entries; an empty list when it is missing, unreadable, not
// JSON or not a list.
Value load();
// Whether the process still runs (process::still_runs: a zombie has ended); false for a pid of 0
// or below.
bool alive(long long pid);
// Whether the entry belongs to the project: its "project_dir" equals the project's absolute path,
// or, without "project_dir", its "project" equals the folder's name.
bool entry_matches_project(const Value& entry, const std::string& project_dir);
// (pid, command) of the processes whose command line is the qel entry point running `marker`'s
// verb, in process-table order.
std::vector<std::pair<pid_t, std::string>> processes_matching(const std::string& marker);
// (pid, state, command) of this user's qel command-line processes other than this one and the
// servers, in process-table order.
std::vector<std::tuple<pid_t, std::string, std::string>> qel_processes();
// Whether `command` (a process-table command line) is the qel entry point running `marker`'s verb.
bool matches_marker(const std::string& command, const std::string& marker);
// The --project-dir value of a command line (either form), or nullopt.
std::optional<std::string> project_dir_arg(const std::string& command);
// Whether a live registered pid still runs the entry's server: by the process start time the entry
// recorded ("proc_start") when it has one, else by its command line (true when `ps` cannot tell).
bool runs_entry_server(pid_t pid, const Value& entry);
// Lines of `ps` with these arguments (after "ps"); empty when it cannot run or takes over 10 s.
std::vector<std::string> ps_lines(const std::vector<std::string>& args);
// Moves the registry elsewhere (tests); "" goes back to ~/.qel/serving.json.
void set_registry(const std::string& path);
}  // namespace detail

}  // namespace qel::cli::hostroll

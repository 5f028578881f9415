// What the files of qel.federation.haulwright share beyond its header: the logger, the console
// line of concurrent runs, the lock that children start under and the drain's bypass of the
// limits, the registry of live children, the classifiers of a run's output, text cuts, and the
// file helpers of the data-moving files. Private to the module.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "qel/core/regex.hpp"
#include "qel/core/value.hpp"
#include "qel/federation/haulwright.hpp"

namespace qel::federation::haulwright::detail {

std::shared_ptr<spdlog::logger> logger();

// ---- the runner (haulwright.cpp, haulwright_runs.cpp) ----------------------------------------

inline constexpr double POLL_S = 0.1;
// How long a child killed with SIGKILL is waited for until it is reaped (it ends once it runs).
inline constexpr double REAP_AFTER_KILL_S = 10.0;

// Console lines of concurrent runs are written whole, one at a time.
void console_line(const std::string& line);

// Held across "is a drain under way? start the child, register it" in every run, and by the drain
// while it marks itself and takes its list: so a child either starts before the drain's list is
// taken (and is on it) or sees the drain and never starts. Taken before the registry's own lock.
extern std::mutex start_lock;

// Set on the drain's thread while it drops the active staging roots: children that ignored SIGINT
// may hold every slot of the gate (and the engine-fetch lock) until SIGTERM, which comes only
// after that drop, so the drop's own statements must not wait for them.
extern thread_local bool t_bypass_limits;

// The relation whose load runs on this thread (Haulwright::load): each tool run of the load takes
// its turn with the files' (RelationScope sets it for the load).
extern thread_local std::shared_ptr<Turn> t_load_relation;
struct RelationScope {
  explicit RelationScope(std::shared_ptr<Turn> turn) : saved(std::exchange(t_load_relation, std::move(turn))) {}
  ~RelationScope() { t_load_relation = std::move(saved); }
  RelationScope(const RelationScope&) = delete;
  RelationScope& operator=(const RelationScope&) = delete;
  std::shared_ptr<Turn> saved;
};

// Set while a load keeps house on its target (a staging table swept, dropped before a rerun or
// after a failed load): a turn had elsewhere is not waited for (TurnTimeout at once; the next load
// sweeps what is left), and no relation's turn is taken (Housekeeping sets it).
extern thread_local bool t_turn_try_once;
struct Housekeeping {
  Housekeeping() : relation(std::exchange(t_load_relation, nullptr)), once(std::exchange(t_turn_try_once, true)) {}
  ~Housekeeping() {
    t_load_relation = std::move(relation);
    t_turn_try_once = once;
  }
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;
  std::shared_ptr<Turn> relation;
  bool once;
};

// ---- live children ----
void register_child(const ChildHandle& child);
void unregister_child(const ChildHandle& child);
// A copy of the registry.
std::vector<ChildHandle> live_children();
// Sends `sig` to the child's process group (the child alone when it has none of its own); false
// when nothing could be signalled.
bool signal_tree(const ChildHandle& child, int sig);

// ---- interrupt drain ----
// Seconds between SIGINT and SIGTERM, read from QEL_SLING_INTERRUPT_GRACE when the module loaded.
double sigint_grace();
// Drops the active staging roots through a fresh Haulwright; 0 when anything failed.
int drop_active_staging_roots();

// ---- waits ----
// Prints `line` on the console unless a line of the same `key` was printed before in the process:
// a notice said once, however often its cause comes back.
void tell_once(const std::string& key, const std::string& line);
// An exclusive lock (flock) on an open lock file without waiting: 1 taken, 0 had by another, -1
// refused.
int lock_now(int fd);
// The holder of a DuckDB or SQLite file as the engine's lock refusal names it: "another process
// (python3, pid 4242)", or "another process" when it names none.
std::string lock_holder(std::string_view refusal);

// How long a wait may go on without saying that it still waits.
inline constexpr double WAIT_SAY_EVERY_S = 15.0;

// When a wait speaks: TURN_NOTICE_S after it began, what it waits for and its bound; then every
// WAIT_SAY_EVERY_S, how long it has waited. A wait that sleeps wakes by next() to say what is due.
class WaitLines {
 public:
  enum class Due { None, First, Again };
  explicit WaitLines(double began) : began_(began), next_(began + TURN_NOTICE_S) {}
  // Which line is due at `now` (at most one, however long since the last): the next is then due
  // at the next beat, WAIT_SAY_EVERY_S apart from the first.
  Due due(double now);
  // The first line is due at once (a waiter whose cause the user has seen already).
  void say_now(double now) {
    if (!said_) next_ = std::min(next_, now);
  }
  double began() const { return began_; }
  double next() const { return next_; }

 private:
  double began_;
  double next_;
  bool said_ = false;
};

// ---- waits for a file another program holds (haulwright_waits.cpp) ----
// The process has one wait for each DuckDB or SQLite file that another program holds, shared by
// everyone who meets the holder there: a load's reruns, its staging drops, the run's later loads
// and statements. It begins at the first refusal with the bound that refusal's waiter has (a load
// FILE_LOCK_WAIT_S), speaks as WaitLines says, and ends at that bound with one line; from then on a
// refusal of that file is not waited for, until the file is had again or no refusal has come for as
// long as the bound. So the bound a wait says is the one kept, however many steps meet the holder.

// A refusal of `path` by `holder` (as lock_holder names it): answers the seconds this waiter may
// still wait for it, 0 once the wait has run out.
double file_refused(const std::string& path, const std::string& holder, double bound);
// Sleeps up to `seconds` on the process clock, no longer than the file's wait has left, saying what
// is due meanwhile. False, at once or at the wait's end, when the wait has run out.
bool pause_for_file(const std::string& path, double seconds);
// The file was had (opened, written): a wait for it, if any, is over.
void file_had(const std::string& path);
// Waits until no other program keeps `db` from a writer (a DuckDB file open elsewhere, a SQLite
// lock of a writer or, in a journal that is no write-ahead log, a reader), under the file's turn,
// within the file's one wait: nullopt once it is free (or missing, or when something other than
// the lock stops the look: the tool meets it), else the engine's words when the wait ran out.
std::optional<std::string> wait_until_free(const FileDatabase& db);

// ---- the tool's home and its DuckDB engine ----
std::string sling_home();
bool duckdb_binary_present();
// What a transfer tool that computes in-process and fetches no engine says in its `--version`
// answer (the stand-in does).
inline constexpr const char* ENGINE_IN_PROCESS = "fetches no engine";
// Whether `tool` fetches a DuckDB engine into its home on first use: false when its `--version`
// answer says ENGINE_IN_PROCESS; true otherwise (an unknown tool, "", one that cannot answer).
// Asked once per tool and process.
bool tool_fetches_engine(const std::string& tool);

// ---- a run's output ----
// "load <target>", "extraction <file stem>", "statement" (conns), the sub-command, or "operation".
std::string describe_cmd(const std::vector<std::string>& cmd);
// The count of the last "wrote N rows" / "inserted N rows" statement; 0 when none.
long long parse_rows(std::string_view output);

// ---- failure faces ----
bool has_substance(std::string_view line);
bool is_sling_pipe_failure(std::string_view output);
bool is_sling_crash(std::string_view output);
bool is_accelerator_exec_failure(std::string_view reason);
bool is_cloud_upload_face(std::string_view reason);
bool is_cloud_wake_face(std::string_view reason);
bool is_file_lock_refusal(std::string_view reason);
bool is_empty_column_ddl(std::string_view reason);
// The warehouse refuses for a daily or usage quota.
bool is_cloud_quota_refusal(std::string_view text);

// ---- text ------------------------------------------------------------------------------------

// The last `n` code points of `s` (all of it when shorter).
std::string tail(const std::string& s, std::size_t n);
// Seconds as a whole number ("20").
std::string format_seconds(double seconds);
// The terminal colour codes in the tool's output.
const Regex& colour_re();

// ---- the data-moving files (haulwright_transfers.cpp, haulwright_extraction.cpp) -------------

bool non_empty_mapping(const Value& v);
// Sleeps on the injectable clock.
void sleep(double seconds);
// Creates the missing levels of `dir` as folders private to the user (0700); existing folders keep
// their mode. Throws qel::Error naming the folder that could not be made.
void make_private_dirs(const std::string& dir);
// A written result file is the user's alone; a failure to say so is not a failure of the move.
void make_private(const std::string& path);
// Removes a file when one is there; throws qel::Error when it stays.
void remove_file(const std::string& path);
void remove_file_quietly(const std::string& path);

// Runs `cleanup` on every way out of `body`, an interrupt included, then lets the body's result
// or exception through.
template <class Body, class Cleanup>
auto with_cleanup(Body&& body, Cleanup&& cleanup) {
  try {
    auto result = body();
    cleanup();
    return result;
  } catch (...) {
    cleanup();
    throw;
  }
}

// ---- objects written to buckets and files ----
// Whether a bucket or file write produces CSV: a `format` target option decides, else a target
// object ending in ".csv" (any case).
bool is_csv_write(const LoadTask& task);
// The first `limit` bytes of a written object as text (invalid UTF-8 replaced), or nullopt when it
// cannot be read from this process. Local paths and file:// URIs are opened here; an object-store
// URI goes through its file-system family, with the first connection string of `env`.
std::optional<std::string> read_object_head(const std::string& object_uri,
                                            const std::vector<std::pair<std::string, std::string>>& env,
                                            std::size_t limit = 8192);
// The object as the tool receives it beside --tgt-conn: the URI reduced to its path within the
// bucket, container or host ("s3://bucket/dir/f.csv" -> "dir/f.csv"; "file:///d/f.csv" -> "/d/f.csv").
std::string object_path_for_sling(const std::string& object_uri);

}  // namespace qel::federation::haulwright::detail

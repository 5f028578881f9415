// The operation journal: one execution record per journaled command run, in the project's
// .qel/executions/ folder. The record is written when the run starts, rewritten by a heartbeat
// thread while it works, and written a last time with its outcome. The journal also attributes
// phases, error codes, child signal deaths, relations and disk use to the running command, turns a
// verb's result into an exit code, sends the run's one usage event, lists a project's records and
// asks a running command to stop.
//
// Files it reads beside its own: logs/dbt.log and target/run_results.json of the project (dbt's
// configured locations are not consulted), the staging intents in .qel/staging/*.json, and the
// sizes of .qel/cache.duckdb and .qel/metadata.duckdb.
//
// Journaling never costs the user's work: every write, attribution and event swallows its own
// failures. The module-level functions act on the process's current operation and do nothing when
// no operation is journaling.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::utils::operations {

// Seconds between heartbeats.
inline constexpr double HEARTBEAT_S = 5.0;
// Missed heartbeats after which a record that still says "running" is shown stale.
inline constexpr int STALE_FACTOR = 3;
// Finished records kept per project; older ones are pruned when a journaled command ends.
inline constexpr std::size_t RETAIN_FINISHED = 200;
// Relation entries one operation keeps; later reports are only counted.
inline constexpr std::size_t MAX_RELATIONS = 500;
// Default wall-clock budget of one disk walk, in seconds.
inline constexpr double WALK_BUDGET_S = 0.4;
// Name prefix of the system's own entries in the system temporary folder (case-sensitive).
inline constexpr const char* SYSTEM_TMP_PREFIX = "qel_";
// Lines of dbt's log kept in the final record of a run that did not end "ok".
inline constexpr int MAX_ERROR_TAIL = 60;
// Model entries kept in the final record (the totals still cover every result).
inline constexpr std::size_t MAX_MODELS = 500;

// Whether `id` has the form the journal gives execution ids ("%Y%m%dT%H%M%S-<pid>-<verb>", the
// verb being words of letters, digits, "_" and "-" separated by single blanks). Only such ids are
// ever used as file names, so nothing outside the executions folder is read, written or removed.
bool is_execution_id(const std::string& id);

// The executions folder of a project: <project made absolute and normalised>/.qel/executions.
// Pure; creates nothing.
std::string executions_dir(const std::string& project_dir);

// ---------------------------------------------------------------------------------------------
// Error codes and signal tokens

// The code as accepted (registry code, or a "SIG_" token), blanks around it removed; else absent.
std::optional<std::string> valid_error_code(const std::optional<std::string>& code);
// The registry code of the first whole-word "QEL" + three digits in `message`; "QEL099" when the
// registry does not hold it; absent when there is none.
std::optional<std::string> error_code_from_message(const std::string& message);
// "SIG_" and the signal's name for a negative exit status (minus the signal number); absent for
// any exit status that is no signal death.
std::optional<std::string> signal_token(long long rc);

// ---------------------------------------------------------------------------------------------
// The operation

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  Operation(std::string verb, const std::string& project_dir, double heartbeat_s = HEARTBEAT_S);
  // Stops the heartbeat thread and joins it (unless the heartbeat itself drops the last reference).
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  const std::string verb;
  const std::string project_dir;  // absolute, normalised, links not resolved
  const double heartbeat_s;
  const double started_at;              // wall clock, seconds since the epoch
  const std::string id;                 // "%Y%m%dT%H%M%S-<pid>-<verb>" of started_at in UTC
  const std::string path;               // <executions folder>/<id>.json
  const std::vector<std::string> argv;  // the process's arguments, program first, at most 60 (journaled masked)
  // The process that writes the record, named for good ({"host", "pid", "started"}, as the
  // intents name their owners): a later run tells by it whether a record that still says
  // "running" belongs to a process that has ended.
  const Value owner;

  // Writes the first record ("running"), makes this the current operation and starts the
  // heartbeat thread. Returns this operation. Throws when the thread cannot be started.
  std::shared_ptr<Operation> start();
  // Ends the operation once: writes the final record, then stops and joins the heartbeat. A later
  // call changes nothing and returns once the first call's final record is written. `rc` is the
  // exit code for "ok" and "failed", absent for "crashed" and "interrupted".
  void finish(const std::string& status, std::optional<int> rc = std::nullopt);
  // Monotonic seconds since construction, rounded to 3 decimals.
  double duration_s() const;
  // The final status once finished, else absent.
  std::optional<std::string> final_status() const;
  // The run's first valid error code, or absent.
  std::optional<std::string> error_code() const;
  // Once finished: why the final record could not be written (a full disk, a `.qel` that is no
  // folder), or absent when it was.
  std::optional<std::string> final_write_error() const;

  void note_error_code(const std::optional<std::string>& code);
  std::optional<std::string> note_child_signal(const std::string& source, long long rc);

  // Opens one run of a phase and answers its start token (monotonic seconds).
  double phase_enter(const std::string& name);
  // Closes the run that `t0` started.
  void phase_exit(const std::string& name, double t0);

  // Records one relation change reported by the materialization ledger (an action "dropped" is a
  // drop, any other a landing). At most MAX_RELATIONS entries are kept; the rest are counted.
  void note_relation(const std::string& action, const Value& entry);
  // What the run has recorded so far: how many relations it landed and dropped, and the first of
  // each by their relation text.
  struct Recorded {
    long long landed = 0;
    long long dropped = 0;
    std::vector<std::string> landed_names;
    std::vector<std::string> dropped_names;
  };
  Recorded recorded() const;
  // Measures `path` now (a walk for a folder, the size of anything else) and keeps the largest
  // reading per source (its first 40 characters). Answers this reading's bytes, or absent when
  // the path cannot be measured.
  std::optional<long long> note_disk(const std::string& source, const std::string& path);

 private:
  friend struct OperationPeer;

  // The record as built now, with `extra` applied in its order (a present key keeps its place).
  Value _record(const Value& extra = Value::object()) const;
  // Builds and writes the record; a failure is logged at debug level and answered (its text),
  // never thrown.
  std::optional<std::string> _write(const Value& extra = Value::object()) const;
  Value _phase_view() const;
  Value _detail(const std::string& status);

  // Sums of "bytes" and "files" over the disk marks.
  std::pair<long long, long long> _disk_mark_totals() const;

  // Takes one footprint sample and the open staging intents; keeps the first, latest and peak
  // samples. A failed sample changes nothing.
  void _sample_footprint();
  // The detail's "footprint": first, last and peak samples, the 20 largest disk marks, the first
  // 100 staging objects seen and their count.
  Value _footprint_view() const;
  // Per (connection, engine) summary of the kept relation entries, most landings first.
  Value _connections_view() const;

  struct PhaseAccumulator {
    double seconds = 0.0;
    long long count = 0;
    long long open = 0;
    double first_at = 0.0;
    std::optional<double> last_at;
    std::vector<double> open_at;
  };

  // The heartbeat thread's body. It holds the operation only while it samples or writes, so the
  // operation can be released while it sleeps.
  static void _beat_loop(const std::weak_ptr<Operation>& weak, double heartbeat_s, std::stop_token stop);

  const double _t0;  // monotonic clock at construction
  // The record's number in the order the project's runs were written in (next_sequence), set by
  // start() before the first write; absent when the journal could not give one.
  std::optional<long long> _seq;

  std::stop_source _stop;  // ends the heartbeat
  std::thread _beat;       // the heartbeat, joined by finish() or the destructor

  // Guards _finished and _final_status; held by the heartbeat for the whole of each write.
  mutable std::mutex _lock;
  bool _finished = false;
  std::optional<std::string> _final_status;
  bool _final_written = false;  // the final record is on disk (or its write failed)
  std::optional<std::string> _final_write_error;
  std::condition_variable _final_cv;  // signalled when _final_written becomes true

  // The attribution lock: phases, relations, footprint samples, disk marks, the error code and
  // child signals. May be taken while _lock is held, never the reverse.
  mutable std::mutex _depth_lock;
  std::map<std::string, PhaseAccumulator> _phases;
  std::vector<std::string> _phase_order;
  std::vector<Value> _relations;
  long long _relations_dropped = 0;
  long long _relations_over = 0;
  std::optional<Value> _fp_first, _fp_last, _fp_peak;
  // Staging intents seen during the run, in order of first sighting, and their index by name.
  std::vector<Value> _staging_seen;
  std::unordered_map<std::string, std::size_t> _staging_seen_at;
  struct DiskMark {
    std::string source;
    long long bytes = 0;
    long long files = 0;
    double at = 0.0;
  };
  // Disk marks in order of first insertion, and their index by source key.
  std::vector<DiskMark> _disk_marks;
  std::unordered_map<std::string, std::size_t> _disk_mark_at;
  std::optional<std::string> _error_code;
  std::vector<Value> _child_signals;
};

// ---------------------------------------------------------------------------------------------
// The current operation of the process

std::shared_ptr<Operation> current();
std::optional<std::string> current_id();

// The interrupt drain's hook: finishes the current operation "interrupted", sends its usage event
// and drains the telemetry. Does nothing without a current operation. Never throws. Call it from
// ordinary thread context, never from a signal handler.
void finalize_interrupted() noexcept;
// The final status of the run this process journals: that of the current operation once a
// finisher has decided it, else that of the last operation finished; absent while none is
// decided (also when no operation was ever started). The interrupt drain asks after
// finalize_interrupted(): any status but "interrupted" means the run had ended on its own first.
std::optional<std::string> run_outcome();
// The verb of the current operation and what it has recorded so far, else those of the last
// operation finished; absent when none was ever started.
std::optional<std::pair<std::string, Operation::Recorded>> run_recorded();

// Doors for code outside the journal; they never throw.
void note_error_code(const std::optional<std::string>& code) noexcept;
std::optional<std::string> note_child_signal(const std::string& source, long long rc) noexcept;
// The materialization ledger's report of one change it made (`entry` as the ledger keeps it:
// alias, name, relation, connection, engine, schema, kind, lane, rows; all optional).
void note_relation(const std::string& action, const Value& entry) noexcept;
// Names a short-lived scratch file or folder so its size counts in the run's footprint even when
// it is gone before the next heartbeat. Answers the bytes measured, or absent (also when no
// operation is journaling).
std::optional<long long> note_disk(const std::string& source, const std::string& path) noexcept;

// ---------------------------------------------------------------------------------------------
// Disk footprint

// One measurement: what was counted, and whether everything was visited within the budget.
struct WalkResult {
  long long bytes = 0;
  long long files = 0;
  bool complete = true;
  bool operator==(const WalkResult&) const = default;
};

// One footprint sample of the project's own locations (keys "at", "cache_bytes",
// "metadata_bytes", "tmp_bytes", "tmp_files", "tmp_breakdown", "staging_bytes", "staging_files",
// "complete", "scope"). Each of its four walks has a budget of WALK_BUDGET_S on the process clock;
// a walk that runs out of time makes "complete" false.
Value footprint_sample(const std::string& project_dir);

// ---------------------------------------------------------------------------------------------
// Reading the executions folder and stopping a run

// Every readable record of the project, newest first, each with "heartbeat_age_s", "stale" and,
// when its sidecar could be read, "stop_request" added. Ages are measured at `now` (epoch seconds;
// the wall clock when not given). Never fails for the folder or a file.
std::vector<Value> read_executions(const std::string& project_dir, std::optional<double> now = std::nullopt);

// A refused stop request; the message is meant for the user.
struct StopRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Asks the live command of one execution to stop: after proving that the recorded process is
// still a qel entry point running the record's verb, writes <id>.stop.json beside the record and
// sends SIGTERM to that one process. Answers {"stopped": id, "pid": pid, "signal": "SIGTERM"}.
// Throws StopRefused for each refusal, std::system_error when the signal itself fails.
Value request_stop(const std::string& project_dir, const std::string& exec_id,
                   const std::string& source = "executions-app");

// ---------------------------------------------------------------------------------------------
// Phases

// Times the scope it lives in as one run of the phase `name` of the current operation (the one
// current at construction). Does nothing when no operation is journaling.
//   { operations::phase guard("parse"); require_healthy(...); }
class phase {
 public:
  explicit phase(std::string name) noexcept;
  ~phase();
  phase(const phase&) = delete;
  phase& operator=(const phase&) = delete;

 private:
  std::string name_;
  std::shared_ptr<Operation> op_;
  double t0_ = 0.0;
};

// phased("compute")(fn) is fn with every call run inside the guard `phase("compute")`.
struct Phased {
  std::string name;
  template <class F>
  auto operator()(F fn) const {
    return [name = name, fn = std::move(fn)](auto&&... args) -> decltype(auto) {
      phase guard(name);
      return fn(std::forward<decltype(args)>(args)...);
    };
  }
};
inline Phased phased(std::string name) { return Phased{std::move(name)}; }

// ---------------------------------------------------------------------------------------------
// The journaled verb wrapper

// What a verb's handler returns: nothing, a success flag, an exit code, or a text.
using VerbResult = std::variant<std::monostate, bool, int, std::string>;
using Handler = std::function<VerbResult()>;

// true -> 0, false -> 1, an integer -> itself, nothing or a text -> 0.
int exit_code_of(const VerbResult& rc);

// Runs `fn` for `verb` journaled: a record in the project that `--project-dir` of `args` names
// (none outside a project), the final status of how `fn` ended, one usage event. Returns the exit
// code; an ExitRequest, Interrupted or any other exception of `fn` continues unchanged after the
// journal has recorded it.
int run_operation(const std::string& verb, const std::vector<std::string>& args, const Handler& fn);

namespace detail {

// Runs a note on the running operation, which never stops the verb that makes it: a failure is
// logged at debug and dropped. An interrupt met inside comes from the drain's mark, which is never
// taken back, so the verb's next checkpoint raises it again; it is not carried out of here.
// Answers whether the step ended normally.
bool noting(std::string_view doing, const std::function<void()>& step) noexcept;
// Keeps the verb and records of an operation that leaves the current slot, for run_recorded.
void keep_recorded(const std::string& verb, Operation::Recorded recorded);

// Writes `payload` as the record's JSON text form (one ASCII line, ", " and ": " separators, no
// newline at the end) through a private temporary file in the same folder and one rename. Throws on
// any failure.
void atomic_write(const std::string& path, const Value& payload);

// "ok" for 0, "parse-error" for 2, "fail" otherwise.
std::string exit_class(int rc);
// The project a command's arguments work on: siteprefs::find_project_dir of its --project-dir.
std::string project_dir_from_args(const std::vector<std::string>& args);
// The code the usage event carries for this operation and exit class.
std::optional<std::string> operation_error_code(const Operation* op, const std::string& exit_class);
void emit(const std::string& verb, const std::string& project_dir, const Operation* op,
          const std::string& exit_class) noexcept;
void emit_no_project(const std::string& verb, const std::string& exit_class) noexcept;

// dbt's log (dbt.log in siteprefs::dbt_log_path of the project): terminal sequences removed;
// the live progress object ({"log_age_s", "node"}, the age measured at `now`, the wall clock when
// not given); the last non-blank lines of the log, oldest first.
std::string strip_ansi(const std::string& text);
Value dbt_progress(const std::string& project_dir, std::optional<double> now = std::nullopt);
std::vector<std::string> log_tail(const std::string& project_dir, int lines = MAX_ERROR_TAIL);

// dbt's results (run_results.json of dbt's target path, the --target-path of the command's `argv`
// first) as this run's model outcomes, or {"reason": ...}.
Value harvest_models(const std::string& project_dir, double not_before, const std::vector<std::string>& argv = {});
std::optional<std::string> lane_from_message(const std::string& message);
// Seconds from the ISO-8601 instant `a` to `b`; throws qel::Error on a value it cannot read or
// when one has a UTC offset and the other none.
double iso_delta(const Value& a, const Value& b);

// Measurements of the footprint.
WalkResult walk_bytes(const std::string& path, double budget_s = WALK_BUDGET_S);
std::optional<long long> file_bytes(const std::string& path);
WalkResult system_tmp_bytes(double budget_s = WALK_BUDGET_S);
// The open staging intents of .qel/staging (the first 200 ".json" files, JSON objects only).
std::vector<Value> staging_intents(const std::string& project_dir);

// The file in the executions folder that keeps the last number given to a run's record; the
// reader never lists it.
inline constexpr const char* SEQUENCE_FILE = ".sequence";
// The next number in the order the project's runs are written in, taken under the lock of
// SEQUENCE_FILE (which keeps it): every record gets one at its first write, so the history's bound
// follows the order runs began in, not the wall clock. Absent when the folder cannot keep it (the
// record then goes without one and counts as older than every numbered one).
std::optional<long long> next_sequence(const std::string& project_dir);
// Finishes as "interrupted" every record (but `own_id`'s) that still says "running" while the
// process that wrote it has ended (killed outright, it never wrote its final record): by its
// "owner" (utils::intents::ended), or by its "pid" alone for a record written before owners were
// kept; its last sign of life is when it finished. A run does this as it starts (on its heartbeat
// thread, which `stop` ends early), so the monitor never shows a killed run running beside it.
void finish_ended(const std::string& project_dir, const std::string& own_id = "", const std::stop_token& stop = {});
// As finish_ended, then removes the finished records beyond the newest RETAIN_FINISHED, with their sidecars:
// newest by their number ("seq"), the records without one after every numbered record, by their
// start. The record named `own_id` (the run that prunes) is never removed.
void prune_finished(const std::string& project_dir, const std::string& own_id = "");

// The stop request's check: whether a command line (process::command_of) is a qel entry point
// ("qel" by any path) running `verb` when one is given.
bool looks_like_qel(const std::string& command, const std::string& verb = "");

// Rounds to `digits` decimals as the record states them (nearest, exact ties to even).
double round(double x, int digits);
// "FileError('...')": an error's type and text for a debug line.
std::string repr(const std::exception& e);

}  // namespace detail

}  // namespace qel::utils::operations

// The operation journal: one execution record per journaled command run, in the project's
// .qel/executions/ folder. The record is written when the run starts, rewritten by a heartbeat
// thread while it works, and written a last time with its outcome. The journal also attributes
// phases, error codes and child signal deaths to the running command, turns a verb's result into
// an exit code and sends the run's one usage event.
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
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::utils::operations {

// Seconds between heartbeats.
inline constexpr double HEARTBEAT_S = 5.0;

// The executions folder of a project: <project made absolute and normalised>/.qel/executions.
// Pure; creates nothing.
std::string executions_dir(const std::string& project_dir);

// Writes `payload` as the record's JSON text form (one ASCII line, ", " and ": " separators, no
// newline at the end) through a private temporary file in the same folder and one rename. Throws on
// any failure.
void _atomic_write(const std::string& path, const Value& payload);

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
  // Stops the heartbeat thread and waits for it (at most one sample or write in progress).
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  const std::string verb;
  const std::string project_dir;  // absolute, normalised, links not resolved
  const double heartbeat_s;
  const double started_at;  // wall clock, seconds since the epoch
  const std::string id;     // "%Y%m%dT%H%M%S-<pid>-<verb>" of started_at in UTC
  const std::string path;   // <executions folder>/<id>.json
  const std::vector<std::string> argv;  // the process's arguments, program first, at most 60

  // Writes the first record ("running"), makes this the current operation and starts the
  // heartbeat thread. Returns this operation. Throws when the thread cannot be started.
  std::shared_ptr<Operation> start();
  // Ends the operation once; later calls return at once. `rc` is the exit code for "ok" and
  // "failed", absent for "crashed" and "interrupted".
  void finish(const std::string& status, std::optional<int> rc = std::nullopt);
  // Monotonic seconds since construction, rounded to 3 decimals.
  double duration_s() const;
  // The final status once finished, else absent.
  std::optional<std::string> final_status() const;
  // The run's first valid error code, or absent.
  std::optional<std::string> error_code() const;

  void note_error_code(const std::optional<std::string>& code);
  std::optional<std::string> note_child_signal(const std::string& source, long long rc);

  // Opens one run of a phase and answers its start token (monotonic seconds).
  double phase_enter(const std::string& name);
  // Closes the run that `t0` started.
  void phase_exit(const std::string& name, double t0);

  // The record as built now, with `extra` applied in its order (a present key keeps its place).
  Value _record(const Value& extra = Value::object()) const;
  // Builds and writes the record; a failure is logged at debug level and swallowed.
  void _write(const Value& extra = Value::object()) const;
  Value _phase_view() const;
  Value _detail(const std::string& status);
  // A copy of the child-signal entries.
  Value _child_signals_copy() const;

  // Pieces of the footprint and relation accounting that the record's detail reads.
  void _sample_footprint();
  Value _footprint_view() const;
  Value _connections_view() const;

 private:
  struct PhaseAccumulator {
    double seconds = 0.0;
    long long count = 0;
    long long open = 0;
    double first_at = 0.0;
    std::optional<double> last_at;
    std::vector<double> open_at;
  };

  void _beat_loop(std::stop_token stop);

  const double _t0;  // monotonic clock at construction

  std::stop_source _stop;    // ends the heartbeat
  std::thread _beat_thread;  // joined by the destructor

  // Guards _finished and _final_status; held by the heartbeat for the whole of each write.
  mutable std::mutex _lock;
  bool _finished = false;
  std::optional<std::string> _final_status;

  // The attribution lock: phases, relations, footprint samples, disk marks, the error code and
  // child signals. May be taken while _lock is held, never the reverse.
  mutable std::mutex _depth_lock;
  std::map<std::string, PhaseAccumulator> _phases;
  std::vector<std::string> _phase_order;
  std::vector<Value> _relations;
  long long _relations_dropped = 0;
  long long _relations_over = 0;
  std::optional<Value> _fp_first, _fp_last, _fp_peak;
  Value _staging_seen = Value::object();
  Value _disk_marks = Value::object();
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

// Doors for code outside the journal; they never throw.
void note_error_code(const std::optional<std::string>& code) noexcept;
std::optional<std::string> note_child_signal(const std::string& source, long long rc) noexcept;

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

// "ok" for 0, "parse-error" for 2, "fail" otherwise.
std::string _exit_class(int rc);
std::string _project_dir_from_args(const std::vector<std::string>& args);
// The code the usage event carries for this operation and exit class.
std::optional<std::string> _operation_error_code(const Operation* op, const std::string& exit_class);
void _emit(const std::string& verb, const std::string& project_dir, const Operation* op,
           const std::string& exit_class) noexcept;
void _emit_no_project(const std::string& verb, const std::string& exit_class) noexcept;

// Readers of dbt's artifacts and the history bound, used by the record and its final detail.
Value _dbt_progress(const std::string& project_dir);
Value harvest_models(const std::string& project_dir, double not_before);
Value _log_tail(const std::string& project_dir, int lines = 60);
void _prune_finished(const std::string& project_dir);

// Rounds to `digits` decimals as the record states them (nearest, exact ties to even).
double _round(double x, int digits);

}  // namespace detail

}  // namespace qel::utils::operations

#include "qel/utils/operations.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cxxabi.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <typeinfo>

#include "qel/core/best_effort.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/utils/errors.hpp"
#include "qel/utils/intents.hpp"
#include "qel/utils/interrupt.hpp"
#include "qel/utils/siteprefs.hpp"
#include "qel/utils/telemetry.hpp"

#if defined(__APPLE__)
#include <crt_externs.h>
#endif

namespace qel::utils::operations {

namespace {

// Signal deaths kept per run; later ones still give their token.
constexpr std::size_t MAX_CHILD_SIGNALS = 20;
constexpr std::size_t MAX_ARGV = 60;
constexpr std::size_t MAX_SOURCE_CHARS = 40;

const Regex ERR_CODE_RE(R"(\b(QEL\d{3})\b)");
const Regex SIGNAL_CODE_RE("SIG_[A-Z0-9]{1,16}");
// The exit classes whose event always carries a code ("QEL099" when the run recorded none).
const std::vector<std::string> CODED_EXIT_CLASSES = {"fail", "crash"};

// The current-operation slot; its lock is only ever held alone.
std::mutex current_lock;
std::shared_ptr<Operation> current_op;
// The final status of the last operation that left the slot finished; cleared when another one
// becomes current. Guarded by current_lock.
std::optional<std::string> last_final;

// Ids handed out in this process, so that two operations of one verb in one second do not share
// a record file.
std::mutex ids_lock;
std::set<std::string> ids_issued;

std::shared_ptr<spdlog::logger> _logger() {
  static const auto logger = log::get("qel.utils.operations");
  return logger;
}

double _monotonic() { return threads::clock()->now(); }

std::string _unique_id(const std::string& base) {
  std::lock_guard lock(ids_lock);
  std::string id = base;
  for (int n = 2; !ids_issued.insert(id).second; ++n) id = base + "-" + std::to_string(n);
  return id;
}

std::string _make_id(double started_at, const std::string& verb) {
  return _unique_id(timefmt::format_utc(started_at, "%Y%m%dT%H%M%S") + "-" + std::to_string(::getpid()) + "-" + verb);
}

// The process's command line, program name first, at most MAX_ARGV items.
std::vector<std::string> _process_argv() {
  std::vector<std::string> out;
#if defined(__APPLE__)
  int argc = *_NSGetArgc();
  char** argv = *_NSGetArgv();
  for (int i = 0; i < argc && out.size() < MAX_ARGV; ++i) out.emplace_back(argv[i] ? argv[i] : "");
#else
  auto raw = files::try_read_text("/proc/self/cmdline");
  if (!raw) return out;
  std::size_t start = 0;
  while (start < raw->size() && out.size() < MAX_ARGV) {
    std::size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    out.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
#endif
  for (auto& item : out) item = text::decode_utf8(item);
  return out;
}

// This process as the record names its writer.
Value _owner_value() {
  const intents::Owner o = intents::this_process();
  return Value{{"host", o.host}, {"pid", o.pid}, {"started", o.started}};
}

// Signal number -> name without "SIG"; of two names for one number the alphabetically first.
const std::map<long long, std::string>& _signal_names() {
  static const std::map<long long, std::string> table = [] {
    std::vector<std::pair<long long, std::string>> known = {
        {SIGHUP, "HUP"},       {SIGINT, "INT"},       {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},   {SIGTRAP, "TRAP"},
        {SIGABRT, "ABRT"},     {SIGBUS, "BUS"},       {SIGFPE, "FPE"},   {SIGKILL, "KILL"}, {SIGUSR1, "USR1"},
        {SIGSEGV, "SEGV"},     {SIGUSR2, "USR2"},     {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"}, {SIGTERM, "TERM"},
        {SIGCHLD, "CHLD"},     {SIGCONT, "CONT"},     {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"}, {SIGTTIN, "TTIN"},
        {SIGTTOU, "TTOU"},     {SIGURG, "URG"},       {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"}, {SIGPROF, "PROF"},
        {SIGWINCH, "WINCH"},   {SIGVTALRM, "VTALRM"}, {SIGSYS, "SYS"},
#ifdef SIGIOT
        {SIGIOT, "IOT"},
#endif
#ifdef SIGIO
        {SIGIO, "IO"},
#endif
#ifdef SIGPOLL
        {SIGPOLL, "POLL"},
#endif
#ifdef SIGCLD
        {SIGCLD, "CLD"},
#endif
#ifdef SIGPWR
        {SIGPWR, "PWR"},
#endif
#ifdef SIGSTKFLT
        {SIGSTKFLT, "STKFLT"},
#endif
#ifdef SIGEMT
        {SIGEMT, "EMT"},
#endif
#ifdef SIGINFO
        {SIGINFO, "INFO"},
#endif
#ifdef SIGRTMIN
        {SIGRTMIN, "RTMIN"},
#endif
#ifdef SIGRTMAX
        {SIGRTMAX, "RTMAX"},
#endif
    };
    std::map<long long, std::string> names;
    for (const auto& [num, name] : known) {
      auto it = names.find(num);
      if (it == names.end() || name < it->second) names[num] = name;
    }
    return names;
  }();
  return table;
}

// The code an error carries: its own error code when set and not empty, else a QELError's code.
std::optional<std::string> _error_code_of(const std::exception& e) {
  if (const auto* carrier = dynamic_cast<const errors::CarriesErrorCode*>(&e)) {
    auto code = carrier->error_code();
    if (code && !code->empty()) return code;
  }
  if (const auto* qel_error = dynamic_cast<const errors::QELError*>(&e)) return qel_error->code;
  return std::nullopt;
}

// finish() never fails the command; anything it still lets out is dropped here.
void _finish_quietly(const std::shared_ptr<Operation>& op, const std::string& status,
                     std::optional<int> rc = std::nullopt) {
  if (!op) return;
  try {
    op->finish(status, rc);
  } catch (const std::exception& e) {
    _logger()->debug("finishing the execution record as {} failed: {}", status, detail::repr(e));
  }
}

bool _interrupted(const std::shared_ptr<Operation>& op) {
  return op && op->final_status() == std::optional<std::string>("interrupted");
}

// A run the journal holds no final record of (a full disk, a `.qel` that is no folder) says so
// once, in one line, since the journal is where it would be looked for afterwards.
void _tell_unjournaled(const std::shared_ptr<Operation>& op, const std::optional<std::string>& start_error) {
  const std::optional<std::string> why = op ? op->final_write_error() : start_error;
  if (why) std::cerr << "qel: warning: this run is not journaled: " << secrets::mask_secrets(*why) << std::endl;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string executions_dir(const std::string& project_dir) {
  return paths::join(paths::abspath(project_dir), ".qel", "executions");
}

namespace detail {

void atomic_write(const std::string& path, const Value& payload) { files::write_atomic(path, json_text(payload)); }

std::string repr(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  auto colon = name.rfind("::");
  if (colon != std::string::npos) name = name.substr(colon + 2);
  return name + "(" + repr_text(Value(std::string(e.what()))) + ")";
}

double round(double x, int digits) {
  // printf rounds the exact binary value, ties to even: the rounding the record's figures use.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return std::strtod(buf, nullptr);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Error codes and signal tokens

std::optional<std::string> valid_error_code(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  std::string c = text::strip(*code);
  if (SIGNAL_CODE_RE.fullmatch(c)) return c;
  if (errors::ERROR_REGISTRY.count(c)) return c;
  return std::nullopt;
}

std::optional<std::string> error_code_from_message(const std::string& message) {
  auto m = ERR_CODE_RE.search(message);
  if (!m) return std::nullopt;
  if (auto code = valid_error_code(m->str(1))) return code;
  return std::string("QEL099");
}

std::optional<std::string> signal_token(long long rc) {
  if (rc >= 0) return std::nullopt;
  // Negated in unsigned arithmetic so the most negative status cannot overflow.
  const unsigned long long num = 0ULL - static_cast<unsigned long long>(rc);
  const std::string numbered = "SIG_" + std::to_string(num);
  const auto& names = _signal_names();
  auto it = num <= static_cast<unsigned long long>(INT32_MAX) ? names.find(static_cast<long long>(num)) : names.end();
  if (it == names.end()) return numbered;
  std::string token = "SIG_" + it->second;
  if (SIGNAL_CODE_RE.fullmatch(token)) return token;
  return numbered;
}

// ---------------------------------------------------------------------------------------------
// The operation

Operation::Operation(std::string verb_, const std::string& project_dir_, double heartbeat_s_)
    : verb(std::move(verb_)),
      project_dir(paths::abspath(project_dir_)),
      heartbeat_s(heartbeat_s_),
      started_at(timefmt::now()),
      id(_make_id(started_at, verb)),
      path(paths::join(executions_dir(project_dir), id + ".json")),
      argv(_process_argv()),
      owner(_owner_value()),
      _t0(_monotonic()) {}

Operation::~Operation() {
  _stop.request_stop();
  if (!_beat.joinable()) return;
  // The heartbeat itself may hold the last reference for a moment: it ends at its next check.
  if (_beat.get_id() == std::this_thread::get_id()) {
    _beat.detach();
  } else {
    _beat.join();
  }
}

std::shared_ptr<Operation> Operation::start() {
  auto self = shared_from_this();
  // Current before its first record exists, so that an interrupt never ends the process between
  // the two and leaves the record "running". The interrupt thread marks its drain before it looks
  // for the current operation, both under current_lock: either it finds this one (and finishes
  // it, after the first write, which holds _lock) or the drain is seen below and nothing is
  // written until the command's own way out finishes the record.
  {
    std::lock_guard lock(current_lock);
    current_op = self;
    last_final.reset();
  }
  // Numbered before the lock is taken: the number's file is the journal's, not this run's.
  const std::optional<long long> seq = detail::next_sequence(project_dir);
  std::lock_guard lock(_lock);
  if (_finished || interrupt::draining()) return self;
  _seq = seq;
  _write();
  // Joined when the operation finishes, so no heartbeat outlives the objects it uses (the clock,
  // the loggers) while the process ends.
  _beat = std::thread(_beat_loop, std::weak_ptr<Operation>(self), heartbeat_s, _stop.get_token());
  // The kernel keeps 15 characters of a thread's name.
  pthread_setname_np(_beat.native_handle(), "qel-heartbeat");
  return self;
}

void Operation::_beat_loop(const std::weak_ptr<Operation>& weak, double heartbeat_s, std::stop_token stop) {
  if (auto op = weak.lock()) {
    // The records of runs killed outright end as interrupted as this one starts, beside the verb
    // (a read of every record), not when it ends.
    try {
      detail::finish_ended(op->project_dir, op->id, stop);
    } catch (const std::exception& e) {
      _logger()->debug("records of ended runs not finished: {}", detail::repr(e));
    }
    try {
      op->_sample_footprint();
    } catch (const std::exception& e) {
      _logger()->debug("footprint sample failed: {}", detail::repr(e));
    }
  }
  for (;;) {
    if (!threads::clock()->sleep_for(threads::Duration(heartbeat_s), stop)) return;
    const auto op = weak.lock();
    if (!op) return;
    {
      std::lock_guard lock(op->_lock);
      if (op->_finished) return;
    }
    try {
      op->_sample_footprint();
    } catch (const std::exception& e) {
      _logger()->debug("footprint sample failed: {}", detail::repr(e));
    }
    std::lock_guard lock(op->_lock);
    if (op->_finished) return;
    op->_write();
  }
}

void Operation::finish(const std::string& status, std::optional<int> rc) {
  {
    std::unique_lock lock(_lock);
    if (_finished) {
      // The other finisher (the interrupt drain racing the verb's own end) may still be writing:
      // wait for its final record, so that the process may end as soon as this returns.
      _final_cv.wait(lock, [this] { return _final_written; });
      return;
    }
    _finished = true;
    _final_status = status;
  }
  // Keeps this object alive to the end even when the slot held the last owner.
  auto self = weak_from_this().lock();
  // A later finisher waits for this one's final write, whichever way this call ends.
  struct MarkWritten {
    explicit MarkWritten(Operation& o) : op(o) {}
    Operation& op;
    ~MarkWritten() {
      {
        std::lock_guard lock(op._lock);
        op._final_written = true;
      }
      op._final_cv.notify_all();
    }
  };
  std::optional<MarkWritten> mark_written(std::in_place, *this);
  _stop.request_stop();
  const double duration = detail::round(_monotonic() - _t0, 3);
  try {
    _sample_footprint();
  } catch (const std::exception& e) {
    _logger()->debug("footprint sample failed: {}", detail::repr(e));
  }
  const double finished_at = timefmt::now();
  Value detail_value = _detail(status);
  Value extra = Value::object();
  extra["status"] = status;
  extra["rc"] = rc ? Value(*rc) : Value();
  extra["duration_s"] = duration;
  extra["finished_at"] = finished_at;
  extra["detail"] = std::move(detail_value);
  const std::optional<std::string> unwritten = _write(extra);
  {
    std::lock_guard lock(_lock);
    _final_write_error = unwritten;
  }
  mark_written.reset();
  std::shared_ptr<Operation> released;
  {
    std::lock_guard lock(current_lock);
    if (current_op.get() == this) {
      released = std::move(current_op);
      last_final = status;
      detail::keep_recorded(verb, recorded());
    }
  }
  try {
    detail::prune_finished(project_dir, id);
  } catch (const std::exception& e) {
    _logger()->debug("pruning finished execution records failed: {}", detail::repr(e));
  }
  // Stopped above; at most a footprint sample in progress is waited for.
  if (_beat.joinable() && _beat.get_id() != std::this_thread::get_id()) _beat.join();
}

double Operation::duration_s() const { return detail::round(_monotonic() - _t0, 3); }

std::optional<std::string> Operation::final_status() const {
  std::lock_guard lock(_lock);
  return _final_status;
}

std::optional<std::string> Operation::final_write_error() const {
  std::lock_guard lock(_lock);
  return _final_write_error;
}

std::optional<std::string> Operation::error_code() const {
  std::lock_guard lock(_depth_lock);
  return _error_code;
}

Value Operation::_record(const Value& extra) const {
  Value r = Value::object();
  r["schema"] = 2;
  r["id"] = id;
  r["verb"] = verb;
  r["pid"] = static_cast<long long>(::getpid());
  r["owner"] = owner;
  r["project_dir"] = project_dir;
  r["started_at"] = started_at;
  if (_seq) r["seq"] = *_seq;
  r["heartbeat_s"] = heartbeat_s;
  r["heartbeat_at"] = timefmt::now();
  r["status"] = "running";
  r["rc"] = nullptr;
  r["duration_s"] = nullptr;
  r["progress"] = detail::dbt_progress(project_dir);
  // A command line may carry a credential (a --vars mapping with a key): it is journaled masked.
  Value shown_argv = Value::array();
  for (const std::string& item : argv) shown_argv.push_back(secrets::mask_secrets(item));
  r["argv"] = std::move(shown_argv);
  r["phases"] = _phase_view();
  long long relation_count = 0;
  Value code;
  Value signals = Value::array();
  {
    std::lock_guard lock(_depth_lock);
    relation_count = static_cast<long long>(_relations.size()) + _relations_over;
    if (_error_code) code = *_error_code;
    for (const auto& entry : _child_signals) signals.push_back(entry);
  }
  r["relation_count"] = relation_count;
  r["elapsed_s"] = detail::round(_monotonic() - _t0, 3);
  r["error_code"] = std::move(code);
  r["child_signals"] = std::move(signals);
  if (extra.is_object())
    for (const auto& [key, value] : extra.items()) r[key] = value;
  return r;
}

std::optional<std::string> Operation::_write(const Value& extra) const {
  try {
    paths::make_dirs(paths::dirname(path));
    detail::atomic_write(path, _record(extra));
    return std::nullopt;
  } catch (const std::exception& e) {
    _logger()->debug("execution record write failed: {}", detail::repr(e));
    return e.what();
  }
}

Value Operation::_detail(const std::string& status) {
  Value d = Value::object();
  try {
    Value models = detail::harvest_models(project_dir, started_at, argv);
    std::optional<std::string> first;
    if (models.is_object()) {
      auto it = models.find("first_error_code");
      if (it != models.end() && it->is_string()) first = it->get<std::string>();
    }
    note_error_code(first);
    d["models"] = std::move(models);
  } catch (const std::exception& e) {
    d["models"] = Value{{"reason", "harvest failed (" + secrets::mask_secrets(e.what()) + ")"}};
  }
  try {
    Value relations = Value::array();
    long long omitted = 0, dropped = 0;
    {
      std::lock_guard lock(_depth_lock);
      for (const auto& entry : _relations) relations.push_back(entry);
      omitted = _relations_over;
      dropped = _relations_dropped;
    }
    d["relations"] = std::move(relations);
    d["relations_omitted"] = omitted;
    d["relations_dropped"] = dropped;
    d["connections"] = _connections_view();
  } catch (const std::exception& e) {
    _logger()->debug("execution record: relations not gathered: {}", detail::repr(e));
  }
  try {
    d["footprint"] = _footprint_view();
  } catch (const std::exception& e) {
    _logger()->debug("execution record: footprint not gathered: {}", detail::repr(e));
  }
  if (status != "ok") {
    try {
      d["error_tail"] = detail::log_tail(project_dir);
    } catch (const std::exception& e) {
      _logger()->debug("execution record: log tail not read: {}", detail::repr(e));
    }
  }
  return d;
}

void Operation::note_error_code(const std::optional<std::string>& code) {
  auto c = valid_error_code(code);
  if (!c || c->empty()) return;
  std::lock_guard lock(_depth_lock);
  if (!_error_code) _error_code = std::move(c);
}

std::optional<std::string> Operation::note_child_signal(const std::string& source, long long rc) {
  auto token = signal_token(rc);
  if (!token) return std::nullopt;
  {
    std::lock_guard lock(_depth_lock);
    if (_child_signals.size() < MAX_CHILD_SIGNALS) {
      Value entry = Value::object();
      entry["source"] = text::cut(source, MAX_SOURCE_CHARS);
      entry["rc"] = rc;
      entry["signal"] = *token;
      entry["at"] = timefmt::now();
      _child_signals.push_back(std::move(entry));
    }
  }
  note_error_code(token);
  return token;
}

// ---------------------------------------------------------------------------------------------
// Phases

double Operation::phase_enter(const std::string& name) {
  const double t0 = _monotonic();
  std::lock_guard lock(_depth_lock);
  auto it = _phases.find(name);
  if (it == _phases.end()) {
    PhaseAccumulator acc;
    acc.first_at = timefmt::now();
    it = _phases.emplace(name, std::move(acc)).first;
    _phase_order.push_back(name);
  }
  it->second.open += 1;
  it->second.open_at.push_back(t0);
  return t0;
}

void Operation::phase_exit(const std::string& name, double t0) {
  const double elapsed = _monotonic() - t0;
  std::lock_guard lock(_depth_lock);
  auto it = _phases.find(name);
  if (it == _phases.end()) return;
  auto& acc = it->second;
  acc.seconds = detail::round(acc.seconds + elapsed, 4);
  acc.count += 1;
  acc.open = acc.open - 1 > 0 ? acc.open - 1 : 0;
  acc.last_at = timefmt::now();
  for (auto o = acc.open_at.begin(); o != acc.open_at.end(); ++o) {
    if (*o == t0) {
      acc.open_at.erase(o);
      break;
    }
  }
}

Value Operation::_phase_view() const {
  const double now = _monotonic();
  Value view = Value::array();
  std::lock_guard lock(_depth_lock);
  for (const auto& name : _phase_order) {
    const auto& acc = _phases.at(name);
    double in_flight = 0.0;
    for (double start : acc.open_at) in_flight += now - start;
    Value entry = Value::object();
    entry["seconds"] = detail::round(acc.seconds + in_flight, 4);
    entry["count"] = acc.count;
    entry["open"] = acc.open;
    entry["first_at"] = acc.first_at;
    entry["last_at"] = acc.last_at ? Value(*acc.last_at) : Value();
    entry["name"] = name;
    if (!acc.open_at.empty()) entry["in_flight_s"] = detail::round(in_flight, 4);
    view.push_back(std::move(entry));
  }
  return view;
}

phase::phase(std::string name) noexcept : name_(std::move(name)) {
  const bool entered = detail::noting("entering a phase", [&] {
    op_ = current();
    if (op_) t0_ = op_->phase_enter(name_);
  });
  if (!entered) op_.reset();
}

phase::~phase() {
  if (!op_) return;
  detail::noting("leaving a phase", [&] { op_->phase_exit(name_, t0_); });
}

// ---------------------------------------------------------------------------------------------
// The current operation

std::shared_ptr<Operation> current() {
  std::lock_guard lock(current_lock);
  return current_op;
}

std::optional<std::string> current_id() {
  auto op = current();
  if (!op) return std::nullopt;
  return op->id;
}

std::optional<std::string> run_outcome() {
  std::shared_ptr<Operation> op;
  std::optional<std::string> last;
  {
    std::lock_guard lock(current_lock);
    op = current_op;
    last = last_final;
  }
  // Outside the slot's lock, which is only ever held alone.
  if (op) return op->final_status();
  return last;
}

void finalize_interrupted() noexcept {
  detail::noting("finishing the interrupted execution record", [] {
    auto op = current();
    if (!op) return;
    _finish_quietly(op, "interrupted");
    detail::emit(op->verb, op->project_dir, op.get(), "interrupted");
    try {
      telemetry::drain_interrupt();
    } catch (const std::exception& e) {
      _logger()->debug("telemetry drain failed: {}", detail::repr(e));
    }
  });
}

void note_error_code(const std::optional<std::string>& code) noexcept {
  detail::noting("noting the error code", [&] {
    if (auto op = current()) op->note_error_code(code);
  });
}

std::optional<std::string> note_child_signal(const std::string& source, long long rc) noexcept {
  std::optional<std::string> noted;
  detail::noting("noting a child's signal", [&] {
    if (auto op = current()) noted = op->note_child_signal(source, rc);
  });
  return noted;
}

// ---------------------------------------------------------------------------------------------
// The usage event

namespace detail {

bool noting(std::string_view doing, const std::function<void()>& step) noexcept {
  std::exception_ptr held;  // an interrupt: the drain's mark raises it again (see the header)
  return best_effort("qel.utils.operations", doing, step, held);
}

std::optional<std::string> operation_error_code(const Operation* op, const std::string& exit_class) {
  if (op) {
    if (auto code = valid_error_code(op->error_code())) return code;
  }
  for (const auto& coded : CODED_EXIT_CLASSES)
    if (exit_class == coded) return std::string("QEL099");
  return std::nullopt;
}

void emit(const std::string& verb, const std::string& project_dir, const Operation* op,
          const std::string& exit_class) noexcept {
  noting("sending the usage event", [&] {
    std::optional<long long> duration_ms;
    if (op) duration_ms = static_cast<long long>(op->duration_s() * 1000.0);
    auto code = operation_error_code(op, exit_class);
    if (!telemetry::emit_operation(verb, project_dir, duration_ms, exit_class, code))
      telemetry::emit_funnel(verb, exit_class);
  });
}

void emit_no_project(const std::string& verb, const std::string& exit_class) noexcept {
  noting("sending the usage event", [&] {
    if (!telemetry::emit_operation(verb, "", std::nullopt, exit_class)) telemetry::emit_funnel(verb, exit_class);
  });
}

// ---------------------------------------------------------------------------------------------
// The journaled verb wrapper

std::string exit_class(int rc) {
  if (rc == 0) return "ok";
  if (rc == 2) return "parse-error";
  return "fail";
}

std::string project_dir_from_args(const std::vector<std::string>& args) {
  static const std::string flag = "--project-dir";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag && i + 1 < args.size()) return siteprefs::find_project_dir(args[i + 1]);
    if (args[i].rfind(flag + "=", 0) == 0) return siteprefs::find_project_dir(args[i].substr(flag.size() + 1));
  }
  return siteprefs::find_project_dir();
}

}  // namespace detail

int exit_code_of(const VerbResult& rc) {
  if (const bool* b = std::get_if<bool>(&rc)) return *b ? 0 : 1;
  if (const int* i = std::get_if<int>(&rc)) return *i;
  return 0;
}

int run_operation(const std::string& verb, const std::vector<std::string>& args, const Handler& fn) {
  using detail::emit;
  using detail::emit_no_project;
  using detail::exit_class;
  const std::string project_dir = detail::project_dir_from_args(args);

  if (!paths::is_file(paths::join(project_dir, "dbt_project.yml"))) {
    VerbResult result;
    try {
      result = fn();
    } catch (const ExitRequest& e) {
      emit_no_project(verb, exit_class(e.code));
      throw;
    } catch (const Interrupted&) {
      emit_no_project(verb, "interrupted");
      throw;
    } catch (...) {
      emit_no_project(verb, "crash");
      throw;
    }
    const int code = exit_code_of(result);
    emit_no_project(verb, exit_class(code));
    return code;
  }

  std::shared_ptr<Operation> op;
  std::optional<std::string> start_error;
  try {
    op = std::make_shared<Operation>(verb, project_dir);
    op->start();
  } catch (const std::exception& e) {
    op.reset();
    start_error = e.what();
  }

  VerbResult result;
  try {
    result = fn();
  } catch (const ExitRequest& e) {
    if (_interrupted(op)) throw;
    _finish_quietly(op, e.code == 0 ? "ok" : "failed", e.code);
    _tell_unjournaled(op, start_error);
    emit(verb, project_dir, op.get(), exit_class(e.code));
    throw;
  } catch (const Interrupted&) {
    finalize_interrupted();
    throw;
  } catch (const std::exception& e) {
    if (_interrupted(op)) throw;
    if (op) {
      op->note_error_code(_error_code_of(e));
      _finish_quietly(op, "crashed");
    }
    _tell_unjournaled(op, start_error);
    emit(verb, project_dir, op.get(), "crash");
    throw;
  } catch (...) {
    if (_interrupted(op)) throw;
    _finish_quietly(op, "crashed");
    _tell_unjournaled(op, start_error);
    emit(verb, project_dir, op.get(), "crash");
    throw;
  }
  const int code = exit_code_of(result);
  if (_interrupted(op)) return code;
  _finish_quietly(op, code == 0 ? "ok" : "failed", code);
  _tell_unjournaled(op, start_error);
  emit(verb, project_dir, op.get(), exit_class(code));
  return code;
}

}  // namespace qel::utils::operations

#include "qel/federation/haulwright.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "qel/core/duck.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/sqlite.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/dialects.hpp"
#include "qel/federation/retries.hpp"
#include "qel/federation/staging.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/interrupt.hpp"

namespace qel::federation::haulwright {

namespace {

std::shared_ptr<spdlog::logger> logger() { return qel::log::get("qel.federation.haulwright"); }

constexpr double _PROGRESS_AFTER = 30.0;
constexpr double _PROGRESS_EVERY = 30.0;
constexpr double _POLL_S = 0.1;
constexpr double _REAP_AFTER_KILL_S = 10.0;
constexpr double _CRASH_RERUN_DELAY_S = 2.0;
constexpr double _FILE_LOCK_PAUSE_S = 0.5;
constexpr std::size_t _STATEMENT_TEXT_MAX = 300;
// The time limit of each statement of the drain's staging-root drop: the user pressed Ctrl-C and
// waits for the command to end, also when the engine does not answer.
constexpr long long _DRAIN_DROP_TIMEOUT_S = 5;

const char* const _NOT_FOUND_MESSAGE = "QEL's data mover is not installed — run `qel sync`.";

// Console lines of concurrent runs are written whole, one at a time.
void _console_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Set on the drain's thread while it drops the active staging roots: children that ignored SIGINT
// may hold every slot of the gate (and the engine-fetch lock) until SIGTERM, which comes only
// after that drop, so the drop's own statements must not wait for them.
thread_local bool t_bypass_limits = false;

// Text read from a child: invalid UTF-8 replaced, "\r\n" and lone "\r" made "\n".
std::string _decoded(std::string_view bytes) { return text::universal_newlines(text::decode_utf8(bytes)); }

// The last `n` code points of `s` (all of it when shorter).
std::string _tail(const std::string& s, std::size_t n) {
  const std::size_t len = text::length(s);
  return len <= n ? s : text::slice(s, len - n);
}

std::string _format_seconds(double seconds) { return fmt::format("{:.0f}", seconds); }

// A metadata value as text, the way a mapping value reads when printed.

// `int(value or 0)` of a retry count: null, false, 0 and "" count as 0; a fraction is cut; text
// must hold a whole number.
long long _whole_number(const Value& v, const char* key) {
  if (is_empty(v)) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw SlingError(fmt::format("{} is not a whole number: {}", key, text_form(v)));
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string s = text::strip(v.get<std::string>());
    std::size_t used = 0;
    try {
      const long long n = std::stoll(s, &used, 10);
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
  }
  throw SlingError(fmt::format("{} is not a whole number: {}", key, text_form(v)));
}

// `float(value or 0.0)` of a retry delay.
double _number(const Value& v, const char* key) {
  if (is_empty(v)) return 0.0;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = text::strip(v.get<std::string>());
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size()) return d;
  }
  throw SlingError(fmt::format("{} is not a number: {}", key, text_form(v)));
}

std::vector<std::string> _env_values(const SlingEnv& env) {
  std::vector<std::string> values;
  values.reserve(env.size());
  for (const auto& [name, value] : env) values.push_back(value);
  return values;
}

// ---- the interrupt grace, read once when the module loads ------------------------------------

double _read_sigint_grace() {
  const char* raw = std::getenv("QEL_SLING_INTERRUPT_GRACE");
  if (!raw) return 2.0;
  const std::string s = text::strip(raw);
  char* end = nullptr;
  const double value = std::strtod(s.c_str(), &end);
  // An endless grace would keep Ctrl-C from ever ending the command.
  if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(value)) return value;
  logger()->warn("QEL_SLING_INTERRUPT_GRACE={} is not a number of seconds; using 2.0", json_text(Value(raw)));
  return 2.0;
}

const double _SIGINT_GRACE = _read_sigint_grace();

// ---- live children ---------------------------------------------------------------------------

std::mutex _children_lock;
std::set<ChildHandle> _LIVE_CHILDREN;
// Held across "is a drain under way? start the child, register it" in every run, and by the drain
// while it marks itself and takes its list: so a child either starts before the drain's list is
// taken (and is on it) or sees the drain and never starts. Taken before _children_lock.
std::mutex _start_lock;

// ---- single-writer file locks ----------------------------------------------------------------

std::mutex _DB_FILE_LOCKS_GUARD;
std::map<std::string, std::shared_ptr<std::recursive_mutex>> _DB_FILE_LOCKS;

// ---- failure-reason patterns -----------------------------------------------------------------

const Regex& _error_shape_re() {
  static const Regex re(
      R"re((?i)\b(?:fatal|error|exception|panic|traceback|fail(?:ed|ure)?)\b|\b[A-Z]{2,5}-\d{3,}\b|\bSQLSTATE\b|\[Errno\s*\d+\])re");
  return re;
}
const Regex& _warning_line_re() {
  static const Regex re(R"re((?:^|\s)(?:WRN|warning)\b)re", Regex::IGNORECASE);
  return re;
}
const Regex& _bare_marker_re() {
  static const Regex re(R"re(^(fatal|error|err|exception|panic)\s*[:\-]?\s*)re", Regex::IGNORECASE);
  return re;
}
const Regex& _colour_re() {
  static const Regex re(R"re(\x1b\[[0-9;]*m)re");
  return re;
}
const Regex& _rc_tag_re() {
  static const Regex re(R"re(\[rc=(-?\d+)\])re");
  return re;
}
const Regex& _rc_removal_re() {
  static const Regex re(R"re(^\s*\[rc=-?\d+\]\s*)re");
  return re;
}

const char* const _CRASH_TEXT =
    "crashed (SIGSEGV) before logging an error — usually resource exhaustion or a malformed option; "
    "retrying the model often succeeds";
const char* const _CRASH_SUFFIX = "; last output before the crash: ";
const char* const _NO_ERROR_PREFIX = "no error line found; last output: ";

std::string _join_last(const std::vector<std::string>& lines, std::size_t limit) {
  const std::size_t from = lines.size() > limit ? lines.size() - limit : 0;
  return text::join(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()), " | ");
}

bool _contains_any(std::string_view text, std::initializer_list<std::string_view> fragments) {
  for (std::string_view f : fragments) {
    if (text.find(f) != std::string_view::npos) return true;
  }
  return false;
}

// ---- discovery -------------------------------------------------------------------------------

bool _may_execute(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// `sling` beside the running executable: where this installation keeps its own programs.
std::string _prefix_candidate() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return paths::join(paths::dirname(exe.string()), "sling");
}

// The first absolute PATH folder holding an executable entry `sling` that is not a folder. A
// relative or empty entry would run whatever `sling` lies in the folder the user stands in.
std::string _path_candidate() {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  for (const std::string& dir : text::split(path, ":")) {
    if (!text::starts_with(dir, "/")) continue;
    const std::string candidate = paths::join(dir, "sling");
    if (_may_execute(candidate) && !paths::is_dir(candidate)) return candidate;
  }
  return {};
}

// Whether the candidate's first 400 bytes can be read and hold no placeholder marker.
bool _usable_candidate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string head(400, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < head.size()) {
    const ssize_t r = ::read(fd, head.data() + got, head.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) failed = true;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (failed) return false;
  head.resize(got);
  return head.find("Mock Sling") == std::string::npos;
}

// Whether a statement's first word (after white space and comments) makes it a data change:
// INSERT, UPDATE, DELETE, REPLACE, or a WITH that leads into one.
bool _is_data_change(std::string_view sql) {
  std::size_t i = 0;
  for (;;) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (sql.substr(i, 2) == "--") {
      const std::size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  }
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE" || word == "WITH";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

SlingNotFoundError::SlingNotFoundError() : SlingError(_NOT_FOUND_MESSAGE) {}

SlingTimeoutExpired::SlingTimeoutExpired(std::vector<std::string> cmd_, long long timeout_)
    : SlingError(fmt::format("the transfer tool did not end within {}s", timeout_)),
      cmd(std::move(cmd_)),
      timeout(timeout_) {}

// ---------------------------------------------------------------------------------------------
// Construction, discovery and the process limit

const std::set<std::string> Haulwright::_CLOUD_TRANSIENT_TYPES{"snowflake", "databricks", "bigquery"};

void Haulwright::install_global_limit(long long max_workers) {
  auto gate = std::make_shared<threads::BoundedSemaphore>(
      static_cast<std::size_t>(std::max<long long>(max_workers, 1)));
  std::lock_guard lock(_gate_lock);
  _subprocess_gate = std::move(gate);
}

void Haulwright::clear_global_limit() {
  std::lock_guard lock(_gate_lock);
  _subprocess_gate.reset();
}

std::shared_ptr<threads::BoundedSemaphore> Haulwright::_current_gate() {
  std::lock_guard lock(_gate_lock);
  return _subprocess_gate;
}

Haulwright::Haulwright(const std::optional<std::string>& sling_binary_, long long max_workers_,
                       long long timeout_)
    : sling_binary(sling_binary_ && !sling_binary_->empty() ? *sling_binary_ : _find_sling_binary()),
      max_workers(std::max<long long>(max_workers_, 1)),
      timeout(timeout_) {}

std::string Haulwright::_find_sling_binary() {
  if (const char* override_path = std::getenv("QEL_SLING_BINARY");
      override_path && *override_path && _may_execute(override_path)) {
    return override_path;
  }
  const std::string candidates[] = {
      _prefix_candidate(),
      _path_candidate(),
      paths::expand_home("~/.qel/bin/sling"),
      paths::expand_home("~/.local/bin/sling"),
      "/usr/local/bin/sling",
  };
  for (const std::string& candidate : candidates) {
    if (candidate.empty() || !paths::exists(candidate) || !_may_execute(candidate)) continue;
    if (!_usable_candidate(candidate)) continue;
    return candidate;
  }
  throw SlingNotFoundError();
}

// ---------------------------------------------------------------------------------------------
// The tool's home, its DuckDB engine and the engine-fetch guard

std::string _sling_home() {
  const char* home = std::getenv("SLING_HOME_DIR");
  if (home && *home) return home;
  return paths::join(paths::home_dir(), ".sling");
}

bool _duckdb_binary_present() {
  try {
    const std::string folder = paths::join(_sling_home(), "bin", "duckdb");
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name[0] == '.') continue;  // a shell pattern's "*" skips hidden names
      const std::string engine = paths::join(it->path().string(), "duckdb");
      struct stat st;
      if (::stat(engine.c_str(), &st) == 0 && S_ISREG(st.st_mode) && _may_execute(engine)) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

FetchGuard::FetchGuard(bool active) {
  if (!active || _duckdb_binary_present()) return;
  const std::string home = _sling_home();
  const std::string lock_path = paths::join(home, ".qel-duckdb-fetch.lock");
  try {
    paths::make_dirs(home);
  } catch (const std::exception&) {
    return;  // an unusable lock never blocks real work
  }
  // Not truncated (the file is only a lock) and never through a planted link.
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd);
    return;
  }
  if (_duckdb_binary_present()) {  // another run fetched it while this one waited
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return;
  }
  fd_ = fd;
  _console_line(utils::clock::stamp() +
                "  first use: the data mover is fetching its DuckDB compute engine (~295 MB, one "
                "time) — the load starts when the download lands");
}

FetchGuard::~FetchGuard() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

FetchGuard duckdb_fetch_guard() { return FetchGuard(true); }

// ---------------------------------------------------------------------------------------------
// Single-writer file guards

std::shared_ptr<std::recursive_mutex> _db_file_lock(const std::string& path) {
  std::lock_guard lock(_DB_FILE_LOCKS_GUARD);
  auto& entry = _DB_FILE_LOCKS[path];
  if (!entry) entry = std::make_shared<std::recursive_mutex>();
  return entry;
}

SingleWriterGuard::SingleWriterGuard(const std::vector<std::string>& connection_urls) {
  std::vector<std::optional<std::string>> urls(connection_urls.begin(), connection_urls.end());
  paths_ = integration::linkwright::single_writer_files_for(urls);
  try {
    for (const std::string& path : paths_) {
      auto lock = _db_file_lock(path);
      lock->lock();
      held_.push_back(std::move(lock));
    }
  } catch (...) {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->unlock();
    throw;
  }
}

SingleWriterGuard::~SingleWriterGuard() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->unlock();
}

SingleWriterGuard single_writer_guard(const std::vector<std::string>& connection_urls) {
  return SingleWriterGuard(connection_urls);
}

// ---------------------------------------------------------------------------------------------
// Live children

void _register_child(const ChildHandle& child) {
  std::lock_guard lock(_children_lock);
  _LIVE_CHILDREN.insert(child);
}

void _unregister_child(const ChildHandle& child) {
  std::lock_guard lock(_children_lock);
  _LIVE_CHILDREN.erase(child);
}

std::vector<ChildHandle> _live_children() {
  std::lock_guard lock(_children_lock);
  return {_LIVE_CHILDREN.begin(), _LIVE_CHILDREN.end()};
}

bool _signal_tree(const ChildHandle& child, int sig) {
  if (!child) return false;
  // The handle signals the child's own group when it has one (never the caller's) and the child
  // alone otherwise, and never a process that was already reaped.
  try {
    return child->signal(sig);
  } catch (const std::exception&) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Running one tool process

void ProgressNote::feed(std::string_view raw) {
  static const Regex rows_re(R"re((\d[\d,]*)\s+rows?\b)re", Regex::IGNORECASE);
  static const Regex bytes_re(R"re((\d[\d.,]*\s*[KMGT]i?B)\b)re", Regex::IGNORECASE);
  // A carriage return ends a line too (the tool redraws its progress that way).
  for (const std::string& line : text::split(text::decode_utf8(raw), "\r")) {
    std::optional<std::string> found;
    if (auto m = rows_re.search(line)) {
      found = m->str(1) + " rows so far";
    } else if (auto b = bytes_re.search(line)) {
      found = b->str(1) + " so far";
    }
    if (found) {
      std::lock_guard lock(mutex_);
      note_ = std::move(found);
    }
  }
}

std::optional<std::string> ProgressNote::get() const {
  std::lock_guard lock(mutex_);
  return note_;
}

RunResult Haulwright::_run_sling(const std::vector<std::string>& cmd, const SlingEnv& env) const {
  // The child environment: ours, the connection mapping's extras, the caller's variables, then
  // the fixed settings of the tool.
  const std::vector<std::string> values = _env_values(env);
  std::map<std::string, std::string> vars;
  {
    std::vector<std::optional<std::string>> urls(values.begin(), values.end());
    for (auto& [name, value] : integration::linkwright::extra_env_for(urls)) vars[name] = value;
  }
  for (const auto& [name, value] : env) vars[name] = value;
  vars["SLING_ALLOW_EMPTY"] = "TRUE";
  const char* compute = std::getenv("SLING_DUCKDB_COMPUTE");
  vars["SLING_DUCKDB_COMPUTE"] = compute ? compute : "true";
  const char* loaded_at = std::getenv("SLING_LOADED_AT_COLUMN");
  vars["SLING_LOADED_AT_COLUMN"] = loaded_at ? loaded_at : "FALSE";
  const std::string shims = paths::expand_home("~/.qel/shims");
  if (paths::is_dir(shims)) {
    std::string current;
    if (auto it = vars.find("PATH"); it != vars.end()) {
      current = it->second;
    } else if (const char* own = std::getenv("PATH")) {
      current = own;
    }
    vars["PATH"] = shims + ":" + current;
  }
  logger()->debug("sling: {}", secrets::mask_secrets(text::join(cmd, " ")));

  // Gate, file guards, fetch guard: taken in this order, let go in reverse.
  // The run owns a reference to the gate it takes: a limit replaced or cleared meanwhile must not
  // free the semaphore under it, and the release goes to the one that was acquired.
  const std::shared_ptr<threads::BoundedSemaphore> gate = t_bypass_limits ? nullptr : _current_gate();
  std::optional<threads::SemaphoreGuard> gate_hold;
  if (gate) gate_hold.emplace(*gate);
  const SingleWriterGuard writers(values);
  const FetchGuard fetch(!t_bypass_limits);

  auto note = std::make_shared<ProgressNote>();
  process::Options opts;
  opts.argv = cmd;
  for (const auto& [name, value] : vars) opts.env[name] = value;
  opts.group = process::Group::NewSession;
  opts.input = process::Input::Inherit;
  opts.out = process::Output::Capture;
  opts.err = process::Output::Capture;
  opts.on_out_line = [note](std::string_view line) { note->feed(line); };
  opts.on_err_line = [note](std::string_view line) { note->feed(line); };

  ChildHandle child;
  {
    std::lock_guard starting(_start_lock);
    // Once the interrupt drain has begun, nothing new starts: a child started after its list was
    // taken would outlive the process. The drain's own statements (bypass) still run.
    if (!t_bypass_limits && utils::interrupt::draining()) throw Interrupted{};
    try {
      child = ChildHandle(process::Child::start(opts));
    } catch (const process::NotFound&) {
      return {false, "QEL's data mover is not installed (" + sling_binary + ") — run `qel sync`"};
    } catch (const process::StartError& e) {
      return {false, e.what()};
    }
    _register_child(child);
  }
  struct Unregister {
    const ChildHandle& child;
    ~Unregister() { _unregister_child(child); }
  } unregister{child};

  std::pair<std::string, std::string> texts;
  try {
    texts = _communicate_with_progress(*child, cmd, *note);
  } catch (const SlingTimeoutExpired&) {
    _signal_tree(child, SIGKILL);
    try {
      child->wait_for(threads::Duration(_REAP_AFTER_KILL_S));
    } catch (const std::exception&) {
    }
    return {false, fmt::format("timed out after {}s", timeout)};
  } catch (const std::exception& e) {
    _signal_tree(child, SIGKILL);
    return {false, e.what()};
  }
  const int code = child->wait().code;
  std::string output = secrets::mask_secrets(texts.first + texts.second);
  if (code != 0) output = fmt::format("[rc={}] ", code) + output;
  return {code == 0, std::move(output)};
}

std::pair<std::string, std::string> Haulwright::_communicate_with_progress(
    process::Child& proc, const std::vector<std::string>& cmd, const ProgressNote& note) const {
  const auto clock = threads::clock();
  const double start = clock->now();
  const std::string label = _describe_cmd(cmd);
  double next_due = start + _PROGRESS_AFTER;
  while (!proc.finished()) {
    const double now = clock->now();
    if (now - start >= static_cast<double>(timeout)) throw SlingTimeoutExpired(cmd, timeout);
    if (now >= next_due) {
      const std::string figure = note.get().value_or("no row count reported yet");
      _console_line(fmt::format("{}  {} still running — {} ({}s elapsed)", utils::clock::stamp(), label,
                                figure, static_cast<long long>(now - start)));
      next_due = now + _PROGRESS_EVERY;
    }
    proc.wait_for(threads::Duration(_POLL_S));
  }
  const process::Result result = proc.wait();
  return {_decoded(result.out), _decoded(result.err)};
}

std::string Haulwright::_describe_cmd(const std::vector<std::string>& cmd) {
  std::optional<std::string> target;
  auto flag = std::find(cmd.begin(), cmd.end(), "--tgt-object");
  if (flag != cmd.end() && flag + 1 != cmd.end()) target = *(flag + 1);
  if (target && !target->empty() && !text::starts_with(*target, "file://")) return "load " + *target;
  if (target && !target->empty()) {
    std::string name = target->substr(target->rfind('/') + 1);
    const std::size_t first_real = name.find_first_not_of('.');
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && first_real != std::string::npos && dot > first_real) name.erase(dot);
    return "extraction " + name;
  }
  static const Regex word(R"re([\p{L}\p{N}]+)re");
  std::string verb = "operation";
  if (cmd.size() >= 2 && !cmd[1].empty() && word.fullmatch(cmd[1])) verb = cmd[1];
  return verb == "conns" ? "statement" : verb;
}

long long Haulwright::_parse_rows(std::string_view output) {
  static const Regex rows_re(R"re((?:wrote|inserted)\s+([\d,]+)\s+rows?)re");
  const auto matches = rows_re.finditer(output);
  if (matches.empty()) return 0;
  std::string digits;
  for (char c : matches.back().str(1)) {
    if (c != ',') digits += c;
  }
  try {
    return std::stoll(digits);
  } catch (const std::exception&) {
    return 0;  // no digit at all, or beyond any count a tool reports
  }
}

// ---------------------------------------------------------------------------------------------
// Failure reasons and faces

bool Haulwright::_has_substance(std::string_view line) {
  const std::string rest = text::strip(_bare_marker_re().sub("", line, 1));
  return text::length(rest) >= 3;
}

std::string Haulwright::error_reason(std::string_view output, std::size_t limit) {
  std::string t = _colour_re().sub("", output);
  std::optional<std::string> rc;
  if (auto m = _rc_tag_re().match(text::strip(t))) rc = m->str(1);
  if (rc) t = _rc_removal_re().sub("", t, 1);

  std::vector<std::string> kept;
  for (const std::string& raw : text::splitlines(t)) {
    const std::string line = text::strip(raw);
    if (line.empty()) continue;
    const std::string padded = " " + line + " ";
    if (padded.find(" INF ") != std::string::npos || padded.find(" DBG ") != std::string::npos) continue;
    if (line.find("Sling CLI |") != std::string::npos) continue;
    if (text::starts_with(line, "[rc=")) continue;
    kept.push_back(line);
  }

  auto error_shaped = [](const std::string& s) { return _error_shape_re().contains(s); };
  auto warning_shaped = [](const std::string& s) { return _warning_line_re().contains(s); };

  std::vector<std::string> merged;
  for (std::size_t i = 0; i < kept.size();) {
    const std::string& line = kept[i];
    if (error_shaped(line) && !_has_substance(line)) {
      std::vector<std::string> context;
      std::size_t j = i + 1;
      while (j < kept.size() && context.size() < 4) {
        const std::string& next = kept[j];
        const bool taken = text::starts_with(next, "~") ||
                           (!context.empty() && !error_shaped(next) && !warning_shaped(next));
        if (!taken) break;
        context.push_back(text::strip(text::lstrip(next, "~ ")));
        ++j;
      }
      if (!context.empty()) {
        merged.push_back(line + " " + text::join(context, " | "));
        i = j;
        continue;
      }
    }
    merged.push_back(line);
    ++i;
  }

  std::vector<std::string> errors;
  for (const std::string& line : merged) {
    if (!warning_shaped(line) && error_shaped(line) && _has_substance(line)) errors.push_back(line);
  }

  const bool crashed = rc && (*rc == "-11" || *rc == "139" || *rc == "245" || (*rc == "11" && errors.empty()));
  std::string reason;
  if (!errors.empty()) {
    reason = _join_last(errors, limit);
  } else if (crashed) {
    reason = _CRASH_TEXT;
    if (!merged.empty()) reason += _CRASH_SUFFIX + _join_last(merged, limit);
  } else if (!merged.empty()) {
    reason = _NO_ERROR_PREFIX + _join_last(merged, limit);
  } else if (text::strip(t).empty()) {
    reason = "no output";
  } else {
    const auto lines = text::splitlines(text::strip(t));
    reason = text::cut(lines.empty() ? std::string() : lines.back(), 200);
  }
  return rc ? "[rc=" + *rc + "] " + reason : reason;
}

bool Haulwright::_is_sling_pipe_failure(std::string_view output) {
  return _contains_any(output, {"HTTP GET error on 'http://localhost:", "HTTP GET error on 'http://127.0.0.1:"});
}

bool Haulwright::_is_sling_crash(std::string_view output) {
  return _contains_any(output, {"crashed (SIGSEGV)", "SIGSEGV", "panic:", "fatal error:", "runtime error:", "goroutine "});
}

bool Haulwright::_is_accelerator_exec_failure(std::string_view reason) {
  const std::string low = text::lower(reason);
  if (_contains_any(low, {"bad cpu type in executable", "exec format error", "cannot execute binary file"})) {
    return true;
  }
  return low.find("oracle import error") != std::string::npos && low.find("line 2:") != std::string::npos;
}

bool Haulwright::_is_cloud_upload_face(std::string_view reason) {
  const std::string low = text::lower(reason);
  if (low.find("error executing") != std::string::npos && low.find(" put '") != std::string::npos) return true;
  return low.find("could not delete volume via api") != std::string::npos;
}

bool Haulwright::_is_cloud_wake_face(std::string_view reason) {
  const std::string low = text::lower(reason);
  if (_is_cloud_quota_refusal(low)) return false;
  return _contains_any(low, {"request error", "context deadline exceeded", "open session request error", "throttling",
                             "resource_exhausted", "try again later"});
}

bool Haulwright::_is_file_lock_refusal(std::string_view reason) {
  return _contains_any(text::lower(reason), {"could not set lock on file", "conflicting lock is held", "database is locked"});
}

bool Haulwright::_is_empty_column_ddl(std::string_view reason) {
  return _contains_any(reason, {"zero-length delimited identifier", "Incorrect column name ''",
                                "Need named argument for struct pack", "ORA-01741", "(\"\" ", "(`` ", "([] "});
}

bool _is_cloud_quota_refusal(std::string_view text_) {
  return _contains_any(text::lower(text_), {"daily limit", "deny_new_and_existing", "come back again tomorrow", "quota exceeded"});
}

// ---------------------------------------------------------------------------------------------
// Connect and wake retries

std::string Haulwright::connection_engine(const std::string& connection_url, const Value& meta) {
  if (meta.is_object() && meta.contains("type") && !is_empty(meta["type"])) {
    return text::lower(text::strip(value_text(meta["type"])));
  }
  const std::string s = text::strip(connection_url);
  if (text::starts_with(s, "{")) {
    try {
      const Value obj = parse_json(s);
      if (obj.is_object()) {
        const Value type = obj.contains("type") ? obj["type"] : Value(nullptr);
        return type.is_null() ? std::string() : text::lower(text::strip(value_text(type)));
      }
    } catch (const std::exception&) {
    }
    static const Regex type_member(R"re("type"\s*:\s*"([^"]+)")re");
    if (auto m = type_member.search(s)) return text::lower(text::strip(m->str(1)));
    return {};
  }
  const std::size_t sep = s.find("://");
  if (sep != std::string::npos) return text::lower(text::strip(s.substr(0, sep)));
  return {};
}

bool Haulwright::_is_cloud_transient_scope(const std::string& connection_url, const Value& meta) const {
  return _CLOUD_TRANSIENT_TYPES.count(connection_engine(connection_url, meta)) > 0;
}

RunResult Haulwright::_run_with_connect_retries(const std::vector<std::string>& cmd, const SlingEnv& env,
                                                const Value& meta, const std::string& subject,
                                                const std::function<void()>& before_retry,
                                                const std::string& connection_url) const {
  Value m = meta.is_object() ? meta : Value::object();
  std::string engine_word;
  if (m.contains("type") && !is_empty(m["type"])) engine_word = value_text(m["type"]);
  if (engine_word.empty()) engine_word = connection_engine(connection_url, m);
  if (engine_word.empty()) engine_word = "engine";
  const std::string engine = retries::canonical_engine(engine_word);
  if (!m.contains("retries")) {
    Value output = m;
    output["type"] = engine;
    const auto [count, delay] = retries::connection_retries(output);
    m["retries"] = count;
    m["retry_delay"] = delay;
  }
  const long long allowed = std::max<long long>(_whole_number(m["retries"], "retries"), 0);
  const double base = _number(m.contains("retry_delay") ? m["retry_delay"] : Value(nullptr), "retry_delay");

  RunResult result = _run_sling(cmd, env);
  for (long long attempt = 0; !result.ok && attempt < allowed;) {
    const auto face = retries::is_connect_failure(error_reason(result.output));
    if (!face) break;
    ++attempt;
    const double wait = retries::retry_delay(base, attempt);
    logger()->warn("{}: {} did not answer ({}) — retry {}/{} in {}s", subject, engine, *face, attempt, allowed,
                   _format_seconds(wait));
    if (before_retry) {
      try {
        before_retry();
      } catch (const std::exception&) {
      }
    }
    threads::clock()->sleep_for(threads::Duration(wait));
    result = _run_sling(cmd, env);
  }
  return result;
}

RunResult Haulwright::_run_sling_waking(const std::vector<std::string>& cmd, const SlingEnv& env,
                                        const std::string& connection_url, const Value& meta) const {
  RunResult result = _run_with_connect_retries(cmd, env, meta, "statement", {}, connection_url);
  if (!result.ok && (_is_sling_crash(result.output) || _is_sling_pipe_failure(result.output))) {
    logger()->warn("the statement crashed before answering ({}) — one retry", text::cut(error_reason(result.output), 90));
    threads::clock()->sleep_for(threads::Duration(_CRASH_RERUN_DELAY_S));
    result = _run_sling(cmd, env);
  }
  if (result.ok || !_is_cloud_transient_scope(connection_url)) return result;
  const std::string reason = error_reason(result.output);
  if (!_is_cloud_wake_face(reason) && !_is_cloud_upload_face(reason)) return result;
  for (const double wait : {_CLOUD_WAKE_DELAY_S, _CLOUD_WAKE_DELAY_S * 2}) {
    logger()->warn("cloud connection not answering ({}) — retry in {}s (warehouse wake window, ruling 399)",
                   text::cut(reason, 100), _format_seconds(wait));
    threads::clock()->sleep_for(threads::Duration(wait));
    result = _run_sling(cmd, env);
    if (result.ok) break;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Staging roots, staging names and intents

namespace {

staging::Runner _runner_for(const Haulwright& hw, const std::string& connection_url) {
  return [&hw, connection_url](const std::string& sql) {
    const StatementResult r = hw.exec_on_target(connection_url, sql);
    return std::pair<bool, std::string>(r.ok, r.text);
  };
}

}  // namespace

StagedTable Haulwright::_staged(const std::string& target_object, const std::string& connection_url,
                                const Value& target_options) const {
  StagedTable out;
  out.target_options = target_options.is_object() ? target_options : Value::object();
  std::string name = staging::staging_object_for(target_object);
  const std::string engine = staging::connection_type_of(connection_url);
  if (engine == "duckdb" || engine == "motherduck") name = name.substr(name.rfind('.') + 1);
  out.target_options["table_tmp"] = name;
  out.staging_table = name;
  out.intent = staging::record(utils::interrupt::project_dir(), name, target_object, connection_url);
  return out;
}

LoadConnection Haulwright::_open_staging_root(const std::string& target_object,
                                              const std::string& connection_url) const {
  const std::string engine = staging::connection_type_of(connection_url);
  auto warn = [](const std::string& message) { logger()->warn("{}", message); };
  auto info = [](const std::string& message) { logger()->info("{}", message); };
  if (engine.empty()) {
    staging::say_once("root:unknown-engine",
                      "Staging root: could not identify this connection's engine, so this load stages into the shared "
                      "area and may leave litter behind. Please report this — QEL should recognise every engine it "
                      "can load into.",
                      warn);
    return {connection_url, std::nullopt};
  }
  if (staging::external_staging_property(engine).empty()) {
    if (!staging::stages_into_temp_table(engine)) {
      staging::say_once("root:unclassified:" + engine,
                        "Staging root: '" + engine +
                            "' is not classified as staging into a temp table or an external area, so this load "
                            "stages wherever its loader defaults to.",
                        info);
    }
    return {connection_url, std::nullopt};
  }
  const std::string root = staging::staging_root_for(target_object, connection_url);
  if (root.empty()) {
    staging::say_once("root:unqualified:" + engine,
                      "Staging root: '" + target_object + "' is not fully qualified (catalog.schema.object), which " +
                          engine + " requires to give this run private staging — falling back to the shared staging area.",
                      warn);
    return {connection_url, std::nullopt};
  }
  const auto [ok, detail] = staging::create_root(_runner_for(*this, connection_url), engine, root);
  if (!ok) {
    logger()->warn(
        "Staging root {} could not be created ({}) — falling back to the shared staging area. Grant CREATE {} to keep "
        "each run's staging separable.",
        root, detail, engine == "snowflake" ? "STAGE" : "VOLUME");
    return {connection_url, std::nullopt};
  }
  // From here the root exists on the engine: it is dropped again if anything below fails.
  try {
    staging::register_root(connection_url, engine, root);
    return {staging::connection_with_root(connection_url, engine, root), root};
  } catch (...) {
    _close_staging_root(connection_url, root);
    throw;
  }
}

void Haulwright::_close_staging_root(const std::string& connection_url, const std::optional<std::string>& root) const {
  if (!root || root->empty()) return;
  const std::string engine = staging::connection_type_of(connection_url);
  try {
    const auto [ok, detail] = staging::drop_root(_runner_for(*this, connection_url), engine, *root);
    if (!ok) logger()->warn("Could not drop staging root {}: {}", *root, detail);
  } catch (const std::exception& e) {
    logger()->warn("Could not drop staging root {}: {}", *root, e.what());
  }
  staging::unregister_root(connection_url, engine, *root);
}

void Haulwright::_complete_intent(const std::string& intent) {
  bool draining = false;
  try {
    draining = utils::interrupt::draining();
  } catch (const std::exception&) {
  }
  if (draining) return;  // the drain cut the tool short: the next load sweeps what it left
  try {
    staging::complete(intent);
  } catch (const std::exception& e) {
    // Rows that landed are never reported as a failure for want of a journal entry removed.
    logger()->warn("could not complete staging intent {}: {}", intent, e.what());
  }
}

void Haulwright::_sweep_staging(const std::string& connection_url, const Value& stage) const {
  try {
    staging::sweep(utils::interrupt::project_dir(), connection_url, _runner_for(*this, connection_url), stage);
  } catch (const std::exception& e) {
    logger()->debug("staging sweep skipped: {}", e.what());
  }
}

void Haulwright::_clear_staging_for_retry(const std::string& connection_url, const Value& target_options) const {
  if (!target_options.is_object() || !target_options.contains("table_tmp")) return;
  const Value& name = target_options["table_tmp"];
  if (is_empty(name)) return;
  const std::string engine = staging::connection_type_of(connection_url);
  const auto quoted = dialects::quote_relation(engine, value_text(name));
  if (!quoted) {
    logger()->debug("staging table {} cannot be named safely; not dropped before the rerun", value_text(name));
    return;
  }
  try {
    exec_on_target(connection_url, "DROP TABLE " + *quoted);
  } catch (const std::exception&) {
  }
}

// ---------------------------------------------------------------------------------------------
// Statements on targets and in-process file databases

struct FileDbConnection::Duck {
  std::shared_ptr<duck::Database> db;
  std::unique_ptr<duck::Connection> con;
};

FileDbConnection::~FileDbConnection() {
  try {
    close();
  } catch (const std::exception&) {
  }
}

std::unique_ptr<FileDbConnection> FileDbConnection::open(const std::string& kind, const std::string& path,
                                                         bool read_only) {
  std::unique_ptr<FileDbConnection> c(new FileDbConnection());
  c->kind_ = kind;
  if (kind == "duckdb") {
    c->duck_ = std::make_unique<Duck>();
    if (!read_only) {
      c->duck_->db = duck::Database::open(path);
    } else {
      try {
        c->duck_->db = duck::Database::open(path, {{"access_mode", "READ_ONLY"}});
      } catch (const duck::DuckError& e) {
        // The file is open read-write in this process already (a run holding its target): the
        // shared instance serves the read.
        if (text::lower(e.what()).find("different configuration") == std::string::npos) throw;
        c->duck_->db = duck::Database::open(path);
      }
    }
    c->duck_->con = std::make_unique<duck::Connection>(c->duck_->db);
    return c;
  }
  sqlite::Database db(path, read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  if (!db) throw Error(db.error());
  sqlite3_busy_timeout(db.get(), 60000);
  c->sqlite_ = db.release();
  return c;
}

FileDbConnection::Rows FileDbConnection::execute(const std::string& sql) {
  Rows out;
  if (duck_) {
    duck::Result r = duck_->con->query(sql);
    out.columns = std::move(r.columns);
    out.rows = std::move(r.rows);
    return out;
  }
  if (!sqlite_) throw Error("the database is closed");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(sqlite_, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) {
    throw Error(sqlite3_errmsg(sqlite_));
  }
  struct Finalize {
    sqlite3_stmt* s;
    ~Finalize() { sqlite3_finalize(s); }
  } finalize{stmt};
  // One statement only: what follows it may be white space, semicolons and comments.
  for (const char* rest = tail; rest && *rest;) {
    sqlite3_stmt* extra = nullptr;
    const char* next = nullptr;
    if (sqlite3_prepare_v2(sqlite_, rest, -1, &extra, &next) != SQLITE_OK || extra) {
      sqlite3_finalize(extra);
      throw Error("You can only execute one statement at a time.");
    }
    if (next == rest) break;
    rest = next;
  }
  if (!stmt) return out;  // only white space or a comment
  // A data change opens a transaction that only commit() makes durable: a query that changes rows
  // and is never committed leaves the file as it was (the close rolls it back).
  if (sqlite3_get_autocommit(sqlite_) && !sqlite3_stmt_readonly(stmt) && _is_data_change(sql)) {
    char* err = nullptr;
    if (sqlite3_exec(sqlite_, "BEGIN", nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string message = err ? err : "BEGIN failed";
      sqlite3_free(err);
      throw Error(message);
    }
  }
  const int columns = sqlite3_column_count(stmt);
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    out.columns.emplace_back(name ? name : "");
  }
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw Error(sqlite3_errmsg(sqlite_));
    out.rows.push_back(qel::sqlite::row_values(stmt));
  }
  return out;
}

void FileDbConnection::set_exact_decimals(bool on) {
  if (duck_) duck_->con->set_exact_decimals(on);
}

void FileDbConnection::commit() {
  if (!sqlite_ || sqlite3_get_autocommit(sqlite_)) return;
  char* err = nullptr;
  if (sqlite3_exec(sqlite_, "COMMIT", nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string message = err ? err : "commit failed";
    sqlite3_free(err);
    throw Error(message);
  }
}

void FileDbConnection::close() {
  if (duck_) {
    duck_.reset();
  }
  if (sqlite_) {
    sqlite3* db = std::exchange(sqlite_, nullptr);
    if (sqlite3_close(db) != SQLITE_OK) {
      const std::string message = sqlite3_errmsg(db);
      sqlite3_close_v2(db);
      throw Error(message);
    }
  }
}

std::optional<FileDatabase> Haulwright::file_database_of(const std::string& connection_url) {
  const std::string s = text::strip(connection_url);
  FileDatabase target;
  if (text::starts_with(s, "{")) {
    Value obj;
    try {
      obj = parse_json(s);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!obj.is_object()) return std::nullopt;
    const Value type = obj.contains("type") ? obj["type"] : Value(nullptr);
    target.kind = is_empty(type) ? std::string() : text::lower(value_text(type));
    for (const char* key : {"instance", "path", "database"}) {
      if (obj.contains(key) && !is_empty(obj[key])) {
        target.path = value_text(obj[key]);
        break;
      }
    }
  } else {
    // Split as a URL: scheme, network location, path (query and fragment cut off).
    static const Regex scheme_re(R"re(([A-Za-z][A-Za-z0-9+.\-]*):)re");
    std::string rest = s;
    if (auto m = scheme_re.match(s)) {
      target.kind = text::ascii_lower(m->str(1));
      rest = s.substr(m->end(0));
    }
    std::string netloc;
    if (text::starts_with(rest, "//")) {
      const std::size_t end = rest.find_first_of("/?#", 2);
      netloc = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
      rest = end == std::string::npos ? std::string() : rest.substr(end);
    }
    if (const std::size_t hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
    if (const std::size_t q = rest.find('?'); q != std::string::npos) rest.erase(q);
    target.path = netloc + text::percent_decode(rest);
  }
  if (target.kind != "duckdb" && target.kind != "sqlite") return std::nullopt;
  // The path is final here: a "?" left in it was escaped by the mapper and belongs to the name.
  while (text::starts_with(target.path, "//")) target.path.erase(0, 1);
  return target;
}

std::optional<FileDatabase> Haulwright::missing_file_database(const std::string& connection_url) {
  auto file = file_database_of(connection_url);
  if (!file || file->path.empty() || file->path == ":memory:" || paths::lexists(file->path)) return std::nullopt;
  return file;
}

std::unique_ptr<FileDbConnection> Haulwright::_open_file_db(const std::string& kind, const std::string& path,
                                                           bool read_only, double wait_s) {
  const auto clock = threads::clock();
  const double deadline = clock->now() + wait_s;
  for (;;) {
    try {
      return FileDbConnection::open(kind, path, read_only);
    } catch (const std::exception& e) {
      // Only the engines' own words for a lock that another process holds are waited out.
      const std::string low = text::lower(e.what());
      const bool lock_conflict = low.find("could not set lock") != std::string::npos ||
                                 low.find("conflicting lock") != std::string::npos ||
                                 low.find("database is locked") != std::string::npos;
      if (!lock_conflict || clock->now() >= deadline) throw;
    }
    clock->sleep_for(threads::Duration(_FILE_LOCK_PAUSE_S));
  }
}

std::optional<StatementResult> Haulwright::_exec_file_db_native(const std::string& connection_url,
                                                                const std::string& sql) {
  const auto target = file_database_of(connection_url);
  if (!target) return std::nullopt;
  if (target->path.empty()) return StatementResult{false, "no file path in " + target->kind + " connection"};
  try {
    const auto lock = _db_file_lock(target->path);
    std::lock_guard hold(*lock);
    auto conn = _open_file_db(target->kind, target->path);
    conn->execute(sql);
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    return StatementResult{false, text::cut(e.what(), _STATEMENT_TEXT_MAX)};
  }
  return StatementResult{true, "ok"};
}

std::optional<QueryResult> Haulwright::query_file_db_native(const std::string& connection_url, const std::string& sql,
                                                            bool exact_decimals) {
  const auto target = file_database_of(connection_url);
  if (!target) return std::nullopt;
  if (target->path.empty()) {
    return QueryResult{false, Value::array(), "no file path in " + target->kind + " connection"};
  }
  Value rows = Value::array();
  try {
    const auto lock = _db_file_lock(target->path);
    std::lock_guard hold(*lock);
    auto conn = _open_file_db(target->kind, target->path, true);
    conn->set_exact_decimals(exact_decimals);
    const FileDbConnection::Rows result = conn->execute(sql);
    for (const auto& row : result.rows) {
      Value obj = Value::object();
      for (std::size_t i = 0; i < result.columns.size() && i < row.size(); ++i) obj[result.columns[i]] = row[i];
      rows.push_back(std::move(obj));
    }
    conn->close();
  } catch (const std::exception& e) {
    return QueryResult{false, Value::array(), text::cut(e.what(), _STATEMENT_TEXT_MAX)};
  }
  return QueryResult{true, std::move(rows), "ok"};
}

StatementResult Haulwright::exec_on_target(const std::string& connection_url, const std::string& sql,
                                           const Value& meta) const {
  if (auto native = _exec_file_db_native(connection_url, sql)) return *native;
  const std::vector<std::string> cmd = {sling_binary, "conns", "exec", "-l", "0", "QEL_EXEC", sql};
  const RunResult result = _run_sling_waking(cmd, {{"QEL_EXEC", connection_url}}, connection_url, meta);
  return {result.ok, _tail(result.output, _STATEMENT_TEXT_MAX)};
}

// ---------------------------------------------------------------------------------------------
// Interrupt drain

double _sigint_grace() { return _SIGINT_GRACE; }

int _drop_active_staging_roots() {
  struct Bypass {
    Bypass() { t_bypass_limits = true; }
    ~Bypass() { t_bypass_limits = false; }
  } bypass;
  try {
    // One tool run per statement under a short time-out: no connect retries, no crash or wake
    // reruns and no waits between them, whatever the engine. A root that is not dropped now is
    // swept by the next load on that connection.
    const Haulwright hw(std::nullopt, 4, _DRAIN_DROP_TIMEOUT_S);
    return staging::drop_active_roots([&hw](const std::string& connection_url) -> staging::Runner {
      return [&hw, connection_url](const std::string& sql) {
        const RunResult r = hw._run_sling({hw.sling_binary, "conns", "exec", "-l", "0", "QEL_EXEC", sql},
                                          {{"QEL_EXEC", connection_url}});
        return std::pair<bool, std::string>(r.ok, _tail(r.output, _STATEMENT_TEXT_MAX));
      };
    });
  } catch (const std::exception&) {
    return 0;
  }
}

int drain_children(double grace, std::optional<double> interrupt_grace) {
  int signalled = 0;
  try {
    std::vector<ChildHandle> children;
    {
      std::lock_guard starting(_start_lock);
      utils::interrupt::begin_drain();
      children = _live_children();
    }
    for (const auto& child : children) {
      if (!child->finished() && _signal_tree(child, SIGINT)) ++signalled;
    }
    const auto clock = threads::clock();
    auto all_ended = [&] {
      return std::all_of(children.begin(), children.end(), [](const ChildHandle& c) { return c->finished(); });
    };
    const double wait = interrupt_grace.value_or(_SIGINT_GRACE);
    const double deadline = clock->now() + std::max(wait, 0.0);
    while (clock->now() < deadline && !all_ended()) clock->sleep_for(threads::Duration(_POLL_S));

    _drop_active_staging_roots();

    std::vector<ChildHandle> stubborn;
    for (const auto& child : children) {
      if (!child->finished()) stubborn.push_back(child);
    }
    for (const auto& child : stubborn) _signal_tree(child, SIGTERM);
    const double term_deadline = clock->now() + grace;
    for (const auto& child : stubborn) {
      const double left = std::max(term_deadline - clock->now(), 0.05);
      bool ended = false;
      try {
        ended = child->wait_for(threads::Duration(left)).has_value();
      } catch (const std::exception&) {
      }
      if (!ended) _signal_tree(child, SIGKILL);
    }
  } catch (const std::exception& e) {
    logger()->debug("interrupt drain stopped early: {}", e.what());
  }
  return signalled;
}

}  // namespace qel::federation::haulwright

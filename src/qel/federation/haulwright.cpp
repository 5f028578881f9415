// The transfer layer's ground: its errors, finding the tool and the process limit, the tool's home
// and its engine-fetch guard, the registry of live children, statements on targets (DuckDB and
// SQLite files in this process) and the interrupt drain. The writers' turns with a file or relation
// are haulwright_turns.cpp; running the tool, haulwright_runs.cpp; staging,
// haulwright_staging.cpp; the transfers, haulwright_extraction.cpp and haulwright_transfers.cpp.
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
#include "qel/core/hash.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/sqlite.hpp"
#include "qel/core/text.hpp"
#include "qel/core/urls.hpp"
#include "qel/federation/haulwright_detail.hpp"
#include "qel/federation/staging.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/interrupt.hpp"

namespace qel::federation::haulwright {

using namespace detail;

namespace detail {

std::shared_ptr<spdlog::logger> logger() { return qel::log::get("qel.federation.haulwright"); }

// Console lines of concurrent runs are written whole, one at a time.
void console_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::mutex start_lock;
thread_local bool t_bypass_limits = false;
thread_local std::shared_ptr<Turn> t_load_relation;
thread_local bool t_turn_try_once = false;

// The last `n` code points of `s` (all of it when shorter).
std::string tail(const std::string& s, std::size_t n) {
  const std::size_t len = text::length(s);
  return len <= n ? s : text::slice(s, len - n);
}

std::string format_seconds(double seconds) { return fmt::format("{:.0f}", seconds); }

}  // namespace detail

const char* const SLING_INSTALL_HINT = "set QEL_SLING_BINARY to the transfer tool (sling), or put `sling` on PATH.";

namespace {

constexpr double FILE_LOCK_PAUSE_S = 0.5;
// SQLite's busy time-out, and its pause between tries.
constexpr double SQLITE_BUSY_WAIT_S = 60.0;
constexpr double SQLITE_BUSY_PAUSE_S = 0.02;
// The time limit of each statement of the drain's staging-root drop: the user pressed Ctrl-C and
// waits for the command to end, also when the engine does not answer.
constexpr long long DRAIN_DROP_TIMEOUT_S = 5;

const std::string NOT_FOUND_MESSAGE = std::string("QEL's data mover is not installed: ") + SLING_INSTALL_HINT;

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

const double SIGINT_GRACE = _read_sigint_grace();

// ---- live children ---------------------------------------------------------------------------

std::mutex children_lock;
std::set<ChildHandle> LIVE_CHILDREN;  // guarded by children_lock, taken after start_lock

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

SlingNotFoundError::SlingNotFoundError() : SlingError(NOT_FOUND_MESSAGE) {}

SlingTimeoutExpired::SlingTimeoutExpired(std::vector<std::string> cmd_, long long timeout_)
    : SlingError(fmt::format("the transfer tool did not end within {}s", timeout_)),
      cmd(std::move(cmd_)),
      timeout(timeout_) {}

// ---------------------------------------------------------------------------------------------
// Construction, discovery and the process limit

const std::set<std::string> Haulwright::CLOUD_TRANSIENT_TYPES{"snowflake", "databricks", "bigquery"};

namespace {

// The process limit: a bounded semaphore, or null for no limit; written under g_gate_lock.
std::shared_ptr<threads::BoundedSemaphore> g_subprocess_gate;
std::mutex g_gate_lock;

}  // namespace

void Haulwright::install_global_limit(long long max_workers) {
  auto gate =
      std::make_shared<threads::BoundedSemaphore>(static_cast<std::size_t>(std::max<long long>(max_workers, 1)));
  std::lock_guard lock(g_gate_lock);
  g_subprocess_gate = std::move(gate);
}

void Haulwright::clear_global_limit() {
  std::lock_guard lock(g_gate_lock);
  g_subprocess_gate.reset();
}

std::shared_ptr<threads::BoundedSemaphore> Haulwright::_current_gate() {
  std::lock_guard lock(g_gate_lock);
  return g_subprocess_gate;
}

Haulwright::Haulwright(const std::optional<std::string>& sling_binary_, long long max_workers_, long long timeout_)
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

std::string detail::sling_home() {
  const char* home = std::getenv("SLING_HOME_DIR");
  if (home && *home) return home;
  return paths::join(paths::home_dir(), ".sling");
}

bool detail::duckdb_binary_present() {
  try {
    const std::string folder = paths::join(sling_home(), "bin", "duckdb");
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name[0] == '.') continue;  // a shell pattern's "*" skips hidden names
      const std::string engine = paths::join(it->path().string(), "duckdb");
      struct stat st;
      if (::stat(engine.c_str(), &st) == 0 && S_ISREG(st.st_mode) && _may_execute(engine)) return true;
    }
  } catch (const std::exception& e) {
    logger()->debug("the transfer tool's DuckDB engines not looked over: {}", e.what());
  }
  return false;
}

namespace {

// How often a run that waits for another run's engine fetch looks whether the fetch has ended.
constexpr double FETCH_LOOK_S = 0.2;

// The engine-fetch lock on `fd`, waited for while another run fetches: said as every wait is, and
// given up at TURN_WAIT_S (the longest the fetching run lasts by default) by a TurnTimeout. False
// when the lock cannot be had at all (the guard then holds nothing).
bool take_fetch_lock(int fd, const std::string& lock_path) {
  const auto clock = threads::clock();
  const double start = clock->now();
  WaitLines lines(start);
  for (;;) {
    if (const int got = lock_now(fd); got != 0) return got == 1;
    const double now = clock->now();
    const double waited = now - start;
    if (waited >= TURN_WAIT_S) {
      ::close(fd);
      throw TurnTimeout(
          fmt::format("the data mover's DuckDB engine was still being fetched by another run ({}) after "
                      "waiting {} s",
                      lock_path, format_seconds(TURN_WAIT_S)));
    }
    switch (lines.due(now)) {
      case WaitLines::Due::First:
        console_line(
            fmt::format("{}  the data mover's DuckDB engine is being fetched by another run ({}): waiting for "
                        "it, up to {} s",
                        utils::clock::stamp(), lock_path, format_seconds(TURN_WAIT_S)));
        break;
      case WaitLines::Due::Again:
        console_line(
            fmt::format("{}  the data mover's DuckDB engine is still being fetched by another run: waited {} "
                        "s of {} s",
                        utils::clock::stamp(), format_seconds(std::floor(waited)), format_seconds(TURN_WAIT_S)));
        break;
      case WaitLines::Due::None: break;
    }
    const double until = std::min({now + FETCH_LOOK_S, lines.next(), start + TURN_WAIT_S});
    clock->sleep_for(threads::Duration(std::max(until - now, 0.0)));
  }
}

}  // namespace

FetchGuard::FetchGuard(const std::string& tool, bool active) {
  if (!active || duckdb_binary_present() || !tool_fetches_engine(tool)) return;
  const std::string home = sling_home();
  const std::string lock_path = paths::join(home, ".qel-duckdb-fetch.lock");
  try {
    paths::make_dirs(home);
  } catch (const std::exception&) {
    return;  // an unusable lock never blocks real work
  }
  // Not truncated (the file is only a lock) and never through a planted link.
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (!take_fetch_lock(fd, lock_path)) {
    ::close(fd);
    return;
  }
  if (duckdb_binary_present()) {  // another run fetched it while this one waited
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return;
  }
  fd_ = fd;
  console_line(utils::clock::stamp() +
               "  first use: the data mover is fetching its DuckDB compute engine (~295 MB, one "
               "time) — the load starts when the download lands");
}

FetchGuard::~FetchGuard() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

// ---------------------------------------------------------------------------------------------
// Live children

void detail::register_child(const ChildHandle& child) {
  std::lock_guard lock(children_lock);
  LIVE_CHILDREN.insert(child);
}

void detail::unregister_child(const ChildHandle& child) {
  std::lock_guard lock(children_lock);
  LIVE_CHILDREN.erase(child);
}

std::vector<ChildHandle> detail::live_children() {
  std::lock_guard lock(children_lock);
  return {LIVE_CHILDREN.begin(), LIVE_CHILDREN.end()};
}

bool detail::signal_tree(const ChildHandle& child, int sig) {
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
// Statements on targets and in-process file databases

struct FileDbConnection::Duck {
  std::shared_ptr<duck::Database> db;
  std::unique_ptr<duck::Connection> con;
};

// SQLite's busy time-out of 60 seconds, on the process clock: a lock another process holds is
// waited for as the file's one wait (detail::file_refused), which says it while it lasts.
struct FileDbConnection::Busy {
  std::string path;
  double bound = SQLITE_BUSY_WAIT_S;

  static int wait(void* self, int /*tries*/) {
    auto& busy = *static_cast<Busy*>(self);
    if (utils::interrupt::draining()) return 0;
    // SQLite names no holder.
    const double left = file_refused(busy.path, "another process", busy.bound);
    if (left <= 0) return 0;
    threads::clock()->sleep_for(threads::Duration(std::min(SQLITE_BUSY_PAUSE_S, left)));
    return 1;
  }
};

void FileDbConnection::roll_back_hot_journal(const std::string& path, double busy_wait_s) {
  // A writer killed inside a transaction leaves its journal beside the file. SQLite rolls such a
  // journal back on the next read of a connection that may write, and a read-only one fails every
  // read while it stands ("attempt to write a readonly database"): the file is opened once as a
  // load opens it (never made where it is missing), for the engine to do so, then read read-only.
  struct stat st {};
  if (::stat((path + "-journal").c_str(), &st) != 0 || st.st_size == 0) return;
  const sqlite::Database db(path, SQLITE_OPEN_READWRITE);
  if (!db) return;  // the read-only open says why
  Busy busy{path, busy_wait_s};
  sqlite3_busy_handler(db.get(), &Busy::wait, &busy);
  char* err = nullptr;
  if (sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, &err) != SQLITE_OK)
    logger()->debug("the journal beside {} was not rolled back: {}", path, err ? err : "");
  sqlite3_free(err);
}

FileDbConnection::~FileDbConnection() {
  try {
    close();
  } catch (const std::exception& e) {
    logger()->debug("closing a {} file database failed: {}", kind_, e.what());
  }
}

std::unique_ptr<FileDbConnection> FileDbConnection::open(const std::string& kind, const std::string& path,
                                                         bool read_only, double busy_wait_s) {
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
        if (!duck::is_config_conflict(e.what())) throw;
        c->duck_->db = duck::Database::open(path);
      }
    }
    c->duck_->con = std::make_unique<duck::Connection>(c->duck_->db);
    return c;
  }
  c->busy_ = std::make_unique<Busy>();
  c->busy_->path = path;
  c->busy_->bound = busy_wait_s;
  if (read_only) roll_back_hot_journal(path, busy_wait_s);
  sqlite::Database db(path, read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  if (!db) throw Error(db.error());
  sqlite3_busy_handler(db.get(), &Busy::wait, c->busy_.get());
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
  file_had(busy_->path);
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
    target.kind = urls::connection_engine(s);
    for (const char* key : {"instance", "path", "database"}) {
      if (obj.contains(key) && !is_empty(obj[key])) {
        target.path = value_text(obj[key]);
        break;
      }
    }
  } else {
    // Split as a URL: network location, path (query and fragment cut off). The path is taken as
    // written, so a file's name keeps a tab that a URL reader would drop.
    target.kind = urls::connection_engine(s);
    if (target.kind.empty()) return std::nullopt;
    std::string rest = s.substr(target.kind.size() + 1);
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

namespace {

// The seconds QEL_FILE_LOCK_WAIT_S holds, read once: none when it is unset or holds no number.
std::optional<double> _wait_setting() {
  static const std::optional<double> wait = []() -> std::optional<double> {
    const char* raw = std::getenv("QEL_FILE_LOCK_WAIT_S");
    if (!raw || !*raw) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(raw, &end);
    if (*end == '\0' && std::isfinite(value) && value >= 0) return value;
    logger()->warn("QEL_FILE_LOCK_WAIT_S={} is not a number of seconds; using the usual waits", json_text(Value(raw)));
    return std::nullopt;
  }();
  return wait;
}

}  // namespace

double Haulwright::file_lock_wait_s() { return _wait_setting().value_or(FILE_LOCK_WAIT_S); }

std::unique_ptr<FileDbConnection> Haulwright::open_file_db(const std::string& kind, const std::string& path,
                                                           bool read_only, std::optional<double> wait_s) {
  const auto clock = threads::clock();
  for (;;) {
    double left = 0;
    try {
      auto conn =
          FileDbConnection::open(kind, path, read_only, wait_s.value_or(_wait_setting().value_or(SQLITE_BUSY_WAIT_S)));
      // A SQLite file opens whoever holds it: its statements meet the lock.
      if (kind == "duckdb") file_had(path);
      return conn;
    } catch (const std::exception& e) {
      // Only the engines' own words for a lock that another process holds are waited out, as the
      // file's one wait, and never by the interrupt drain.
      if (!is_file_lock_refusal(e.what()) || utils::interrupt::draining()) throw;
      left = file_refused(path, lock_holder(e.what()), wait_s.value_or(file_lock_wait_s()));
      if (left <= 0) throw;
    }
    clock->sleep_for(threads::Duration(std::min(FILE_LOCK_PAUSE_S, left)));
  }
}

std::optional<StatementResult> Haulwright::_exec_file_db_native(const std::string& connection_url,
                                                                const std::string& sql) {
  const auto target = file_database_of(connection_url);
  if (!target) return std::nullopt;
  if (target->path.empty()) return StatementResult{false, "no file path in " + target->kind + " connection"};
  try {
    const FileTurns turn({target->path});
    auto conn = open_file_db(target->kind, target->path, false);
    conn->execute(sql);
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    return StatementResult{false, text::cut(e.what(), STATEMENT_TEXT_MAX)};
  }
  return StatementResult{true, "ok"};
}

std::optional<QueryResult> Haulwright::query_file_db_native(const std::string& connection_url, const std::string& sql,
                                                            bool exact_decimals, const Attachments& attachments) {
  const auto target = file_database_of(connection_url);
  if (!target) return std::nullopt;
  if (target->path.empty()) {
    return QueryResult{false, Value::array(), "no file path in " + target->kind + " connection"};
  }
  Value rows = Value::array();
  try {
    std::vector<std::string> files{target->path};
    for (const auto& attached : attachments) files.push_back(attached.second);
    const FileTurns turns(files);
    auto conn = open_file_db(target->kind, target->path, true);
    conn->set_exact_decimals(exact_decimals);
    // Attached through the read-only connection, each file is read-only too (DuckDB is told).
    for (const auto& [name, path] : attachments) {
      if (target->kind == "sqlite") FileDbConnection::roll_back_hot_journal(path);
      try {
        conn->execute("ATTACH DATABASE " + duck::quote_literal(path) + " AS " + duck::quote_ident(name) +
                      (target->kind == "duckdb" ? " (READ_ONLY)" : ""));
      } catch (const std::exception& e) {
        throw Error("cannot attach '" + name + "' (" + path + "): " + e.what());
      }
    }
    const FileDbConnection::Rows result = conn->execute(sql);
    for (const auto& row : result.rows) {
      Value obj = Value::object();
      for (std::size_t i = 0; i < result.columns.size() && i < row.size(); ++i) obj[result.columns[i]] = row[i];
      rows.push_back(std::move(obj));
    }
    conn->close();
  } catch (const std::exception& e) {
    return QueryResult{false, Value::array(), text::cut(e.what(), STATEMENT_TEXT_MAX)};
  }
  return QueryResult{true, std::move(rows), "ok"};
}

StatementResult Haulwright::exec_on_target(const std::string& connection_url, const std::string& sql,
                                           const Value& meta) const {
  if (auto native = _exec_file_db_native(connection_url, sql)) return *native;
  const std::vector<std::string> cmd = {sling_binary, "conns", "exec", "-l", "0", "QEL_EXEC", sql};
  const RunResult result = _run_sling_waking(cmd, {{"QEL_EXEC", connection_url}}, connection_url, meta);
  return {result.ok, tail(result.output, STATEMENT_TEXT_MAX)};
}

// ---------------------------------------------------------------------------------------------
// Interrupt drain

double detail::sigint_grace() { return SIGINT_GRACE; }

int detail::drop_active_staging_roots() {
  struct Bypass {
    Bypass() { t_bypass_limits = true; }
    ~Bypass() { t_bypass_limits = false; }
  } bypass;
  try {
    // One tool run per statement under a short time-out: no connect retries, no crash or wake
    // reruns and no waits between them, whatever the engine. A root that is not dropped now is
    // swept by the next load on that connection.
    const Haulwright hw(std::nullopt, 4, DRAIN_DROP_TIMEOUT_S);
    return staging::drop_active_roots([&hw](const std::string& connection_url) -> staging::Runner {
      return [&hw, connection_url](const std::string& sql) {
        const RunResult r = hw.run_sling({hw.sling_binary, "conns", "exec", "-l", "0", "QEL_EXEC", sql},
                                         {{"QEL_EXEC", connection_url}});
        return std::pair<bool, std::string>(r.ok, tail(r.output, STATEMENT_TEXT_MAX));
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
      std::lock_guard starting(start_lock);
      utils::interrupt::begin_drain();
      children = live_children();
    }
    for (const auto& child : children) {
      if (!child->finished() && signal_tree(child, SIGINT)) ++signalled;
    }
    const auto clock = threads::clock();
    auto all_ended = [&] {
      return std::all_of(children.begin(), children.end(), [](const ChildHandle& c) { return c->finished(); });
    };
    const double wait = interrupt_grace.value_or(SIGINT_GRACE);
    const double deadline = clock->now() + std::max(wait, 0.0);
    while (clock->now() < deadline && !all_ended()) clock->sleep_for(threads::Duration(POLL_S));

    drop_active_staging_roots();

    std::vector<ChildHandle> stubborn;
    for (const auto& child : children) {
      if (!child->finished()) stubborn.push_back(child);
    }
    for (const auto& child : stubborn) signal_tree(child, SIGTERM);
    const double term_deadline = clock->now() + grace;
    for (const auto& child : stubborn) {
      const double left = std::max(term_deadline - clock->now(), 0.05);
      bool ended = false;
      try {
        ended = child->wait_for(threads::Duration(left)).has_value();
      } catch (const std::exception& e) {
        logger()->debug("interrupt drain: waiting for a transfer tool failed: {}", e.what());
      }
      if (!ended) signal_tree(child, SIGKILL);
    }
    // The process may end as soon as the drain returns: a killed child is waited for until it is
    // reaped, so that no tool of this run outlives it (on busy CPUs a killed child ends only once
    // it is given one).
    for (const auto& child : stubborn) {
      try {
        if (!child->finished()) child->wait_for(threads::Duration(REAP_AFTER_KILL_S));
      } catch (const std::exception& e) {
        logger()->debug("interrupt drain: reaping a killed transfer tool failed: {}", e.what());
      }
    }
  } catch (const std::exception& e) {
    logger()->debug("interrupt drain stopped early: {}", e.what());
  }
  return signalled;
}

}  // namespace qel::federation::haulwright

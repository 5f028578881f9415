/*
 * Keeps a JSON list of running servers in the user's registry file and stops the processes it
 * names. Servers add themselves with register_ and leave with unregister; both reload, filter and
 * rewrite the list under RegistryLock, while readers such as running_apps load it without the
 * lock. Since a pid can be reused, stop_suite and kill_all check that a registered process is
 * alive and accepted by runs_entry_server before they signal it. kill_cli stops registered servers
 * first, then servers found only through ps, and last the user's suspended runs.
 */
#include "qel/cli/hostroll.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <mutex>
#include <set>

#include "qel/core/args.hpp"
#include "qel/core/best_effort.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/process.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::cli::hostroll {

// Besides naming the kinds, the markers drive the ps scan of kill_all and the command-line check
// of runs_entry_server, so a kind missing here is neither found unregistered nor recognized by its
// command line.
const std::vector<std::pair<std::string, std::string>> APP_MARKERS = {
    {"suite", "qel suite"},
    {"catalog", "qel docs serve"},
};

namespace {

// Guards g_registry_override, which set_registry writes and REGISTRY() reads.
std::mutex g_registry_mutex;
std::string g_registry_override;

// Tries times pause bounds the wait for the lock: 100 × 0.05 s is about 5 s.
constexpr int LOCK_TRIES = 100;
constexpr double LOCK_PAUSE = 0.05;
// Seconds between two looks at a process that stop_suite has asked to end; its default wait of 5 s
// allows about 50 of them.
constexpr double POLL_PAUSE = 0.1;
constexpr std::chrono::seconds PS_TIMEOUT{10};

// The registry lock: a file created exclusively; its existence is the lock. After 100 tries 0.05 s
// apart the caller goes on without it. A lock file older than STALE_LOCK_SECONDS was left by a
// registrant that died and is removed, so it does not cost every later writer the whole wait.
class RegistryLock {
 public:
  // The path is taken once, so the destructor removes the file this object created even if the
  // registry has been moved in between.
  RegistryLock() : path_(lock_path()) {
    // The folder has to exist before the open below; on a first run it may not, and the open would
    // fail with ENOENT.
    paths::make_dirs(paths::dirname(REGISTRY()));
    auto clock = threads::clock();
    for (int i = 0; i < LOCK_TRIES; ++i) {
      // O_EXCL makes the existence check and the creation one step, so of several processes trying
      // at once a single one gets a descriptor. The descriptor itself is not needed after that.
      int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        held_ = true;
        return;
      }
      const int err = errno;
      // EEXIST alone means that someone else holds the lock. Another error, such as a folder
      // without write permission, would not pass with waiting, so it is thrown at once.
      if (err != EEXIST) throw files::FileError(path_ + ": " + errno_text(err));
      if (stale()) {
        ::unlink(path_.c_str());
        // Tries again without the pause, though this still uses up one of the tries.
        continue;
      }
      clock->sleep_for(threads::Duration(LOCK_PAUSE));
    }
  }
  ~RegistryLock() {
    // A caller that went on without the lock must not remove the file, which belongs to another
    // process.
    if (held_) ::unlink(path_.c_str());
  }
  // A copy would remove the lock file at its own end, while the original still counts on holding
  // it.
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  bool stale() const {
    struct stat st {};
    // A file that has vanished was released by its holder; the next try can simply create it.
    if (::lstat(path_.c_str(), &st) != 0) return false;
    // Ages are whole seconds and the comparison is strict: with the limit of 10, a file 10 s old
    // is still respected and one 11 s old is stale.
    return static_cast<double>(std::time(nullptr) - st.st_mtime) > STALE_LOCK_SECONDS;
  }
  std::string path_;
  bool held_ = false;
};

std::string absolute(const std::string& p) { return paths::abspath(p); }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A process-table pid: decimal digits that fit a pid.
std::optional<pid_t> parse_pid(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Nine digits give at most 999999999, below the 32-bit limit of 2147483647, so neither the
  // conversion nor the cast can overflow.
  if (!all_digits(s) || s.size() > 9) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(s)));
}

// Cuts `s` at its first run of whitespace: (first field, the rest with its leading whitespace
// removed).
std::pair<std::string, std::string> cut_field(std::string_view s) {
  // For example, "501  20 qel run" gives "501" and "20 qel run". Calling it again on the rest
  // peels off the next ps column, and the command that comes last keeps its inner spacing.
  std::size_t i = 0;
  while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  std::string first(s.substr(0, i));
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return {first, std::string(s.substr(i))};
}

void say(const std::string& line) { std::cout << line << "\n" << std::flush; }

std::string app_of(const Value& entry) { return entry_app(entry); }

std::string pid_text(pid_t pid) { return std::to_string(pid); }

}  // namespace

const std::string& REGISTRY() {
  static const std::string home_registry = paths::expand_home("~/.qel/serving.json");
  std::lock_guard lock(g_registry_mutex);
  if (!g_registry_override.empty()) return g_registry_override;
  return home_registry;
}

std::string lock_path() { return REGISTRY() + ".lock"; }

std::string marker_for(const std::string& app) {
  for (const auto& [kind, marker] : APP_MARKERS)
    if (kind == app) return marker;
  return "";
}

Value detail::load() {
  // An unreadable registry lists no server: kill and the port check go on without it.
  Value doc = Value::array();
  best_effort("qel.cli.hostroll", "reading the server registry", [&] {
    auto text = files::try_read_regular_text(REGISTRY());
    if (!text) return;
    // Parsed into a value of its own and moved over only when it is a list, so a document of
    // another shape leaves the empty list in place.
    Value read = parse_json(*text);
    if (read.is_array()) doc = std::move(read);
  });
  return doc;
}

namespace {
// Rewrites the registry (two-space indent, ASCII only, "[]" when empty) atomically.
void _save(const Value& entries) {
  paths::make_dirs(paths::dirname(REGISTRY()));
  files::write_atomic(REGISTRY(), json_pretty(entries, 2, true));
}
}  // namespace

bool detail::alive(long long pid) {
  // The range is checked before the narrowing cast; a larger number could otherwise turn into the
  // pid of an unrelated process.
  if (pid <= 0 || pid > 0x7fffffff) return false;
  return process::still_runs(static_cast<pid_t>(pid));
}

std::string entry_app(const Value& entry) {
  if (entry.is_object()) {
    auto it = entry.find("app");
    if (it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return "catalog";
}

namespace {
// The entry's "pid" when it is a positive integer; anything else is no pid and is never signalled.
std::optional<pid_t> _entry_pid(const Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("pid");
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  long long pid = it->get<long long>();
  // To kill(), 0 and negative numbers mean process groups rather than one process, so they must
  // not get through as pids.
  if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}
}  // namespace

void register_(int port, const std::string& project, const std::string& app,
               const std::optional<std::string>& project_dir, const std::optional<std::string>& version) {
  // Held until the return, so that loading, filtering and saving act as one step; two servers
  // starting together could otherwise each save a list that lacks the other.
  RegistryLock lock;
  const pid_t self = ::getpid();
  Value kept = Value::array();
  for (const auto& entry : detail::load()) {
    auto pid = _entry_pid(entry);
    if (pid && *pid != self && detail::alive(*pid)) kept.push_back(entry);
  }
  Value entry = Value::object();
  entry["pid"] = self;
  entry["port"] = port;
  entry["project"] = project;
  entry["app"] = app;
  entry["started"] = static_cast<long long>(std::time(nullptr));
  // Stored as an absolute path because entry_matches_project compares it as text with the absolute
  // path of the project asked for.
  if (project_dir && !project_dir->empty()) entry["project_dir"] = absolute(*project_dir);
  if (version && !version->empty()) entry["version"] = *version;
  // With the pid, the start time names this process for good: a later process given the same pid
  // starts later, and any name the program runs under is still this server.
  if (auto started = process::start_time(self)) entry["proc_start"] = *started;
  kept.push_back(std::move(entry));
  _save(kept);
}

void unregister(std::optional<long long> pid) {
  const long long target = pid.value_or(::getpid());
  RegistryLock lock;
  Value kept = Value::array();
  for (const auto& entry : detail::load()) {
    if (entry.is_object()) {
      auto it = entry.find("pid");
      // Only entries with this very pid go. Malformed entries and those of dead processes stay
      // until a later register_ filters them out.
      if (it != entry.end() && it->is_number_integer() && it->get<long long>() == target) continue;
    }
    kept.push_back(entry);
  }
  _save(kept);
}

std::vector<Value> running_apps() {
  std::vector<Value> out;
  for (const auto& entry : detail::load()) {
    auto pid = _entry_pid(entry);
    if (!pid || !detail::alive(*pid)) continue;
    Value copy = entry;
    // A pid was found, so the entry is an object and can be given a key. Callers can then compare
    // "app" without handling its absence.
    copy["app"] = entry_app(entry);
    out.push_back(std::move(copy));
  }
  return out;
}

bool detail::entry_matches_project(const Value& entry, const std::string& project_dir) {
  if (!entry.is_object()) return false;
  const std::string abs = absolute(project_dir);
  auto dir = entry.find("project_dir");
  // A "project_dir" that is not empty decides alone, even when it does not match. The folder name
  // is a fallback for entries without one: there, project "sales" matches /work/sales and also
  // /old/sales.
  if (dir != entry.end() && !is_empty(*dir)) return dir->is_string() && *dir == abs;
  auto project = entry.find("project");
  return project != entry.end() && project->is_string() && *project == paths::basename(abs);
}

std::optional<Value> suite_entry_for(const std::string& project_dir) {
  for (auto& entry : running_apps())
    if (entry["app"] == "suite" && detail::entry_matches_project(entry, project_dir)) return entry;
  return std::nullopt;
}

bool stop_suite(const Value& entry, double wait) {
  auto pid = _entry_pid(entry);
  if (!pid) return false;
  if (detail::alive(*pid)) {
    if (!detail::runs_entry_server(*pid, entry)) {
      // The id now belongs to another program: nothing of ours to stop.
      unregister(*pid);
      return true;
    }
    // The registry lock is not held during the signal and the wait; unregister takes it for itself
    // afterwards. If the signal cannot be sent, the entry stays.
    if (::kill(*pid, SIGTERM) != 0) return false;
    auto clock = threads::clock();
    const double deadline = clock->now() + wait;
    while (detail::alive(*pid) && clock->now() < deadline) clock->sleep_for(threads::Duration(POLL_PAUSE));
    // Looked at once more after the wait, since the loop also ends when the process has gone.
    if (detail::alive(*pid)) ::kill(*pid, SIGKILL);
  }
  unregister(*pid);
  return true;
}

int kill_all(const std::optional<std::string>& project_dir) {
  // Read without the lock: signalling may take a while, and the rewrite at the end loads the list
  // afresh.
  const Value entries = detail::load();
  std::vector<Value> targeted;
  for (const auto& entry : entries) {
    if (!project_dir || detail::entry_matches_project(entry, *project_dir)) targeted.push_back(entry);
  }
  const std::string scope = (project_dir && !project_dir->empty())
                                ? "for '" + paths::basename(absolute(*project_dir)) + "'"
                                : "on this machine";
  if (targeted.empty()) say("No hosted apps registered " + scope + ".");

  int killed = 0;
  int stale = 0;
  for (const auto& entry : targeted) {
    auto pid = _entry_pid(entry);
    // Three cases count as stale: no usable pid, a process that has ended, and a pid now used by
    // another program. None of them is signalled.
    if (!pid || !detail::alive(*pid) || !detail::runs_entry_server(*pid, entry)) {
      ++stale;
      continue;
    }
    auto port = entry.find("port");
    const std::string port_text = port == entry.end() ? "None" : text_form(*port);
    if (::kill(*pid, SIGTERM) == 0) {
      ++killed;
      say("⛔ Stopped " + app_of(entry) + " on port " + port_text + " (pid " + pid_text(*pid) + ")");
    } else {
      // errno is saved first, because building the message may change it.
      const int err = errno;
      say("⚠️  Could not stop pid " + pid_text(*pid) + ": " + errno_text(err));
    }
  }

  // Collected from every entry, not just the targeted ones, so that the scan below does not take
  // another project's registered server for an unregistered one.
  std::set<pid_t> known;
  for (const auto& entry : entries)
    if (auto pid = _entry_pid(entry)) known.insert(*pid);
  const pid_t self = ::getpid();
  const std::optional<std::string> wanted_dir =
      project_dir ? std::optional<std::string>(absolute(*project_dir)) : std::nullopt;
  for (const auto& [app, marker] : APP_MARKERS) {
    for (const auto& [pid, command] : detail::processes_matching(marker)) {
      if (pid == self || known.count(pid)) continue;
      if (wanted_dir) {
        auto dir = detail::project_dir_arg(command);
        // With a project given, a server is stopped only if its command line names that folder;
        // one started without --project-dir cannot be attributed and is left running.
        if (!dir || absolute(*dir) != *wanted_dir) continue;
      }
      if (::kill(pid, SIGTERM) == 0) {
        ++killed;
        say("⛔ Stopped unregistered '" + marker + "' (pid " + pid_text(pid) + ")");
      }
    }
  }

  {
    // Only the entries this run targeted leave: a server that registered meanwhile stays.
    RegistryLock lock;
    Value current = detail::load();
    for (const auto& gone : targeted) {
      for (auto it = current.begin(); it != current.end(); ++it) {
        // Entries are compared whole, not by pid, so a new entry that differs in any field stays.
        // Erasing invalidates the iterator, hence the break; two equal targeted entries remove one
        // copy each.
        if (*it == gone) {
          current.erase(it);
          break;
        }
      }
    }
    _save(current);
  }

  if (stale != 0) say("   (" + std::to_string(stale) + " stale entr" + (stale == 1 ? "y" : "ies") + " cleared)");
  // Printed only when every targeted entry was stale and the scan stopped nothing either; a failed
  // signal counts as neither.
  if (!targeted.empty() && killed == 0 && static_cast<std::size_t>(stale) == targeted.size())
    say("All registered apps " + scope + " were already gone.");
  return 0;
}

namespace {
// Whether a process-table uid field names this user: another user's processes are never listed,
// signalled or reaped, even where this one could (root).
bool _this_users(const std::string& uid_field) {
  // A 32-bit uid has at most ten digits (4294967295), and ten digits always fit the 64-bit
  // conversion.
  return all_digits(uid_field) && uid_field.size() <= 10 && std::stoull(uid_field) == ::getuid();
}
}  // namespace

std::vector<std::pair<pid_t, std::string>> detail::processes_matching(const std::string& marker) {
  std::vector<std::pair<pid_t, std::string>> out;
  // The "=" after each column name suppresses the ps header line, so every line is a process. The
  // command comes last because it may contain blanks.
  for (const auto& line : detail::ps_lines({"-axo", "pid=,uid=,command="})) {
    auto [pid_field, rest] = cut_field(text::strip(line));
    auto [uid_field, command] = cut_field(rest);
    command = text::rstrip(command);
    if (pid_field.empty() || command.empty()) continue;
    auto pid = parse_pid(pid_field);
    if (!pid || !_this_users(uid_field)) continue;
    if (detail::matches_marker(command, marker)) out.emplace_back(*pid, command);
  }
  return out;
}

std::vector<std::tuple<pid_t, std::string, std::string>> detail::qel_processes() {
  std::vector<std::tuple<pid_t, std::string, std::string>> out;
  const pid_t self = ::getpid();
  // Servers are left out of the list that kill_processes works on, as are other `qel kill` runs;
  // stopping servers is the task of kill_all.
  std::vector<std::string> server_markers;
  for (const auto& [app, marker] : APP_MARKERS) server_markers.push_back(marker);
  server_markers.push_back("qel serve");
  server_markers.push_back("qel kill");
  for (const auto& line : detail::ps_lines({"-axo", "pid=,uid=,stat=,command="})) {
    auto [pid_field, rest1] = cut_field(text::strip(line));
    auto [uid_field, rest2] = cut_field(rest1);
    auto [state, command] = cut_field(rest2);
    command = text::rstrip(command);
    if (pid_field.empty() || uid_field.empty() || state.empty() || command.empty()) continue;
    auto pid = parse_pid(pid_field);
    if (!pid || !_this_users(uid_field)) continue;  // another user's run is never ours to list or reap
    if (*pid == self) continue;
    const std::string argv0 = cut_field(command).first;
    // The program must be named exactly qel, bare or at the end of a path: "/usr/bin/qel" passes,
    // "myqel" does not.
    if (argv0 != "qel" && !text::ends_with(argv0, "/qel")) continue;
    bool server = false;
    for (const auto& m : server_markers) server = server || command.find(m) != std::string::npos;
    if (server) continue;
    out.emplace_back(*pid, state, command);
  }
  return out;
}

int kill_processes() {
  int reaped = 0;
  int spared = 0;
  for (const auto& [pid, state, command] : detail::qel_processes()) {
    // ps shows a stopped process with a state starting with "T", for example "T+".
    const bool suspended = !state.empty() && state[0] == 'T';
    std::string after = cut_field(command).second;
    // Shows the arguments without the program path, cut to 60; a command without arguments is
    // shown itself.
    const std::string short_form = text::cut(after.empty() ? command : after, 60);
    if (suspended) {
      // SIGTERM would stay pending while the process is stopped, whereas SIGKILL also ends a
      // stopped one.
      if (::kill(pid, SIGKILL) == 0) {
        ++reaped;
        say("⛔ Reaped suspended `qel " + short_form + "` (pid " + pid_text(pid) +
            ") — it was holding locks from beyond Ctrl-Z");
      } else {
        const int err = errno;
        say("⚠️  Could not reap pid " + pid_text(pid) + ": " + errno_text(err));
      }
    } else {
      ++spared;
      say("▶ Running `qel " + short_form + "` (pid " + pid_text(pid) +
          ") left alone — Ctrl+C in its terminal stops it cleanly");
    }
  }
  if (reaped == 0 && spared == 0) say("No stuck qel processes found.");
  return 0;
}

namespace detail {

bool matches_marker(const std::string& command, const std::string& marker) {
  // The marker's first word is the program and the rest the verb: "qel docs serve" gives {"docs",
  // "serve"}, which must directly follow the program. So "/usr/bin/qel docs serve --port 1"
  // matches and "qel docs generate" does not. A marker without a blank is the verb itself.
  auto words = text::split_ws(marker);
  std::vector<std::string> verb(words.size() > 1 ? words.begin() + 1 : words.begin(), words.end());
  if (marker.find(' ') == std::string::npos) verb = {marker};
  auto argv = text::split_ws(command);
  if (argv.empty() || paths::basename(argv[0]) != "qel") return false;
  if (argv.size() < verb.size() + 1) return false;
  for (std::size_t i = 0; i < verb.size(); ++i)
    if (argv[i + 1] != verb[i]) return false;
  return true;
}

std::optional<std::string> project_dir_arg(const std::string& command) {
  auto argv = text::split_ws(command);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    // The first occurrence wins; a flag at the very end has no value and is passed over.
    if (argv[i] == "--project-dir" && i + 1 < argv.size()) return argv[i + 1];
    // 14 is the length of "--project-dir=".
    if (text::starts_with(argv[i], "--project-dir=")) return argv[i].substr(14);
  }
  return std::nullopt;
}

std::vector<std::string> ps_lines(const std::vector<std::string>& args) {
  process::Options opts;
  opts.argv = {"ps"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.out = process::Output::Capture;
  opts.err = process::Output::Null;
  opts.timeout = PS_TIMEOUT;
  std::vector<std::string> lines;
  best_effort("qel.cli.hostroll", "listing processes with ps", [&] {
    auto result = process::run(opts);
    // The output of a ps that ran out of time may be cut off, so none of it is used.
    if (!result.timed_out) lines = text::splitlines(result.out);
  });
  return lines;
}

bool runs_entry_server(pid_t pid, const Value& entry) {
  const auto recorded = entry.is_object() ? entry.find("proc_start") : entry.end();
  if (entry.is_object() && recorded != entry.end() && recorded->is_number_integer() &&
      recorded->get<long long>() >= 0) {
    // When both start times are known, this comparison is final: a mismatch means a reused pid,
    // whatever its command line says.
    if (auto now = process::start_time(pid)) return *now == recorded->get<unsigned long long>();
  }
  // An entry without a start time (or no /proc to read one): the command line must be the
  // entry's server.
  auto command = process::command_of(pid, PS_TIMEOUT);
  if (!command) return true;  // no process table to ask: the pid alone decides
  const std::string marker = marker_for(entry_app(entry));
  // A kind without a marker cannot be confirmed by its command line, so the answer is no.
  return !marker.empty() && matches_marker(*command, marker);
}

void set_registry(const std::string& path) {
  std::lock_guard lock(g_registry_mutex);
  g_registry_override = path;
}

}  // namespace detail

int kill_cli(const std::vector<std::string>& args) {
  args::ArgumentParser parser("Stop this project's portal servers and reap suspended qel processes",
                              args::program_name() + " kill");
  parser.add_argument({"--all"})
      .action(args::Action::StoreTrue)
      .help("stop every registered portal server on this machine, not only this project's");
  const args::Namespace ns = parser.parse_args(args);
  if (ns.flag("all")) {
    kill_all();
  } else {
    // The project is found where dbt finds it, else it is this folder.
    kill_all(paths::abspath(utils::siteprefs::find_project_dir()));
  }
  // Not limited to the project: the user's suspended runs are reaped with or without --all, after
  // the servers have been dealt with.
  return kill_processes();
}

}  // namespace qel::cli::hostroll

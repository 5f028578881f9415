// The turns of qel's writers with a warehouse file or relation: one writer at a time among the
// threads of a process and among everyone's qel runs that reach the warehouse, waited for alone,
// told once, bounded.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "qel/core/hash.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/pq.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/secrets.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/haulwright_detail.hpp"
#include "qel/federation/retries.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/interrupt.hpp"

namespace qel::federation::haulwright {

using namespace detail;

namespace {

// How often a wait for a turn another process has looks again; on a server each look is a round
// trip.
constexpr double TURN_POLL_S = 0.05;
constexpr double SERVER_TURN_POLL_S = 0.2;

using FileId = std::pair<unsigned long long, unsigned long long>;

std::mutex TURNS_GUARD;
std::map<std::string, std::shared_ptr<Turn>> FILE_TURNS;  // by real path
std::map<FileId, std::shared_ptr<Turn>> INODE_TURNS;      // the same turns by device and inode
std::map<std::string, std::shared_ptr<Turn>> RELATION_TURNS;

// The servers (by what outputs reach) that could not hold a turn in this process: their turns are
// held in the home folder from then on, as the one line about it said.
std::mutex SERVERS_GUARD;
std::set<std::string> SERVERS_WITHOUT_TURNS;

// The device and inode of the file at `path`, followed through links; none when it is not there.
std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

// ---- where lock files stand ----

// Why the folder `path` cannot hold lock files, after a call on it failed with `err`.
std::string unusable(const std::string& path, int err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return ::stat(path.c_str(), &st) == 0 ? "it is a link" : "it is a link to nothing";
    if (!S_ISDIR(st.st_mode)) return "a file stands where the folder should be";
  }
  return errno_text(err);
}

// An open folder, closed when the object ends.
struct Folder {
  int fd = -1;
  std::string path;
  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
};

// The LOCK_FOLDER of the folder `dir`, opened; made when missing, shared as `dir` is (its mode
// bits, its setgid and sticky bits), and kept out of a repository that `dir` may belong to. Never
// reached through a link. False with `why` when it cannot be used; `quiet` when `dir` itself is not
// there (the write the turn guards fails in its own words then).
bool lock_folder_in(const std::string& dir, Folder& out, std::string& why, bool& quiet) {
  out.path = paths::join(dir, LOCK_FOLDER);
  const char* path = out.path.c_str();
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  out.fd = ::open(path, flags);
  if (out.fd < 0 && errno == ENOENT) {
    struct stat parent {};
    if (::stat(dir.c_str(), &parent) != 0) {
      quiet = errno == ENOENT;
      why = errno_text(errno);
      return false;
    }
    if (::mkdir(path, 0700) == 0) {
      out.fd = ::open(path, flags);
      if (out.fd >= 0) {
        if (::fchmod(out.fd, (parent.st_mode & 03777) | 0700) != 0)
          logger()->debug("{}: its mode not set ({})", out.path, errno_text(errno));
        const int ignore = ::openat(out.fd, ".gitignore", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (ignore >= 0) {
          if (::write(ignore, "*\n", 2) != 2) logger()->debug("{}/.gitignore not written", out.path);
          ::close(ignore);
        }
      }
    } else if (errno == EEXIST) {
      out.fd = ::open(path, flags);  // another run made it meanwhile (or something else stands there)
    } else {
      why = unusable(out.path, errno);
      return false;
    }
  }
  if (out.fd < 0) {
    why = unusable(out.path, errno);
    return false;
  }
  return true;
}

// The home folder's lock folder (~/.qel/locks), opened, made when missing. False with `why` when
// it cannot be used; `out.path` empty when there is no home folder.
bool home_lock_folder(Folder& out, std::string& why) {
  const std::string folder = paths::expand_home("~/.qel/locks");
  if (!text::starts_with(folder, "/")) {
    why = "HOME is not set and the user has no home folder";
    return false;
  }
  out.path = folder;
  try {
    paths::make_dirs(folder, 0700);
  } catch (const std::exception&) {
    why = unusable(folder, errno);
    return false;
  }
  out.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out.fd < 0) {
    why = unusable(folder, errno);
    return false;
  }
  return true;
}

// The lock file `name` of `folder`, made when missing with `mode`: opened for writing where it may
// be (its holder writes its pid into it), else for reading, which flock takes as well. -1 with
// `why` when it cannot be opened.
int open_lock_file(const Folder& folder, const std::string& name, mode_t mode, std::string& why) {
  int fd = ::openat(folder.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) {
    if (::fchmod(fd, mode) != 0) logger()->debug("{}/{}: its mode not set ({})", folder.path, name, errno_text(errno));
    return fd;
  }
  int first = errno;
  if (first == EEXIST) {
    fd = ::openat(folder.fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    first = errno;
  }
  if (first == EACCES || first == EPERM || first == EROFS) {
    fd = ::openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  why = errno_text(first);
  return -1;
}

// A lock file's name in the home folder: a hash of its key.
std::string home_name(const std::string& key) { return hash::sha256_hex(key).substr(0, 32) + ".lock"; }

std::string inode_key(const FileId& id) { return fmt::format("inode {}:{}", id.first, id.second); }

// The pid a lock file's holder wrote into it, while that process lives; none otherwise.
std::optional<long long> pid_in(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  long long pid = 0;
  ssize_t i = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9' && pid < 1'000'000'000LL; ++i) pid = pid * 10 + (buf[i] - '0');
  if (i == 0 || pid <= 0 || pid > 0x7fffffffLL) return std::nullopt;
  // A holder that could open the file only for reading left an earlier holder's pid in it.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return std::nullopt;
  return pid;
}

// A wait for a turn says what it waits for and who has it, then how long it has waited.
void tell_turn(WaitLines::Due due, const std::string& what, const std::string& holder, double waited) {
  if (due == WaitLines::Due::First)
    console_line(fmt::format("{}  {} is in use by {}: waiting for its turn, up to {} s", utils::clock::stamp(), what,
                             holder, format_seconds(TURN_WAIT_S)));
  if (due == WaitLines::Due::Again)
    console_line(fmt::format("{}  {} is still in use by {}: waited {} s of {} s", utils::clock::stamp(), what, holder,
                             format_seconds(std::floor(waited)), format_seconds(TURN_WAIT_S)));
}

// The notices of turns that cannot be held where everyone who reaches the warehouse holds them.
std::string not_waited_for() { return "a qel run under another home folder does not take turns with this one"; }

void tell_home_unusable(const Folder& home, const std::string& why) {
  if (home.path.empty()) {
    tell_once("turns\nno home",
              fmt::format("{}  No home folder to keep turns in ({}): this run takes turns among its own threads only",
                          utils::clock::stamp(), why));
  } else {
    tell_once("turns\nhome", fmt::format("{}  Turns cannot be kept in {} ({}): this run takes turns among its own "
                                         "threads only",
                                         utils::clock::stamp(), home.path, why));
  }
}

// ---- turns on a server ----

// The engine a server's identity names ("postgres://h:5432/db", "md:db").
std::string server_engine(const std::string& identity) {
  if (text::starts_with(identity, "md:")) return "motherduck";
  const auto colon = identity.find("://");
  return text::ascii_lower(colon == std::string::npos ? identity : identity.substr(0, colon));
}

std::string this_host() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// How a session of this process names itself on the server, which a waiter reads back to name
// the holder: "qel <pid>@<host>" (the server keeps 63 bytes of it).
std::string session_name() { return ("qel " + std::to_string(::getpid()) + "@" + this_host()).substr(0, 63); }

// The advisory lock of a relation on the server: 64 bits of a hash of its schema and name (the
// server keeps advisory locks per database), as the signed number the server takes, and its two
// halves as the server lists them in pg_locks.
struct AdvisoryKey {
  std::string key;
  std::string high;
  std::string low;
};
AdvisoryKey advisory_key(const std::string& name) {
  const std::uint64_t bits = std::stoull(hash::sha256_hex("qel turn\n" + name).substr(0, 16), nullptr, 16);
  return {std::to_string(static_cast<std::int64_t>(bits)), std::to_string(bits >> 32U),
          std::to_string(bits & 0xffffffffULL)};
}

}  // namespace

// The session that holds a relation's turn on its server, or tries to.
struct Turn::ServerHold {
  std::unique_ptr<pq::Session> session;
  AdvisoryKey key;
};

void detail::tell_once(const std::string& key, const std::string& line) {
  static std::mutex told_guard;
  static std::set<std::string> told;
  {
    std::lock_guard lock(told_guard);
    if (!told.insert(key).second) return;
  }
  console_line(line);
}

int detail::lock_now(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return 1;
  return errno == EWOULDBLOCK ? 0 : -1;
}

std::string detail::lock_holder(std::string_view refusal) {
  // DuckDB: "Conflicting lock is held in /usr/bin/python3 (PID 4242) by user ...".
  static const Regex held(R"re(held in (.*?) \(PID (\d+)\))re");
  if (const auto m = held.search(refusal)) {
    const std::string program = paths::basename(m->str(1));
    return "another process (" + (program.empty() ? "" : program + ", ") + "pid " + m->str(2) + ")";
  }
  return "another process";
}

namespace {

// The turns taken together, as SingleWriterGuard says. With `skip_in_drain`, the interrupt drain
// takes what is free and goes on without the rest; without it, a turn had elsewhere during the
// drain is Interrupted.
std::vector<Turn*> take_together(const std::vector<Turn*>& turns, bool skip_in_drain) {
  const auto clock = threads::clock();
  const double start = clock->now();
  WaitLines lines(start);
  // The wait's bound, or the end of the work this thread does (a question of the assistant's)
  // when that comes first; asked once a wait is needed.
  std::optional<threads::StepLimit> limit;
  double deadline = start;
  std::vector<Turn*> held;
  const auto release = [&held] {
    for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->unlock();
    held.clear();
  };
  // The turn last found had elsewhere lets go of what its tries kept open when the wait ends
  // without it.
  Turn* busy = nullptr;
  struct StopWaiting {
    Turn*& busy;
    ~StopWaiting() {
      if (busy) busy->stop_waiting();
    }
  } stop_waiting{busy};
  for (;;) {
    busy = nullptr;
    Turn::Try where = Turn::Try::Taken;
    std::size_t i = 0;
    try {
      for (; i < turns.size() && !busy; ++i) {
        where = turns[i]->try_take();
        if (where == Turn::Try::Taken) {
          held.push_back(turns[i]);
        } else {
          busy = turns[i];
        }
      }
    } catch (...) {
      // A turn that cannot be had at all (its server refused the login): none is kept.
      release();
      throw;
    }
    if (!busy) return held;
    if (utils::interrupt::draining()) {
      if (!skip_in_drain) {
        release();
        utils::interrupt::throw_if_draining();
      }
      for (; i < turns.size(); ++i)
        if (turns[i]->try_take() == Turn::Try::Taken) held.push_back(turns[i]);
      return held;
    }
    release();
    if (t_turn_try_once)
      throw TurnTimeout(fmt::format("{} is in use by {}: not waited for", busy->what(), busy->holder(where)));
    if (!limit) {
      limit = threads::within_deadline(threads::Duration(TURN_WAIT_S));
      deadline = start + limit->limit.count();
    }
    const double now = clock->now();
    if (now >= deadline && limit->deadline_nearer)
      throw threads::DeadlineReached(busy->what() + " was still in use by " + busy->holder(where) +
                                     " when the time of this work ran out");
    if (now >= deadline)
      throw TurnTimeout(fmt::format("{} was still in use by {} after waiting {} s", busy->what(), busy->holder(where),
                                    format_seconds(TURN_WAIT_S)));
    if (const auto due = lines.due(now); due != WaitLines::Due::None)
      tell_turn(due, busy->what(), busy->holder(where), now - start);
    busy->wait_some(std::min(lines.next(), deadline));
  }
}

// The turns taken together, as SingleWriterGuard says, each once; answers those taken.
std::vector<std::shared_ptr<Turn>> hold_together(const std::vector<std::shared_ptr<Turn>>& turns) {
  std::vector<Turn*> raw;
  for (const auto& turn : turns)
    if (turn && std::find(raw.begin(), raw.end(), turn.get()) == raw.end()) raw.push_back(turn.get());
  std::vector<std::shared_ptr<Turn>> held;
  for (Turn* taken : take_together(raw, true))
    for (const auto& turn : turns)
      if (turn.get() == taken) {
        held.push_back(turn);
        break;
      }
  return held;
}

void let_go(std::vector<std::shared_ptr<Turn>>& held) {
  for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->unlock();
  held.clear();
}

}  // namespace

Turn::Turn(std::string what, TurnPlace place) : what_(std::move(what)), place_(std::move(place)) {}

Turn::~Turn() { let_go_files(); }

int Turn::take_on_server() {
  const std::string& server = place_.server;
  const std::string engine = server_engine(server);
  if (engine != "postgres" && engine != "postgresql") {
    tell_once("turns\nengine\n" + engine,
              fmt::format("{}  Turns on {} relations are taken in this home folder only: qel holds none on a {} "
                          "server yet, so {}",
                          utils::clock::stamp(), engine, engine, not_waited_for()));
    return -1;
  }
  {
    std::lock_guard lock(SERVERS_GUARD);
    if (SERVERS_WITHOUT_TURNS.count(server)) return -1;
  }
  try {
    if (!server_) server_ = std::make_unique<ServerHold>(ServerHold{nullptr, advisory_key(place_.on_server)});
    if (!server_->session) {
      pq::Params params = pq::params_of_url(place_.connection);
      params.emplace_back("application_name", session_name());
      server_->session = std::make_unique<pq::Session>(params);
    }
    return server_->session->scalar("select pg_try_advisory_lock($1::bigint)", {server_->key.key}) == "t" ? 1 : 0;
  } catch (const std::exception& e) {
    server_.reset();
    // A login the server refused is no server without turns: the work the turn guards would meet
    // the same refusal, so it ends here in the server's words.
    if (auto refused = retries::refused_login_reason(e.what()))
      throw LoginRefused(secrets::mask_secrets(e.what()), secrets::mask_secrets(*refused));
    {
      std::lock_guard lock(SERVERS_GUARD);
      SERVERS_WITHOUT_TURNS.insert(server);
    }
    tell_once("turns\nserver\n" + server,
              fmt::format("{}  Turns on {} are taken in this home folder only: no session of qel's own holds them "
                          "there ({}), so {}",
                          utils::clock::stamp(), server, secrets::mask_secrets(e.what()), not_waited_for()));
    return -1;
  }
}

namespace {

// What a session of qel's own met at a connection string's server: the server's words of a
// refused login, or where it did not answer; neither when it let the session in (or could not be
// asked). Asked once per connection string in a process.
struct LoginAnswer {
  std::optional<std::string> refused, unanswered_at;
};

LoginAnswer login_answer(const std::string& connection_url) {
  static std::mutex asked_guard;
  static std::map<std::string, LoginAnswer> asked;
  {
    std::lock_guard lock(asked_guard);
    if (const auto it = asked.find(connection_url); it != asked.end()) return it->second;
  }
  LoginAnswer answer;
  pq::Params params;
  try {
    params = pq::params_of_url(connection_url);
  } catch (const std::exception&) {
    return answer;  // no PostgreSQL connection: no login of qel's own to try
  }
  params.emplace_back("application_name", session_name());
  try {
    const pq::Session session(params);
  } catch (const std::exception& e) {
    const std::string words = e.what();
    const std::string lower = text::ascii_lower(words);
    if (const auto reason = retries::refused_login_reason(words)) {
      answer.refused = secrets::mask_secrets(*reason);
    } else if (retries::is_connect_failure(words) || lower.find("timeout expired") != std::string::npos ||
               lower.find("could not translate host name") != std::string::npos) {
      // Nothing listens there, or nothing answers in time: every step that follows would meet the
      // same silence after its own retries.
      std::string host, port = "5432";
      for (const auto& [key, value] : params) {
        if (key == "host" && !value.empty()) host = value;
        if (key == "port" && !value.empty()) port = value;
      }
      answer.unanswered_at = (host.empty() ? std::string("localhost") : host) + ":" + port;
      logger()->debug("the server does not answer: {}", secrets::mask_secrets(words));
    } else {
      logger()->debug("the login was not answered: {}", secrets::mask_secrets(words));
    }
  }
  std::lock_guard lock(asked_guard);
  asked[connection_url] = answer;
  return answer;
}

}  // namespace

std::optional<std::string> refused_login(const std::string& connection_url) {
  return login_answer(connection_url).refused;
}

std::optional<std::string> not_answering(const std::string& connection_url) {
  return login_answer(connection_url).unanswered_at;
}

bool Turn::take_files() {
  last_busy_.clear();
  busy_on_server_ = false;
  std::vector<int> taken;
  const auto give_back = [&taken] {
    for (const int fd : taken) ::close(fd);  // which lets each go
    taken.clear();
  };
  // Takes the lock file `name` of `folder`: false when another process has it (every lock taken
  // so far let go); true when taken, or when it cannot be opened (`why` says why, `opened` false).
  const auto take = [&](const Folder& folder, const std::string& name, mode_t mode, std::string& why, bool& opened) {
    const int fd = open_lock_file(folder, name, mode, why);
    opened = fd >= 0;
    if (!opened) return true;
    const int got = lock_now(fd);
    if (got == 1) {
      taken.push_back(fd);
      return true;
    }
    const int err = errno;
    ::close(fd);
    if (got == 0) {
      last_busy_ = paths::join(folder.path, name);
      give_back();
      return false;
    }
    opened = false;
    why = errno_text(err);
    return true;
  };

  // What stands in the home folder: the keys the turn needs there, and those it takes there when
  // it can (a file's inode, which a hard link in another folder shares).
  std::vector<std::string> home_keys;
  std::vector<std::string> home_extra;
  const std::optional<FileId> id = place_.file.empty() ? std::nullopt : file_id(place_.file);

  if (!place_.server.empty()) {
    const int on_server = take_on_server();
    if (on_server == 1) return true;
    if (on_server == 0) {
      busy_on_server_ = true;
      return false;
    }
    home_keys.push_back(place_.key);
  } else if (!place_.folder.empty()) {
    std::vector<std::string> names;
    if (!place_.file.empty()) {
      // Its name's first, which the writers of a file not made yet share; then its inode's, which
      // every link to it shares.
      const std::string base = paths::basename(place_.file);
      names.push_back(base.size() <= 200 ? "file-" + base + ".lock" : "file-" + home_name(base));
      if (id) names.push_back(fmt::format("inode-{}-{}.lock", id->first, id->second));
    } else {
      names.push_back("relation-" + home_name(place_.key));
    }
    Folder folder;
    std::string why;
    bool quiet = false;
    bool usable = lock_folder_in(place_.folder, folder, why, quiet);
    if (usable) {
      struct stat st {};
      const mode_t mode = ::fstat(folder.fd, &st) == 0 ? static_cast<mode_t>(0644 | (st.st_mode & 0022)) : 0644;
      // A lock file that cannot be opened (another user's folder where this one may make none)
      // leaves the turn shared through those that can: only when none can is it taken elsewhere.
      std::string shared;
      std::string unopened;
      for (const std::string& name : names) {
        bool opened = false;
        std::string name_why;
        if (!take(folder, name, mode, name_why, opened)) return false;
        if (opened) {
          if (shared.empty()) shared = name;
        } else if (unopened.empty()) {
          unopened = name;
          why = name_why;
          // The home folder keeps what that lock would have: a name's turn, as an inode's is kept.
          if (name.rfind("file-", 0) == 0 && !place_.file.empty()) home_extra.push_back(place_.file);
        }
      }
      if (shared.empty()) {
        usable = false;
        why = unopened + ": " + why;
      } else if (!unopened.empty()) {
        tell_once(
            "turns\npartial\n" + place_.file,
            fmt::format("{}  Turns on {} are still shared through {}: {} cannot be used ({})", utils::clock::stamp(),
                        what_, paths::join(folder.path, shared), paths::join(folder.path, unopened), why));
      }
    }
    if (usable) {
      if (id) home_extra.push_back(inode_key(*id));
    } else {
      give_back();
      if (quiet) {
        logger()->debug("{}: no lock folder beside the file ({}); its turn is taken in the home folder", folder.path,
                        why);
      } else {
        tell_once("turns\nfolder\n" + place_.folder,
                  fmt::format("{}  Turns on the files in {} are taken in this home folder only: {} cannot be used "
                              "({}), so {}",
                              utils::clock::stamp(), place_.folder, folder.path, why, not_waited_for()));
      }
      if (!place_.file.empty()) {
        home_keys.push_back(place_.file);
        if (id) home_keys.push_back(inode_key(*id));
      } else {
        home_keys.push_back(place_.key);
      }
    }
  } else {
    home_keys.push_back(place_.key);
  }

  if (!home_keys.empty() || !home_extra.empty()) {
    Folder home;
    std::string why;
    if (!home_lock_folder(home, why)) {
      if (!home_keys.empty()) tell_home_unusable(home, why);
    } else {
      for (std::size_t i = 0; i < home_keys.size() + home_extra.size(); ++i) {
        const bool needed = i < home_keys.size();
        const std::string& key = needed ? home_keys[i] : home_extra[i - home_keys.size()];
        bool opened = false;
        if (!take(home, home_name(key), 0600, why, opened)) return false;
        if (!opened && needed) tell_home_unusable(home, home_name(key) + ": " + why);
        if (!opened) logger()->debug("{}: no turn taken there ({})", home.path, why);
      }
    }
  }

  // Who has the turn, for those who wait for it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  for (const int fd : taken) {
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) continue;
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)
      logger()->debug("{}: the holder's pid not written ({})", what_, errno_text(errno));
  }
  fds_ = std::move(taken);
  return true;
}

void Turn::let_go_files() {
  for (const int fd : fds_) ::close(fd);
  fds_.clear();
  // Closing the session lets its advisory lock go.
  server_.reset();
}

Turn::Try Turn::try_take() {
  std::lock_guard lock(m_);
  const auto me = std::this_thread::get_id();
  if (depth_ > 0 && owner_ == me) {
    ++depth_;  // an outer hold of this thread has the turn
    return Try::Taken;
  }
  if (depth_ > 0) return Try::HeldHere;
  if (!take_files()) return Try::HeldElsewhere;
  owner_ = me;
  depth_ = 1;
  return Try::Taken;
}

void Turn::wait_some(double until) {
  const auto clock = threads::clock();
  std::unique_lock lock(m_);
  const double left = until - clock->now();
  if (left <= 0) return;
  if (depth_ > 0 && owner_ != std::this_thread::get_id()) {
    clock->wait_for(lock, free_, threads::Duration(left), {}, [this] { return depth_ == 0; });
    return;
  }
  const double poll = busy_on_server_ ? SERVER_TURN_POLL_S : TURN_POLL_S;
  lock.unlock();
  clock->sleep_for(threads::Duration(std::min(left, poll)));
}

std::string Turn::holder(Try where) const {
  if (where == Try::HeldHere) return "this run (pid " + std::to_string(::getpid()) + ")";
  std::lock_guard lock(m_);
  if (busy_on_server_ && server_ && server_->session) {
    // The session that holds the advisory lock, as it named itself.
    std::optional<std::string> name;
    try {
      name = server_->session->scalar(
          "select a.application_name from pg_catalog.pg_locks l join pg_catalog.pg_stat_activity a on a.pid = l.pid "
          "where l.locktype = 'advisory' and l.granted and l.classid = $1::oid and l.objid = $2::oid and "
          "l.objsubid = 1 and l.database = (select oid from pg_catalog.pg_database where datname = "
          "current_database()) limit 1",
          {server_->key.high, server_->key.low});
    } catch (const std::exception& e) {
      logger()->debug("{}: its holder not read ({})", what_, secrets::mask_secrets(e.what()));
    }
    static const Regex named(R"re(^qel (\d+)@(.*)$)re");
    if (const auto m = name ? named.search(*name) : std::nullopt) {
      if (m->str(2) == this_host()) return "another qel run (pid " + m->str(1) + ")";
      return "another qel run (pid " + m->str(1) + " on " + m->str(2) + ")";
    }
    return "another qel run";
  }
  if (const auto pid = pid_in(last_busy_)) return "another qel run (pid " + std::to_string(*pid) + ")";
  return "another qel run";
}

void Turn::stop_waiting() {
  std::lock_guard lock(m_);
  if (depth_ == 0) server_.reset();
}

void Turn::lock() { take_together({this}, false); }

bool Turn::try_lock() { return try_take() == Try::Taken; }

void Turn::unlock() {
  std::lock_guard lock(m_);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
  if (--depth_ > 0) return;
  let_go_files();
  owner_ = {};
  free_.notify_all();
}

std::shared_ptr<Turn> db_file_lock(const std::string& path) {
  // One turn per file, whichever path reaches it: two turns of one file in a process would wait
  // for each other's lock files.
  const std::string file = paths::realpath(path);
  const auto id = file_id(file);
  std::lock_guard lock(TURNS_GUARD);
  // Another path to the same file (a hard link) has its turn already, while that path still
  // reaches the file: a file removed since may have handed its inode to this one.
  if (id)
    if (const auto it = INODE_TURNS.find(*id); it != INODE_TURNS.end() && file_id(it->second->file()) == id)
      return it->second;
  auto& entry = FILE_TURNS[file];
  if (!entry) {
    TurnPlace place;
    place.file = file;
    place.folder = paths::dirname(file);
    entry = std::make_shared<Turn>(file, std::move(place));
  }
  if (id) INODE_TURNS[*id] = entry;
  return entry;
}

std::shared_ptr<Turn> relation_turn(const RelationKey& relation, const std::string& connection_url) {
  const std::string& landed_in = relation.landed_in;
  if (landed_in.empty()) return nullptr;
  const std::string key = "relation\n" + landed_in + "\n" + relation.schema + "\n" + relation.name;
  std::lock_guard lock(TURNS_GUARD);
  auto& entry = RELATION_TURNS[key];
  if (!entry) {
    TurnPlace place;
    place.key = key;
    if (text::starts_with(landed_in, "/")) {
      // A file's (or a local folder's) relations take turns beside it.
      place.folder = paths::dirname(landed_in);
    } else if (landed_in != ":memory:") {
      place.server = landed_in;
      place.connection = connection_url;
      place.on_server = relation.schema + "\n" + relation.name;
    }
    const std::string named = relation.schema.empty() ? relation.name : relation.schema + "." + relation.name;
    entry = std::make_shared<Turn>(named + " in " + landed_in, std::move(place));
  }
  return entry;
}

SingleWriterGuard::SingleWriterGuard(const std::vector<std::string>& connection_urls,
                                     const std::vector<std::shared_ptr<Turn>>& relations) {
  std::vector<std::optional<std::string>> urls(connection_urls.begin(), connection_urls.end());
  paths_ = integration::linkwright::single_writer_files_for(urls);
  std::vector<std::shared_ptr<Turn>> turns;
  for (const std::string& path : paths_) turns.push_back(db_file_lock(path));
  turns.insert(turns.end(), relations.begin(), relations.end());
  held_ = hold_together(turns);
}

SingleWriterGuard::~SingleWriterGuard() { let_go(held_); }

FileTurns::FileTurns(const std::vector<std::string>& paths) {
  std::vector<std::shared_ptr<Turn>> turns;
  for (const std::string& path : paths)
    if (!path.empty() && path != ":memory:") turns.push_back(db_file_lock(path));
  held_ = hold_together(turns);
}

FileTurns::~FileTurns() { let_go(held_); }

}  // namespace qel::federation::haulwright

// The turns of qel's writers with a warehouse file or relation: one writer at a time among the
// threads of a process and among qel's processes, waited for alone, told once, bounded.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "qel/core/hash.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/regex.hpp"
#include "qel/core/text.hpp"
#include "qel/federation/haulwright.hpp"
#include "qel/federation/haulwright_detail.hpp"
#include "qel/integration/linkwright.hpp"
#include "qel/utils/clock.hpp"
#include "qel/utils/interrupt.hpp"

namespace qel::federation::haulwright {

using namespace detail;

namespace {

// How often a wait for a turn another process has looks again.
constexpr double TURN_POLL_S = 0.05;

using FileId = std::pair<unsigned long long, unsigned long long>;

std::mutex TURNS_GUARD;
std::map<std::string, std::shared_ptr<Turn>> FILE_TURNS;  // by real path
std::map<FileId, std::shared_ptr<Turn>> INODE_TURNS;      // the same turns by device and inode
std::map<std::string, std::shared_ptr<Turn>> RELATION_TURNS;

// The device and inode of the file at `path`, followed through links; none when it is not there.
std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

// The lock file of one key under ~/.qel/locks; "" when there is no home folder.
std::string lock_path(const std::string& key) {
  try {
    return paths::expand_home("~/.qel/locks") + "/" + hash::sha256_hex(key).substr(0, 32) + ".lock";
  } catch (const std::exception& e) {
    logger()->debug("no lock file for taking turns ({})", e.what());
    return "";
  }
}

// The lock file, made when missing; -1 when it cannot be (the turn is then this process's alone).
int open_lock(const std::string& path) {
  if (path.empty()) return -1;
  try {
    paths::make_dirs(paths::dirname(path), 0700);
  } catch (const std::exception& e) {
    logger()->debug("{}: no lock file for taking turns ({})", path, e.what());
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) logger()->debug("{}: no lock file for taking turns ({})", path, errno_text(errno));
  return fd;
}

// The pid a lock file's holder wrote into it; none when it says none.
std::optional<long long> pid_in(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  long long pid = 0;
  ssize_t i = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9' && pid < 1'000'000'000'000LL; ++i) pid = pid * 10 + (buf[i] - '0');
  if (i == 0 || pid <= 0) return std::nullopt;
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
  for (;;) {
    Turn* busy = nullptr;
    Turn::Try where = Turn::Try::Taken;
    std::size_t i = 0;
    for (; i < turns.size() && !busy; ++i) {
      where = turns[i]->try_take();
      if (where == Turn::Try::Taken) {
        held.push_back(turns[i]);
      } else {
        busy = turns[i];
      }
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

std::string detail::lock_holder(std::string_view refusal) {
  // DuckDB: "Conflicting lock is held in /usr/bin/python3 (PID 4242) by user ...".
  static const Regex held(R"re(held in (.*?) \(PID (\d+)\))re");
  if (const auto m = held.search(refusal)) {
    const std::string program = paths::basename(m->str(1));
    return "another process (" + (program.empty() ? "" : program + ", ") + "pid " + m->str(2) + ")";
  }
  return "another process";
}

Turn::Turn(std::string what, std::string file, std::vector<std::string> keys)
    : what_(std::move(what)), file_(std::move(file)), keys_(std::move(keys)) {}

bool Turn::take_files() {
  std::vector<std::string> locks;
  if (!file_.empty()) {
    // Its path's first, which the writers of a file not made yet share; then its inode's, which
    // every link to it shares.
    locks.push_back(lock_path(file_));
    if (const auto id = file_id(file_)) locks.push_back(lock_path(fmt::format("inode {}:{}", id->first, id->second)));
  }
  for (const std::string& key : keys_) locks.push_back(lock_path(key));
  std::vector<int> taken;
  for (const std::string& path : locks) {
    const int fd = open_lock(path);
    if (fd < 0) continue;
    int r;
    do {
      r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
      taken.push_back(fd);
      continue;
    }
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      last_busy_ = path;
      for (const int held : taken) ::close(held);  // which lets each go
      return false;
    }
    logger()->debug("{}: no turn taken ({})", path, errno_text(err));
  }
  // Who has the turn, for those who wait for it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  for (const int fd : taken)
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)
      logger()->debug("{}: the holder's pid not written ({})", what_, errno_text(errno));
  fds_ = std::move(taken);
  return true;
}

void Turn::let_go_files() {
  for (const int fd : fds_) ::close(fd);
  fds_.clear();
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
  lock.unlock();
  clock->sleep_for(threads::Duration(std::min(left, TURN_POLL_S)));
}

std::string Turn::holder(Try where) const {
  if (where == Try::HeldHere) return "this run (pid " + std::to_string(::getpid()) + ")";
  std::string busy;
  {
    std::lock_guard lock(m_);
    busy = last_busy_;
  }
  if (const auto pid = pid_in(busy)) return "another qel run (pid " + std::to_string(*pid) + ")";
  return "another qel run";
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
  if (!entry) entry = std::make_shared<Turn>(file, file, std::vector<std::string>{});
  if (id) INODE_TURNS[*id] = entry;
  return entry;
}

std::shared_ptr<Turn> relation_turn(const RelationKey& relation) {
  if (relation.landed_in.empty()) return nullptr;
  const std::string key = "relation\n" + relation.landed_in + "\n" + relation.schema + "\n" + relation.name;
  std::lock_guard lock(TURNS_GUARD);
  auto& entry = RELATION_TURNS[key];
  if (!entry) {
    const std::string named = relation.schema.empty() ? relation.name : relation.schema + "." + relation.name;
    entry = std::make_shared<Turn>(named + " in " + relation.landed_in, "", std::vector<std::string>{key});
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

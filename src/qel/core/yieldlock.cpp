#include "qel/core/yieldlock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "qel/core/hash.hpp"
#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"

namespace qel::yieldlock {

namespace {

// The bytes of a lock file: readers lock the first, writers the second.
constexpr off_t READER_BYTE = 0;
constexpr off_t WRITER_BYTE = 1;

struct flock one_byte(short type, off_t at) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return fl;
}

int open_lock_file(const std::string& path) {
  paths::make_dirs(paths::dirname(path), 0700);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Error(path + ": " + std::strerror(errno));
  return fd;
}

// The lock on `at` that a lock of `type` there would meet, as F_OFD_GETLK answers it: F_UNLCK for
// none, else its type, and the pid of a process's lock (-1 for an open file's).
struct flock conflicting(int fd, short type, off_t at) {
  struct flock fl = one_byte(type, at);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) fl.l_type = F_UNLCK;
  return fl;
}

// A descriptor of the process `pid` (-1 with errno set when there is none), and a signal sent
// through one: the system calls themselves, which every libc does not declare.
int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool signal_through(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

// Waits up to `limit` for the process behind `pidfd` to end.
bool ended_within(int pidfd, std::chrono::milliseconds limit) {
  struct pollfd p {
    pidfd, POLLIN, 0
  };
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Where pidfds are missing: the reader's lock is looked at every little while instead.
bool let_go_within(int fd, pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const struct flock held = conflicting(fd, F_WRLCK, READER_BYTE);
    if (held.l_type == F_UNLCK || held.l_pid != pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Ends the reader `pid` that holds `fd`'s reader byte: its grace, then the signal, then SIGKILL.
// Answers whether it was signalled.
bool end_reader(int fd, pid_t pid, std::chrono::milliseconds grace) {
  const int pidfd = pidfd_of(pid);
  if (pidfd < 0) {
    if (errno == ESRCH) return false;  // gone already
    if (let_go_within(fd, pid, grace)) return false;
    ::kill(pid, YIELD_SIGNAL);
    if (!let_go_within(fd, pid, grace)) ::kill(pid, SIGKILL);
    return true;
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_pidfd{pidfd};
  // The descriptor names the process that had the pid when it was opened: if that process still
  // holds the lock, it is the reader (a pid reused meanwhile would not hold it).
  const struct flock held = conflicting(fd, F_WRLCK, READER_BYTE);
  if (held.l_type == F_UNLCK || held.l_pid != pid) return false;
  if (ended_within(pidfd, grace)) return false;
  if (!signal_through(pidfd, YIELD_SIGNAL)) return false;
  if (!ended_within(pidfd, grace)) {
    signal_through(pidfd, SIGKILL);
    ended_within(pidfd, grace);
  }
  return true;
}

}  // namespace

std::string lock_folder(const std::string& project_dir) { return paths::join(project_dir, ".qel", "readers"); }

std::string lock_file(const std::string& project_dir, const std::string& db_path) {
  const std::string absolute = paths::abspath(paths::join(project_dir, db_path));
  return paths::join(lock_folder(project_dir), hash::sha256_hex(paths::realpath(absolute)).substr(0, 32) + ".lock");
}

std::vector<std::string> lock_files(const std::string& project_dir) {
  std::vector<std::string> out;
  const std::string folder = lock_folder(project_dir);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 37 && name.ends_with(".lock")) out.push_back(paths::join(folder, name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

ReaderHold::ReaderHold(const std::string& lock_file) : fd_(open_lock_file(lock_file)) {
  struct flock fl = one_byte(F_RDLCK, READER_BYTE);
  if (::fcntl(fd_, F_SETLK, &fl) != 0) {
    // Only a writer's claim on the reader byte itself could refuse it; writers never take one.
    const int err = errno;
    ::close(fd_);
    throw Error(lock_file + ": " + std::strerror(err));
  }
  struct flock claim = one_byte(F_WRLCK, WRITER_BYTE);
  if (::fcntl(fd_, F_GETLK, &claim) == 0 && claim.l_type != F_UNLCK) {
    ::close(fd_);
    throw WriterPresent("a run is writing the file");
  }
}

ReaderHold::~ReaderHold() { ::close(fd_); }

std::optional<pid_t> reader_of(const std::string& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  const struct flock held = conflicting(fd, F_WRLCK, READER_BYTE);
  ::close(fd);
  if (held.l_type == F_UNLCK || held.l_pid <= 0) return std::nullopt;
  return held.l_pid;
}

WriterClaim::WriterClaim(const std::vector<std::string>& lock_files, std::chrono::milliseconds grace) {
  const auto logger = log::get("qel.core.yieldlock");
  // Every file is claimed first, so that no reader starts on one while those of another end.
  for (const std::string& path : lock_files) {
    int fd = -1;
    try {
      fd = open_lock_file(path);
    } catch (const std::exception& e) {
      logger->debug("a file's readers were not asked to let go: {}", e.what());
      continue;
    }
    struct flock claim = one_byte(F_RDLCK, WRITER_BYTE);
    if (::fcntl(fd, F_OFD_SETLK, &claim) != 0) {
      logger->debug("a file's readers were not asked to let go: {}: {}", path, std::strerror(errno));
      ::close(fd);
      continue;
    }
    fds_.push_back(fd);
  }
  // Then the readers that hold a file end, one at a time. One that outlives its end (a process
  // this one may not signal) is left holding the file.
  for (const int fd : fds_) {
    std::set<pid_t> tried;
    while (true) {
      const struct flock held = conflicting(fd, F_WRLCK, READER_BYTE);
      if (held.l_type == F_UNLCK || held.l_pid <= 0 || !tried.insert(held.l_pid).second) break;
      if (end_reader(fd, held.l_pid, grace)) ++ended_;
    }
  }
}

WriterClaim::~WriterClaim() {
  for (const int fd : fds_) ::close(fd);
}

}  // namespace qel::yieldlock

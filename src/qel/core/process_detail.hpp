// What starting a child (process_spawn.cpp) and watching it (process.cpp) share. Private to
// qel_core.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/process.hpp"

// The code that runs in the child between the clone and the exec is not instrumented by a
// sanitizer: it runs on a stack the sanitizer's runtime does not know, which it would take for a
// wild one (before a call that never returns it unpoisons "the stack" and reports an overflow).
#define QEL_CHILD_CODE __attribute__((no_sanitize("address", "undefined", "thread")))

namespace qel::process::detail {

// PATH when the child's environment has none (what confstr(_CS_PATH) gives on Linux).
constexpr const char* kDefaultPath = "/bin:/usr/bin";
// The exit status a child reports when it could not exec; only the parent ever sees it.
constexpr int kExecFailedStatus = 127;

// An owned descriptor, closed when the holder goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

[[noreturn]] void throw_start(const std::string& what, int err);
std::pair<Fd, Fd> make_pipe(const std::string& program);
Fd open_or_throw(const std::string& path, int flags, const std::string& program);
QEL_CHILD_CODE bool write_all(int fd, const void* data, size_t n);
// Reads up to n bytes, stopping early only at end of file. Answers the count read.
size_t read_full(int fd, void* data, size_t n);
pid_t waitpid_retry(pid_t pid, int* status, int flags);

bool is_executable_file(const std::string& path);
// The first executable regular file `name` in the absolute entries of `path_value`. Relative and
// empty entries (the current folder) are skipped: a program is never picked up from wherever the
// process happens to stand.
std::string search_path(std::string_view name, std::string_view path_value);

// Where a child failed before exec; sent back through the report pipe.
enum Stage : int { kStageSession = 1, kStageFds, kStageCwd, kStageExec, kStageFork, kStageDeathSignal, kStageLimit };
struct Report {
  int stage;
  int err;
};

// Everything the child needs, prepared before fork: after fork in a threaded process only
// async-signal-safe calls are allowed, so no allocation happens on the child side.
struct Plan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  Group group = Group::Inherit;
  int parent_death_signal = 0;
  pid_t parent = 0;           // the starting process, to tell whether it died before the child asked
  int fds[3] = {-1, -1, -1};  // new stdin/stdout/stderr; -1 keeps the inherited one
  bool err_to_out = false;    // stderr becomes a copy of the (new) stdout
  rlim_t data_limit = 0;      // RLIMIT_DATA of the child; 0 keeps the inherited one
};

[[noreturn]] QEL_CHILD_CODE void fail_child(int report_fd, int stage);
[[noreturn]] QEL_CHILD_CODE void exec_child(const Plan& plan, int report_fd);
// Starts a child that runs exec_child: a clone sharing this process's memory until it execs (as
// posix_spawn does), on a stack of its own, while the calling thread waits. Nothing of a large
// parent is copied, so starting a small tool costs about what the tool's own start costs. The
// child only makes system calls and writes to its own stack before the exec. (Under
// ThreadSanitizer, which cannot follow such a clone, the child is a fork.)
pid_t spawn_child(const Plan& plan, int report_fd);
[[noreturn]] void throw_report(const Report& r, const std::string& program, const Options& opts);

// Blocks every signal for the scope: the child must not run a parent handler, nor be hit by a
// signal, between fork and the reset of its dispositions.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// What start and spawn_detached share: the checked argv and environment, the resolved program.
// Built in place and never moved: the C arrays point into the strings.
struct Prepared {
  explicit Prepared(const Options& opts);
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  std::string program;  // argv[0] as given, for messages
  std::string path;     // what execve gets
  std::vector<std::string> argv, env;
  std::vector<char*> c_argv, c_env;
};

}  // namespace qel::process::detail

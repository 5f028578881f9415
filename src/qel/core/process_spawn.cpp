// Starting a child: the program looked up on PATH, its environment built, and the child side
// between the clone and the exec (async-signal-safe calls only).
#include "qel/core/process.hpp"
#include "qel/core/process_detail.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace qel::process::detail {

[[noreturn]] void throw_start(const std::string& what, int err) {
  throw StartError(fmt::format("{}: {}", what, errno_text(err)));
}

std::pair<Fd, Fd> make_pipe(const std::string& program) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw_start(fmt::format("cannot start {}", program), errno);
  return {Fd(p[0]), Fd(p[1])};
}

Fd open_or_throw(const std::string& path, int flags, const std::string& program) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw_start(fmt::format("cannot start {}: cannot open {}", program, path), errno);
  return Fd(fd);
}

QEL_CHILD_CODE bool write_all(int fd, const void* data, size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads up to n bytes, stopping early only at end of file. Answers the count read.
size_t read_full(int fd, void* data, size_t n) {
  auto p = static_cast<char*>(data);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

pid_t waitpid_retry(pid_t pid, int* status, int flags) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, flags);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first executable regular file `name` in the absolute entries of `path_value`. Relative and
// empty entries (the current folder) are skipped: a program is never picked up from wherever the
// process happens to stand.
std::string search_path(std::string_view name, std::string_view path_value) {
  size_t pos = 0;
  while (pos <= path_value.size()) {
    size_t colon = path_value.find(':', pos);
    if (colon == std::string_view::npos) colon = path_value.size();
    std::string_view dir = path_value.substr(pos, colon - pos);
    pos = colon + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
  }
  return {};
}

namespace {

std::vector<std::string> build_env(const Options& opts, const std::string& program) {
  std::vector<std::pair<std::string, std::string>> vars;
  if (!opts.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : opts.env) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
      throw StartError(fmt::format("cannot start {}: invalid environment variable name '{}'", program, name));
    }
    if (value && value->find('\0') != std::string::npos) {
      throw StartError(fmt::format("cannot start {}: environment variable {} holds a NUL byte", program, name));
    }
    auto it = std::find_if(vars.begin(), vars.end(), [&name = name](const auto& v) { return v.first == name; });
    // A name can appear twice in environ; the overlay replaces or removes every copy.
    vars.erase(std::remove_if(it, vars.end(), [&name = name](const auto& v) { return v.first == name; }), vars.end());
    if (value) vars.emplace_back(name, *value);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::string env_path(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) return entry.substr(5);
  }
  return kDefaultPath;
}

std::vector<char*> c_array(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

[[noreturn]] QEL_CHILD_CODE void fail_child(int report_fd, int stage) {
  Report r{stage, errno};
  write_all(report_fd, &r, sizeof r);
  ::_exit(kExecFailedStatus);
}

[[noreturn]] QEL_CHILD_CODE void exec_child(const Plan& plan, int report_fd) {
  // Default dispositions first, then an empty mask: a signal that arrives once it is unblocked
  // must meet the default action, never a handler of the parent's.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // some are reserved
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (plan.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.parent_death_signal) != 0) fail_child(report_fd, kStageDeathSignal);
    // The parent may have died before the request was in place: then nobody will send it.
    // kill, not raise: a child started by spawn_child runs on its parent's thread data, which
    // raise would read to find the thread to signal.
    if (::getppid() != plan.parent) ::kill(::getpid(), plan.parent_death_signal);
  }

  if (plan.group == Group::NewGroup && ::setpgid(0, 0) != 0) fail_child(report_fd, kStageSession);
  if (plan.group == Group::NewSession && ::setsid() < 0) fail_child(report_fd, kStageSession);

  // Lift every source above 2 first so that one dup2 cannot overwrite another's source.
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = plan.fds[i];
    if (src[i] >= 0 && src[i] < 3) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) fail_child(report_fd, kStageFds);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) fail_child(report_fd, kStageFds);
  }
  if (plan.err_to_out && ::dup2(1, 2) < 0) fail_child(report_fd, kStageFds);

  if (plan.cwd && ::chdir(plan.cwd) != 0) fail_child(report_fd, kStageCwd);

  if (plan.data_limit != 0) {
    // Never above the hard limit the child inherits, which only a privileged process may raise.
    struct rlimit rl;
    if (::getrlimit(RLIMIT_DATA, &rl) != 0) fail_child(report_fd, kStageLimit);
    const rlim_t limit = rl.rlim_max == RLIM_INFINITY || plan.data_limit < rl.rlim_max ? plan.data_limit : rl.rlim_max;
    rl.rlim_cur = limit;
    rl.rlim_max = limit;
    if (::setrlimit(RLIMIT_DATA, &rl) != 0) fail_child(report_fd, kStageLimit);
  }

  // Nothing but 0, 1 and 2 reaches the program, even an fd someone opened without O_CLOEXEC.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit rl;
    int top = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536)
                  ? static_cast<int>(rl.rlim_cur)
                  : 65536;
    for (int fd = 3; fd < top; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  ::execve(plan.path, plan.argv, plan.envp);
  fail_child(report_fd, kStageExec);
}

// ThreadSanitizer wraps clone as if every clone were a fork: in a child that shares this memory
// its wrapper resets the runtime's record of the parent's threads and locks, and every lock the
// parent takes after it looks missing. Under it the child is a fork, which it follows.
#if defined(__SANITIZE_THREAD__)

pid_t spawn_child(const Plan& plan, int report_fd) {
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(plan, report_fd);
  return pid;
}

#else

namespace {

struct ChildStart {
  const Plan* plan;
  int report_fd;
};

QEL_CHILD_CODE int child_entry(void* arg) {
  const auto* s = static_cast<const ChildStart*>(arg);
  exec_child(*s->plan, s->report_fd);
}

}  // namespace

// Starts a child that runs exec_child: a clone sharing this process's memory until it execs (as
// posix_spawn does), on a stack of its own, while the calling thread waits. Nothing of a large
// parent is copied, so starting a small tool costs about what the tool's own start costs. The
// child only makes system calls and writes to its own stack before the exec.
pid_t spawn_child(const Plan& plan, int report_fd) {
  constexpr std::size_t STACK_BYTES = 256 * 1024;
  void* stack = ::mmap(nullptr, STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  ChildStart start{&plan, report_fd};
  const pid_t pid =
      ::clone(child_entry, static_cast<char*>(stack) + STACK_BYTES, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int err = errno;
  ::munmap(stack, STACK_BYTES);
  errno = err;
  return pid;
}

#endif

[[noreturn]] void throw_report(const Report& r, const std::string& program, const Options& opts) {
  switch (r.stage) {
    case kStageExec:
      if (r.err == ENOENT || r.err == ENOTDIR) throw NotFound(fmt::format("{}: not found", program));
      throw_start(program, r.err);
    case kStageCwd: throw_start(fmt::format("cannot start {}: cannot enter folder {}", program, opts.cwd), r.err);
    case kStageSession: throw_start(fmt::format("cannot start {}: cannot make a new process group", program), r.err);
    case kStageLimit: throw_start(fmt::format("cannot start {}: cannot limit its memory", program), r.err);
    default: throw_start(fmt::format("cannot start {}", program), r.err);
  }
}

Prepared::Prepared(const Options& opts) {
  Prepared& p = *this;
  if (opts.argv.empty() || opts.argv[0].empty()) {
    throw StartError("cannot start a process: no program given");
  }
  p.program = opts.argv[0];
  for (const auto& a : opts.argv) {
    if (a.find('\0') != std::string::npos) {
      throw StartError(fmt::format("cannot start {}: an argument holds a NUL byte", p.program));
    }
  }
  if (opts.cwd.find('\0') != std::string::npos) {
    throw StartError(fmt::format("cannot start {}: the folder name holds a NUL byte", p.program));
  }
  p.argv = opts.argv;
  p.env = build_env(opts, p.program);
  if (p.program.find('/') != std::string::npos) {
    p.path = p.program;
  } else {
    p.path = search_path(p.program, env_path(p.env));
    if (p.path.empty()) throw NotFound(fmt::format("{}: not found", p.program));
  }
  p.c_argv = c_array(p.argv);
  p.c_env = c_array(p.env);
}

}  // namespace qel::process::detail

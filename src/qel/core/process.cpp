#include "qel/core/process.hpp"
#include "qel/core/best_effort.hpp"
#include "qel/core/errors.hpp"
#include "qel/core/process_detail.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "qel/core/log.hpp"
#include "qel/core/threads.hpp"

namespace qel::process {

using namespace detail;

namespace {

// Once the child is reaped, a grandchild may still hold the pipes; read it this much longer. A
// tool's last lines (its row count) can come from a helper that ends just after it.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(2000);

std::shared_ptr<spdlog::logger> logger() { return qel::log::get("qel.core.process"); }

int exit_code(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return -info.si_status;  // CLD_KILLED, CLD_DUMPED
}

// One captured stream on the reader thread.
struct Stream {
  int fd = -1;
  std::string* sink = nullptr;
  std::function<void(std::string_view)> on_line;
  std::string partial;  // bytes after the last line end, kept only with a callback
  // Where an interrupt a callback raised is kept: the reader thread has no caller to hand it to,
  // so the child's waiter rethrows it.
  std::exception_ptr* held = nullptr;

  void call(std::string_view line) {
    if (!on_line) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!best_effort(
            "qel.core.process", "a line callback (not called again)", [&] { on_line(line); }, *held))
      on_line = nullptr;
  }
  void feed(const char* data, size_t n) {
    sink->append(data, n);
    if (!on_line) return;
    partial.append(data, n);
    size_t start = 0;
    for (size_t nl; on_line && (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      call(std::string_view(partial).substr(start, nl - start));
    }
    partial.erase(0, start);
  }
  void finish() {
    if (!partial.empty()) call(partial);
    partial.clear();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

// ---- Child -----------------------------------------------------------------------------------

struct Child::Impl {
  pid_t pid = -1;
  Group group = Group::Inherit;
  std::string program;

  std::mutex mutex;
  std::condition_variable_any cv;
  bool reaped = false;
  bool output_done = true;
  bool timed_out = false;
  int code = 0;
  std::string out, err;
  // An interrupt raised by a line callback, rethrown by the next wait once the output is done.
  std::exception_ptr held;

  Stream out_stream, err_stream;
  Fd wake_r, wake_w;  // the reaper tells the reader that the child is gone
  // Input::Pipe: this end of the child's standard input (a socket, so that a write to a child that
  // is gone fails rather than raising SIGPIPE), guarded by input_mutex.
  std::mutex input_mutex;
  Fd input;

  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds kill_grace{0};
  std::stop_source stop;  // requested once the child is reaped (or the handle goes)

  std::thread reaper, reader, timer;

  bool send(int sig) {
    std::lock_guard lock(mutex);
    if (reaped || pid <= 0) return false;
    if (group != Group::Inherit && ::kill(-pid, sig) == 0) return true;
    return ::kill(pid, sig) == 0;
  }

  // Waits for the exit without collecting it, so the pid stays a zombie (never reused) until the
  // reap below, which happens under the mutex that send() holds: a signal never reaches a pid
  // that was reaped.
  void reap() {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    {
      std::lock_guard lock(mutex);
      if (r == 0) {
        code = exit_code(info);
        waitpid_retry(pid, nullptr, 0);
      } else {
        // Someone else collected it (SIGCHLD ignored, or a stray waitpid(-1)): the status is lost.
        int e = errno;
        logger()->warn("the exit status of {} (pid {}) was lost: {}", program, pid, errno_text(e));
        code = 255;
      }
      reaped = true;
    }
    cv.notify_all();
    stop.request_stop();
    char byte = 1;
    write_all(wake_w.get(), &byte, 1);
  }

  void read_output() {
    Stream* streams[2] = {&out_stream, &err_stream};
    std::optional<std::chrono::steady_clock::time_point> cutoff;
    for (;;) {
      pollfd fds[3];
      Stream* owner[2];
      nfds_t n = 0;
      for (Stream* s : streams) {
        if (s->fd >= 0) {
          owner[n] = s;
          fds[n++] = pollfd{s->fd, POLLIN, 0};
        }
      }
      if (n == 0) break;
      nfds_t nstreams = n;
      if (!cutoff) fds[n++] = pollfd{wake_r.get(), POLLIN, 0};
      int wait_ms = -1;
      if (cutoff) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*cutoff - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        wait_ms = static_cast<int>(left.count()) + 1;
      }
      int r = ::poll(fds, n, wait_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        logger()->debug("poll on the output of {} failed: {}", program, errno_text(e));
        break;
      }
      for (nfds_t i = 0; i < nstreams; ++i) {
        if (!fds[i].revents) continue;
        char buf[65536];
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          owner[i]->feed(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          owner[i]->finish();
        }
      }
      if (!cutoff && n > nstreams && fds[nstreams].revents) {
        cutoff = std::chrono::steady_clock::now() + kDrainAfterExit;
      }
    }
    // Cut off what a grandchild still holds open; its later output is lost.
    for (Stream* s : streams) s->finish();
    {
      std::lock_guard lock(mutex);
      output_done = true;
    }
    cv.notify_all();
  }

  void watch_timeout() {
    auto clock = threads::clock();
    if (!clock->sleep_for(*timeout, stop.get_token())) return;
    {
      std::lock_guard lock(mutex);
      if (reaped) return;
      timed_out = true;
    }
    logger()->debug("{} (pid {}) timed out after {} ms; terminating", program, pid, timeout->count());
    send(SIGTERM);
    if (!clock->sleep_for(kill_grace, stop.get_token())) return;
    send(SIGKILL);
  }

  // The result, or the interrupt a line callback raised (once).
  Result result_locked() {
    if (held) std::rethrow_exception(std::exchange(held, nullptr));
    return Result{code, timed_out, out, err};
  }

  ~Impl() {
    if (reaper.joinable()) {
      send(SIGKILL);
      reaper.join();
    }
    stop.request_stop();
    if (timer.joinable()) timer.join();
    if (reader.joinable()) reader.join();
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::~Child() = default;

std::unique_ptr<Child> Child::start(const Options& opts) {
  Prepared prep(opts);
  const std::string& program = prep.program;
  if (opts.out == Output::Merge) {
    throw StartError(fmt::format("cannot start {}: only stderr can be merged", program));
  }
  bool uses_append = opts.out == Output::Append || opts.err == Output::Append;
  if (uses_append && opts.append_to.empty()) {
    throw StartError(fmt::format("cannot start {}: no file to append the output to", program));
  }

  auto impl = std::make_unique<Impl>();
  impl->program = program;
  impl->group = opts.group;
  impl->timeout = opts.timeout;
  impl->kill_grace = opts.kill_grace;

  // The parent's ends (read ends of pipes) and the child's ends (closed once it runs).
  Fd in_fd, null_out, append_fd, out_r, out_w, err_r, err_w;
  Fd input_w;
  if (opts.input == Input::Null) in_fd = open_or_throw("/dev/null", O_RDONLY, program);
  if (opts.input == Input::Pipe) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      throw_start(fmt::format("cannot start {}", program), errno);
    in_fd = Fd(pair[0]);
    input_w = Fd(pair[1]);
    // The child only reads it, this process only writes it.
    ::shutdown(pair[0], SHUT_WR);
    ::shutdown(pair[1], SHUT_RD);
  }
  if (opts.out == Output::Null || opts.err == Output::Null) {
    null_out = open_or_throw("/dev/null", O_WRONLY, program);
  }
  if (uses_append) append_fd = open_or_throw(opts.append_to, O_WRONLY | O_APPEND | O_CREAT, program);
  if (opts.out == Output::Capture) std::tie(out_r, out_w) = make_pipe(program);
  if (opts.err == Output::Capture) std::tie(err_r, err_w) = make_pipe(program);
  auto [wake_r, wake_w] = make_pipe(program);
  auto [report_r, report_w] = make_pipe(program);

  auto target = [&](Output o, const Fd& pipe_w) {
    switch (o) {
      case Output::Capture: return pipe_w.get();
      case Output::Null: return null_out.get();
      case Output::Append: return append_fd.get();
      default: return -1;
    }
  };
  Plan plan;
  plan.path = prep.path.c_str();
  plan.argv = prep.c_argv.data();
  plan.envp = prep.c_env.data();
  plan.cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
  plan.group = opts.group;
  plan.parent_death_signal = opts.parent_death_signal;
  plan.parent = ::getpid();
  plan.fds[0] = in_fd.get();
  plan.fds[1] = target(opts.out, out_w);
  plan.fds[2] = target(opts.err, err_w);
  plan.err_to_out = opts.err == Output::Merge;
  if (opts.memory_limit) plan.data_limit = std::max<rlim_t>(*opts.memory_limit, 1);

  pid_t pid;
  {
    AllSignalsBlocked blocked;
    pid = spawn_child(plan, report_w.get());
  }
  if (pid < 0) throw_start(fmt::format("cannot start {}", program), errno);
  // Settle the group from this side too, so that a signal to -pid right after start cannot miss.
  if (opts.group == Group::NewGroup) ::setpgid(pid, pid);

  in_fd.reset();
  null_out.reset();
  append_fd.reset();
  out_w.reset();
  err_w.reset();
  report_w.reset();

  // End of file here means the exec happened (the report pipe is close-on-exec).
  Report report{};
  if (read_full(report_r.get(), &report, sizeof report) == sizeof report) {
    waitpid_retry(pid, nullptr, 0);
    throw_report(report, program, opts);
  }

  impl->pid = pid;
  impl->input = std::move(input_w);
  impl->wake_r = std::move(wake_r);
  impl->wake_w = std::move(wake_w);
  impl->out_stream.sink = &impl->out;
  impl->err_stream.sink = &impl->err;
  impl->out_stream.held = &impl->held;
  impl->err_stream.held = &impl->held;
  impl->out_stream.fd = out_r.release();
  impl->err_stream.fd = err_r.release();
  impl->out_stream.on_line = opts.on_out_line;
  impl->err_stream.on_line = opts.on_err_line;
  impl->output_done = impl->out_stream.fd < 0 && impl->err_stream.fd < 0;

  Impl* raw = impl.get();
  try {
    raw->reaper = std::thread([raw] { raw->reap(); });
    if (!raw->output_done) raw->reader = std::thread([raw] { raw->read_output(); });
    if (raw->timeout) raw->timer = std::thread([raw] { raw->watch_timeout(); });
  } catch (const std::system_error& e) {
    // ~Impl kills and reaps through the reaper when it runs; without one, do it here.
    if (!raw->reaper.joinable()) {
      ::kill(opts.group == Group::Inherit ? pid : -pid, SIGKILL);
      waitpid_retry(pid, nullptr, 0);
      raw->reaped = true;
      raw->out_stream.finish();
      raw->err_stream.finish();
    } else if (!raw->reader.joinable()) {
      raw->out_stream.finish();
      raw->err_stream.finish();
    }
    throw StartError(fmt::format("cannot start {}: {}", program, e.what()));
  }
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

pid_t Child::pid() const { return impl_->pid; }

Result Child::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait(lock, [&] { return impl_->reaped && impl_->output_done; });
  return impl_->result_locked();
}

std::optional<Result> Child::wait_for(std::chrono::duration<double> timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!threads::clock()->wait_for(lock, impl_->cv, timeout, {}, [&] { return impl_->reaped && impl_->output_done; })) {
    return std::nullopt;
  }
  return impl_->result_locked();
}

bool Child::finished() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->reaped;
}

bool Child::signal(int sig) { return impl_->send(sig); }

bool Child::write_input(std::string_view text) {
  const std::lock_guard lock(impl_->input_mutex);
  const int fd = impl_->input.get();
  if (fd < 0) return false;
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Child::close_input() {
  const std::lock_guard lock(impl_->input_mutex);
  impl_->input.reset();
}

Result run(const Options& opts) { return Child::start(opts)->wait(); }

// ---- look-up and detached children -----------------------------------------------------------

std::optional<std::string> command_of(pid_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return std::string();
  Options opts;
  opts.argv = {"ps", "-o", "command=", "-p", std::to_string(pid)};
  opts.out = Output::Capture;
  opts.err = Output::Null;
  opts.timeout = timeout;
  try {
    const Result result = run(opts);
    if (result.timed_out) return std::nullopt;
    std::string_view out = result.out;
    const auto end = out.find('\n');
    if (end != std::string_view::npos) out = out.substr(0, end);
    const auto first = out.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return std::string();
    return std::string(out.substr(first, out.find_last_not_of(" \t\r") - first + 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string which(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return is_executable_file(path) ? path : std::string();
  }
  const char* path = std::getenv("PATH");
  return search_path(name, path ? path : kDefaultPath);
}

pid_t spawn_detached(const Options& opts) {
  Prepared prep(opts);
  const std::string& program = prep.program;

  Fd in_fd = open_or_throw("/dev/null", O_RDONLY, program);
  Fd out_fd = opts.append_to.empty() ? open_or_throw("/dev/null", O_WRONLY, program)
                                     : open_or_throw(opts.append_to, O_WRONLY | O_APPEND | O_CREAT, program);
  auto [report_r, report_w] = make_pipe(program);
  auto [pid_r, pid_w] = make_pipe(program);

  Plan plan;
  plan.path = prep.path.c_str();
  plan.argv = prep.c_argv.data();
  plan.envp = prep.c_env.data();
  plan.cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
  plan.group = Group::NewSession;
  plan.fds[0] = in_fd.get();
  plan.fds[1] = out_fd.get();
  plan.err_to_out = true;

  pid_t middle;
  {
    AllSignalsBlocked blocked;
    middle = ::fork();
    if (middle == 0) {
      // The intermediate process: start the real child and leave at once, so the child is
      // re-parented and reaped by init. _Fork runs no atfork handlers (they may take locks that
      // other threads of the parent held at the first fork).
      pid_t grandchild = ::_Fork();
      if (grandchild == 0) exec_child(plan, report_w.get());
      if (grandchild < 0) fail_child(report_w.get(), kStageFork);
      write_all(pid_w.get(), &grandchild, sizeof grandchild);
      ::_exit(0);
    }
  }
  if (middle < 0) throw_start(fmt::format("cannot start {}", program), errno);
  in_fd.reset();
  out_fd.reset();
  report_w.reset();
  pid_w.reset();
  waitpid_retry(middle, nullptr, 0);

  pid_t grandchild = -1;
  if (read_full(pid_r.get(), &grandchild, sizeof grandchild) != sizeof grandchild) grandchild = -1;
  Report report{};
  if (read_full(report_r.get(), &report, sizeof report) == sizeof report) {
    throw_report(report, program, opts);
  }
  if (grandchild <= 0) throw StartError(fmt::format("cannot start {}", program));
  return grandchild;
}

namespace {

// The fields of /proc/<pid>/stat from the state (field 3) on. The command name (field 2) stands in
// parentheses and may hold blanks and parentheses itself: the fields after it start past the last
// ')'. nullopt when the process is gone or the platform has no /proc.
std::optional<std::string> stat_fields(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string stat;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    stat.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  return stat.substr(close + 1);
}

}  // namespace

std::optional<unsigned long long> start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = stat_fields(pid);
  if (!stat) return std::nullopt;
  std::size_t at = 0;
  for (int field = 3; field <= 22; ++field) {
    while (at < stat->size() && (*stat)[at] == ' ') ++at;
    const std::size_t end = std::min(stat->find(' ', at), stat->size());
    if (at >= end) return std::nullopt;
    if (field == 22) {
      const std::string word = stat->substr(at, end - at);
      if (word.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
      return std::stoull(word);
    }
    at = end;
  }
  return std::nullopt;
}

bool still_runs(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const auto stat = stat_fields(pid);
  if (!stat) return true;  // no /proc: the signal check is all there is
  const std::size_t state = stat->find_first_not_of(' ');
  return state == std::string::npos || (*stat)[state] != 'Z';
}

}  // namespace qel::process

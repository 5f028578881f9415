#include "qel/core/stdout_check.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "qel/core/errors.hpp"

namespace qel {

namespace {

std::atomic<bool> g_stdout_was_closed{false};

// Whether stdout's reader has gone away: a pipe or socket whose other end is closed polls as an
// error or a hang-up.
bool reader_gone() {
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Flushes both streams; the errno of the failed write, when one failed now or earlier.
std::optional<int> stdout_error() {
  errno = 0;
  std::cout.flush();
  const bool stream_failed = std::cout.fail();
  const int flushed = std::fflush(stdout);
  const int err = errno;
  if (g_stdout_was_closed.load()) return EBADF;
  if (!stream_failed && flushed == 0 && !std::ferror(stdout)) return std::nullopt;
  if (err != 0) return err;
  // The sticky error flag may be all that is left of a failure during the run: a reader that
  // went away, else the disk, the usual cause.
  return reader_gone() ? EPIPE : ENOSPC;
}

}  // namespace

void open_standard_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, and every lower one is open by now: this is `fd`.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      static const char message[] = "cannot open /dev/null in place of a closed standard stream\n";
      [[maybe_unused]] const auto written = ::write(2, message, sizeof message - 1);
      ::_exit(1);
    }
    if (fd == 1) g_stdout_was_closed.store(true);
  }
  std::signal(SIGPIPE, SIG_IGN);
}

bool stdout_failed() { return stdout_error().has_value(); }

int finish_stdout(int code, std::string_view program) {
  const std::optional<int> err = stdout_error();
  if (!err) return code;
  std::cerr << program << ": error writing standard output: " << errno_text(*err) << "\n";
  std::cerr.flush();
  return code != 0 ? code : 1;
}

}  // namespace qel

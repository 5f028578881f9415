#include "qel/core/stdout_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "qel/core/errors.hpp"

namespace qel {

namespace {

std::atomic<bool> g_stdout_was_closed{false};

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
}

int finish_stdout(int code, std::string_view program) {
  errno = 0;
  std::cout.flush();
  const bool stream_failed = std::cout.fail();
  const int flushed = std::fflush(stdout);
  const int err = errno;
  const bool was_closed = g_stdout_was_closed.load();
  if (!stream_failed && flushed == 0 && !std::ferror(stdout) && !was_closed) return code;
  // The sticky error flag may be all that is left of a failure during the run; then the reason is
  // the disk's, the usual cause.
  const std::string reason = errno_text(was_closed ? EBADF : err != 0 ? err : ENOSPC);
  std::cerr << program << ": error writing standard output: " << reason << "\n";
  std::cerr.flush();
  return code != 0 ? code : 1;
}

}  // namespace qel

#include "qel/core/stdout_check.hpp"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "qel/core/errors.hpp"

namespace qel {

int finish_stdout(int code, std::string_view program) {
  errno = 0;
  std::cout.flush();
  const bool stream_failed = std::cout.fail();
  const int flushed = std::fflush(stdout);
  const int err = errno;
  if (!stream_failed && flushed == 0 && !std::ferror(stdout)) return code;
  // The sticky error flag may be all that is left of a failure during the run; then the reason is
  // the disk's, the usual cause.
  const std::string reason = errno_text(err != 0 ? err : ENOSPC);
  std::cerr << program << ": error writing standard output: " << reason << "\n";
  std::cerr.flush();
  return code != 0 ? code : 1;
}

}  // namespace qel

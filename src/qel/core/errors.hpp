// Error kinds shared by every module.
#pragma once

#include <csignal>
#include <stdexcept>
#include <string>

namespace qel {

// Base of the system's own error kinds: the text is the user-facing message.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A request to end the process with a code, as a verb's early exit. Deliberately not a
// std::exception, so that `catch (const std::exception&)` never swallows it.
struct ExitRequest {
  int code = 0;
};

// An interrupt (SIGINT, SIGTERM) unwinding the current work. Not a std::exception either.
struct Interrupted {
  int signal = SIGINT;
};

// The errno description as the platform gives it ("No such file or directory"); thread-safe.
std::string errno_text(int err);

}  // namespace qel

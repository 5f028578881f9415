#include "qel/core/errors.hpp"

#include <cstring>

namespace qel {

namespace {

// strerror_r comes in two shapes: the GNU one returns the text (maybe not in the buffer), the
// POSIX one fills the buffer and returns 0 on success. Overloads pick whichever the C library has.
[[maybe_unused]] const char* pick_text(const char* returned, const char* /*buf*/) { return returned; }
[[maybe_unused]] const char* pick_text(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }

}  // namespace

std::string errno_text(int err) {
  char buf[256] = {};
  const char* text = pick_text(::strerror_r(err, buf, sizeof buf), buf);
  if (!text || !*text) return "Unknown error " + std::to_string(err);
  return text;
}

}  // namespace qel

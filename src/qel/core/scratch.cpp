/*
 * Creates a uniquely named folder on construction and deletes its tree on destruction, reporting
 * only creation failures.
 */
#include "qel/core/scratch.hpp"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"

namespace qel::files {

ScratchDir::ScratchDir(const std::string& parent, const std::string& prefix) {
  try {
    paths::make_dirs(parent, 0700);
  } catch (const std::exception& e) {
    throw FileError(e.what());
  }
  std::string templ = paths::join(parent, prefix + "XXXXXX");
  // mkdtemp overwrites the X's in place, so templ then holds the real path.
  if (::mkdtemp(templ.data()) == nullptr) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    FileError e(parent + ": " + errno_text(err));
    e.err = err;
    throw e;
  }
  path_ = std::move(templ);
}

ScratchDir::~ScratchDir() {
  // Filesystem errors land here unread: an exception leaving a destructor would end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qel::files

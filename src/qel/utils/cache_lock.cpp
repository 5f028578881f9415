/*
 * Asks the kernel, through a POSIX record-lock query, whether another process's lock on the file
 * conflicts, and names the holder's process id if so.
 */
#include "qel/utils/cache_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qel::utils::cache_lock {

std::pair<bool, std::string> ensure_cache_available(const std::string& cache_path) {
  const int fd = ::open(cache_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {true, ""};
  struct flock probe {};
  // A write probe conflicts with shared and exclusive locks alike, so a reader's lock is found
  // too.
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;
  const int r = ::fcntl(fd, F_GETLK, &probe);
  ::close(fd);
  if (r != 0 || probe.l_type == F_UNLCK) return {true, ""};
  return {false, "the cache is in use by process " + std::to_string(probe.l_pid)};
}

}  // namespace qel::utils::cache_lock

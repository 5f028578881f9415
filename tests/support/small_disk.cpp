/*
 * Makes writes fail for real by asking the kernel: one class mounts a tmpfs of a fixed size, the
 * other sets a file's immutable attribute. Each constructor records a refusal as text instead of
 * throwing, and each destructor undoes only what its constructor managed to do.
 */
#include "support/small_disk.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace qel::testing {

SmallDisk::SmallDisk(const std::string& folder, std::size_t kib) : folder_(folder) {
  std::filesystem::create_directories(folder_);
  const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0)
    why_not_ = std::string("cannot mount a small tmpfs here (") + std::strerror(errno) + ")";
}

SmallDisk::~SmallDisk() {
  // A detached unmount succeeds even while a file on the disk is still open; the folder can be
  // removed only once nothing is mounted on it.
  if (mounted()) ::umount2(folder_.c_str(), MNT_DETACH);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

long long SmallDisk::free_bytes() const {
  struct statvfs st {};
  if (::statvfs(folder_.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

void SmallDisk::fill(const std::string& path, long long leave) const {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string block(4096, 'x');
  while (free_bytes() > leave) {
    // The room is measured anew before each write: with 12288 bytes free and 8192 to leave, one
    // block of 4096 goes out. A failed measurement (-1) ends the loop for any `leave` from zero
    // up.
    const long long room = free_bytes() - leave;
    const auto n = static_cast<std::size_t>(std::min<long long>(room, static_cast<long long>(block.size())));
    if (::write(fd, block.data(), n) <= 0) break;
  }
  ::close(fd);
}

namespace {

// Sets or clears the immutable attribute; "" or why it could not.
std::string immutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::strerror(errno);
  int flags = 0;
  std::string why;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    why = std::strerror(errno);
  } else {
    // The flags just read are written back with one bit changed, so the file's other attributes
    // survive.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) why = std::strerror(errno);
  }
  ::close(fd);
  return why;
}

}  // namespace

Immutable::Immutable(const std::string& path) : path_(path) {
  const std::string why = immutable(path_, true);
  if (!why.empty()) why_not_ = "cannot make " + path_ + " immutable here (" + why + ")";
}

Immutable::~Immutable() {
  // An immutable file cannot be deleted, so this object must end before the folder holding the
  // file is removed.
  if (set()) immutable(path_, false);
}

}  // namespace qel::testing

#include "qel/core/files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "qel/core/paths.hpp"
#include "qel/core/timefmt.hpp"

namespace qel::files {

namespace {

[[noreturn]] void fail(std::string_view path, int err) {
  FileError e(std::string(path) + ": " + errno_text(err));
  e.err = err;
  throw e;
}

// A path with a NUL byte would silently name a shorter one at the system call.
std::string checked(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    std::string shown;  // an exception text ends at the first NUL, so spell it out
    for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    fail(shown, EINVAL);
  }
  return std::string(path);
}

// Closes a descriptor at scope end unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void release() { fd_ = -1; }
  // Closes now and reports the error close gives (a delayed write error shows up here).
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

// 0 or the errno of the first failed write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The process umask without changing it: umask(2) can only be read by setting it, which races
// with files other threads create meanwhile, so /proc is asked first.
mode_t current_umask() {
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned value = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        found = true;
        break;
      }
    }
    std::fclose(f);
    if (found) return static_cast<mode_t>(value);
  }
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Appends what `fd` holds up to its end to `out`, calling `after_read` after every read (where a
// limit is checked); a failed read throws FileError for `path`.
template <class AfterRead>
void read_to_end(int fd, std::string_view path, std::string& out, AfterRead after_read) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    after_read();
  }
}

}  // namespace

std::string read_text(std::string_view path) {
  const std::string p = checked(path);
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(path, errno);
  if (S_ISDIR(st.st_mode)) fail(path, EISDIR);
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  read_to_end(fd.get(), path, out, [] {});
  return out;
}

namespace {

[[noreturn]] void too_large(std::string_view path, std::size_t max_bytes) {
  FileError e(std::string(path) + ": larger than " + std::to_string(max_bytes >> 20) + " MiB, refused");
  e.err = EFBIG;
  throw e;
}

}  // namespace

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

RegularFile open_regular(std::string_view path, std::size_t max_bytes) {
  const std::string p = checked(path);
  // Non-blocking, so that opening a FIFO with no writer returns at once instead of hanging.
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) fail(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(path, errno);
  if (S_ISDIR(st.st_mode)) fail(path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    FileError e(std::string(path) + ": not a regular file, refused");
    e.err = EINVAL;
    throw e;
  }
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) too_large(path, max_bytes);
  RegularFile file(fd.get(), static_cast<unsigned long long>(st.st_size));
  fd.release();
  return file;
}

std::string read_regular_text(std::string_view path, std::size_t max_bytes) {
  RegularFile file = open_regular(path, max_bytes);
  std::string out;
  out.reserve(static_cast<std::size_t>(file.size()));
  read_to_end(file.fd(), path, out, [&] {
    if (out.size() > max_bytes) too_large(path, max_bytes);  // grew while being read
  });
  return out;
}

std::optional<std::string> try_read_regular_text(std::string_view path, std::size_t max_bytes) {
  try {
    return read_regular_text(path, max_bytes);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

std::optional<std::string> try_read_text(std::string_view path) {
  try {
    return read_text(path);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

namespace {

// Writes `data` to a private temporary file beside `target` (mkstemp), with `final_mode` (and the
// owner of `old`, when given and we may), synced and closed; returns its path. On failure the
// temporary file is removed and FileError naming `path` is thrown.
std::string write_temporary(std::string_view path, const std::string& target, std::string_view data, mode_t final_mode,
                            const struct stat* old, std::string_view tag) {
  std::string dir = paths::dirname(target);
  if (dir.empty()) dir = ".";
  // Named after the target so a leftover is recognisable (and after its writer, when tagged), cut
  // so the name stays within NAME_MAX.
  const std::string tagged = tag.empty() ? std::string() : std::string(tag.substr(0, 40)) + "-";
  std::string tmp = paths::join(dir, "." + paths::basename(target).substr(0, 200) + ".tmp-" + tagged + "XXXXXX");
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) fail(path, errno);

  int err = write_all(fd.get(), data);
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  if (!err && ::fchmod(fd.get(), final_mode) != 0) err = errno;
  if (!err && old && (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
    // Keep the owner when we may (as root); a user cannot give files away, so failing is fine.
    [[maybe_unused]] const int ignored = ::fchown(fd.get(), old->st_uid, old->st_gid);
  }
  const int close_err = fd.close();
  if (!err) err = close_err;
  if (err) {
    ::unlink(tmp.c_str());
    fail(path, err);
  }
  return tmp;
}

// Makes the rename of a new name durable; the data is already safe, so a failure is not reported.
void sync_folder_of(const std::string& target) {
  std::string dir = paths::dirname(target);
  if (dir.empty()) dir = ".";
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
}

}  // namespace

void write_atomic(std::string_view path, std::string_view data, std::optional<mode_t> mode, std::string_view temp_tag) {
  const std::string target = checked(path);

  // The mode of what is being replaced counts only when it is a regular file: a link at the
  // target is replaced as an entry, and its target's mode is none of our business.
  struct stat old {};
  const bool replacing_file = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  mode_t final_mode = 0;
  if (replacing_file) {
    final_mode = old.st_mode & 0777;
  } else if (mode) {
    final_mode = *mode & 0777;
  } else {
    final_mode = 0666 & ~current_umask();
  }
  const std::string tmp = write_temporary(path, target, data, final_mode, replacing_file ? &old : nullptr, temp_tag);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail(path, err);
  }
  sync_folder_of(target);
}

void write_new(std::string_view path, std::string_view data, std::optional<mode_t> mode, std::string_view temp_tag) {
  const std::string target = checked(path);
  const mode_t final_mode = mode ? (*mode & 0777) : (0666 & ~current_umask());
  const std::string tmp = write_temporary(path, target, data, final_mode, nullptr, temp_tag);
  // The name is taken in one step, and only when free: whatever is there (a file, a link, a
  // folder) stays as it is.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail(path, err);
  }
  sync_folder_of(target);
}

namespace {

// Creates the next free "<source>.<stamp>[-N].bak" exclusively (O_EXCL: an earlier backup, or
// anything planted under its name, links included, is never opened, so it cannot be
// overwritten). Returns the open descriptor and the backup's path.
std::pair<int, std::string> create_backup(const std::string& source, bool hyphen, mode_t mode) {
  const std::string stamp = timefmt::format_local(timefmt::now(), hyphen ? "%Y%m%d-%H%M%S" : "%Y%m%d%H%M%S");
  const std::string base = source + "." + stamp;
  constexpr int MAX_TRIES = 10000;
  for (int n = 0;; ++n) {
    if (n == MAX_TRIES) fail(base + ".bak", EEXIST);
    std::string backup = n == 0 ? base + ".bak" : base + "-" + std::to_string(n) + ".bak";
    const int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return {fd, std::move(backup)};
    if (errno != EEXIST) fail(backup, errno);
  }
}

// Gives a freshly written backup exactly `mode` (the umask may have narrowed it), syncs and closes
// it; on failure the backup is removed and the error thrown, naming `failed_path`.
void finish_backup(Fd& out, const std::string& backup, mode_t mode, int err, const std::string& failed_path) {
  if (!err && ::fchmod(out.get(), mode) != 0) err = errno;
  if (!err && ::fsync(out.get()) != 0) err = errno;
  const int close_err = out.close();
  if (!err) err = close_err;
  if (err) {
    ::unlink(backup.c_str());
    fail(failed_path.empty() ? backup : failed_path, err);
  }
}

}  // namespace

std::string write_backup(std::string_view path, bool hyphen) {
  const std::string source = checked(path);
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail(path, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) fail(path, errno);
  if (S_ISDIR(st.st_mode)) fail(path, EISDIR);
  const mode_t mode = st.st_mode & 0777;

  auto [out_fd, backup] = create_backup(source, hyphen, mode);
  Fd out(out_fd);
  int err = 0;
  bool reading = false;  // whose name goes into the message: the original's or the backup's
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      reading = true;
      break;
    }
    if (n == 0) break;
    err = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)));
    if (err) break;
  }
  finish_backup(out, backup, mode, err, reading ? source : std::string());
  return backup;
}

std::string write_backup_text(std::string_view path, std::string_view text, bool hyphen) {
  const std::string source = checked(path);
  struct stat st {};
  const mode_t mode = ::stat(source.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  auto [out_fd, backup] = create_backup(source, hyphen, mode);
  Fd out(out_fd);
  finish_backup(out, backup, mode, write_all(out.get(), text), std::string());
  return backup;
}

namespace {

// Renames `path` to the first free "<base>[-N]<suffix>", never over anything.
std::string rename_to_free(std::string_view path, const std::string& base, const std::string& suffix) {
  const std::string source = checked(path);
  constexpr int MAX_TRIES = 10000;
  for (int n = 0; n < MAX_TRIES; ++n) {
    std::string to = n == 0 ? base + suffix : base + "-" + std::to_string(n) + suffix;
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST) fail(path, errno);
  }
  fail(base + suffix, EEXIST);
}

}  // namespace

std::string move_to_backup(std::string_view path, bool hyphen) {
  const std::string stamp = timefmt::format_local(timefmt::now(), hyphen ? "%Y%m%d-%H%M%S" : "%Y%m%d%H%M%S");
  return rename_to_free(path, checked(path) + "." + stamp, ".bak");
}

std::string move_aside(std::string_view path, std::string_view word) {
  const std::string stamp = timefmt::format_local(timefmt::now(), "%Y%m%d-%H%M%S");
  return rename_to_free(path, checked(path) + "." + std::string(word) + "-" + stamp, "");
}

std::optional<std::string> replace_with_backup(std::string_view path, std::string_view data, bool hyphen) {
  const std::string target = checked(path);
  struct stat old {};
  if (::lstat(target.c_str(), &old) != 0) {
    if (errno != ENOENT) fail(path, errno);
    write_atomic(target, data);
    return std::nullopt;
  }
  const bool was_file = S_ISREG(old.st_mode);
  const std::string backup = move_to_backup(target, hyphen);
  try {
    write_atomic(target, data, was_file ? std::optional<mode_t>(old.st_mode & 0777) : std::nullopt);
  } catch (const FileError&) {
    // Nothing new took the name: the old entry goes back to it (never over something else).
    ::renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    throw;
  }
  if (was_file && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Keep the owner when we may (as root); a user cannot give files away, so failing is fine.
    [[maybe_unused]] const int ignored = ::lchown(target.c_str(), old.st_uid, old.st_gid);
  }
  return backup;
}

namespace {

// 0 or the errno of the first failed positioned write.
int pwrite_all(int fd, std::string_view data) {
  off_t at = 0;
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return 0;
}

// Writes `data` over the file's bytes from the start and cuts the file to its length, then syncs.
// The old blocks are overwritten before the file grows, so a shorter old text always fits back.
int overwrite(int fd, std::string_view data) {
  int err = pwrite_all(fd, data);
  if (!err && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  return err;
}

}  // namespace

std::string rewrite_in_place(std::string_view path, std::string_view new_text, std::optional<std::string_view> old_text,
                             bool hyphen) {
  const std::string target = checked(path);
  // Non-blocking only for the open, so a FIFO planted at the path cannot hang it.
  Fd fd(::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) fail(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(path, errno);
  if (!S_ISREG(st.st_mode)) {
    FileError e(std::string(path) + ": not a regular file, refused");
    e.err = EINVAL;
    throw e;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  // The bytes on disk, to put back should the new text not go in whole.
  std::string current;
  current.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, errno);
    }
    if (n == 0) break;
    current.append(buf, static_cast<std::size_t>(n));
    at += n;
  }

  const mode_t mode = st.st_mode & 0777;
  auto [out_fd, backup] = create_backup(target, hyphen, mode);
  Fd out(out_fd);
  finish_backup(out, backup, mode, write_all(out.get(), old_text ? *old_text : current), std::string());
  {
    std::string dir = paths::dirname(backup);
    Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) ::fsync(dfd.get());
  }

  if (const int err = overwrite(fd.get(), new_text)) {
    std::string text = std::string(path) + ": " + errno_text(err);
    if (overwrite(fd.get(), current) == 0) {
      text += "; its old text was put back";
    } else {
      text += "; putting its old text back failed too — it is kept in " + backup;
    }
    FileError e(text);
    e.err = err;
    throw e;
  }
  return backup;
}

void append_text(std::string_view path, std::string_view data, mode_t mode) {
  Fd fd(::open(checked(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (fd.get() < 0) fail(path, errno);
  if (const int err = write_all(fd.get(), data)) fail(path, err);
  if (const int err = fd.close()) fail(path, err);
}

std::optional<FileId> file_id(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

bool same_file(std::string_view a, std::string_view b) {
  const auto first = file_id(a);
  return first && first == file_id(b);
}

std::optional<std::string> owner_and_mode(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* user = nullptr;
  struct group gr {};
  struct group* group = nullptr;
  ::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &user);
  const std::string owner = user ? user->pw_name : std::to_string(st.st_uid);
  ::getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &group);
  const std::string group_name = group ? group->gr_name : std::to_string(st.st_gid);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "owner " + owner + ", group " + group_name + ", mode " + mode;
}

FileLock::FileLock(std::string_view path) {
  const std::string name = checked(path);
  fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) fail(path, errno);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd_);
    fail(path, err);
  }
}

FileLock::~FileLock() { ::close(fd_); }

}  // namespace qel::files

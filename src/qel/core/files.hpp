// Reading and writing files safely.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>

#include "qel/core/errors.hpp"

namespace qel::files {

struct FileError : Error {
  using Error::Error;
  int err = 0;
};

// Whole file as bytes; throws FileError "<path>: <platform words>" with `err` set (a folder at the
// path gives EISDIR).
std::string read_text(std::string_view path);
// The largest file of the user's project (a model, a seed, a settings or properties file) that
// is read as text.
inline constexpr std::size_t MAX_PROJECT_FILE_BYTES = 64u << 20;
// The largest data file or artifact of dbt's (a seed, manifest.json, run_results.json) that is read
// whole.
inline constexpr std::size_t MAX_LARGE_FILE_BYTES = 1u << 30;

// As read_text, for every file that outside hands may have replaced (a project file, an artifact):
// anything but a regular file (a FIFO, a device such as /dev/zero) is refused with "<path>: not a
// regular file, refused", and a file over `max_bytes` with "<path>: larger than N MiB, refused",
// before it is read whole. read_text is for the system's own files (/proc, its records).
std::string read_regular_text(std::string_view path, std::size_t max_bytes = MAX_PROJECT_FILE_BYTES);
// As read_regular_text, but absent instead of throwing when the file is missing or cannot be read.
std::optional<std::string> try_read_regular_text(std::string_view path, std::size_t max_bytes = MAX_PROJECT_FILE_BYTES);

// A regular file open for reading, with its size when opened; the descriptor is closed at the end
// unless released.
class RegularFile {
 public:
  RegularFile(int fd, unsigned long long size) : fd_(fd), size_(size) {}
  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  int fd() const { return fd_; }
  unsigned long long size() const { return size_; }
  // The descriptor, now the caller's to close.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
  unsigned long long size_;
};
// Opens a file as read_regular_text reads it, with the same refusals (anything but a regular
// file, one over `max_bytes`), without reading it: for a caller that sends it on from the file
// (an HTTP answer), so it is never held whole in memory.
RegularFile open_regular(std::string_view path, std::size_t max_bytes = MAX_PROJECT_FILE_BYTES);

// As read_text, but absent instead of throwing when the file cannot be read.
std::optional<std::string> try_read_text(std::string_view path);

// Write through a private temporary file (mkstemp) in the same folder, fsync, then rename over the
// target. The replaced regular file's mode is kept, else `mode`, else 0666 less the umask. A link at
// the target is replaced by the new file, never followed. On failure the temporary file is removed
// and FileError "<path>: <platform words>" is thrown. The temporary file is named
// ".<name>.tmp-<temp_tag>-XXXXXX" (".<name>.tmp-XXXXXX" without a tag): a tag that names the writer
// lets a later sweep tell the leftover of a writer killed midway from a write under way.
void write_atomic(std::string_view path, std::string_view data, std::optional<mode_t> mode = {},
                  std::string_view temp_tag = {});
// As write_atomic, for a name that must be new: the written file takes the name in one step, only
// when nothing (a file, a link, a folder) is there. Throws FileError with `err` EEXIST when
// something is, and nothing is replaced; the temporary file never stays.
void write_new(std::string_view path, std::string_view data, std::optional<mode_t> mode = {},
               std::string_view temp_tag = {});

// Copy `path` to "<path>.<stamp>.bak" (stamp local time, "%Y%m%d-%H%M%S" when hyphen else
// "%Y%m%d%H%M%S"), keeping its mode. An existing backup is never overwritten: "-1", "-2", ... go
// before ".bak". The backup is created exclusively (O_EXCL), so nothing at a taken name, links
// included, is ever opened. Returns the backup's path; throws FileError.
std::string write_backup(std::string_view path, bool hyphen = true);
// As write_backup, but the backup holds `text` (the file's old text as the caller read it) rather
// than a copy of the file; its mode is the file's, or 0600 when the file is gone.
std::string write_backup_text(std::string_view path, std::string_view text, bool hyphen = true);

// Renames whatever is at `path` (a folder whole, a file, a link itself) to the next free
// "<path>.<stamp>[-N].bak" as write_backup names it; a taken name is never replaced (the rename
// refuses to overwrite). Returns the backup's path; throws FileError.
std::string move_to_backup(std::string_view path, bool hyphen = true);

// Renames whatever is at `path` (a file, a link itself, a folder whole) to the next free
// "<path>.<word>-<stamp>[-N]" (stamp local time, "%Y%m%d-%H%M%S"), never replacing anything: a
// file of qel's own that cannot be used is set aside so, kept, and no later run reads it again
// (a `.bak` name would be the backup cleaner's to remove). Returns the new path; throws FileError
// (`err` ENOENT when nothing is at `path`, as when another process set it aside first).
std::string move_aside(std::string_view path, std::string_view word);

// Replaces whatever is at `path` by a new file holding `data`: the old entry itself (a file, a
// hard link, a symbolic link, a folder whole) is first moved to its backup name as move_to_backup
// names it, then the new file is made at `path` as write_atomic makes it, with the old regular
// file's mode (and owner, where that may be given). So any other name of the old file (a hard
// link elsewhere, a link's target) keeps the old text. When the new file cannot be written, the
// backup is moved back and FileError is thrown. Returns the backup's path, nullopt when nothing
// was at `path`.
std::optional<std::string> replace_with_backup(std::string_view path, std::string_view data, bool hyphen = true);

// Rewrites a file of the user's in place. The file is opened for writing first (following links,
// so a symbolic link keeps pointing where it did and a hard link stays one file): one that may
// not be written, or is not a regular file, is refused with FileError "<path>: <platform words>"
// and nothing is written. Then the backup ("<path>.<stamp>.bak" as write_backup names it) is
// written and flushed, holding `old_text` when given (the text as the caller read it) or else the
// file's current bytes. Then `new_text` is written over the file's own bytes and the file cut to
// its length, so its mode and owner stay. A write that fails midway (a full disk, a size limit)
// puts the old bytes back and throws FileError "<path>: <platform words>; its old text was put
// back". Returns the backup's path.
std::string rewrite_in_place(std::string_view path, std::string_view new_text,
                             std::optional<std::string_view> old_text = std::nullopt, bool hyphen = true);

// Append bytes to a file, creating it with `mode` (less the umask); throws FileError.
void append_text(std::string_view path, std::string_view data, mode_t mode = 0644);

// A file by its device and inode: the one identity of a file, whatever path names it (a
// symbolic link, a hard link, the file's own name).
struct FileId {
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  bool operator==(const FileId&) const = default;
};
// The file (or folder) `path` names, links followed; none when nothing is there.
std::optional<FileId> file_id(std::string_view path);
// Whether two paths name one thing that is there: a file and a hard or symbolic link to it.
bool same_file(std::string_view a, std::string_view b);
// Who owns what `path` names and its mode, as a refused write names them ("owner alice, group
// staff, mode 0640"; a name the system does not know as its number); none when nothing is there.
std::optional<std::string> owner_and_mode(std::string_view path);

// An exclusive lock (flock) on the file `path`, made 0644 when missing and never opened through a
// link, held from construction until the object ends: the holders of one path, processes and the
// threads of one process alike, take turns. Construction waits for the lock; throws FileError
// "<path>: <platform words>".
class FileLock {
 public:
  explicit FileLock(std::string_view path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace qel::files

// A seed run's scratch folder under .qel/tmp (or, when the disk of .qel has no room for it beside
// the run's records, in the system's temporary folder on another disk): made and locked while its
// run lives, removed at its end, and swept by a later run when the process that made it is gone.
#include "qel/cli/seed.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel/core/errors.hpp"
#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/utils/materialization_ledger.hpp"

namespace qel::cli::seed {

namespace {

// A run's folder is "seed_run_XXXXXX" ("qel_seed_run_XXXXXX" in the system's temporary folder); it
// holds its mark, locked (flock) for as long as the run's process lives, so a folder whose mark
// nobody holds belongs to a run that ended without cleaning up (Ctrl-C, SIGPIPE, a kill).
constexpr const char* RUN_PREFIX = "seed_run_";
constexpr const char* OUTSIDE_PREFIX = "qel_";
constexpr const char* RUN_MARK = ".alive";

// Bytes free to this process on the disk that holds `folder`; none when it cannot be asked.
std::optional<std::uintmax_t> free_bytes(const std::string& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(vfs.f_bavail) * vfs.f_frsize;
}

std::string megabytes(std::uintmax_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

// The plain files directly inside `dir`, then the folder: only what a run puts there.
void remove_run_folder(const std::string& dir) {
  paths::walk(dir, [&](paths::WalkStep& step) {
    for (const auto& f : step.files) ::unlink(paths::join(step.dir, f).c_str());
    step.dirs.clear();
  });
  ::rmdir(dir.c_str());
}

// Removes the folders under `base` of runs that are no longer alive. A folder being made by a run
// that starts now is not among them: it is made under another name and renamed once locked.
void sweep_dead_runs(const std::string& base, const std::string& prefix) {
  std::vector<std::string> dead;
  paths::walk(base, [&](paths::WalkStep& step) {
    for (const auto& d : step.dirs) {
      const std::string dir = paths::join(step.dir, d);
      if (!text::starts_with(d, prefix) || paths::is_link(dir)) continue;
      const int fd = ::open(paths::join(dir, RUN_MARK).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) {
        if (errno == ENOENT) dead.push_back(dir);  // a run of an earlier qel, which had no mark
        continue;
      }
      // Held until the folder is gone, so nothing can take it over meanwhile.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        remove_run_folder(dir);
      }
      ::close(fd);
    }
    step.dirs.clear();
  });
  for (const auto& dir : dead) remove_run_folder(dir);
}

}  // namespace

std::uintmax_t detail::staging_bytes(const std::vector<std::string>& seeds) {
  std::uintmax_t total = 0;
  for (const auto& seed : seeds) {
    std::error_code ec;
    std::uintmax_t size = 0;
    if (std::filesystem::is_directory(seed, ec)) {
      for (const auto& f : std::filesystem::recursive_directory_iterator(seed, ec))
        if (f.is_regular_file(ec)) size += f.file_size(ec);
    } else {
      size = std::filesystem::file_size(seed, ec);
    }
    total += (ec ? 0 : size) + STAGING_ROOM_BYTES;
  }
  return total;
}

std::uintmax_t detail::records_bytes(const std::string& project_dir, std::size_t seeds) {
  std::error_code ec;
  const std::uintmax_t ledger = std::filesystem::file_size(utils::materialization_ledger::ledger_path(project_dir), ec);
  return (ec ? 0 : ledger) + RECORDS_ROOM_BYTES +
         seeds * (utils::materialization_ledger::ENTRY_ROOM_BYTES + LANDING_ROOM_BYTES);
}

std::string scratch_base(const std::string& project_dir, std::uintmax_t staging, std::uintmax_t records) {
  const std::string inside = paths::join(project_dir, ".qel", "tmp");
  const std::string qel_dir = paths::join(project_dir, ".qel");
  const auto room = free_bytes(paths::is_dir(qel_dir) ? qel_dir : project_dir);
  if (!room || *room >= staging + records) return inside;
  // The loads would take the room the records need: they stage on another disk, when one has it.
  std::error_code ec;
  const std::string outside = std::filesystem::temp_directory_path(ec).string();
  const auto there = ec ? std::nullopt : files::file_id(outside);
  if (there && there->dev != files::file_id(paths::is_dir(qel_dir) ? qel_dir : project_dir).value_or(*there).dev &&
      free_bytes(outside).value_or(0) >= staging)
    return outside;
  throw SeedSetupError("Nothing loaded: " + qel_dir + " has " + megabytes(*room) + " free, and the run needs about " +
                       megabytes(staging) + " to stage its seeds besides " + megabytes(records) +
                       " for its records (no other disk of the temporary folder has the room): free some room and "
                       "run again.");
}

RunTmpDir::RunTmpDir(const std::string& project_dir, const std::string& base_dir) {
  const std::string inside = paths::join(project_dir, ".qel", "tmp");
  const bool outside = !base_dir.empty() && base_dir != inside;
  const std::string base = outside ? base_dir : inside;
  const std::string prefix = outside ? std::string(OUTSIDE_PREFIX) + RUN_PREFIX : RUN_PREFIX;
  if (!outside) paths::make_dirs(base, 0755);
  sweep_dead_runs(base, prefix);
  std::string templ = paths::join(base, "." + prefix + "new_XXXXXX");
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw Error(base + ": " + errno_text(errno));
  const std::string fresh = buf.data();  // mkdtemp makes it 0700
  lock_fd_ = ::open(paths::join(fresh, RUN_MARK).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) {
    const int err = errno;
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
    remove_run_folder(fresh);
    throw Error(fresh + ": " + errno_text(err));
  }
  path_ = paths::join(base, prefix + paths::basename(fresh).substr(("." + prefix + "new_").size()));
  // rename() would replace an empty folder of that name; a live run's never is (it holds its mark).
  if (::rename(fresh.c_str(), path_.c_str()) != 0) path_ = fresh;
}

RunTmpDir::~RunTmpDir() {
  if (path_.empty()) return;
  remove_run_folder(path_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace qel::cli::seed

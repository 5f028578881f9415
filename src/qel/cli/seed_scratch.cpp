// A seed run's scratch folder under .qel/tmp: made and locked while its run lives, removed at its
// end, and swept by a later run when the process that made it is gone.
#include "qel/cli/seed.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qel/core/errors.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"

namespace qel::cli::seed {

namespace {

// A run's folder is "seed_run_XXXXXX"; it holds its mark, locked (flock) for as long as the run's
// process lives, so a folder whose mark nobody holds belongs to a run that ended without cleaning
// up (Ctrl-C, SIGPIPE, a kill).
constexpr const char* RUN_PREFIX = "seed_run_";
constexpr const char* RUN_MARK = ".alive";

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
void sweep_dead_runs(const std::string& base) {
  std::vector<std::string> dead;
  paths::walk(base, [&](paths::WalkStep& step) {
    for (const auto& d : step.dirs) {
      const std::string dir = paths::join(step.dir, d);
      if (!text::starts_with(d, RUN_PREFIX) || paths::is_link(dir)) continue;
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

RunTmpDir::RunTmpDir(const std::string& project_dir) {
  const std::string base = paths::join(project_dir, ".qel", "tmp");
  paths::make_dirs(base, 0755);
  sweep_dead_runs(base);
  std::string templ = paths::join(base, ".seed_new_XXXXXX");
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
  path_ = paths::join(base, RUN_PREFIX + paths::basename(fresh).substr(std::string(".seed_new_").size()));
  // rename() would replace an empty folder of that name; a live run's never is (it holds its mark).
  if (::rename(fresh.c_str(), path_.c_str()) != 0) path_ = fresh;
}

RunTmpDir::~RunTmpDir() {
  if (path_.empty()) return;
  remove_run_folder(path_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace qel::cli::seed

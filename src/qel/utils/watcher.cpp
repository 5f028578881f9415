/*
 * Keeps a snapshot of whether dbt_project.yml reads as a mapping and how many .sql files its model
 * folders hold. start() takes a signature of the files, parses once through refresh(), then polls
 * on a thread that calls refresh() again whenever the signature differs. Each refresh() builds a
 * new WatcherState and swaps the pointer under mutex_, so a reader holding the old one keeps a
 * consistent picture.
 */
#include "qel/utils/watcher.hpp"

#include <sys/stat.h>

#include <chrono>

#include "qel/core/files.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/threads.hpp"
#include "qel/core/timefmt.hpp"
#include "qel/utils/siteprefs.hpp"

namespace qel::utils::watcher {

namespace {

Value error_of(const std::string& cls, const std::string& file, const std::string& message) {
  Value e = Value::object();
  e["cls"] = cls;
  e["file"] = file.empty() ? Value() : Value(file);
  e["line"] = Value();
  e["message"] = message;
  return e;
}

std::vector<std::string> model_paths(const Value& project) {
  return utils::siteprefs::project_paths(project, "model-paths");
}

// The text is only compared for equality, so the nanoseconds need no padding: 5 s and 7 ns with
// 120 bytes give "5.7:120". A file that cannot be examined gives "-", which makes its removal or
// return count as a change.
std::string mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_size);
}

}  // namespace

Value WatcherState::to_json() const {
  Value out = Value::object();
  out["state"] = state;
  out["error"] = error;
  out["watcher"] = watcher;
  out["generation"] = generation;
  out["last_parse_ts"] = last_parse_ts ? Value(*last_parse_ts) : Value();
  out["parse_duration"] = parse_duration ? Value(*parse_duration) : Value();
  out["model_count"] = model_count;
  return out;
}

// state_ is never null from here on; refresh() and stop() dereference it unchecked.
ProjectWatcher::ProjectWatcher(std::string project_dir, std::optional<std::string> profiles_dir)
    : project_dir_(std::move(project_dir)),
      profiles_dir_(std::move(profiles_dir)),
      state_(std::make_shared<WatcherState>()) {}

// Destroying a std::thread that is still joinable would end the process, so the thread is joined
// first.
ProjectWatcher::~ProjectWatcher() { stop(); }

std::string ProjectWatcher::signature() const {
  // dbt_project.yml itself, and every folder under the model paths (a file added, removed or
  // renamed changes its folder's time).
  const std::string project_file = paths::join(project_dir_, "dbt_project.yml");
  std::string sig = mtime_of(project_file);
  // A file that cannot be read watches the default model path; refresh() says what is wrong.
  const Value project = utils::siteprefs::read_siteprefs(project_dir_);
  for (const auto& rel : model_paths(project)) {
    paths::walk(paths::join(project_dir_, rel), [&](paths::WalkStep& step) {
      sig += "|" + step.dir + "@" + mtime_of(step.dir);
      // Editing a file in place leaves its folder's time alone, so each file's own time and size
      // go in too.
      for (const auto& f : step.files) sig += "," + f + "@" + mtime_of(paths::join(step.dir, f));
    });
  }
  return sig;
}

std::shared_ptr<const WatcherState> ProjectWatcher::refresh() {
  const double started = timefmt::now();
  auto next = std::make_shared<WatcherState>();
  std::shared_ptr<const WatcherState> previous = state();
  next->generation = previous->generation + 1;
  // Carried over so that a broken parse still shows when the last good one happened.
  next->last_parse_ts = previous->last_parse_ts;
  next->watcher = previous->watcher;
  try {
    const Value project = utils::siteprefs::read_dbt_project_checked(project_dir_);
    if (!project.is_object()) throw Error("dbt_project.yml is not a mapping");
    long long models = 0;
    for (const auto& rel : model_paths(project)) {
      paths::walk(paths::join(project_dir_, rel), [&](paths::WalkStep& step) {
        for (const auto& f : step.files)
          if (text::ends_with(f, ".sql")) ++models;
      });
    }
    next->state = "ok";
    next->model_count = models;
    next->last_parse_ts = timefmt::now();
  } catch (const files::FileError& e) {
    // Read failures keep their own class because this handler stands before the general one.
    next->state = "broken";
    next->error = error_of("FileError", "dbt_project.yml", e.what());
    next->model_count = previous->model_count;
  } catch (const std::exception& e) {
    next->state = "broken";
    next->error = error_of("ParseError", "dbt_project.yml", e.what());
    next->model_count = previous->model_count;
  }
  next->parse_duration = timefmt::now() - started;
  // The lock covers only the swap; parsing under it would block state() for the whole folder walk.
  std::lock_guard lock(mutex_);
  state_ = next;
  return next;
}

void ProjectWatcher::start(double interval) {
  {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    // Taken before the first parse, so an edit made during that parse differs at the next check.
    last_signature_ = signature();
  }
  // Called with the lock released, because refresh() locks mutex_ itself and a std::mutex cannot
  // be locked twice by one thread.
  refresh();
  auto token = stop_.get_token();
  thread_ = std::thread([this, token, interval] {
    while (threads::interruptible_sleep(threads::Duration(interval), token)) {
      std::string sig = signature();
      bool changed;
      {
        std::lock_guard lock(mutex_);
        changed = sig != last_signature_;
        last_signature_ = sig;
      }
      if (changed) refresh();
    }
  });
}

void ProjectWatcher::stop() {
  stop_.request_stop();
  // Joined before mutex_ is taken, since the watch thread needs that mutex to finish its round.
  // The id check is there because a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::lock_guard lock(mutex_);
  if (state_->watcher != "down") {
    // Published states may be in use by readers, so the change goes into a copy.
    auto next = std::make_shared<WatcherState>(*state_);
    next->watcher = "down";
    state_ = next;
  }
}

std::shared_ptr<const WatcherState> ProjectWatcher::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace qel::utils::watcher

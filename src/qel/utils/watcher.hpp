// ProjectWatcher: keeps the project's parse health (dbt_project.yml read and the models counted)
// fresh while the portal runs, re-reading when dbt_project.yml or the model folders change.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "qel/core/value.hpp"

namespace qel::utils::watcher {

// One parse's outcome; never changed once published.
struct WatcherState {
  std::string state = "starting";        // "ok", "broken", or "starting" before the first parse
  Value error;                           // null, or {"cls", "file", "line", "message"}
  std::string watcher = "up";            // "up" while the watcher runs, "down" after stop()
  long long generation = 0;              // parses so far
  std::optional<double> last_parse_ts;   // epoch seconds of the last good parse
  std::optional<double> parse_duration;  // seconds the last parse took
  long long model_count = 0;
  Value to_json() const;
};

class ProjectWatcher {
 public:
  ProjectWatcher(std::string project_dir, std::optional<std::string> profiles_dir = std::nullopt);
  ~ProjectWatcher();
  ProjectWatcher(const ProjectWatcher&) = delete;
  ProjectWatcher& operator=(const ProjectWatcher&) = delete;

  // Parses once, then watches on a thread of its own (checked every `interval` seconds).
  void start(double interval = 1.0);
  void stop();
  // The current state; callers take it once per use.
  std::shared_ptr<const WatcherState> state() const;
  // Parses now (also what the watch thread does on a change); answers the new state.
  std::shared_ptr<const WatcherState> refresh();

  const std::string& project_dir() const { return project_dir_; }
  const std::optional<std::string>& profiles_dir() const { return profiles_dir_; }

 private:
  std::string signature() const;
  std::string project_dir_;
  std::optional<std::string> profiles_dir_;
  mutable std::mutex mutex_;
  std::shared_ptr<const WatcherState> state_;
  std::string last_signature_;
  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace qel::utils::watcher

// Named loggers. Console output never goes through these.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel::log {

// The logger named after a module ("qel.utils.siteprefs"); created once, shared after. Log lines
// go to stderr at warning and above unless QEL_LOG_LEVEL names another level, each as a console
// line of dbt's look ("HH:MM:SS  words", UTC), without the logger's name or level.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Sets what the named logger shows on the console: its level and, when not empty, its line
// pattern (spdlog's pattern syntax, times in UTC). For a verb that has its own console logger (`--debug`).
void configure_console(const std::string& name, spdlog::level::level_enum level, const std::string& pattern = "");

// Captures every line of every logger (all levels) while alive; for tests. While any capture is
// alive every logger lets all levels through (the console still shows only its own level).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  struct Line {
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;
  };
  std::vector<Line> lines() const;
  // Texts only, of the given logger (all loggers when empty).
  std::vector<std::string> texts(const std::string& logger = "") const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qel::log

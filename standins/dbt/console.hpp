// dbt's console and its log file: "HH:MM:SS  text" lines (UTC) on standard output, and every line
// also in the debug form of logs/dbt.log.
#pragma once

#include <string>

#include "qel/utils/clock.hpp"

namespace dbt_standin {

class Console {
 public:
  // Starts this call's section of `<log_dir>/dbt.log` (the folder is created).
  void open_log(const std::string& log_dir, const std::string& invocation_id);
  void set_quiet(bool q) { quiet_ = q; }
  bool quiet() const { return quiet_; }

  void info(const std::string& msg);    // stamped; hidden by --quiet
  void error(const std::string& msg);   // stamped; shown also with --quiet
  void plain(const std::string& text);  // unstamped, always shown (listings, compiled SQL)
  void debug(const std::string& msg);   // log file only
  void warn(const std::string& msg);    // stamped, shown also with --quiet

 private:
  void log(const char* level, const std::string& msg);
  bool quiet_ = false;
  std::string log_path_;
};

Console& console();

using Counter = qel::utils::clock::Counter;

// A status line: "N of M text", padded with dots to dbt's width, then " [STATUS]".
std::string dotted(const Counter& counter, const std::string& text, const std::string& status);

}  // namespace dbt_standin

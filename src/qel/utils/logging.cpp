/*
 * Maps a level name to spdlog's level, configures the "qel" console logger with it, then fetches
 * that logger by name.
 */
#include "qel/utils/logging.hpp"

#include "qel/core/log.hpp"
#include "qel/core/text.hpp"

namespace qel::utils::logging {

std::shared_ptr<spdlog::logger> QELLoggerSetup::configure_logging(const std::string& log_level, bool use_formatter) {
  const std::string lv = text::ascii_upper(text::strip(log_level));
  // Stays for "INFO", an empty string or an unknown name, since no branch below matches them; "
  // warn " becomes "WARN" and gives warn.
  spdlog::level::level_enum level = spdlog::level::info;
  if (lv == "DEBUG")
    level = spdlog::level::debug;
  else if (lv == "WARNING" || lv == "WARN")
    level = spdlog::level::warn;
  else if (lv == "ERROR")
    level = spdlog::level::err;
  else if (lv == "CRITICAL")
    level = spdlog::level::critical;
  log::configure_console("qel", level, use_formatter ? "%H:%M:%S  %v" : "%v");
  auto logger = log::get("qel");
  return logger;
}

}  // namespace qel::utils::logging

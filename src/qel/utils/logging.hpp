// The logger set-up of the seed verb: the "qel" console logger at the level the verb asks for.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace qel::utils::logging {

struct QELLoggerSetup {
  // The logger named "qel", showing `log_level` ("DEBUG", "INFO", "WARNING", "ERROR") and above on
  // stderr; with `use_formatter` each line is "HH:MM:SS  message" (UTC, as the console stamp).
  static std::shared_ptr<spdlog::logger> configure_logging(const std::string& log_level = "INFO",
                                                           bool use_formatter = true);
};

}  // namespace qel::utils::logging

// What the seed run and the conversion of seed files share. Private to qel.cli.seed.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "qel/core/log.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/value.hpp"

namespace qel::cli::seed::detail {

inline std::shared_ptr<spdlog::logger> module_logger() { return log::get("qel.cli.seed"); }

inline std::string stem_of(const std::string& path) {
  const std::string base = paths::basename(path);
  const auto dot = base.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return base;
  return base.substr(0, dot);
}

}  // namespace qel::cli::seed::detail

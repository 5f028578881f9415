// What the files of qel.cli.spanworks share beyond its header: its logger, the dispatcher's nested
// entry and the complaint line. Private to the module.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "qel/cli/spanworks.hpp"
#include "qel/core/value.hpp"

namespace qel::cli::spanworks::detail {

std::shared_ptr<spdlog::logger> logger();
// One message on standard error, credentials masked.
void complain(const std::string& message);
// The dispatcher's `main` as bound (empty when unbound).
std::function<int(const Args&)> dispatched_main();

}  // namespace qel::cli::spanworks::detail

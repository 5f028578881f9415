// What the files of qel.cli.spanworks share beyond its header: its logger, the dispatcher's nested
// entry and small readers of manifest mappings. Private to the module.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "qel/cli/spanworks.hpp"
#include "qel/core/value.hpp"

namespace qel::cli::spanworks::detail {

std::shared_ptr<spdlog::logger> logger();
// A member of a mapping that is present and not null.
const Value* member(const Value& mapping, const char* key);
// One message on standard error, credentials masked.
void complain(const std::string& message);
// A text member of a mapping: "" when missing, null or empty.
std::string text_member(const Value& mapping, const char* key);
// The dispatcher's `main` as bound (empty when unbound).
std::function<int(const Args&)> dispatched_main();

}  // namespace qel::cli::spanworks::detail

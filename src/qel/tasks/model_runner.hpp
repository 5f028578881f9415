// The federation executor's lookups that verbs share.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "qel/core/value.hpp"

namespace qel::tasks::model_runner {

// (target, explicit) for one model: `explicit` is the output that the node's own config names
// (`target`, else `target_output`, non-empty text), absent when it names none; `target` is that
// output, else the command's target, else the default target (each only when non-empty), absent
// when none gives one.
std::pair<std::optional<std::string>, std::optional<std::string>> resolve_model_target(
    const Value& node, const std::optional<std::string>& cli_target,
    const std::optional<std::string>& default_target);

}  // namespace qel::tasks::model_runner

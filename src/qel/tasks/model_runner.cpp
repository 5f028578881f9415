#include "qel/tasks/model_runner.hpp"

namespace qel::tasks::model_runner {

std::pair<std::optional<std::string>, std::optional<std::string>> resolve_model_target(
    const Value& node, const std::optional<std::string>& cli_target,
    const std::optional<std::string>& default_target) {
  std::optional<std::string> explicit_target;
  if (node.is_object() && node.contains("config") && node["config"].is_object()) {
    const Value& config = node["config"];
    for (const char* key : {"target", "target_output"}) {
      if (config.contains(key) && config[key].is_string() && !config[key].get<std::string>().empty()) {
        explicit_target = config[key].get<std::string>();
        break;
      }
    }
  }
  if (explicit_target) return {explicit_target, explicit_target};
  if (cli_target && !cli_target->empty()) return {cli_target, std::nullopt};
  if (default_target && !default_target->empty()) return {default_target, std::nullopt};
  return {std::nullopt, std::nullopt};
}

}  // namespace qel::tasks::model_runner

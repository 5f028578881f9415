// The project index as the assistant's tools and the metadata modules read it: the profile's
// outputs, where profiles.yml is, the profile's name, the model folders, the default target, each
// output's engine type, and dbt's last manifest. `utils::project::ProjectIndex` implements it; the
// tools (which know it as `parlex::ToolIndex`), the profiler, the base views and the metadata
// capture take it by this interface only, and tests hand in indexes of their own. It sits among the utilities so that a
// module below the assistant implements or reads it without linking anything above it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::utils::project_index {

class ToolIndex {
 public:
  virtual ~ToolIndex();

  // The active profile's outputs: connection name -> that output's settings, in file order;
  // empty when the profile has none.
  Value outputs = Value::object();
  // The folder of profiles.yml; none lets the connection mapper find it by the one rule.
  std::optional<std::string> profiles_dir;
  // The active profile's name.
  std::string profile_name;
  // The project's model folders, relative to it ("model-paths", else "source-paths", else
  // ["models"]); empty when the index knows none.
  std::vector<std::string> model_paths;
  // The profile's default target (its "target", env_var rendered); "" when unset.
  std::string default_target;

  // The engine type of one output: its `type` as written, "" when the output or its type is
  // missing.
  virtual std::string output_type(const std::string& connection) const {
    const Value& type = member(member(outputs, connection), "type");
    return value_text(type);
  }
  // Brings the manifest up to date and answers whether one is present. May throw; an index that
  // has nothing to refresh answers whether it holds a manifest.
  virtual bool refresh() { return manifest() != nullptr; }
  // The parsed target/manifest.json, or null when there is none (or it was never read).
  virtual std::shared_ptr<const Value> manifest() const { return nullptr; }
};

}  // namespace qel::utils::project_index

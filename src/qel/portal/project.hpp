// The project index: what the portal and the planners know of one project at a glance, read once
// from dbt_project.yml and the project's profile.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::portal::project {

// The model folders a dbt_project.yml mapping names: its "model-paths", else its "source-paths",
// else ["models"].
std::vector<std::string> model_paths_of(const Value& project_config);

class ProjectIndex {
 public:
  // Reads dbt_project.yml (absent or unreadable: an empty mapping) and the profile that it
  // names from profiles.yml (the one location rule; absent: no outputs). Throws qel::Error when
  // profiles.yml exists but is not YAML.
  explicit ProjectIndex(const std::string& project_dir,
                        const std::optional<std::string>& profiles_dir = std::nullopt);

  std::string project_dir;
  std::optional<std::string> profiles_dir;
  std::string project_name;
  std::string profile_name;  // the project's "profile", else its name
  // "model-paths", else "source-paths", else ["models"].
  std::vector<std::string> model_paths;
  // The profile's outputs (name -> output mapping), in file order; empty when there are none.
  Value outputs = Value::object();
  std::string default_target;  // the profile's "target", "" when unset
};

}  // namespace qel::portal::project

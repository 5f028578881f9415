// The project index: what the portal and the planners know of one project at a glance, read once
// from dbt_project.yml and the project's profile.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/value.hpp"
#include "qel/utils/project_index.hpp"

namespace qel::utils::watcher {
class ProjectWatcher;
}

namespace qel::utils::project {

// The model folders a dbt_project.yml mapping names: its "model-paths", else its "source-paths",
// else ["models"].
std::vector<std::string> model_paths_of(const Value& project_config);
// Its macro folders: its "macro-paths", else ["macros"].
std::vector<std::string> macro_paths_of(const Value& project_config);

// The index's interface (utils::project_index::ToolIndex) supplies `outputs` (the profile's
// outputs, name -> output mapping, in file order; empty when there are none), `profiles_dir` (the
// folder given, else the folder of the profiles.yml the outputs were read from), `profile_name`
// (the project's "profile", else its name), `model_paths` ("model-paths", else "source-paths",
// else ["models"]) and `default_target` (the profile's "target", env_var rendered; "" when unset).
class ProjectIndex : public utils::project_index::ToolIndex {
 public:
  // Reads dbt_project.yml (absent or unreadable: an empty mapping) and the profile that it
  // names from profiles.yml (the one location rule, the settings' one reader; absent, unreadable
  // or not UTF-8 text: no outputs). Throws qel::Error when profiles.yml exists but is not YAML.
  // With a `state_provider` (the suite's project watcher) the index keeps itself fresh: its
  // models are read again whenever the watcher's generation has moved on.
  explicit ProjectIndex(const std::string& project_dir, const std::optional<std::string>& profiles_dir = std::nullopt,
                        std::shared_ptr<watcher::ProjectWatcher> state_provider = nullptr);

  // Model name -> model file path relative to the project folder, from the .sql files under the
  // model paths. Safe to call from many threads at once.
  std::map<std::string, std::string> models() const;
  bool has_model(const std::string& name) const;

  // Reads <project>/target/manifest.json again when the file changed since the last read (or
  // was never read) and answers whether it is present. A manifest that cannot be read or parsed
  // throws qel::Error and leaves none held. Safe to call from many threads at once.
  bool refresh() override;
  // The manifest as the last refresh read it; null before any refresh or when there is none.
  std::shared_ptr<const Value> manifest() const override;

  std::string project_dir;
  std::string project_name;
  std::shared_ptr<watcher::ProjectWatcher> state_provider;

 private:
  struct ModelCache;
  std::shared_ptr<ModelCache> models_;  // shared by copies; guarded by its own lock
  struct ManifestCache;
  std::shared_ptr<ManifestCache> manifest_;  // shared by copies; guarded by its own lock
};

}  // namespace qel::utils::project

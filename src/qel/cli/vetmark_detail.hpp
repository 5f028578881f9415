// What the diagnosis pass shares with the rest of qel.cli.vetmark: the walk over the model paths
// and the shape of a finding. Private to the module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/cli/vetmark.hpp"
#include "qel/core/paths.hpp"
#include "qel/core/text.hpp"
#include "qel/core/value.hpp"
#include "qel/metadata/store.hpp"

namespace qel::cli::vetmark::detail {

inline bool ends_with(std::string_view s, std::string_view suffix) { return text::ends_with(s, suffix); }

inline std::string read_model_text(const std::string& path) { return read_text(path); }

// The walk shared by the model files and the sources YAML: every file under each model path
// whose name `keep` accepts, folder by folder, files in code-point order. Links to folders are
// neither entered nor read.
template <typename Keep, typename Visit>
void walk_model_paths(const std::string& project_dir, const std::vector<std::string>& model_paths, Keep keep,
                      Visit visit) {
  for (const auto& mp : model_paths) {
    const std::string root = paths::join(project_dir, mp);
    paths::walk(root, [&](paths::WalkStep& step) {
      for (const auto& name : step.files) {
        if (!keep(name)) continue;
        const std::string path = paths::join(step.dir, name);
        if (paths::is_dir(path)) continue;
        visit(root, step.dir, name, path);
      }
    });
  }
}

inline Value finding_of(const std::string& model, const char* tier, std::string issue, std::string action) {
  Value f = Value::object();
  f["model"] = model;
  f["tier"] = tier;
  f["issue"] = std::move(issue);
  f["action"] = std::move(action);
  return f;
}

// The primary key that `store` records for the model's sources, as store_primary_key answers.
std::optional<std::pair<Value, std::string>> store_primary_key_in(const metadata::store::MetadataStore& store,
                                                                  const std::vector<SourcePair>& model_sources,
                                                                  const SourcesMap& sources_map);

}  // namespace qel::cli::vetmark::detail

// The target flip's project lookups, shared with the configuration diagnosis and repair: the
// project file, where profiles.yml lives, and the folder-level materialization of a model.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qel/core/value.hpp"

namespace qel::cli::flip_target {

// Whether `sql`, written for `from_dialect`, is already valid in `to_dialect`. Without a SQL
// parser for other dialects, only DuckDB SQL is known valid, in DuckDB: true only when
// `to_dialect` is "duckdb".
bool valid_in_dialect(const std::string& sql, const std::string& from_dialect, const std::string& to_dialect);

}  // namespace qel::cli::flip_target

namespace qel::cli::flip_target::detail {

// The parsed dbt_project.yml of `project_dir` (an empty mapping when there is none, or when it is
// not a mapping); the one project-file reader, qel.utils.siteprefs' read_siteprefs. A file that
// is there but cannot be read or parsed throws (files::FileError, YamlError).
Value siteprefs(const std::string& project_dir);

// The profiles.yml to read for `project_dir`: the one location rule, resolve_profiles_path.
std::string find_profiles(const std::string& project_dir, const std::optional<std::string>& profiles_dir);

// The folder-level materialization that applies to a model in the folder `parts` (folder names
// below the model path) of the project's `models` subtree: the deepest "+materialized" (or
// "materialized") met walking down those folders, as text; "" when none applies.
std::string tree_materialized(const Value& models_tree, const std::vector<std::string>& parts);

}  // namespace qel::cli::flip_target::detail

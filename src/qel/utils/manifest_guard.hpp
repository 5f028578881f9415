// The manifest version guard: qel reads dbt manifests of schema v10 to v12 only.
#pragma once

#include <optional>
#include <string>

#include "qel/core/errors.hpp"
#include "qel/core/value.hpp"

namespace qel::utils::manifest_guard {

// A manifest qel cannot use; the text is the user-facing message and names the version found.
struct ManifestVersionError : Error {
  using Error::Error;
};

inline constexpr int MIN_MANIFEST_VERSION = 10;
inline constexpr int MAX_MANIFEST_VERSION = 12;

// The schema version of a manifest ("…/manifest/v12.json" in metadata.dbt_schema_version), or no
// value when it states none that can be read.
std::optional<int> manifest_version(const Value& manifest);

// Throws ManifestVersionError unless `manifest` is a mapping whose schema version lies in v10..v12.
void check_manifest(const Value& manifest, const std::string& project_dir = ".",
                    const std::optional<std::string>& profiles_dir = std::nullopt);

}  // namespace qel::utils::manifest_guard

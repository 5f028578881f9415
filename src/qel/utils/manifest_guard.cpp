#include "qel/utils/manifest_guard.hpp"

#include "qel/core/regex.hpp"

namespace qel::utils::manifest_guard {

std::optional<int> manifest_version(const Value& manifest) {
  if (!manifest.is_object() || !manifest.contains("metadata") || !manifest["metadata"].is_object()) return std::nullopt;
  const Value& meta = manifest["metadata"];
  if (!meta.contains("dbt_schema_version") || !meta["dbt_schema_version"].is_string()) return std::nullopt;
  static const Regex version(R"(/manifest/v(\d{1,4})\.json\s*\Z)");
  auto m = version.search(meta["dbt_schema_version"].get<std::string>());
  if (!m) return std::nullopt;
  return std::stoi(m->str(1));
}

void check_manifest(const Value& manifest, const std::string&, const std::optional<std::string>&) {
  if (!manifest.is_object()) throw ManifestVersionError("target/manifest.json is not a dbt manifest.");
  const auto v = manifest_version(manifest);
  const std::string range = "v" + std::to_string(MIN_MANIFEST_VERSION) + " to v" + std::to_string(MAX_MANIFEST_VERSION);
  if (!v)
    throw ManifestVersionError("target/manifest.json states no manifest schema version qel can read (it reads " +
                               range + ") — run `qel compile` with a supported dbt to rewrite it.");
  if (*v < MIN_MANIFEST_VERSION || *v > MAX_MANIFEST_VERSION)
    throw ManifestVersionError("target/manifest.json has manifest schema v" + std::to_string(*v) + "; qel reads " +
                               range + " — run `qel compile` with a supported dbt to rewrite it.");
}

}  // namespace qel::utils::manifest_guard

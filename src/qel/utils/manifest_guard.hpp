// The manifest guard: qel reads dbt manifests of schema v10 to v12 only, and only one that is not
// older than the project's files nor damaged, from the folder dbt writes it in.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// Throws ManifestVersionError unless `manifest` is a mapping whose schema version lies in v10..v12;
// `shown` names the file in the text.
void check_manifest(const Value& manifest, const std::string& shown = "target/manifest.json");

// The first of the project's own files that changed since the manifest was written (manifest.json
// of dbt's target path, siteprefs::dbt_target_path with `target_path`, the user's --target-path):
// dbt_project.yml, and every folder and file under the folders dbt reads the project from (its
// model, seed, snapshot, analysis, macro and test paths; qel's and dbt's own folders such as
// `target` and `.qel` pruned; of the files, those dbt reads), one stat each, nothing read but
// dbt_project.yml. Answers its path relative to the project; absent when the manifest is current
// (every file written before it, or in its own clock tick), or when there is none.
std::optional<std::string> changed_since_manifest(const std::string& project_dir,
                                                  const std::optional<std::string>& target_path = std::nullopt);

// A manifest older than the project that dbt could not parse again; the text is the one line.
struct ManifestBehindError : Error {
  using Error::Error;
};

// While it lives, a dbt call that the system starts on its own (a parse, a preview's compile) may
// write run_results.json of dbt's target path (`target_path` the user's --target-path); when it
// goes, the user's file is put back as it was (or the new one removed), so that `qel retry` still
// repeats the user's last command.
struct RunResultsKept {
  explicit RunResultsKept(const std::string& project_dir, const std::optional<std::string>& target_path = std::nullopt);
  ~RunResultsKept();
  RunResultsKept(const RunResultsKept&) = delete;
  RunResultsKept& operator=(const RunResultsKept&) = delete;

  const std::string path;
  const std::optional<std::string> before;
};

// Where the manifest is there and older than the project (changed_since_manifest), dbt parses the
// project again first, as it does on each of its own commands: `dbt parse` and `flags` (the verb's
// --project-dir, --profiles-dir, --target, --vars and --target-path, which also says where the
// manifest is), its output captured and run_results.json kept. Answers whether a parse ran. A
// parse that fails, cannot start or leaves the manifest as it was throws ManifestBehindError: a
// verb never takes the older manifest for the project.
bool parse_when_behind(const std::string& project_dir, const std::vector<std::string>& flags);

// The project's manifest as the verbs read it: parse_when_behind first, then the file read whole
// as a JSON object. A file that cannot be read so (cut short, not JSON, no object: damaged) is
// parsed again as an older one is, and read once more. Absent when there is no manifest file.
// Throws ManifestBehindError, one line naming the file and what to run, where dbt could not parse
// it again or left it damaged.
std::optional<Value> current_manifest(const std::string& project_dir, const std::vector<std::string>& flags);

}  // namespace qel::utils::manifest_guard

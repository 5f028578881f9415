// The runner's view of a project that the compile variables need: its default target and the
// incremental state that federated incremental models keep in the compute cache.
#pragma once

#include <optional>
#include <string>

#include "qel/core/errors.hpp"
#include "qel/core/value.hpp"

namespace qel::cli::run {

// The compute cache exists but could not be read, even after waiting for another process's lock.
struct IncrementalStateUnavailable : Error {
  using Error::Error;
};

// How long the incremental-state lookup waits for a lock that another process holds on the cache.
inline constexpr double INCREMENTAL_STATE_WAIT_S = 30.0;

class QELRunner {
 public:
  // Reads the project's profile name (dbt_project.yml) and its profile in profiles.yml (located by
  // the one location rule). Throws qel::Error when dbt_project.yml cannot be read or names no
  // profile. A profiles.yml that is missing or lacks the profile leaves default_target empty.
  QELRunner(std::string project_dir = ".", std::optional<std::string> profiles_dir = std::nullopt);

  const std::string project_dir;
  const std::optional<std::string> profiles_dir;
  std::string profile_name;
  // The profile's default target, `{{ env_var() }}` rendered ("" when it has none or it cannot be
  // told: an unreadable profiles.yml, a target that is not text, a variable that is unset).
  std::string default_target;

  // model name -> {"watermark_column": ..., "watermark_value": ...} from the compute cache
  // (.qel/cache.duckdb, opened read-only), sorted by model name; {} while the cache file, or its
  // watermark table, does not exist. The cache keeps one watermark per model, whatever the target.
  // While another process holds the cache's lock the lookup waits for it, as the file lane waits
  // (every 0.5 s on the injectable clock, at most INCREMENTAL_STATE_WAIT_S); it throws
  // IncrementalStateUnavailable when the cache exists but still cannot be read.
  Value incremental_state(const std::string& target) const;
};

}  // namespace qel::cli::run

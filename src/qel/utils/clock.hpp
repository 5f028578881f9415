// The one console clock: dbt stamps its lines with the UTC time of day, and ours interleave with
// dbt's, so every console line of the system carries the same stamp.
#pragma once

#include <optional>
#include <string>

namespace qel::utils::clock {

// "HH:MM:SS" of `now` (seconds since the epoch, fraction dropped) or of the current instant, UTC.
std::string stamp(std::optional<double> now = std::nullopt);

}  // namespace qel::utils::clock

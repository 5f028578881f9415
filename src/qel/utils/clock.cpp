#include "qel/utils/clock.hpp"

#include "qel/core/timefmt.hpp"

namespace qel::utils::clock {

std::string stamp(std::optional<double> now) {
  return timefmt::format_utc(now ? *now : timefmt::now(), "%H:%M:%S");
}

}  // namespace qel::utils::clock

/*
 * Turns a user's time filter into epoch seconds. The short relative form is tried first, then the
 * ISO reader, and text neither takes is thrown as a SinceError quoting the input.
 */
#include "qel/cli/metadata.hpp"

#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"

namespace qel::cli::metadata {

double parse_since(const std::string& since) {
  const std::string t = text::strip(since);
  const auto refuse = [&] {
    return SinceError("cannot read since '" + since + "' — use 7d, 12h, 30m or an ISO date such as 2025-03-02T14:00");
  };
  if (t.size() >= 2 && t.size() <= 10 && std::string_view("dhm").find(t.back()) != std::string_view::npos &&
      t.substr(0, t.size() - 1).find_first_not_of("0123456789") == std::string::npos) {
    // One to nine digits reach stod, so it cannot overflow; "90m" gives now minus 90 * 60, 5400
    // seconds back.
    const double n = std::stod(t.substr(0, t.size() - 1));
    const double unit = t.back() == 'd' ? 86400.0 : t.back() == 'h' ? 3600.0 : 60.0;
    return timefmt::now() - n * unit;
  }
  if (const auto at = timefmt::parse_iso(t)) return *at;
  throw refuse();
}

}  // namespace qel::cli::metadata

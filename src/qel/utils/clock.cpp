/*
 * Builds the texts of console lines as plain strings and prints nothing. status_line puts a line
 * together from left to right and calls stamp for its beginning; the duration and tally texts come
 * back unstamped.
 */
#include "qel/utils/clock.hpp"

#include <cstdio>

#include "qel/core/text.hpp"
#include "qel/core/timefmt.hpp"

namespace qel::utils::clock {

std::string stamp(std::optional<double> now) { return timefmt::format_utc(now ? *now : timefmt::now(), "%H:%M:%S"); }

std::string status_line(std::string_view text, std::string_view tail, const StatusLayout& layout,
                        std::optional<Counter> counter, std::optional<double> now) {
  std::string line;
  if (layout.stamped) line = stamp(now) + "  ";
  if (counter) line += std::to_string(counter->index) + " of " + std::to_string(counter->total) + " ";
  line += text;
  if (layout.width > 0) {
    line += ' ';
    // Signed on purpose: a line already longer than the width gives a negative count, which
    // min_dots then replaces. Width 40 with the tail in it: stamp and blanks 10, "1 of 3 " 7,
    // "run" 3 and a blank make 21, so 19 is left; " [OK]" takes 5 and 14 dots remain.
    long long dots = static_cast<long long>(layout.width) - static_cast<long long>(text::length(line));
    if (layout.tail_in_width) dots -= 1 + static_cast<long long>(text::length(tail));
    dots = std::max(dots, static_cast<long long>(layout.min_dots));
    line.append(static_cast<std::size_t>(dots), '.');
  }
  if (!tail.empty()) {
    line += ' ';
    line += tail;
  }
  return line;
}

std::string fixed2(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

std::string finished_text(std::string_view what, double elapsed_s) {
  // The cast drops the fraction, so 3725.5 seconds give 62 minutes and 5.50 seconds.
  const long long minutes = static_cast<long long>(elapsed_s / 60.0);
  const double seconds = elapsed_s - 60.0 * static_cast<double>(minutes);
  return "Finished " + std::string(what) + " in 0 hours " + std::to_string(minutes) + " minutes and " +
         fixed2(seconds) + " seconds (" + fixed2(elapsed_s) + "s).";
}

std::string done_text(const Tally& t) {
  return "Done. PASS=" + std::to_string(t.pass) + " WARN=" + std::to_string(t.warn) +
         " ERROR=" + std::to_string(t.error) + " SKIP=" + std::to_string(t.skip) + " TOTAL=" + std::to_string(t.total);
}

}  // namespace qel::utils::clock

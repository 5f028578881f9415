// The one console clock and the one layout of console status lines: dbt stamps its lines with the
// UTC time of day and lays out its progress lines as "stamp  N of M text ..... [tail]", and ours
// interleave with dbt's, so every console line of the system is stamped and laid out here. Each
// verb keeps its own widths and words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::utils::clock {

// "HH:MM:SS" of `now` (seconds since the epoch, fraction dropped) or of the current instant, UTC.
std::string stamp(std::optional<double> now = std::nullopt);

// How a status line is padded. With a width, dots follow the text (after one blank) up to column
// `width`, never fewer than `min_dots`; with `tail_in_width` the blank and the tail count in the
// width too, so that the whole line is `width` wide. Width 0: no dots, the tail follows the text
// after one blank. Without `stamped` the line begins at the counter (the caller stamps it, or the
// line carries no stamp).
struct StatusLayout {
  std::size_t width = 0;
  std::size_t min_dots = 0;
  bool tail_in_width = false;
  bool stamped = true;
};

// The "N of M" of a status line.
struct Counter {
  long long index = 0;
  long long total = 0;
};

// "{stamp}  {index} of {total} {text} {dots} {tail}": the counter only when given, the tail only
// when not empty; lengths counted in code points. The stamp is of `now`, or of the current instant.
std::string status_line(std::string_view text, std::string_view tail, const StatusLayout& layout,
                        std::optional<Counter> counter = std::nullopt, std::optional<double> now = std::nullopt);

// `x` with two decimals, as dbt writes durations ("0.50").
std::string fixed2(double x);

// "Finished {what} in 0 hours {m} minutes and {s.ss} seconds ({e.ee}s).": the hours are always 0
// and the minutes are never reduced below 60, as dbt writes them. The caller stamps the line.
std::string finished_text(std::string_view what, double elapsed_s);

// The counts of a run's Done line.
struct Tally {
  long long pass = 0, warn = 0, error = 0, skip = 0, total = 0;
};

// "Done. PASS=p WARN=w ERROR=e SKIP=s TOTAL=t". The caller stamps the line.
std::string done_text(const Tally& tally);

}  // namespace qel::utils::clock

/*
 * Pins the exact text of console status lines: the time stamp, the dotted line for a running or
 * finished node, and the closing summary. Instants and durations are passed in as seconds, so
 * results don't depend on when the tests run; only the stamp taken without an argument reads the
 * current time, and it is checked by shape alone.
 */
#include "qel/utils/clock.hpp"

#include <gtest/gtest.h>

#include "qel/core/regex.hpp"

using qel::utils::clock::stamp;

TEST(Stamp, FixedInstants) {
  // Seconds since the epoch give a UTC time of day. The fraction is cut, not rounded: 86399.999
  // stays at 23:59:59 instead of rolling over to midnight.
  EXPECT_EQ(stamp(0.0), "00:00:00");
  EXPECT_EQ(stamp(3661.9), "01:01:01");
  EXPECT_EQ(stamp(86399.999), "23:59:59");
  EXPECT_EQ(stamp(1765633772.0), "13:49:32");  // 2025-12-13T13:49:32Z
}

TEST(Stamp, CurrentInstantHasNoDateZoneOrFraction) {
  qel::Regex hms("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]");
  EXPECT_TRUE(hms.fullmatch(stamp()));
}

namespace clk = qel::utils::clock;

TEST(StatusLine, LayoutsOfEachVerb) {
  const double t = 43200.0;  // 12:00:00
  // In order: the target width, the fewest dots allowed, whether that width includes the tail, and
  // whether the line starts with a stamp.
  const clk::StatusLayout seed{112, 1, true, true};
  const clk::StatusLayout retract{88, 2, false, true};
  const clk::StatusLayout bare{};
  const clk::StatusLayout dbt{80, 0, false, false};
  auto dots = [](std::size_t n) { return std::string(n, '.'); };
  struct Case {
    std::string got, want;
  };
  const std::string long_text(100, 'x');
  // Dots fill what the text leaves of the width. "12:00:00  3 of 12 START x " takes 26 columns, so
  // 88 - 26 = 62 dots; the unstamped "1 of 1 PASS m " takes 14, so 80 - 14 = 66.
  const std::vector<Case> cases = {
      // Retract: the dots end at column 88, the tail after them.
      {clk::status_line("START x", "[RUN]", retract, clk::Counter{3, 12}, t),
       "12:00:00  3 of 12 START x " + dots(62) + " [RUN]"},
      {clk::status_line(long_text, "[RUN]", retract, clk::Counter{1, 1}, t),
       "12:00:00  1 of 1 " + long_text + " .. [RUN]"},
      // Seed: the whole line is 112 wide, tail included; never fewer than one dot.
      {clk::status_line("START seed file main.a", "[RUN]", seed, clk::Counter{1, 2}, t),
       "12:00:00  1 of 2 START seed file main.a " + dots(112 - 40 - 6) + " [RUN]"},
      {clk::status_line("Aborting " + long_text, "[SKIP 1]", seed, std::nullopt, t),
       "12:00:00  Aborting " + long_text + " . [SKIP 1]"},
      // Code points, not bytes.
      {clk::status_line("START \u00e9t\u00e9", "[RUN]", retract, clk::Counter{1, 1}, t),
       "12:00:00  1 of 1 START \u00e9t\u00e9 " + dots(88 - 27) + " [RUN]"},
      // No width: no dots; no stamp when the line is not stamped.
      {clk::status_line("PASS t", "[FEDERATED PASS in 0.01s]", bare, clk::Counter{1, 2}, t),
       "12:00:00  1 of 2 PASS t [FEDERATED PASS in 0.01s]"},
      {clk::status_line("ERROR t \u2014 not in the manifest", "", bare, clk::Counter{2, 2}, t),
       "12:00:00  2 of 2 ERROR t \u2014 not in the manifest"},
      {clk::status_line("PASS m", "[PASS in 0.01s]", dbt, clk::Counter{1, 1}),
       "1 of 1 PASS m " + dots(66) + " [PASS in 0.01s]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StatusLine, FooterLines) {
  EXPECT_EQ(clk::fixed2(0.005), "0.01");
  EXPECT_EQ(clk::fixed2(2.0), "2.00");
  EXPECT_EQ(clk::finished_text("running 3 seeds", 3.456),
            "Finished running 3 seeds in 0 hours 0 minutes and 3.46 seconds (3.46s).");
  // 3725.5 seconds is 62 * 60 = 3720 plus 5.50, and all 62 stay under minutes.
  EXPECT_EQ(clk::finished_text("retracting 2 relations", 3725.5),
            "Finished retracting 2 relations in 0 hours 62 minutes and 5.50 seconds (3725.50s).");
  EXPECT_EQ(clk::done_text({1, 0, 2, 3, 6}), "Done. PASS=1 WARN=0 ERROR=2 SKIP=3 TOTAL=6");
}

#include "qel/core/timefmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qel/core/errors.hpp"
#include "support/testing.hpp"

namespace qel::timefmt {
namespace {

TEST(Timefmt, FormatUtc) {
  struct Case {
    double epoch;
    std::string fmt, want;
  };
  const std::vector<Case> cases = {
      {0, "%Y-%m-%d %H:%M:%S.%f", "1970-01-01 00:00:00.000000"},
      {3661.9, "%H:%M:%S", "01:01:01"},
      {3661.9, "%S.%f", "01.900000"},
      // A fraction that rounds to a whole second carries into the seconds.
      {1.9999996, "%H:%M:%S.%f", "00:00:02.000000"},
      // Half-to-even at the microsecond, as datetime does.
      {0.0000005, "%f", "000000"},
      {0.0000015, "%f", "000002"},
      {-1.5, "%Y-%m-%d %H:%M:%S.%f", "1969-12-31 23:59:58.500000"},
      {951782400.5, "%Y-%m-%d", "2000-02-29"},
      {0, "100%% %%f %f", "100% %f 000000"},
      {0, "", ""},
      {0, "50%", "50%"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc(c.epoch, c.fmt), c.want) << c.epoch << " " << c.fmt;
  EXPECT_EQ(utc_hms(0), "00:00:00");
  EXPECT_EQ(utc_hms(3661.9), "01:01:01");
  EXPECT_THROW(format_utc(std::nan(""), "%H"), Error);
  EXPECT_THROW(utc_hms(std::numeric_limits<double>::infinity()), Error);
  EXPECT_GT(now(), 1.7e9);
}

TEST(Timefmt, IsoUtc) {
  struct Case {
    double epoch;
    bool micro, z;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, true, false, "1970-01-01T00:00:00+00:00"},
      {1767323045.123456, true, false, "2026-01-02T03:04:05.123456+00:00"},
      {1767323045.123456, false, false, "2026-01-02T03:04:05+00:00"},
      {1767323045.123456, true, true, "2026-01-02T03:04:05.123456Z"},
      {1767323045, true, false, "2026-01-02T03:04:05+00:00"},  // no ".000000"
      {1.9999996, true, false, "1970-01-01T00:00:02+00:00"},
      {-1.5, true, false, "1969-12-31T23:59:58.500000+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_utc(c.epoch, c.micro, c.z), c.want) << c.epoch;
}

TEST(Timefmt, LocalTimeFollowsTz) {
  testing::EnvGuard env;
  env.set("TZ", "XYZ-5:45");  // a fixed zone 5 h 45 min east of UTC
  EXPECT_EQ(iso_local(0), "1970-01-01T05:45:00+05:45");
  EXPECT_EQ(iso_local(0.25, false), "1970-01-01T05:45:00+05:45");
  EXPECT_EQ(iso_local(0.25), "1970-01-01T05:45:00.250000+05:45");
  EXPECT_EQ(format_local(0, "%Y%m%d-%H%M%S"), "19700101-054500");
  env.set("TZ", "ABC+3");
  EXPECT_EQ(iso_local(0), "1969-12-31T21:00:00-03:00");
}

TEST(Timefmt, ParseIso) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"2026-01-02", 1767312000.0},
      {"2026-01-02T03:04", 1767323040.0},
      {"2026-01-02 03:04:05", 1767323045.0},
      {"2026-01-02T03:04:05Z", 1767323045.0},
      {"2026-01-02T03:04:05+00:00", 1767323045.0},
      {"2026-01-02T03:04:05.5+01:00", 1767319445.5},
      {"2026-01-02T03:04:05.123456789-0530", 1767342845.123456789},
      {"2026-01-02T03:04:05.1", 1767323045.1},
      {"2024-02-29T00:00:00+00:00", 1709164800.0},
      {"1969-12-31T23:59:59", -1.0},
      // Not such a time.
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"2026-02-30", std::nullopt},
      {"2025-02-29", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-00-10", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"2026-01-02T24:00:00", std::nullopt},
      {"2026-01-02T23:60", std::nullopt},
      {"2026-01-02T23:59:60", std::nullopt},
      {"2026-01-02T03:04:05.", std::nullopt},
      {"2026-01-02T03:04:05.1234567890", std::nullopt},
      {"2026-01-02T03:04:05+24:00", std::nullopt},
      {"2026-01-02T03:04:05+01", std::nullopt},
      {"2026-01-02T03:04:05Zjunk", std::nullopt},
      {"2026-01-02X03:04", std::nullopt},
      {"2026-1-2", std::nullopt},
      {" 2026-01-02", std::nullopt},
      {"2026-01-02T", std::nullopt},
      {"2026-01-02T3:04", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_iso(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << "'" << c.text << "' gave " << got.value_or(0);
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_NEAR(*got, *c.want, 1e-6) << c.text;
    }
  }
  // What iso_utc writes reads back.
  EXPECT_NEAR(*parse_iso(iso_utc(1767323045.123456)), 1767323045.123456, 1e-6);
  EXPECT_EQ(*parse_iso(iso_utc(1767323045, false, true)), 1767323045.0);
}

}  // namespace
}  // namespace qel::timefmt

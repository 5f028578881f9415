#include "qel/utils/clock.hpp"

#include <gtest/gtest.h>

#include "qel/core/regex.hpp"

using qel::utils::clock::stamp;

TEST(Stamp, FixedInstants) {
  EXPECT_EQ(stamp(0.0), "00:00:00");
  EXPECT_EQ(stamp(3661.9), "01:01:01");
  EXPECT_EQ(stamp(86399.999), "23:59:59");
  EXPECT_EQ(stamp(1765633772.0), "13:49:32");  // 2025-12-13T13:49:32Z
}

TEST(Stamp, CurrentInstantHasNoDateZoneOrFraction) {
  qel::Regex hms("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]");
  EXPECT_TRUE(hms.fullmatch(stamp()));
}

/*
 * Checks that a time point and its ISO 8601 text convert into each other to the millisecond.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>

TEST(Clock, FormatsUtcWithMillisecondsAndParsesBack) {
  using namespace std::chrono;
  system_clock::time_point t{milliseconds(1777885687123)};  // 2026-05-04T09:08:07.123Z
  EXPECT_EQ(murla::clock::iso8601Millis(t), "2026-05-04T09:08:07.123Z");
  EXPECT_EQ(murla::clock::parseIso8601Millis("2026-05-04T09:08:07.123Z"), 1777885687123);
  // 11:08:07 at two hours ahead of UTC is 09:08:07Z, hence the same number.
  EXPECT_EQ(murla::clock::parseIso8601Millis("2026-05-04T11:08:07.123+02:00"), 1777885687123);
  EXPECT_EQ(murla::clock::parseIso8601Millis("2026-05-04T09:08:07Z"), 1777885687000);
  EXPECT_FALSE(murla::clock::parseIso8601Millis("2026-05-04 09:08:07"));
  EXPECT_FALSE(murla::clock::parseIso8601Millis("yesterday"));
}

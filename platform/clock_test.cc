// The host clock follows TZ; the test clock stands still in UTC.
#include "platform/clock.h"

#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/fixed_clock.h"

namespace tarkel::platform {
namespace {

// Puts every LocalTime field into one string, so that a single comparison checks a whole date.
// Years count from 1900 and months from 0: November 2023 reads 123-10.
std::string Text(const LocalTime& t) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%d-%d-%d %02d:%02d:%02d w%d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.weekday);
  return buffer;
}

TEST(HostClockTest, LocalTimeFollowsTz) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv.
  const std::string old = saved != nullptr ? saved : "";
  HostClock clock;
  setenv("TZ", "UTC", 1);
  EXPECT_EQ("123-10-14 22:13:20 w2", Text(clock.Local(1700000000)));  // Tue 14 Nov 2023
  setenv("TZ", "EST5", 1);
  EXPECT_EQ("123-10-14 17:13:20 w2", Text(clock.Local(1700000000)));
  // An unset TZ differs from an empty one, so it is unset again for the tests that follow.
  if (saved != nullptr) setenv("TZ", old.c_str(), 1); else unsetenv("TZ");
  tzset();
  const int64_t now = clock.Now();
  // `now` was read first, so it can't be the later of the two.
  EXPECT_LE(now - int64_t(std::time(nullptr)), 0);
}

TEST(FixedClockTest, StandsStillAtTheGivenDate) {
  testing::FixedClock clock = testing::FixedClock::At(2026, 12, 16, 6, 32, 5);
  EXPECT_EQ(clock.Now(), clock.Now());
  EXPECT_EQ("126-11-16 06:32:05 w3", Text(clock.Local(clock.Now())));
  clock.Advance(86400);
  EXPECT_EQ("126-11-17 06:32:05 w4", Text(clock.Local(clock.Now())));
}

}  // namespace
}  // namespace tarkel::platform

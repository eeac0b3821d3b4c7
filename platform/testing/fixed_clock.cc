// A clock that stands still, for tests.
#include "platform/testing/fixed_clock.h"

#include <ctime>

#include "platform/clock.h"

namespace tarkel::platform::testing {

// timegm reads the fields as UTC and carries over those outside their range: month 13 of 2026
// gives tm_mon 12, which becomes January 2027.
int64_t SecondsAt(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(timegm(&tm));
}

FixedClock FixedClock::At(int year, int month, int day, int hour, int minute, int second) {
  return FixedClock(SecondsAt(year, month, day, hour, minute, second));
}

LocalTime FixedClock::Local(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  // gmtime_r returns null when the year does not fit tm_year; the answer is then a default
  // LocalTime.
  if (gmtime_r(&t, &tm) == nullptr) return LocalTime{};
  return FromTm(tm);
}

}  // namespace tarkel::platform::testing

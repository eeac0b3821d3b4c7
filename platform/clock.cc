// Host time through the C library.
#include "platform/clock.h"

#include <ctime>

namespace tarkel::platform {

int64_t HostClock::Now() { return static_cast<int64_t>(std::time(nullptr)); }

LocalTime HostClock::Local(int64_t seconds) {
  tzset();  // localtime_r need not look at TZ again by itself
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return LocalTime{};
  return FromTm(tm);
}

LocalTime FromTm(const struct tm& tm) {
  LocalTime local;
  local.year = tm.tm_year;
  local.month = tm.tm_mon;
  local.day = tm.tm_mday;
  local.hour = tm.tm_hour;
  local.minute = tm.tm_min;
  local.second = tm.tm_sec;
  local.weekday = tm.tm_wday;
  return local;
}

}  // namespace tarkel::platform

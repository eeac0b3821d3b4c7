// A clock for tests that stands still at a chosen moment; local time is UTC, so tests
// don't depend on the host's time zone.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tarkel::platform::testing {

class FixedClock : public Clock {
 public:
  explicit FixedClock(int64_t now = 0) : now_(now) {}
  // The moment given as a calendar date and time: full year, month 1-12, day 1-31.
  static FixedClock At(int year, int month, int day, int hour = 0, int minute = 0,
                       int second = 0);

  void Set(int64_t now) { now_ = now; }
  void Advance(int64_t seconds) { now_ += seconds; }

  int64_t Now() override { return now_; }
  LocalTime Local(int64_t seconds) override;

 private:
  int64_t now_;
};

// Seconds since the epoch of a UTC calendar date (month 1-12).
int64_t SecondsAt(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace tarkel::platform::testing

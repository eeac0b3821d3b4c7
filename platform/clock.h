// The host's clock: seconds since the epoch and local time, with TZ applied.
#pragma once

#include "platform/platform.h"

namespace tarkel::platform {

class HostClock : public Clock {
 public:
  int64_t Now() override;
  LocalTime Local(int64_t seconds) override;
};

// The fields of a C library broken-down time.
LocalTime FromTm(const struct tm& tm);

}  // namespace tarkel::platform

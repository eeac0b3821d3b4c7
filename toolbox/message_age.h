// When a stored message was written, as a count of seconds on the local calendar, so that the
// upkeep can keep the messages of the last days. The date is read as Tarkel reads it: from
// the DateWritten stamp when the date marker says so, else from the date text in either form.
#pragma once

#include <cstdint>
#include <optional>

#include "msgbase/stored_message.h"
#include "platform/platform.h"

namespace tarkel::toolbox {

// Seconds from 1 January 1970 00:00 to the given local date and time, counting every day as
// 86400 seconds (the calendar's own leap days included; time zones play no part).
int64_t CalendarSeconds(int year, int month_index, int day, int hour, int minute, int second);
// The same for a broken-down local time (years since 1900).
int64_t CalendarSeconds(const platform::LocalTime& t);

// When the message was written, or nothing when its date cannot be read (no usable text, an
// unknown month, a day or time out of range). Two-digit years 00-79 are 2000-2079.
std::optional<int64_t> MessageWrittenAt(const StoredMessageHeader& header);

}  // namespace tarkel::toolbox

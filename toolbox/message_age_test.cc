// Reading when a stored message was written, as the upkeep's -d does.
#include "toolbox/message_age.h"

#include <gtest/gtest.h>

#include "msgbase/text.h"

namespace tarkel::toolbox {
namespace {

// Checks the reading of message dates against times built with CalendarSeconds, and
// CalendarSeconds itself against fixed counts. WithDate makes a header that holds just a date
// text; a test that wants the stamp read adds the marker and the stamp afterwards.
StoredMessageHeader WithDate(const char* text) {
  StoredMessageHeader h;
  CopyToField(h.DateTime, text);
  return h;
}

TEST(MessageAgeTest, ReadsBothTextFormsAndTheStampWhenMarked) {
  const int64_t dec14 = CalendarSeconds(2026, 11, 14, 9, 7, 0);
  const struct {
    const char* text;
    int64_t want;
    const char* why;
  } cases[] = {
      {"14 Dec 26 09:07:00", dec14, "packet form, 26 is 2026"},
      {"Mon 14 Dec 26 09:07", dec14, "weekday form, no seconds"},
      {"14 dec 26  09:07:00", dec14, "month in any case, two blanks"},
      {"05 Mar 88 14:07:30", CalendarSeconds(1988, 2, 5, 14, 7, 30), "88 is 1988"},
      {"01 Mar 24 00:00:00", CalendarSeconds(2024, 1, 29, 0, 0, 0) + 86400, "leap day counts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A date that could not be read becomes -1, which equals none of the wanted times, so the case
    // fails with its reason shown.
    EXPECT_EQ(c.want, MessageWrittenAt(WithDate(c.text)).value_or(-1));
  }
  for (const char* unreadable : {"", "sometime", "14 Xyz 26 09:07:00", "32 Dec 26 09:07:00"}) {
    SCOPED_TRACE(unreadable);
    EXPECT_FALSE(MessageWrittenAt(WithDate(unreadable)).has_value());
  }
  // Text and stamp disagree on purpose: only a reader that prefers the marked stamp gives 2026. In
  // 0x5D8E the year bits are 46 (1980 + 46), the month 12 and the day 14.
  StoredMessageHeader stamped = WithDate("05 Mar 88 14:07:30");
  stamped.SetDateMarker(kDateStampValid);
  stamped.DateWritten = {0x5D8E, 0x48E0};  // 14 Dec 2026 09:07:00
  EXPECT_EQ(dec14, MessageWrittenAt(stamped).value_or(-1));
}

TEST(MessageAgeTest, CalendarSecondsCountFromNineteenSeventy) {
  EXPECT_EQ(0, CalendarSeconds(1970, 0, 1, 0, 0, 0));
  EXPECT_EQ(1797239220, CalendarSeconds(2026, 11, 14, 9, 7, 0));  // date -u -d '2026-12-14 09:07' +%s
  // Year 126 counts from 1900 and month 11 from zero, so this is the same moment as the line
  // above.
  platform::LocalTime t{126, 11, 14, 9, 7, 0, 1};
  EXPECT_EQ(1797239220, CalendarSeconds(t));
}

}  // namespace
}  // namespace tarkel::toolbox

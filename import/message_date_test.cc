/*
 * Checks how date texts are read and how a message header's date is rewritten. The table test
 * sends texts and styles through NormalizeMessageDate with one fixed run time, so the expected
 * text, marker and both stamps can be constants. The other tests cover numbers too wide for their
 * columns and the scanf-like rules of ReadDateText.
 */
#include "import/message_date.h"

#include <gtest/gtest.h>

#include <string>

#include "msgbase/text.h"

namespace tarkel {
namespace {

// Monday 14 December 2026, 09:07:00.
RunMoment TheRun() {
  // The year counts from 1900, the month from 0, and the last 1 is Monday. The stamp holds the
  // same moment: (2026 - 1980) << 9 | 12 << 5 | 14 is 0x5D8E, and 9 << 11 | 7 << 5 is 0x48E0.
  RunMoment run;
  run.Time = {126, 11, 14, 9, 7, 0, 1};
  run.Stamp = {0x5D8E, 0x48E0};
  return run;
}

// The 20 bytes of DateTime, with the marker as the last one.
std::string DateTimeBytes(const StoredMessageHeader& h) {
  return std::string(h.DateTime.begin(), h.DateTime.end());
}

std::string Expected(const std::string& text, uint8_t marker) {
  std::string bytes = text;
  bytes.resize(19, '\0');
  bytes += static_cast<char>(marker);
  return bytes;
}

// The stamp keeps seconds in steps of two: 05:31:17 gives 5 << 11 | 31 << 5 | 17 / 2, which is
// 0x2BE8. The text "12 Jan 87 13:45" fits neither form: the first finds five fields of six, the
// second wants a number where Jan stands.
TEST(NormalizeMessageDateTest, RewritesBothFormsAndFallsBackToTheRunTime) {
  const struct {
    const char* given;
    int style;
    const char* want_text;
    DosStamp want_written;
    const char* why;
  } cases[] = {
      {"16 Dec 26  05:31:17",
       1,
       "16 Dec 26 05:31:17",
       {0x5D90, 0x2BE8},
       "26 is 2026; blanks collapse"},
      {"05 Mar 88 14:07:30", 1, "05 Mar 88 14:07:30", {0x1065, 0x70EF}, "the 1988 example"},
      {"Mon 12 Jan 87 13:45",
       1,
       "12 Jan 87 13:45:00",
       {0x0E2C, 0x6DA0},
       "weekday form, no seconds"},
      {"Thu 1 Jan 87 12",
       1,
       "01 Jan 87 12:00:00",
       {0x0E21, 0x6000},
       "weekday form stopping at the hour"},
      {"1 sept 87 1:2:3", 1, "01 Sep 87 01:02:03", {0x0F21, 0x0841}, "month word sept"},
      {"01 Foo 87 01:02:03", 1, "01 Dec 87 01:02:03", {0x0F81, 0x0841}, "unknown month: the run's"},
      {"12 Jan 87 13:45", 1, "14 Dec 26 09:07:00", {0x5D8E, 0x48E0}, "first form without seconds"},
      {"", 1, "14 Dec 26 09:07:00", {0x5D8E, 0x48E0}, "empty"},
      {"05 Mar 00 00:00:00", 1, "05 Mar 00 00:00:00", {0x2865, 0x0000}, "00 is 2000"},
      {"16 Dec 26  05:31:17", 0, "16 Dec 26 05:31:17", {}, "style 0 has no stamps"},
      {"16 Dec 26  05:31:17", 2, "16 Dec 26 05:31:17", {}, "style 2 is style 0"},
      {"garbage", 0, "Mon 14 Dec 26 09:07", {}, "unreadable, weekday form with a zero-padded day"},
      {"", 2, "Mon 14 Dec 26 09:07", {}, "empty, style 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    StoredMessageHeader h;
    h.DateTime.fill('x');  // every byte must be rewritten
    CopyToField(h.DateTime, c.given);
    // Stamps that are not zero beforehand show that styles 0 and 2 clear them.
    h.DateWritten = {1, 2};
    h.DateArrived = {3, 4};
    NormalizeMessageDate(h, c.style, TheRun());
    const uint8_t marker = c.style == 1 ? 0xFF : 0;
    EXPECT_EQ(Expected(c.want_text, marker), DateTimeBytes(h));
    EXPECT_EQ(c.want_written, h.DateWritten);
    EXPECT_EQ(c.style == 1 ? TheRun().Stamp : DosStamp{}, h.DateArrived);
  }
}

TEST(NormalizeMessageDateTest, OutOfRangeNumbersStayWithinTheField) {
  StoredMessageHeader h;
  // Each number keeps its last two digits and loses its sign: 123 becomes 23, 999 becomes 99, -7
  // becomes 07. Minute 99 is not clamped.
  CopyToField(h.DateTime, "123 Jan 999 -7:99:1");  // 19 characters, the most a packet gives
  NormalizeMessageDate(h, 1, TheRun());
  EXPECT_EQ(Expected("23 Jan 99 07:99:01", 0xFF), DateTimeBytes(h));
}

TEST(ReadDateTextTest, ReadsFieldsLikeTheCLibrary) {
  DateTextFields f;
  // The first form fails at Thu, so the weekday form is used, which leaves Second at 0.
  ASSERT_TRUE(ReadDateText("Thu 01 Jan 87 12:34", f));
  EXPECT_EQ(1, f.Day);
  EXPECT_EQ("Jan", f.MonthWord);
  EXPECT_EQ(87, f.Year);
  EXPECT_EQ(12, f.Hour);
  EXPECT_EQ(34, f.Minute);
  EXPECT_EQ(0, f.Second);
  EXPECT_FALSE(ReadDateText("Thu 01 Jan 87", f));        // only four fields
  EXPECT_FALSE(ReadDateText("01 Jan 87 12 :34:56", f));  // ':' must follow the number
  ASSERT_TRUE(ReadDateText("01 Jan 87 12: 34:+56", f));  // a number may have blanks and a sign
  EXPECT_EQ(56, f.Second);
}

}  // namespace
}  // namespace tarkel

/*
 * Checks the date and time words against values worked out beforehand, then the name lookups, then
 * the finished texts. The last test sends one LocalTime through each text form and through
 * DosStampOf, so the texts and the stored stamp are compared for the same moment. Month indexes
 * are 0-based throughout, which makes 2 March.
 */
#include "msgbase/dos_date.h"

#include <gtest/gtest.h>

#include <string>

namespace tarkel {
namespace {

// 79 and 80 are the two sides of the century rule, and 26 and 126 must give the same word.
TEST(DosDateWordTest, CountsYearsFrom1980) {
  const struct {
    int year, month, day;
    uint16_t want;
    const char* why;
  } cases[] = {{88, 2, 5, 0x1065, "5 Mar 1988"},
               {0, 0, 1, 0x2821, "00 is 2000, not 1900"},
               {26, 11, 16, 0x5D90, "two-digit 26 is 2026"},
               {126, 11, 16, 0x5D90, "years since 1900 agree"},
               {79, 0, 1, 0xC621, "79 is 2079"},
               {80, 0, 1, 0x0021, "80 is 1980"},
               {99, 11, 31, 0x279F, "31 Dec 1999"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.want, DosDateWord(c.year, c.month, c.day));
  }
}

TEST(DosTimeWordTest, HalvesTheSeconds) {
  EXPECT_EQ(0x70EF, DosTimeWord(14, 7, 30));
  EXPECT_EQ(0x70EF, DosTimeWord(14, 7, 31));
  // The last second of a day: 23 * 2048 + 59 * 32 + 29 = 49021, which still fits 16 bits.
  EXPECT_EQ(0xBF7D, DosTimeWord(23, 59, 59));
  EXPECT_EQ(0, DosTimeWord(0, 0, 0));
}

TEST(DateNamesTest, AbbreviationsAndMonthLookup) {
  std::string all;
  // Joining all twelve names checks their order and their letter case in one comparison.
  for (int m = 0; m < 12; ++m) all += MonthAbbreviation(m);
  EXPECT_EQ("JanFebMarAprMayJunJulAugSepOctNovDec", all);
  EXPECT_EQ("Sun", DayAbbreviation(0));
  EXPECT_EQ("Sat", DayAbbreviation(6));
  const struct {
    const char* word;
    int want;
  } cases[] = {{"sept", 8}, {"Mar", 2}, {"DECEMBER", 11}, {"mAy", 4},
               {"Foo", -1}, {"Ma", -1}, {"", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(c.want, MonthIndexOf(c.word));
  }
}

TEST(DateTextTest, BothFormsKeepTheirLength) {
  platform::LocalTime t;
  t.year = 88;
  t.month = 2;
  t.day = 5;
  t.hour = 14;
  t.minute = 7;
  t.second = 30;
  t.weekday = 6;
  EXPECT_EQ("05 Mar 88 14:07:30", PacketDateText(t));
  EXPECT_EQ("Sat  5 Mar 88 14:07", WeekdayDateText(t));
  EXPECT_EQ("Sat 05 Mar 88 14:07", WeekdayDateTextZeroDay(t));
  EXPECT_EQ((DosStamp{0x1065, 0x70EF}), DosStampOf(t));

  // The values follow the members' order, weekday last: year 127, month index 0, day 4, 09:07:00,
  // weekday 1.
  t = {127, 0, 4, 9, 7, 0, 1};  // Mon 4 Jan 2027
  EXPECT_EQ("Mon  4 Jan 27 09:07", WeekdayDateText(t));
  EXPECT_EQ("04 Jan 27 09:07:00", PacketDateText(t));
  EXPECT_EQ(0x5E24, DosStampOf(t).Date);

  // Values that do not fit two digits are cut to their last two, never lengthening the text.
  EXPECT_EQ("23 Dec 45 01:02:03", PacketDateText(123, 11, 2345, 101, -2, 3));
  EXPECT_EQ("05 ??? 88 14:07:30", PacketDateText(5, 12, 88, 14, 7, 30));
}

}  // namespace
}  // namespace tarkel

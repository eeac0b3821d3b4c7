// Dates as the message base keeps them: DOS date and time words, and the two date texts
// ("05 Mar 88 14:07:30" and "Sat  5 Mar 88 14:07") with the month and day names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tarkel {

inline constexpr std::array<const char*, 12> MonthNames = {
    "JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
    "JULY",    "AUGUST",   "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};
inline constexpr std::array<const char*, 7> DayNames = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};

// A DOS date word from a year (two-digit, or years since 1900; 00-79 are 2000-2079), a month
// index 0-11 and a day: year * 512 + month_index * 32 + day + 0x6020, modulo 65536.
uint16_t DosDateWord(int year, int month_index, int day);
// A DOS time word: hour * 2048 + minute * 32 + second / 2, modulo 65536.
uint16_t DosTimeWord(int hour, int minute, int second);

// "Jan" .. "Dec": the month name's first letter and its next two lower-cased. A month index
// outside 0-11 gives "???" so that a date text keeps its length.
std::string MonthAbbreviation(int month_index);
// "Sun" .. "Sat"; outside 0-6 "???".
std::string DayAbbreviation(int weekday);
// The index 0-11 of the month whose name starts with the first three letters of `word`
// (upper-cased), or -1 when none does (also for a word shorter than three letters).
int MonthIndexOf(std::string_view word);

// Packet form, 18 characters: "%02d %3.3s %02d %02d:%02d:%02d" (day, month, year, hour,
// minute, second). Every number is written as its last two decimal digits (the value modulo
// 100, sign dropped), so the text always has 18 characters and fits a 20-byte DateTime.
std::string PacketDateText(int day, int month_index, int year, int hour, int minute,
                           int second);
std::string PacketDateText(const platform::LocalTime& t);
// Weekday form, 19 characters: "%3.3s %2d %3.3s %02d %02d:%02d" (weekday, day padded with a
// blank, month, year modulo 100, hour, minute): "Sat  5 Mar 88 14:07".
std::string WeekdayDateText(const platform::LocalTime& t);
// The same with the day padded with a zero: "Sat 05 Mar 88 14:07".
std::string WeekdayDateTextZeroDay(const platform::LocalTime& t);

// A date word and a time word, as they follow each other in a stored message header.
struct DosStamp {
  uint16_t Date = 0;
  uint16_t Time = 0;
  friend bool operator==(const DosStamp&, const DosStamp&) = default;
};
// The stamp of a broken-down local time.
DosStamp DosStampOf(const platform::LocalTime& t);

}  // namespace tarkel

// DOS date and time words and the two date texts of the message base.
#include "msgbase/dos_date.h"

#include <cstdio>

#include "msgbase/text.h"

namespace tarkel {
namespace {

// The last two decimal digits of a value, so that "%02d" always writes two characters.
int TwoDigits(int value) {
  // Widened to long first, which leaves room to negate the smallest int where long is the wider
  // type. The result is 0 to 99: -2 gives 2 and 2345 gives 45.
  long v = value;
  if (v < 0) v = -v;
  return static_cast<int>(v % 100);
}

}  // namespace

// Years 00-79 are 2000-2079: count them from 1900, like the clock's "years since 1900".
uint16_t DosDateWord(int year, int month_index, int day) {
  // Both year forms meet here: 26 becomes 126, the same as a clock's 126, while 80 to 99 are
  // already counted from 1900. Adding 0x6000 then takes 80 years off modulo 65536, so the cast to
  // 16 bits is part of the arithmetic: 5 Mar 1988 sums to 69733 and is kept as 4197, 0x1065.
  if (year >= 0 && year < 80) year += 100;
  // 0x6020: the year counts from 1980 and the month from 1.
  return static_cast<uint16_t>(year * 512 + month_index * 32 + day + 0x6020);
}

uint16_t DosTimeWord(int hour, int minute, int second) {
  // The parts are added without masks, so a minute of 64 or more would carry into the hour.
  // Halving drops an odd second: 14:07:30 and 14:07:31 both give 0x70EF.
  return static_cast<uint16_t>(hour * 2048 + minute * 32 + second / 2);
}

std::string MonthAbbreviation(int month_index) {
  if (month_index < 0 || month_index >= static_cast<int>(MonthNames.size())) return "???";
  const char* name = MonthNames[static_cast<size_t>(month_index)];
  std::string abbreviation(name, 3);
  // This shift to lower case holds only for capitals, so the names in MonthNames must stay
  // upper-case and have at least three letters.
  abbreviation[1] = static_cast<char>(abbreviation[1] - 'A' + 'a');
  abbreviation[2] = static_cast<char>(abbreviation[2] - 'A' + 'a');
  return abbreviation;
}

std::string DayAbbreviation(int weekday) {
  if (weekday < 0 || weekday >= static_cast<int>(DayNames.size())) return "???";
  return DayNames[static_cast<size_t>(weekday)];
}

int MonthIndexOf(std::string_view word) {
  if (word.size() < 3) return -1;
  const std::string upper = UpperCased(word.substr(0, 3));
  for (size_t i = 0; i < MonthNames.size(); ++i) {
    // No two month names share their first three letters, so the first match is the only one:
    // "sept" is cut to "SEP" and gives 8.
    if (upper == std::string_view(MonthNames[i], 3)) return static_cast<int>(i);
  }
  return -1;
}

std::string PacketDateText(int day, int month_index, int year, int hour, int minute,
                           int second) {
  char text[32];
  // "%3.3s" both pads and cuts the month to three characters; with TwoDigits on the numbers, the
  // text and its NUL take 19 of the 32 bytes.
  std::snprintf(text, sizeof text, "%02d %3.3s %02d %02d:%02d:%02d", TwoDigits(day),
                MonthAbbreviation(month_index).c_str(), TwoDigits(year), TwoDigits(hour),
                TwoDigits(minute), TwoDigits(second));
  return text;
}

std::string PacketDateText(const platform::LocalTime& t) {
  return PacketDateText(t.day, t.month, t.year, t.hour, t.minute, t.second);
}

std::string WeekdayDateText(const platform::LocalTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%3.3s %2d %3.3s %02d %02d:%02d",
                DayAbbreviation(t.weekday).c_str(), TwoDigits(t.day),
                MonthAbbreviation(t.month).c_str(), TwoDigits(t.year), TwoDigits(t.hour),
                TwoDigits(t.minute));
  return text;
}

std::string WeekdayDateTextZeroDay(const platform::LocalTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%3.3s %02d %3.3s %02d %02d:%02d",
                DayAbbreviation(t.weekday).c_str(), TwoDigits(t.day),
                MonthAbbreviation(t.month).c_str(), TwoDigits(t.year), TwoDigits(t.hour),
                TwoDigits(t.minute));
  return text;
}

DosStamp DosStampOf(const platform::LocalTime& t) {
  // The month goes in as the 0-based index; DosDateWord adds the 1.
  return {DosDateWord(t.year, t.month, t.day), DosTimeWord(t.hour, t.minute, t.second)};
}

}  // namespace tarkel

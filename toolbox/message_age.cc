// The local calendar moment at which a stored message was written.
#include "toolbox/message_age.h"

#include "import/message_date.h"
#include "msgbase/dos_date.h"
#include "msgbase/text.h"

namespace tarkel::toolbox {
namespace {

// Turns the date in a stored message header into seconds on the local calendar. MessageWrittenAt
// picks one of two readers by the date marker; each reader checks its fields and passes them to
// CalendarSeconds, which builds on the day count of DaysFromCivil. No state is kept between calls.
constexpr int64_t kSecondsPerDay = 86400;

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar (month 1-12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so a leap day comes last in its year and the month formula needs
  // no leap test. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A year as a date text writes it: two digits (00-79 are 2000-2079), years since 1900, or whole.
int64_t FullYear(int64_t year) {
  if (year >= 0 && year < 80) return 2000 + year;
  // A year counted since 1900 lands here too: 126 gives 2026.
  if (year >= 80 && year < 1000) return 1900 + year;
  return year;
}

bool InRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

std::optional<int64_t> FromStamp(const DosStamp& stamp) {
  const int year = 1980 + (stamp.Date >> 9);
  const int month = (stamp.Date >> 5) & 0x0F, day = stamp.Date & 0x1F;
  const int hour = stamp.Time >> 11, minute = (stamp.Time >> 5) & 0x3F;
  const int second = (stamp.Time & 0x1F) * 2;
  // A stamp of all zero bits has month 0 and day 0, so it ends here as no date.
  if (!InRange(month, 1, 12) || !InRange(day, 1, 31) || !InRange(hour, 0, 23) ||
      !InRange(minute, 0, 59)) {
    return std::nullopt;
  }
  return CalendarSeconds(year, month - 1, day, hour, minute, second);
}

std::optional<int64_t> FromText(const StoredMessageHeader& header) {
  DateTextFields fields;
  if (!ReadDateText(FieldText(header.DateTime), fields)) return std::nullopt;
  const int month = MonthIndexOf(fields.MonthWord);
  // Second 60 is let through and counts as the first second of the next minute.
  if (month < 0 || !InRange(fields.Day, 1, 31) || !InRange(fields.Hour, 0, 23) ||
      !InRange(fields.Minute, 0, 59) || !InRange(fields.Second, 0, 60) ||
      !InRange(fields.Year, 0, 9999)) {
    return std::nullopt;
  }
  return CalendarSeconds(static_cast<int>(FullYear(fields.Year)), month,
                         static_cast<int>(fields.Day), static_cast<int>(fields.Hour),
                         static_cast<int>(fields.Minute), static_cast<int>(fields.Second));
}

}  // namespace

int64_t CalendarSeconds(int year, int month_index, int day, int hour, int minute, int second) {
  return DaysFromCivil(year, month_index + 1, day) * kSecondsPerDay + hour * 3600 +
         minute * 60 + second;
}

int64_t CalendarSeconds(const platform::LocalTime& t) {
  return CalendarSeconds(1900 + t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::optional<int64_t> MessageWrittenAt(const StoredMessageHeader& header) {
  // A marked stamp with a field out of range gives nothing; the text is not tried in its place.
  if (header.DateMarker() == kDateStampValid) return FromStamp(header.DateWritten);
  return FromText(header);
}

}  // namespace tarkel::toolbox

// The date of a tossed message: reading the two date texts that packets carry, and rewriting
// the stored header's DateTime and its binary stamps into the form the message base keeps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "msgbase/dos_date.h"
#include "msgbase/stored_message.h"
#include "platform/platform.h"

namespace tarkel {

// The numbers and month word of a date text. A field the text did not give stays 0.
struct DateTextFields {
  int64_t Day = 0;
  int64_t Year = 0;
  int64_t Hour = 0;
  int64_t Minute = 0;
  int64_t Second = 0;
  std::string MonthWord;
};

// Reads `text` as the C library reads "%d %s %d %d:%d:%d" (day, month word, year, hour,
// minute, second); when that does not give all six, as "%s %d %s %d %d:%d" (weekday, day,
// month word, year, hour, minute; the seconds are 0), which must give at least five.
// A blank of the pattern matches any run of blanks. Returns false when neither form fits.
bool ReadDateText(std::string_view text, DateTextFields& out);

// The moment of the import run that replaces unreadable dates and fills DateArrived.
struct RunMoment {
  platform::LocalTime Time;  // RunTime
  DosStamp Stamp;            // RunDosDate, RunDosTime
};

// Rewrites DateTime as "DD Mon YY HH:MM:SS" when it can be read (else from the run's time),
// and sets the date marker and the stamps: with date_style 1 marker 0xFF, DateWritten from
// the date and DateArrived the run's stamp; otherwise marker 0 and both stamps zero.
void NormalizeMessageDate(StoredMessageHeader& header, int date_style, const RunMoment& run);

}  // namespace tarkel

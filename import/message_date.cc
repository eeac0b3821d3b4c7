// Reading and normalizing the date texts of tossed messages.
#include "import/message_date.h"

#include <algorithm>
#include <limits>

#include "msgbase/text.h"

namespace tarkel {
namespace {

// One conversion after another, the way sscanf walks its format: 'd' a signed decimal
// number, 's' a word, ' ' any run of blanks (also none), anything else a literal character.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : text_(text) {}

  // The number of conversions made before the first one that failed.
  int Scan(std::string_view format, int64_t* numbers, std::string* words) {
    int made = 0;
    for (char f : format) {
      if (f == ' ') {
        SkipBlanks();
      } else if (f == 'd') {
        if (!Number(*numbers++)) return made;
        ++made;
      } else if (f == 's') {
        if (!Word(*words++)) return made;
        ++made;
      } else if (pos_ < text_.size() && text_[pos_] == f) {
        ++pos_;
      } else {
        return made;
      }
    }
    return made;
  }

 private:
  bool Blank(size_t at) const { return IsBlank(static_cast<unsigned char>(text_[at])); }
  void SkipBlanks() {
    while (pos_ < text_.size() && Blank(pos_)) ++pos_;
  }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  bool Number(int64_t& out) {
    SkipBlanks();
    size_t at = pos_;
    bool negative = false;
    if (at < text_.size() && (text_[at] == '+' || text_[at] == '-')) negative = text_[at++] == '-';
    if (at >= text_.size() || !Digit(text_[at])) return false;
    // Saturate instead of overflowing: such a number is nonsense in any case.
    constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
    int64_t value = 0;
    for (; at < text_.size() && Digit(text_[at]); ++at) {
      value = std::min(kLimit, value * 10 + (text_[at] - '0'));
    }
    pos_ = at;
    out = negative ? -value : value;
    return true;
  }

  bool Word(std::string& out) {
    SkipBlanks();
    const size_t start = pos_;
    while (pos_ < text_.size() && !Blank(pos_)) ++pos_;
    out.assign(text_.substr(start, pos_ - start));
    return pos_ > start;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// The 16-bit range keeps the date-word arithmetic free of overflow; a date word is taken
// modulo 65536 anyway.
int Wrap16(int64_t value) { return static_cast<int>(value % 65536); }

void PutDateText(StoredMessageHeader& header, const std::string& text) {
  // The text is at most 19 characters, so its NUL lands at byte 19 at the latest; the
  // caller sets the marker in byte 19 afterwards.
  CopyToField(header.DateTime, text);
}

}  // namespace

bool ReadDateText(std::string_view text, DateTextFields& out) {
  {
    int64_t n[5] = {};
    std::string month;
    if (DateScanner(text).Scan("d s d d:d:d", n, &month) == 6) {
      out = {n[0], n[1], n[2], n[3], n[4], month};
      return true;
    }
  }
  int64_t n[4] = {};
  std::string words[2];
  const int made = DateScanner(text).Scan("s d s d d:d", n, words);
  if (made < 5) return false;
  // The weekday form carries no seconds; a text that stops after the hour has minute 0.
  out = {n[0], n[1], n[2], made == 6 ? n[3] : 0, 0, words[1]};
  return true;
}

void NormalizeMessageDate(StoredMessageHeader& header, int date_style, const RunMoment& run) {
  DateTextFields date;
  const bool readable =
      header.DateTime[0] != '\0' && ReadDateText(FieldText(header.DateTime), date);
  if (readable) {
    int month = MonthIndexOf(date.MonthWord);
    if (month < 0) month = run.Time.month;
    const int day = Wrap16(date.Day), year = Wrap16(date.Year), hour = Wrap16(date.Hour),
              minute = Wrap16(date.Minute), second = Wrap16(date.Second);
    PutDateText(header, PacketDateText(day, month, year, hour, minute, second));
    if (date_style == 1) {
      header.SetDateMarker(kDateStampValid);
      header.DateWritten = {DosDateWord(year, month, day), DosTimeWord(hour, minute, second)};
      header.DateArrived = run.Stamp;
    } else {
      header.SetDateMarker(0);
      header.DateWritten = {};
      header.DateArrived = {};
    }
    return;
  }
  if (date_style == 1) {
    PutDateText(header, PacketDateText(run.Time));
    header.SetDateMarker(kDateStampValid);
    header.DateWritten = run.Stamp;
    header.DateArrived = run.Stamp;
  } else {
    PutDateText(header, WeekdayDateTextZeroDay(run.Time));
    header.SetDateMarker(0);
    header.DateWritten = {};
    header.DateArrived = {};
  }
}

}  // namespace tarkel

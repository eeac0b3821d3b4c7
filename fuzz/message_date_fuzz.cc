// Fuzz target: the date of a message. The input's first 20 bytes are the stored header's
// DateTime field as a file may hold it (byte 19 is the stamp marker, maybe no NUL), the next
// 8 its DateWritten and DateArrived stamps; the whole input is also read as a date text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "import/dup_database.h"
#include "import/message_date.h"
#include "msgbase/byte_order.h"
#include "msgbase/text.h"

namespace tarkel::fuzz {
namespace {

// 1 Jan 2000, 00:00:00, a Saturday.
const RunMoment kRun{{100, 0, 1, 0, 0, 0, 6}, {0x2821, 0x0000}};

StoredMessageHeader HeaderOf(const uint8_t* data, size_t size) {
  StoredMessageHeader header;
  CopyToField(header.Subject, "Re: a date");
  const size_t date_bytes = std::min<size_t>(size, header.DateTime.size());
  std::copy_n(data, date_bytes, header.DateTime.begin());
  if (size >= 28) {
    header.DateWritten = {GetLe16(data + 20), GetLe16(data + 22)};
    header.DateArrived = {GetLe16(data + 24), GetLe16(data + 26)};
  }
  return header;
}

}  // namespace
}  // namespace tarkel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarkel;
  using namespace tarkel::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  DateTextFields fields;
  if (ReadDateText(text, fields)) {
    (void)MonthIndexOf(fields.MonthWord);
  }

  const StoredMessageHeader raw = HeaderOf(data, size);
  // A stored message's date as the duplicate check takes it, marker or not.
  (void)DupDateKey(raw);
  (void)MakeDupKey(raw);
  for (int style : {0, 1, 2}) {
    StoredMessageHeader header = raw;
    NormalizeMessageDate(header, style, kRun);
    const size_t length = FieldText(header.DateTime).size();
    Check(length == 18 || length == 19, "normalized date is neither 18 nor 19 characters");
    Check(header.DateMarker() == (style == 1 ? kDateStampValid : 0), "wrong stamp marker");
    Check(style == 1 || (header.DateWritten == DosStamp{} && header.DateArrived == DosStamp{}),
          "stamps set outside date style 1");
    Check(ReadDateText(FieldText(header.DateTime), fields), "normalized date does not read back");
    // A date in the packet form is stable: normalizing it again changes nothing. (The
    // weekday form that replaces an unreadable date becomes the packet form.)
    if (length == 18) {
      StoredMessageHeader again = header;
      NormalizeMessageDate(again, style, kRun);
      Check(again.DateTime == header.DateTime, "normalizing twice changed the date");
    }
    (void)DupDateKey(header);
    (void)MakeDupKey(header);
  }
  return 0;
}

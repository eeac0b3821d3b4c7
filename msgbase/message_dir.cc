// Directory search and the message numbers of a directory.
#include "msgbase/message_dir.h"

#include <algorithm>
#include <limits>

#include "msgbase/text.h"

namespace tarkel {

void ReportNoMessageNumberLeft(std::FILE* log, int last_number, std::string_view directory) {
  std::fprintf(log, "No message number left after %d in '%s' - exiting\n", last_number,
               std::string(directory).c_str());
}

bool OutOfMessageNumbers(std::FILE* log, int last_number, std::string_view directory) {
  if (!NoMessageNumberLeft(last_number)) return false;
  ReportNoMessageNumberLeft(log, last_number, directory);
  return true;
}

uint8_t FindFile(platform::FileSystem& files, std::string_view pattern, int continue_search,
                 std::string& name_out, uint8_t attributes) {
  platform::FindEntry entry;
  const bool found = continue_search == 0 ? files.FindFirst(pattern, attributes, entry)
                                          : files.FindNext(entry);
  if (!found) {
    files.FindClose();
    name_out.clear();
    return 0;
  }
  name_out = entry.name;
  return entry.attributes;
}

std::string MessageSearchPattern(std::string_view directory) {
  std::string pattern(directory);
  if (pattern.empty() || (pattern.back() != '/' && pattern.back() != '\\')) pattern += '/';
  pattern += "*.MSG";
  return pattern;
}

// The number at the start of a name, read as the C library reads "%d": blanks skipped, an
// optional sign, then digits. Numbers beyond 32767 are no message numbers and give 0.
int16_t MessageNumberOfName(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && IsBlank(static_cast<unsigned char>(name[i]))) ++i;
  bool negative = false;
  if (i < name.size() && (name[i] == '+' || name[i] == '-')) negative = name[i++] == '-';
  long value = 0;
  bool any_digit = false;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    any_digit = true;
    if (value <= kLastMessageNumber) value = value * 10 + (name[i] - '0');
  }
  if (!any_digit || negative || value < 1 || value > kLastMessageNumber) return 0;
  return static_cast<int16_t>(value);
}

void ListMessageNumbers(platform::FileSystem& files, std::string_view directory,
                        std::vector<int16_t>& list, int16_t& count_out) {
  list.clear();
  for (const std::string& name : files.ListFiles(MessageSearchPattern(directory))) {
    const int16_t number = MessageNumberOfName(name);
    if (number > 0) list.push_back(number);
  }
  std::sort(list.begin(), list.end());
  // A directory holds at most a few thousand message files; the count of a list that would
  // not fit stays at the largest 16-bit value.
  count_out = static_cast<int16_t>(
      std::min<size_t>(list.size(), std::numeric_limits<int16_t>::max()));
  if (list.empty()) list.push_back(0);
}

void HighestMessageNumber(platform::FileSystem& files, std::string_view directory,
                          int16_t& highest_out) {
  highest_out = 0;
  for (const std::string& name : files.ListFiles(MessageSearchPattern(directory))) {
    highest_out = std::max(highest_out, MessageNumberOfName(name));
  }
}

}  // namespace tarkel

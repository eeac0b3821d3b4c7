// Finding the messages of a directory: the one directory search in progress (FindFile), the
// sorted list of message numbers and the highest message number.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tarkel {

// Message numbers end here: a directory whose highest message has it takes no new message.
inline constexpr int16_t kLastMessageNumber = 32767;

// True when no number follows `last_number`, the highest message number of a directory (a
// number past kLastMessageNumber would wrap round to a negative one).
inline bool NoMessageNumberLeft(int last_number) { return last_number >= kLastMessageNumber; }

// Says on `log` why the run ends when a directory has no message number left:
// "No message number left after %d in '%s' - exiting\n".
void ReportNoMessageNumberLeft(std::FILE* log, int last_number, std::string_view directory);

// NoMessageNumberLeft, and when it holds the report above: the caller then ends the run with
// status 2, leaving the message where it came from.
bool OutOfMessageNumbers(std::FILE* log, int last_number, std::string_view directory);

// Starts a search for `pattern` (continue_search 0; `attributes` 0: normal files only,
// platform::kAttrDirectory: directories too) or returns the next entry of the current search
// (continue_search 1). Copies the entry's name to `name_out` and returns its attribute byte.
// When nothing (more) is found the search is closed, `name_out` is empty and the result 0.
uint8_t FindFile(platform::FileSystem& files, std::string_view pattern, int continue_search,
                 std::string& name_out, uint8_t attributes);

// The search pattern of a directory: directory + "/*.MSG", or directory + "*.MSG" when it
// already ends in '/' or '\'.
std::string MessageSearchPattern(std::string_view directory);

// The message number at the start of a file name ("12.MSG", "0012.MSG", "12A.MSG": 12), or 0
// when the name does not start with a number from 1 to 32767.
int16_t MessageNumberOfName(std::string_view name);

// Every message number of `directory` (normal files *.MSG whose name starts with a number
// above 0), ascending, duplicates kept; `count_out` is their count. With none, count_out is 0
// and list holds the one entry 0. A missing directory counts as empty.
void ListMessageNumbers(platform::FileSystem& files, std::string_view directory,
                        std::vector<int16_t>& list, int16_t& count_out);

// The highest message number of `directory`, 0 when there is none.
void HighestMessageNumber(platform::FileSystem& files, std::string_view directory,
                          int16_t& highest_out);

}  // namespace tarkel

// Reads a text file opened through the platform one line at a time, the way the C library's
// fgets does on a file opened without line-end translation.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace tarkel {

class LineReader {
 public:
  // Reads from `handle`; the caller opens and closes it.
  LineReader(platform::FileSystem& files, int handle) : files_(files), handle_(handle) {}

  // `max_chars` for a line read whole, however long.
  static constexpr size_t kWholeLine = static_cast<size_t>(-1);

  // The next line with its line end, or at most `max_chars` characters of it (the rest comes
  // as the next line). As with a C string, the line ends at its first NUL byte. Returns false
  // at the end of the file or on a read error.
  bool Next(size_t max_chars, std::string& line);

 private:
  platform::FileSystem& files_;
  int handle_;
  std::array<char, 4096> buffer_{};
  size_t position_ = 0;
  size_t count_ = 0;
  bool at_end_ = false;
};

}  // namespace tarkel

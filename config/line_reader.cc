// fgets over platform handles, with a read-ahead buffer of our own.
#include "config/line_reader.h"

namespace tarkel {

// Characters are handed out from buffer_, which is refilled only when position_ reaches count_, so
// bytes read beyond one line end wait there for the next call.
bool LineReader::Next(size_t max_chars, std::string& line) {
  line.clear();
  bool got_any = false;
  while (line.size() < max_chars) {
    if (position_ == count_) {
      if (at_end_) break;
      long n = files_.Read(handle_, buffer_.data(), buffer_.size());
      if (n <= 0) {
        at_end_ = true;
        break;
      }
      position_ = 0;
      count_ = static_cast<size_t>(n);
    }
    char c = buffer_[position_++];
    got_any = true;
    line.push_back(c);
    if (c == '\n') break;
  }
  if (!got_any) return false;
  // A line that begins with a NUL becomes empty but still returns true, so the caller reads on.
  size_t nul = line.find('\0');
  if (nul != std::string::npos) line.resize(nul);
  return true;
}

}  // namespace tarkel

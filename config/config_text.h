// Small text helpers shared by the configuration readers: trailing separators and the C
// library's ways of reading numbers (atoi, and sscanf's "%d" with literal separators).
// Blanks and upper-casing are the message base's (msgbase/text.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "msgbase/text.h"

namespace tarkel {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Removes one trailing '\' or '/': both separate components in the paths we are given.
inline void RemoveTrailingSeparator(std::string& path) {
  if (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
}

// Reads a decimal number at `pos` the way atoi does: leading blanks and a sign allowed,
// reading stops at the first non-digit, no digits give 0. `pos` moves past what was read
// (past the blanks and sign only when there were digits). Values beyond int saturate.
int ReadAtoi(std::string_view text, size_t& pos);
inline int ReadAtoi(std::string_view text) {
  size_t pos = 0;
  return ReadAtoi(text, pos);
}

// sscanf with the format "%d<s0>%d<s1>%d..." where `separators` lists the literal characters
// between the numbers: "" is "%d", "/" is "%d/%d", ":/" is "%d:%d/%d". Each number may be
// preceded by blanks and a sign. Returns how many numbers were read into `values` (which
// has room for separators.size() + 1).
int ScanNumbers(std::string_view text, std::string_view separators, int* values);

// The 16-bit value a C assignment of `value` to a short gives.
inline int16_t ToInt16(int value) { return static_cast<int16_t>(value); }

}  // namespace tarkel

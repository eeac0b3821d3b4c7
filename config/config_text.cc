// Number reading in the manner of the C library, without its undefined overflow.
#include "config/config_text.h"

#include <climits>

namespace tarkel {
namespace {

// Reads [sign] digits at `pos` (no blanks skipped). Returns false, leaving `pos`, when no
// digit follows the optional sign.
bool ReadSignedDigits(std::string_view text, size_t& pos, int& value) {
  size_t p = pos;
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    negative = text[p] == '-';
    ++p;
  }
  if (p >= text.size() || !IsDigit(text[p])) return false;
  long long magnitude = 0;
  while (p < text.size() && IsDigit(text[p])) {
    if (magnitude <= static_cast<long long>(INT_MAX) + 1) magnitude = magnitude * 10 + (text[p] - '0');
    ++p;
  }
  long long signed_value = negative ? -magnitude : magnitude;
  if (signed_value > INT_MAX) signed_value = INT_MAX;
  if (signed_value < INT_MIN) signed_value = INT_MIN;
  value = static_cast<int>(signed_value);
  pos = p;
  return true;
}

}  // namespace

int ReadAtoi(std::string_view text, size_t& pos) {
  size_t p = pos;
  while (p < text.size() && IsBlank(text[p])) ++p;
  int value = 0;
  if (!ReadSignedDigits(text, p, value)) return 0;
  pos = p;
  return value;
}

int ScanNumbers(std::string_view text, std::string_view separators, int* values) {
  size_t pos = 0;
  int read = 0;
  for (size_t i = 0;; ++i) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (!ReadSignedDigits(text, pos, values[i])) return read;
    ++read;
    if (i == separators.size()) return read;
    if (pos >= text.size() || text[pos] != separators[i]) return read;
    ++pos;
  }
}

}  // namespace tarkel

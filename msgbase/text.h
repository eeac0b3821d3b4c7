// Text rules shared by every reader and writer of our files: ASCII-only upper-casing, what
// counts as a blank, and the fixed-size NUL-terminated text fields of binary records.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarkel {

// 'a'..'z' become 'A'..'Z'; every other byte is returned unchanged.
char UpperAscii(char c);
void UpperCaseInPlace(std::string& text);
std::string UpperCased(std::string_view text);
// Equal after ASCII upper-casing of both sides.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Space, tab, carriage return, line feed, vertical tab or form feed. Takes a char or an
// unsigned byte value; negative values (bytes above 0x7F read as signed char) are no blank.
bool IsBlank(int c);

// Fills a fixed text field: at most N-1 bytes of `text`, then NULs to the end of the field, so
// the field always holds its terminating NUL.
template <size_t N>
void CopyToField(std::array<char, N>& field, std::string_view text) {
  static_assert(N > 0);
  const size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.data(), n, field.begin());
  std::fill(field.begin() + n, field.end(), '\0');
}

// Fills a field that may be used to its last byte without a NUL (an 8-byte password):
// at most N bytes of `text`, NUL-padded.
template <size_t N>
void CopyPadded(std::array<char, N>& field, std::string_view text) {
  const size_t n = std::min(text.size(), N);
  std::copy_n(text.data(), n, field.begin());
  std::fill(field.begin() + n, field.end(), '\0');
}

// The text of a field up to its first NUL, or the whole field when it holds none.
template <size_t N>
std::string FieldText(const std::array<char, N>& field) {
  const auto end = std::find(field.begin(), field.end(), '\0');
  return std::string(field.begin(), end);
}

}  // namespace tarkel

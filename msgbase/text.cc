// ASCII-only upper-casing and the blank test.
#include "msgbase/text.h"

namespace tarkel {

// Bytes above 0x7F fall outside the range whether char is signed or not, and no locale is
// consulted.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

void UpperCaseInPlace(std::string& text) {
  for (char& c : text) c = UpperAscii(c);
}

std::string UpperCased(std::string_view text) {
  std::string out(text);
  UpperCaseInPlace(out);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Must come first: the loop indexes `b` by the length of `a`.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

bool IsBlank(int c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace tarkel

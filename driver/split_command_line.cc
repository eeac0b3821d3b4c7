// The command-file line splitter: blanks end words, %N at the start of a word is replaced by
// a command-line argument, and the words taken from the line are upper-cased.
#include "driver/split_command_line.h"

namespace tarkel {
namespace {

// Ctrl-Z counts as a blank here: editors of the time ended text files with one.
bool IsLineBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\x1A';
}

char UpperLetter(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Upper-cases the word starting at `p` in place and ends it with a NUL at the blank that
// follows; returns the position after that blank (or at the line's NUL).
char* EndWord(char* p) {
  while (*p != '\0' && !IsLineBlank(*p)) {
    *p = UpperLetter(*p);
    ++p;
  }
  if (*p == '\0') return p;
  *p = '\0';
  return p + 1;
}

}  // namespace

int SplitCommandLine(char* line, std::vector<std::string>& words,
                     const std::vector<std::string>& arguments, std::FILE* log) {
  words.clear();
  char* p = line;
  while (*p != '\0') {
    if (IsLineBlank(*p)) {
      *p++ = '\0';
      continue;
    }
    char* start = p;
    p = EndWord(p);
    if (start[0] == '%' && start[1] >= '0' && start[1] <= '9') {
      const size_t position = static_cast<size_t>(start[1] - '0') + 1;
      if (position < arguments.size()) {
        words.push_back(arguments[position]);
        continue;
      }
      std::fprintf(log, "Warning - argument %%%c is not present!\n", start[1]);
    }
    words.push_back(start);
  }
  return static_cast<int>(words.size());
}

}  // namespace tarkel

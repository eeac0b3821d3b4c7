// The command-file line splitter: one line becomes the words of one command, with %0..%9
// standing for the arguments given after FILE on the command line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tarkel {

// Splits the NUL-terminated `line` in place into `words` (cleared first) and returns the
// number of words. Blanks (space, tab, CR, LF, VT, FF and Ctrl-Z) end words and are
// overwritten with NULs; every other byte of the line is upper-cased in place. A word that
// starts with '%' and a digit N becomes arguments[N + 1] unchanged (`arguments` are the
// process arguments after the program name: FILE, the file name, then the substitution
// arguments, so %0 is the file's own name), and the rest of that word is dropped. When there
// is no such argument, a warning goes to `log` and the word is taken from the line.
int SplitCommandLine(char* line, std::vector<std::string>& words,
                     const std::vector<std::string>& arguments, std::FILE* log);

}  // namespace tarkel

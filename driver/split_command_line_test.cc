// Command-file line splitting: blanks, upper-casing and %N substitution.
#include "driver/split_command_line.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarkel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct Split {
  std::vector<std::string> words;
  std::string log;
  std::string line_after;  // the line buffer afterwards, NULs shown as '|'
};

// The splitter changes the line it is given, so the text is copied into a buffer that can be
// looked at afterwards.
Split RunSplit(const std::string& text, const std::vector<std::string>& arguments) {
  // Zero-filled, which puts the ending NUL behind the text as long as it has at most 127 bytes.
  // The longest line here takes 120: 60 words of one letter and a blank.
  std::array<char, 128> line{};
  std::memcpy(line.data(), text.data(), text.size());
  char* log_text = nullptr;
  size_t log_size = 0;
  std::FILE* log = open_memstream(&log_text, &log_size);
  Split out;
  const int count = SplitCommandLine(line.data(), out.words, arguments, log);
  // Closing the memory stream brings log_text and log_size up to date. The buffer outlives the
  // stream and has to be freed separately.
  std::fclose(log);
  out.log.assign(log_text, log_size);
  std::free(log_text);
  EXPECT_EQ(static_cast<int>(out.words.size()), count);
  // Runs over the length of the text and not up to the first NUL, since every blank has become
  // one.
  for (size_t i = 0; i < text.size(); ++i) out.line_after += line[i] == '\0' ? '|' : line[i];
  return out;
}

// %0 is entry 1 and %1 is entry 2. %2 would be entry 3, one past the end, so it counts as missing.
const std::vector<std::string> kArgs = {"FILE", "Cmds.Txt", "areas.lst"};

TEST(SplitCommandLineTest, WordsAndSubstitution) {
  const struct {
    std::string line;
    std::vector<std::string> want;
    const char* why;
  } cases[] = {
      {"toss -f %1\r\n", {"TOSS", "-F", "areas.lst"}, "substituted argument keeps its case"},
      {"scan %0", {"SCAN", "Cmds.Txt"}, "%0 is the command file's name as typed"},
      {"toss %1abc next", {"TOSS", "areas.lst", "NEXT"}, "rest of a %N word is dropped"},
      {"export 50%1", {"EXPORT", "50%1"}, "substitution only at the start of a word"},
      {"  \t\v\f import\r\n", {"IMPORT"}, "leading blanks skipped"},
      {"a\x1A" "b\x1A", {"A", "B"}, "Ctrl-Z separates words"},
      {"%x % %", {"%X", "%", "%"}, "a percent sign without a digit is literal"},
      {"\xE4q-\xFF", {"\xE4Q-\xFF"}, "only ASCII letters are upper-cased"},
      {std::string("ab\0cd", 5), {"AB"}, "the line ends at its NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Split s = RunSplit(c.line, kArgs);
    EXPECT_THAT(s.words, ElementsAreArray(c.want));
    EXPECT_EQ("", s.log);
  }
}

TEST(SplitCommandLineTest, BlankOnlyLinesGiveNoWords) {
  for (const char* line : {"", "\r\n", " \t\r\n", "\x1A", "\x1A\x1A \r\n", "\v\f"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(RunSplit(line, kArgs).words.empty());
  }
}

// -%3 draws no warning because its percent sign does not start the word. A missing argument's word
// keeps its tail, upper-cased: %9x becomes %9X, where a present argument would have replaced all
// of it.
TEST(SplitCommandLineTest, MissingArgumentWarnsAndKeepsTheWord) {
  const Split s = RunSplit("toss %2 -%3 %9x\r\n", kArgs);
  EXPECT_THAT(s.words, ElementsAre("TOSS", "%2", "-%3", "%9X"));
  EXPECT_EQ("Warning - argument %2 is not present!\nWarning - argument %9 is not present!\n",
            s.log);
}

// %9 stands for entry 10, and FILE, the file name and nine arguments make 11 entries, so this is
// the last position the bounds check has to accept.
TEST(SplitCommandLineTest, HighestArgumentNumber) {
  std::vector<std::string> args = {"FILE", "c"};
  for (int i = 1; i <= 9; ++i) args.push_back("a" + std::to_string(i));
  EXPECT_THAT(RunSplit("%9 %1", args).words, ElementsAre("a9", "a1"));
}

TEST(SplitCommandLineTest, SplitsInPlace) {
  // Blanks become NULs and line letters are upper-cased, including the dropped tail of %1x.
  EXPECT_EQ("TOSS|-F|%1X|", RunSplit("toss -f\t%1x\n", kArgs).line_after);
}

TEST(SplitCommandLineTest, MoreThanFiftyWordsAreAllKept) {
  std::string line;
  for (int i = 0; i < 60; ++i) line += "w ";
  EXPECT_EQ(60u, RunSplit(line, kArgs).words.size());
}

}  // namespace
}  // namespace tarkel

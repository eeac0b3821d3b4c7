// Fuzz target: a command file, run by the program's run loop as "FILE CMDS.TXT one Two three"
// with commands that only record the words they are given; and the whole input as one line
// for the line splitter. A word either is one of the arguments, unchanged, or was taken from
// the line: not empty, without blanks, upper-cased.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver/command_loop.h"
#include "driver/split_command_line.h"
#include "fuzz/fuzz_support.h"

namespace tarkel::fuzz {
namespace {

const std::vector<std::string> kArguments = {"FILE", "CMDS.TXT", "one", "Two three", ""};

bool IsLineBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\x1A';
}

void CheckWords(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    bool argument = false;
    for (const std::string& a : kArguments) argument = argument || word == a;
    if (argument) continue;
    Check(!word.empty(), "an empty word");
    for (char c : word) {
      Check(!IsLineBlank(c) && c != '\0', "a word holds a blank or a NUL");
      Check(!(c >= 'a' && c <= 'z'), "a word is not upper-cased");
    }
  }
}

Outcome Record(CommandContext&, const std::vector<std::string>& words) {
  Check(!words.empty(), "a command without words");
  CheckWords(words);
  return Outcome::Ok();
}

}  // namespace
}  // namespace tarkel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarkel;
  using namespace tarkel::fuzz;
  const InScene in_scene;
  Scene& scene = Scene::Get();
  scene.WriteFile("CMDS.TXT", std::span<const uint8_t>(data, size));
  const CommandTable commands{Record, Record};
  const int status = RunProgram(kArguments, scene.os(), scene.log(), commands);
  Check(status == 0 || status == 4, "a command file ended with an unexpected status");

  std::string line(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  const int count = SplitCommandLine(line.data(), words, kArguments, scene.log());
  Check(count == static_cast<int>(words.size()), "word count is not the list's");
  CheckWords(words);
  return 0;
}

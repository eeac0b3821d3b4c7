// The run loop: a fresh CommandContext per command (that is the reset of the run settings
// and the area table), dispatch on the command word, and the command file read line by line.
#include "driver/command_loop.h"

#include <array>
#include <cerrno>

#include "driver/split_command_line.h"
#include "msgbase/buffered_file.h"
#include "msgbase/text.h"
#include "platform/failure_report.h"
#include "platform/node_lock.h"
#include "run/run_settings.h"

namespace tarkel {
namespace {

constexpr int kUsageStatus = 4;
constexpr int kCannotOpenStatus = 3;
// One read of the command file takes at most 127 characters, so a longer line comes in
// pieces, each run as a line of its own.
constexpr size_t kLineBufferSize = 128;

void UpperCaseWord(std::string& word) {
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

// "Tarkel - Revision: 4.00", from the two words of the revision text.
void PrintBanner(std::FILE* log) {
  char keyword[sizeof kRevisionText] = "";
  char version[sizeof kRevisionText] = "";
  if (std::sscanf(kRevisionText, "$%s %s", keyword, version) != 2) return;
  std::fprintf(log, "Tarkel - %s %s\n\n", keyword, version);
}

void PrintGeneralUsage(std::FILE* log) {
  std::fprintf(log, "Usage: TK 'function' 'arguments'\n\n");
  std::fprintf(log, "       'function' is one of the following:\n\n");
  std::fprintf(log, "            EXPORT, SCAN, FASTSCAN - send messages from TK System\n");
  std::fprintf(log, "            IMPORT, TOSS, FASTTOSS - bring messages into TK System\n");
  std::fprintf(log, "\nPlease consult the Tarkel documentation to determine\n");
  std::fprintf(log, "which arguments to use for each of the possible functions.\n");
}

// What stays the same for every command of the run.
struct RunState {
  platform::Platform& os;
  std::FILE* log;
  const CommandTable& commands;
  KeptBetweenCommands kept;
  BufferedFiles io;
};

// Takes the node lock for one command, waiting for a run that holds it. When that run keeps
// it for the whole wait, the command is refused with status 2; so is a command in a directory
// where the lock file cannot be made or locked (a run there would go unguarded).
Outcome TakeNodeLock(const RunState& run, platform::HeldNodeLock& held) {
  return run.os.host.TakeNodeLock(run.log, held) ? Outcome::Ok() : Outcome::Fatal(2);
}

// Runs one command with freshly reset settings and an empty area table, holding the node
// lock. An unknown (or missing) command word prints the general usage text and ends the run
// with status 4.
Outcome RunCommand(RunState& run, const std::vector<std::string>& words, bool command_file_mode) {
  platform::HeldNodeLock lock;  // let go after everything of the command
  CommandContext ctx(run.kept, run.os, run.io, run.log, command_file_mode);
  const std::string word = words.empty() ? std::string() : words[0];
  if (word == "IMPORT" || word == "TOSS" || word == "FASTTOSS") {
    if (Outcome o = TakeNodeLock(run, lock); o.fatal) return o;
    return run.commands.Import(ctx, words);
  }
  if (word == "EXPORT" || word == "SCAN" || word == "FASTSCAN") {
    if (Outcome o = TakeNodeLock(run, lock); o.fatal) return o;
    return run.commands.Export(ctx, words);
  }
  PrintGeneralUsage(run.log);
  return Outcome::Fatal(kUsageStatus);
}

// The open command file, read the way a line-oriented C read does it: up to and including
// the next line feed, at most 127 characters per read, bytes kept as they are.
class CommandFile {
 public:
  CommandFile(platform::FileSystem& files, int handle) : files_(files), handle_(handle) {}
  ~CommandFile() { Close(); }
  CommandFile(const CommandFile&) = delete;
  CommandFile& operator=(const CommandFile&) = delete;

  // Fills `line` with the next piece and its NUL; false at the end of the file.
  bool ReadLine(std::array<char, kLineBufferSize>& line) {
    size_t length = 0;
    while (length + 1 < line.size()) {
      if (next_ == held_ && !Refill()) break;
      const char c = chunk_[next_++];
      line[length++] = c;
      if (c == '\n') break;
    }
    line[length] = '\0';
    return length > 0;
  }

  void Close() {
    if (handle_ >= 0) files_.Close(handle_);
    handle_ = -1;
  }

 private:
  bool Refill() {
    const long got = files_.Read(handle_, chunk_.data(), chunk_.size());
    next_ = 0;
    held_ = got > 0 ? static_cast<size_t>(got) : 0;
    return held_ > 0;
  }

  platform::FileSystem& files_;
  int handle_;
  std::array<char, 512> chunk_{};
  size_t next_ = 0, held_ = 0;
};

// The FILE form: the commands of the file named by args[1], one per line, with %0..%9
// taken from `args`. The run ends at the end of the file or at a line without words
// (status 0), at an unknown command word (4) or with a command's fatal outcome.
int RunCommandFile(RunState& run, const std::vector<std::string>& args) {
  const std::string name = args.size() > 1 ? args[1] : std::string();
  const int handle = name.empty() ? -1 : run.os.files.Open(name, platform::OpenMode::kRead);
  if (handle < 0) {
    platform::ReportFailure("open", name, errno);
    std::fprintf(run.log, "Cannot open input file '%s' - aborting\n", name.c_str());
    return kCannotOpenStatus;
  }
  CommandFile file(run.os.files, handle);
  std::array<char, kLineBufferSize> line{};
  if (!file.ReadLine(line)) {
    file.Close();
    std::fprintf(run.log, "Input file '%s' is empty - aborting\n", name.c_str());
    return 0;
  }
  std::vector<std::string> words;
  SplitCommandLine(line.data(), words, args, run.log);
  for (;;) {
    if (Outcome o = RunCommand(run, words, true); o.fatal) return o.status;
    if (!file.ReadLine(line)) return 0;
    SplitCommandLine(line.data(), words, args, run.log);
    std::fprintf(run.log, "\n");
    if (words.empty()) return 0;
  }
}

int Run(RunState& run, const std::vector<std::string>& args) {
  std::vector<std::string> words = args;
  if (!words.empty()) UpperCaseWord(words[0]);
  PrintBanner(run.log);
  // What every Linux program answers: the banner is the version; the usage text is the help.
  if (words.size() == 1 && words[0] == "--VERSION") return 0;
  if (words.size() == 1 && words[0] == "--HELP") {
    PrintGeneralUsage(run.log);
    return 0;
  }
  if (!words.empty() && words[0] == "FILE") return RunCommandFile(run, args);
  return RunCommand(run, words, false).status;
}

}  // namespace

int RunProgram(const std::vector<std::string>& args, platform::Platform& os, std::FILE* log,
               const CommandTable& commands) {
  RunState run{os, log, commands, KeptBetweenCommands{}, BufferedFiles(os.files)};
  // A leading --no-flush turns off what keeps the work safe from a power cut, for the old speed.
  if (!args.empty() && EqualsIgnoreCase(args[0], platform::kNoFlushWord)) {
    os.files.SetFlushing(false);
    const int status = Run(run, std::vector<std::string>(args.begin() + 1, args.end()));
    std::fflush(log);
    return status;
  }
  const int status = Run(run, args);
  std::fflush(log);
  return status;
}

}  // namespace tarkel

// The run loop with fake commands: dispatch, usage, the command file and the per-command
// reset.
#include "driver/command_loop.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/fake_host.h"

namespace tarkel {
namespace {

using ::testing::ElementsAre;

// Drives RunProgram end to end over a platform of fakes, and checks the exit status, the whole log
// text and the calls that reached the two commands. A test puts command files into the in-memory
// file system, queues outcomes if it needs others than Ok, calls Run and then looks at what was
// recorded. Run replaces the log text each time, while the recorded calls pile up across runs of
// one test, so a test that counts calls after an earlier run clears them first.
constexpr char kBanner[] = "Tarkel - Revision: 4.00\n\n";
// Compared byte for byte with what PrintGeneralUsage prints, so a change of wording there has to
// be made here too.
constexpr char kUsage[] =
    "Usage: TK 'function' 'arguments'\n\n"
    "       'function' is one of the following:\n\n"
    "            EXPORT, SCAN, FASTSCAN - send messages from TK System\n"
    "            IMPORT, TOSS, FASTTOSS - bring messages into TK System\n"
    "\nPlease consult the Tarkel documentation to determine\n"
    "which arguments to use for each of the possible functions.\n";

// Files held in memory; only what the run loop uses (open, read, close) does anything.
class MemoryFiles : public platform::FileSystem {
 public:
  std::map<std::string, std::string> contents;
  // Opens minus closes. A value of 0 after a run shows that the command file was closed on the
  // path that run took, early returns included.
  int open_count = 0;

  // Succeeds only for reading a name present in `contents`. The -1 for everything else is what
  // RunCommandFile turns into status 3.
  int Open(std::string_view path, platform::OpenMode mode) override {
    auto it = contents.find(std::string(path));
    if (mode != platform::OpenMode::kRead || it == contents.end()) return -1;
    const int handle = next_handle_++;
    // The reader gets its own copy of the bytes, so a test may replace `contents` later without
    // disturbing an open handle.
    readers_[handle] = {it->second, 0};
    ++open_count;
    return handle;
  }
  // Hands out what is left, at most `count` bytes, then 0, which the command file reader takes as
  // the end. For "toss\nscan\n" a request for 512 bytes gives 10, the next one 0.
  long Read(int handle, void* buffer, size_t count) override {
    auto it = readers_.find(handle);
    if (it == readers_.end()) return -1;
    Reader& r = it->second;
    // `at` grows only by the bytes copied and so never passes the size; the unsigned subtraction
    // cannot wrap.
    const size_t n = std::min(count, r.data.size() - r.at);
    r.data.copy(static_cast<char*>(buffer), n, r.at);
    r.at += n;
    return static_cast<long>(n);
  }
  int Close(int handle) override {
    // An unknown or already closed handle leaves the count alone, so a second close cannot hide a
    // handle left open.
    if (readers_.erase(handle) == 0) return -1;
    --open_count;
    return 0;
  }
  long Write(int, const void*, size_t) override { return -1; }
  long Seek(int, long, int) override { return -1; }
  int Remove(std::string_view) override { return -1; }
  int Rename(std::string_view, std::string_view) override { return -1; }
  long FileSize(std::string_view) override { return -1; }
  int Truncate(std::string_view) override { return -1; }
  bool IsDirectory(std::string_view) override { return false; }
  bool FindFirst(std::string_view, uint8_t, platform::FindEntry&) override { return false; }
  bool FindNext(platform::FindEntry&) override { return false; }
  void FindClose() override {}
  std::string HostPath(std::string_view path) override { return std::string(path); }

 private:
  struct Reader {
    std::string data;
    size_t at = 0;
  };
  std::map<int, Reader> readers_;
  int next_handle_ = 3;
};

class NoPrograms : public platform::ProcessRunner {
 public:
  int Run(const std::vector<std::string>&) override { return -1; }
};

class FixedClock : public platform::Clock {
 public:
  int64_t Now() override { return 0; }
  platform::LocalTime Local(int64_t) override { return {}; }
};

// What a fake command saw when it was called.
struct Call {
  std::string command;  // "import" or "export"
  std::vector<std::string> words;
  bool command_file_mode = false;
  int16_t show_progress = 0;
  int16_t area_count = 0;
  std::string outbound_dir;
  // Kept only to compare addresses between commands of one run; the buffers belong to the run and
  // are gone once RunProgram returns, so it must not be dereferenced afterwards.
  const BufferedFiles* io = nullptr;
};

// Googletest builds a new fixture for each test, so files, queued outcomes and recorded calls
// start empty there but carry over between several Run calls inside one test.
class CommandLoopTest : public ::testing::Test {
 protected:
  // Runs the program; each fake command prints one line, spoils the settings it was given
  // and returns the next outcome queued for it (Ok when none is queued).
  int Run(const std::vector<std::string>& args) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* log = open_memstream(&text, &size);
    // The entries are filled by position, Import first and then Export, as CommandTable declares
    // them.
    const CommandTable commands{
        [this](CommandContext& ctx, const std::vector<std::string>& words) {
          return Fake("import", ctx, words);
        },
        [this](CommandContext& ctx, const std::vector<std::string>& words) {
          return Fake("export", ctx, words);
        }};
    const int status = RunProgram(args, os_, log, commands);
    // Closing the memory stream brings `text` and `size` up to date; they may be read only after
    // it, and the buffer is then the caller's to free.
    std::fclose(log);
    log_.assign(text, size);
    std::free(text);
    return status;
  }

  Outcome Fake(const std::string& name, CommandContext& ctx,
               const std::vector<std::string>& words) {
    // Recorded before the changes below, so each Call shows the state the run loop handed over,
    // not what this fake made of it.
    calls_.push_back({name, words, ctx.CommandFileMode, ctx.settings.ShowProgress,
                      ctx.areas.AreaCount, ctx.kept.OutboundDir, &ctx.io});
    std::fprintf(ctx.log, "%s ran\n", name.c_str());
    ctx.settings.ShowProgress = 0;
    ctx.areas.AreaCount = 7;
    // Appends rather than assigns, so the value counts the earlier commands of the run: the first
    // sees "", the second "x/".
    ctx.kept.OutboundDir += "x/";
    if (outcomes_.empty()) return Outcome::Ok();
    // Outcomes are used up in queue order, one per call.
    const Outcome o = outcomes_.front();
    outcomes_.erase(outcomes_.begin());
    return o;
  }

  std::vector<std::string> CommandWords() const {
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.command);
    return out;
  }

  MemoryFiles files_;
  NoPrograms programs_;
  FixedClock clock_;
  platform::testing::FakeHost host_;
  // Declared after the four fakes it is built from, because members are constructed in declaration
  // order.
  platform::Platform os_{files_, programs_, clock_, host_};
  std::string log_;
  std::vector<Call> calls_;
  std::vector<Outcome> outcomes_;
};

TEST_F(CommandLoopTest, UnknownOrMissingCommandWordGivesUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"IMPORTX"}, {"import2", "-k"}, {""}, {"FILEX", "a"}}) {
    // The empty argument list has no args[0] to name the case with.
    SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
    calls_.clear();
    EXPECT_EQ(4, Run(args));
    EXPECT_EQ(std::string(kBanner) + kUsage, log_);
    EXPECT_TRUE(calls_.empty());
  }
}

// --version and --help end with status 0, as with every Linux program; every other word that
// is no command keeps the usage text and status 4.
TEST_F(CommandLoopTest, VersionAndHelpEndWithStatusZero) {
  // The two options count only when they are the sole argument. With "--help IMPORT" there are two
  // words, so "--HELP" goes on to the dispatch, is no command there, and gives the usage text with
  // status 4 instead of 0.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string log_after_banner;
  } cases[] = {
      {{"--version"}, 0, ""},
      {{"--VERSION"}, 0, ""},
      {{"--help"}, 0, kUsage},
      {{"--help", "IMPORT"}, 4, kUsage},
      {{"--versions"}, 4, kUsage},
      {{"-h"}, 4, kUsage},
      {{"-v"}, 4, kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    log_.clear();
    calls_.clear();
    EXPECT_EQ(c.status, Run(c.args));
    EXPECT_EQ(std::string(kBanner) + c.log_after_banner, log_);
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(CommandLoopTest, NormalFormDispatchesAnyCaseOfTheCommandWords) {
  const struct {
    const char* word;
    const char* upper;
    const char* command;
  } cases[] = {{"import", "IMPORT", "import"}, {"Import", "IMPORT", "import"},
               {"TOSS", "TOSS", "import"},     {"fastToss", "FASTTOSS", "import"},
               {"export", "EXPORT", "export"}, {"Scan", "SCAN", "export"},
               {"FASTSCAN", "FASTSCAN", "export"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    calls_.clear();
    EXPECT_EQ(0, Run({c.word, "Areas.Bbs", "-f", "%1"}));
    ASSERT_EQ(1u, calls_.size());
    EXPECT_EQ(c.command, calls_[0].command);
    // Only the command word is upper-cased; no substitution outside a command file.
    EXPECT_THAT(calls_[0].words, ElementsAre(c.upper, "Areas.Bbs", "-f", "%1"));
    EXPECT_FALSE(calls_[0].command_file_mode);
    EXPECT_EQ(std::string(kBanner) + c.command + " ran\n", log_);
  }
}

// Without a command file the fatal flag makes no difference to the exit status: Status(1) gives 1
// just as Fatal(2) gives 2.
TEST_F(CommandLoopTest, NormalFormEndsWithTheCommandsStatus) {
  for (const Outcome o : {Outcome::Status(1), Outcome::Fatal(2), Outcome::Fatal(3)}) {
    outcomes_ = {o};
    EXPECT_EQ(o.status, Run({"toss"}));
  }
}

// Every command takes the node lock before it runs: one that cannot have it ends the run, a
// command file too, with status 2 and without running.
TEST_F(CommandLoopTest, CommandThatCannotLockTheNodeEndsTheRun) {
  host_.RefuseNodeLock(true);
  files_.contents["c"] = "toss\nscan\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"toss"}, {"Scan"}, {"FILE", "c"}}) {
    SCOPED_TRACE(args[0]);
    log_.clear();
    calls_.clear();
    EXPECT_EQ(2, Run(args));
    EXPECT_TRUE(calls_.empty());
    // For the command file the message must appear once: the refusal of "toss" is fatal, so the
    // loop stops before it reads "scan".
    EXPECT_EQ(std::string(kBanner) + "Another Tarkel run is working on this node - exiting\n",
              log_);
  }
}

TEST_F(CommandLoopTest, CommandFileRunsEveryLineWithSubstitution) {
  files_.contents["cmds.txt"] = "toss -f %1\r\nScan -q %0\r\nimport";
  outcomes_ = {Outcome::Status(1), Outcome::Status(2)};  // non-fatal statuses are not used
  // Numbering starts at the file name: %0 is "cmds.txt" and %1 is "Areas.Lst". Words written in
  // the file come out in upper case, "-f" as "-F", while substituted text keeps its case. The last
  // line runs although it has no line end.
  EXPECT_EQ(0, Run({"file", "cmds.txt", "Areas.Lst"}));
  ASSERT_THAT(CommandWords(), ElementsAre("import", "export", "import"));
  EXPECT_THAT(calls_[0].words, ElementsAre("TOSS", "-F", "Areas.Lst"));
  EXPECT_THAT(calls_[1].words, ElementsAre("SCAN", "-Q", "cmds.txt"));
  EXPECT_THAT(calls_[2].words, ElementsAre("IMPORT"));
  EXPECT_TRUE(calls_[0].command_file_mode);
  // An empty line between two commands' output, none after the last.
  EXPECT_EQ(std::string(kBanner) + "import ran\n\nexport ran\n\nimport ran\n", log_);
  EXPECT_EQ(0, files_.open_count);
}

TEST_F(CommandLoopTest, EveryCommandStartsFromTheDefaults) {
  files_.contents["c"] = "toss\nscan\n";
  EXPECT_EQ(0, Run({"FILE", "c"}));
  ASSERT_EQ(2u, calls_.size());
  for (const Call& c : calls_) {
    EXPECT_EQ(1, c.show_progress);  // the first command cleared it in its own settings
    EXPECT_EQ(0, c.area_count);
  }
  // The outbound and archive directories, origin and sysop, and the buffer table survive.
  EXPECT_EQ("", calls_[0].outbound_dir);
  EXPECT_EQ("x/", calls_[1].outbound_dir);
  EXPECT_EQ(calls_[0].io, calls_[1].io);
}

// The blank line stands between two commands, so a loop that merely skipped it would run "scan"
// and record an export.
TEST_F(CommandLoopTest, LineWithoutWordsEndsTheFile) {
  for (const char* blank : {"\r\n", "\n", " \t\r\n", "\x1A\x1A\n", "\x1A\r\n"}) {
    SCOPED_TRACE(blank);
    calls_.clear();
    files_.contents["c"] = std::string("toss\r\n") + blank + "scan\r\n";
    EXPECT_EQ(0, Run({"FILE", "c"}));
    EXPECT_THAT(CommandWords(), ElementsAre("import"));
    // The separating line feed is printed before the words are checked, so the log ends with an
    // empty line although no command follows.
    EXPECT_EQ(std::string(kBanner) + "import ran\n\n", log_);
    EXPECT_EQ(0, files_.open_count);
  }
}

// FILE is recognised only in the process arguments, so a command file cannot start another one.
// The "%1" case becomes the word "file" through substitution and is just as unknown.
TEST_F(CommandLoopTest, UnknownWordInFileEndsWithUsage) {
  for (const char* line : {"FILE c", "importx", "%1"}) {
    SCOPED_TRACE(line);
    calls_.clear();
    files_.contents["c"] = std::string("toss\r\n") + line + "\r\nscan\r\n";
    EXPECT_EQ(4, Run({"FILE", "c", "file"}));
    EXPECT_THAT(CommandWords(), ElementsAre("import"));
    EXPECT_EQ(std::string(kBanner) + "import ran\n\n" + kUsage, log_);
    EXPECT_EQ(0, files_.open_count);
  }
}

// Only lines after the first are checked for having no words. An empty first line reaches the
// dispatch as a missing command word, hence status 4 where a later one would give 0.
TEST_F(CommandLoopTest, FirstLineWithoutWordsGivesUsage) {
  files_.contents["c"] = " \r\ntoss\r\n";
  EXPECT_EQ(4, Run({"FILE", "c"}));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(std::string(kBanner) + kUsage, log_);
}

TEST_F(CommandLoopTest, FatalOutcomeEndsTheFile) {
  files_.contents["c"] = "toss\r\nscan\r\ntoss\r\n";
  // The first outcome has a nonzero status but is not fatal, so "scan" still runs; the second ends
  // the run before the last "toss".
  outcomes_ = {Outcome::Status(1), Outcome::Fatal(2)};
  EXPECT_EQ(2, Run({"FILE", "c"}));
  EXPECT_THAT(CommandWords(), ElementsAre("import", "export"));
  EXPECT_EQ(0, files_.open_count);
}

TEST_F(CommandLoopTest, CommandFileThatCannotBeOpened) {
  EXPECT_EQ(3, Run({"file", "nothere.txt"}));
  EXPECT_EQ(std::string(kBanner) + "Cannot open input file 'nothere.txt' - aborting\n", log_);
  // With no file name nothing is opened at all; the failure takes the same path and prints an
  // empty name.
  EXPECT_EQ(3, Run({"FILE"}));
  EXPECT_EQ(std::string(kBanner) + "Cannot open input file '' - aborting\n", log_);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(CommandLoopTest, EmptyCommandFile) {
  files_.contents["empty.txt"] = "";
  EXPECT_EQ(0, Run({"FILE", "empty.txt"}));
  EXPECT_EQ(std::string(kBanner) + "Input file 'empty.txt' is empty - aborting\n", log_);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(0, files_.open_count);
}

TEST_F(CommandLoopTest, LongLinesRunAsPiecesOf127Characters) {
  // A read takes 127 characters: a piece boundary one off would cut "import" into an
  // unknown word and end the run with the usage text.
  const std::string first = "toss" + std::string(122, ' ') + "-";
  ASSERT_EQ(127u, first.size());
  // The first piece is 4 + 122 + 1 = 127 characters and ends with the dash. Pieces of 126 would
  // start the next one with "-import", pieces of 128 with "mport".
  files_.contents["c"] = first + "import -x\r\nscan\r\n";
  EXPECT_EQ(0, Run({"FILE", "c"}));
  ASSERT_THAT(CommandWords(), ElementsAre("import", "import", "export"));
  EXPECT_THAT(calls_[0].words, ElementsAre("TOSS", "-"));
  EXPECT_THAT(calls_[1].words, ElementsAre("IMPORT", "-X"));
  // A line of exactly 127 characters leaves its line end as a piece without words.
  files_.contents["c"] = first + "\r\nscan\r\n";
  calls_.clear();
  // The second read returns just "\r\n", which ends the run like a blank line, so "scan" is never
  // reached and the status is 0.
  EXPECT_EQ(0, Run({"FILE", "c"}));
  EXPECT_THAT(CommandWords(), ElementsAre("import"));
  EXPECT_EQ(std::string(kBanner) + "import ran\n\n", log_);
}

TEST_F(CommandLoopTest, MissingArgumentWarnsAndRuns) {
  files_.contents["c"] = "toss %1\r\nscan %2\r\n";
  EXPECT_EQ(0, Run({"FILE", "c", "one"}));
  // %2 would be the word after "one". It is absent, so the text "%2" stays in place and the
  // command runs with it.
  EXPECT_THAT(calls_[1].words, ElementsAre("SCAN", "%2"));
  // The warning comes while the line is being split, before the separating line feed, so it stands
  // directly under the output of the previous command.
  EXPECT_EQ(std::string(kBanner) + "import ran\n" +
                "Warning - argument %2 is not present!\n\nexport ran\n",
            log_);
}

}  // namespace
}  // namespace tarkel

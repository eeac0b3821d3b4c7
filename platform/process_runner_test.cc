// Running programs along PATH, in the current directory, without a shell.
#include "platform/process_runner.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix_file_system.h"
#include "platform/testing/temp_dir.h"

namespace tarkel::platform {
namespace {

// Runs real shell scripts through FindProgram and PosixProcessRunner, and checks the path found,
// the words passed, the exit status and the text on standard error. SetUp fills bin_ with scripts
// and puts it last on PATH, so a bare name reaches them only when /usr/bin and /bin have no such
// program. PATH and the current directory belong to the whole process: TearDown restores the
// first, and the test that changes the second goes back itself.
class ProcessRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    // Writes its arguments one per line to ./args, then exits with the status in $1.
    Script("pkxarc", "printf '%s\\n' \"$@\" > args\nexit \"$1\"\n");
    Script("Mixed", "exit 7\n");
    Script("mixed", "exit 8\n");
    Script("dies", "kill -9 $$\n");
    bin_.Write("notexec", "#!/bin/sh\nexit 0\n");
    setenv("PATH", ("/usr/bin:/bin:" + bin_.path()).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  void Script(const std::string& name, const std::string& body) {
    bin_.Write(name, "#!/bin/sh\n" + body);
    chmod(bin_.Path(name).c_str(), 0755);
  }

  testing::TempDir bin_;
  testing::TempDir work_;
  std::string saved_path_;
};

TEST_F(ProcessRunnerTest, FindsProgramsAsWrittenThenInLowerCase) {
  EXPECT_EQ(bin_.Path("pkxarc"), FindProgram("PKXARC"));
  EXPECT_EQ(bin_.Path("Mixed"), FindProgram("Mixed"));
  // No script is spelled MIXED, so the second search decides. It tries only the all-lower-case
  // name, which is why Mixed is not the answer.
  EXPECT_EQ(bin_.Path("mixed"), FindProgram("MIXED"));
  EXPECT_EQ("", FindProgram("notexec"));
  EXPECT_EQ("", FindProgram("no-such-program"));
  // A word holding '/' comes back without a look at the disk, so this file need not exist.
  EXPECT_EQ("./rel/prog", FindProgram("./rel/prog"));
}

TEST_F(ProcessRunnerTest, RunsInTheCurrentDirectoryWithWordsUntouched) {
  char here[4096];
  ASSERT_NE(nullptr, getcwd(here, sizeof here));
  ASSERT_EQ(0, chdir(work_.path().c_str()));
  int after = 0;
  PosixProcessRunner runner([&] { ++after; });
  // The script writes args to its current directory, inherited from this process, hence work_. A
  // shell in between would have expanded the last two words.
  EXPECT_EQ(3, runner.Run({"PKXARC", "3", "in box/0000FFFE.MO1", "*.PKT", "$(echo x)"}));
  EXPECT_EQ("3\nin box/0000FFFE.MO1\n*.PKT\n$(echo x)\n", work_.Read("args"));
  EXPECT_EQ(0, runner.Run({bin_.Path("pkxarc"), "0"}));
  EXPECT_EQ(7, runner.Run({"Mixed"}));
  EXPECT_EQ(-1, runner.Run({"dies"}));
  EXPECT_EQ(-1, runner.Run({"no-such-program"}));
  EXPECT_EQ(-1, runner.Run({}));
  // Six runs, six calls: the one with no words and the one that found no program count too.
  EXPECT_EQ(6, after);
  ASSERT_EQ(0, chdir(here));
}

// A program that cannot be started is named on standard error with the reason, and with the
// Debian package for Debian's archivers; one that ran and failed is the log's to report.
TEST_F(ProcessRunnerTest, ProgramThatCannotStartIsNamedOnStandardError) {
  // The execute bit lets the lookup accept this file, but it has neither a "#!" line nor a binary
  // header, so the failure comes from the start itself.
  bin_.Write("arc", "not a program");
  chmod(bin_.Path("arc").c_str(), 0755);
  const struct {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"PKXARC-MISSING", "x"},
       "tarkel: cannot run 'PKXARC-MISSING': No such file or directory\n"},
      {{"/no/such/dir/unzip"},
       "tarkel: cannot run '/no/such/dir/unzip': No such file or directory"
       " (Debian package unzip)\n"},
      {{bin_.Path("arc"), "a"},
       "tarkel: cannot run '" + bin_.Path("arc") + "': Exec format error (Debian package arc)\n"},
      {{"Mixed"}, ""},
      {{"dies"}, ""},
  };
  PosixProcessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0]);
    ::testing::internal::CaptureStderr();
    const int status = runner.Run(c.words);
    EXPECT_EQ(c.err, ::testing::internal::GetCapturedStderr());
    // Status is checked only for failed starts: Mixed returns 7, and dies returns -1 with nothing
    // printed.
    if (!c.err.empty()) {
      EXPECT_EQ(-1, status);
    }
  }
}

TEST_F(ProcessRunnerTest, HostPlatformForgetsNamesAfterAProgramRan) {
  Platform& host = HostPlatform();
  // The cast is unchecked and holds only while HostPlatform supplies a PosixFileSystem.
  auto& files = static_cast<PosixFileSystem&>(host.files);
  EXPECT_EQ(-1, files.FileSize(work_.Path("X")));
  EXPECT_LT(0u, files.names().CachedDirectories());
  EXPECT_EQ(7, host.programs.Run({"Mixed"}));
  EXPECT_EQ(0u, files.names().CachedDirectories());
}

}  // namespace
}  // namespace tarkel::platform

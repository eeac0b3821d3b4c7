// The failing file system fails exactly the calls it was told to.
#include <string>

#include <gtest/gtest.h>

#include "platform/posix_file_system.h"
#include "platform/testing/failing_file_system.h"
#include "platform/testing/fake_process_runner.h"
#include "platform/testing/temp_dir.h"

namespace tarkel::platform::testing {
namespace {

class FailingFileSystemTest : public ::testing::Test {
 protected:
  int Create(const std::string& name) { return fs_.Open(dir_.Path(name), OpenMode::kCreate); }

  TempDir dir_;
  PosixFileSystem real_;
  // fs_ keeps a reference to real_, so real_ is declared first: members are built in this order
  // and destroyed in reverse.
  FailingFileSystem fs_{real_};
};

TEST_F(FailingFileSystemTest, FailsTheNthCallOnlyOrFromThenOn) {
  fs_.FailNth(Call::kOpen, 2);
  fs_.FailFrom(Call::kRename, 2, "B.PKT");
  const int a = Create("a");
  EXPECT_GE(a, 0);
  EXPECT_EQ(-1, Create("b"));
  EXPECT_FALSE(dir_.Exists("b"));
  const int c = Create("c");
  EXPECT_GE(c, 0);
  fs_.Close(a);
  fs_.Close(c);
  // The refused open of b counts too: a, b and c make 3.
  EXPECT_EQ(3, fs_.Calls(Call::kOpen));

  EXPECT_EQ(0, fs_.Rename(dir_.Path("a"), dir_.Path("x.pkt")));  // not counted: no B.PKT
  EXPECT_EQ(0, fs_.Rename(dir_.Path("x.pkt"), dir_.Path("b.pkt")));  // 1st counted
  EXPECT_EQ(-1, fs_.Rename(dir_.Path("b.pkt"), dir_.Path("y.pkt")));
  // 3rd counted: the match is on the destination this time, and FailFrom, unlike FailNth, keeps
  // failing.
  EXPECT_EQ(-1, fs_.Rename(dir_.Path("c"), dir_.Path("b.pkt")));
  EXPECT_TRUE(dir_.Exists("b.pkt"));
  fs_.Heal();
  EXPECT_EQ(0, fs_.Rename(dir_.Path("b.pkt"), dir_.Path("y.pkt")));
}

TEST_F(FailingFileSystemTest, DiskFillsAndHandlesRunOut) {
  fs_.FailWritesAfter(5);
  const int h = Create("f");
  ASSERT_GE(h, 0);
  EXPECT_EQ(3, fs_.Write(h, "abc", 3));
  // 5 - 3 leaves room for 2 of the 4 bytes: "de" is written.
  EXPECT_EQ(2, fs_.Write(h, "defg", 4));
  EXPECT_EQ(-1, fs_.Write(h, "h", 1));
  // Full: a positional write takes no room over bytes the file has, and none past its end.
  EXPECT_EQ(1, fs_.WriteAt(h, "A", 1, 0));
  // The file holds 5 bytes, offsets 0 to 4, so a byte at offset 5 would make it longer.
  EXPECT_EQ(-1, fs_.WriteAt(h, "f", 1, 5));
  // E replaces the e at offset 4; F would need a new byte at offset 5, so the count is 1.
  EXPECT_EQ(1, fs_.WriteAt(h, "EF", 2, 4));
  fs_.Close(h);
  EXPECT_EQ("AbcdE", dir_.Read("f"));

  fs_.LimitOpenHandles(2);
  const int a = Create("a"), b = Create("b");
  // h is closed already, so a and b alone reach the limit of 2; closing a makes room for c.
  EXPECT_EQ(-1, Create("c"));
  fs_.Close(a);
  const int c = Create("c");
  EXPECT_GE(c, 0);
  fs_.Close(b);
  fs_.Close(c);
  EXPECT_EQ(0, fs_.OpenHandles());
}

TEST(FakeProcessRunnerTest, RecordsRunsAndActs) {
  FakeProcessRunner runner;
  runner.SetStatus(3);
  EXPECT_EQ(3, runner.Run({"PKXARC", "a.mo1", "*.PKT"}));
  int seen = 0;
  // The action's result takes the place of the status 3 set above: two words give 2, both returned
  // and left in seen.
  runner.SetAction([&](const std::vector<std::string>& words) { return seen = int(words.size()); });
  EXPECT_EQ(2, runner.Run({"PKARC", "x"}));
  ASSERT_EQ(2u, runner.runs().size());
  EXPECT_EQ((std::vector<std::string>{"PKXARC", "a.mo1", "*.PKT"}), runner.runs()[0]);
  EXPECT_EQ(2, seen);
}

}  // namespace
}  // namespace tarkel::platform::testing

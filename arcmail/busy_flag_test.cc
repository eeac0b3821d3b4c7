/*
 * Checks the life of a node's busy flag: how its path is formed, when it can be taken, how long a
 * foreign one is waited for, and when it is removed. The direct tests put a flag file in place,
 * call TakeBusyFlag with a wait that counts its pauses, and then look at the result, the count and
 * the file's text. The count tells an immediate outcome from one reached by waiting. The last two
 * tests run the whole bundling step, once in flow file mode and once in attach mode, to see
 * whether it uses the flag.
 */
#include "arcmail/busy_flag.h"

#include <gtest/gtest.h>

#include "arcmail/arcmail_bundle.h"
#include "arcmail/testing/arcmail_fixture.h"

namespace tarkel {
namespace {

// Process ids as the fixture's host knows them: one that runs, one that has ended.
constexpr int kRunningProcess = 812;
constexpr int kEndedProcess = 813;

TEST(BusyFlagPathTest, LowerCaseNetAndNodeLikeTheMailer) {
  EXPECT_EQ("/out/0064000c.bsy", BusyFlagPath("/out/", 100, 12));
  // The cast to uint16_t turns -1 into ffff; a plain int would print as ffffffff and no longer fit
  // the four-digit field.
  EXPECT_EQ("ffff0005.bsy", BusyFlagPath("", -1, 5));
  EXPECT_EQ("out.002/012c0011.bsy", BusyFlagPath("out.002/", 300, 17));
  EXPECT_EQ("4711 tarkel\n", BusyFlagText(4711));
}

class BusyFlagTest : public ArcmailFixture {
 protected:
  std::string Flag() { return Out("0064000c.bsy"); }
  // A wait that counts its pauses instead of sleeping; `on_pause` runs at each one.
  BusyFlagWait CountingWait(std::function<void()> on_pause = {}) {
    // Three pauses mean at most four rounds of tries before kBusy. The callback keeps a pointer to
    // the fixture, so the wait must not outlive the test.
    return BusyFlagWait{3, [this, on_pause] {
                          ++pauses_;
                          if (on_pause) on_pause();
                        }};
  }
  // Only 812 is registered as running, so a flag of ours naming 813 is judged stale.
  BusyFlagTest() { host_.AddRunning(kRunningProcess); }
  std::string Ours() { return BusyFlagText(host_.ProcessId()); }
  int pauses_ = 0;
};

TEST_F(BusyFlagTest, TakenWhenFreeAndReleasedWhenDone) {
  ASSERT_EQ(BusyFlagTake::kTaken, TakeBusyFlag(ctx(), Flag(), {}, CountingWait()));
  EXPECT_EQ(Ours(), Read(Flag()));
  EXPECT_EQ(0, pauses_);
  ReleaseBusyFlag(ctx(), Flag(), {});
  EXPECT_FALSE(Exists(Flag()));
}

TEST_F(BusyFlagTest, SomebodyElsesFlagIsWaitedForThenLeftAlone) {
  const std::string parent = std::to_string(kRunningProcess);  // a process that runs
  const struct { std::string name, text, why; } cases[] = {
      {"0064000c.bsy", parent + "\n", "the mailer's, with its process id"},
      {"0064000c.bsy", parent + " tarkel\n", "another Tarkel run that still works"},
      {"0064000c.bsy", std::to_string(kEndedProcess) + "\n", "the mailer's, even if it died"},
      {"0064000c.bsy", "", "empty"},
      {"0064000C.BSY", parent + "\n", "in other letters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Write(Out(c.name), c.text);
    pauses_ = 0;
    EXPECT_EQ(BusyFlagTake::kBusy, TakeBusyFlag(ctx(), Flag(), {}, CountingWait()));
    EXPECT_EQ(3, pauses_);
    ReleaseBusyFlag(ctx(), Flag(), {});  // not ours: stays
    EXPECT_EQ(c.text, Read(Out(c.name)));
    // The next case needs a free start, and its file name may differ in letter case, so the file
    // is removed under the name it was written with.
    ASSERT_EQ(0, files_.Remove(Out(c.name)));
  }
}

TEST_F(BusyFlagTest, FlagLeftByAnEndedTarkelRunIsTaken) {
  const struct { std::string text, why; } cases[] = {
      {BusyFlagText(kEndedProcess), "its process has ended"},
      {Ours(), "this process, in a command that is over"},
      {std::to_string(kEndedProcess) + " tarkel", "without its line end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Write(Flag(), c.text);
    EXPECT_TRUE(IsStaleBusyFlag(host_, Flag(), c.text, {}));
    pauses_ = 0;
    EXPECT_EQ(BusyFlagTake::kTaken, TakeBusyFlag(ctx(), Flag(), {}, CountingWait()));
    // A stale flag is removed and the create tried again at once, without using up a pause.
    EXPECT_EQ(0, pauses_);
    EXPECT_EQ(Ours(), Read(Flag()));
    ReleaseBusyFlag(ctx(), Flag(), {});
    EXPECT_FALSE(Exists(Flag()));
  }
  // The text after the digits must match our name exactly, and process id 0 counts as no id, so
  // neither flag is taken for ours.
  EXPECT_FALSE(IsStaleBusyFlag(host_, Flag(), std::to_string(kEndedProcess) + " tarkelx\n", {}));
  EXPECT_FALSE(IsStaleBusyFlag(host_, Flag(), "0 tarkel\n", {}));
}

TEST_F(BusyFlagTest, TakenAsSoonAsTheHolderLetsGo) {
  Write(Flag(), std::to_string(kRunningProcess) + "\n");
  const BusyFlagWait wait = CountingWait([this] {
    // The count is raised before this runs, so the flag goes during the second pause and the third
    // round takes it, with one pause left. A failed ASSERT here leaves only the lambda, not the
    // test.
    if (pauses_ == 2) {
      ASSERT_EQ(0, files_.Remove(Flag()));  // the mailer's session ends
    }
  });
  EXPECT_EQ(BusyFlagTake::kTaken, TakeBusyFlag(ctx(), Flag(), {}, wait));
  EXPECT_EQ(2, pauses_);
  EXPECT_EQ(Ours(), Read(Flag()));
}

TEST_F(BusyFlagTest, NoDirectoryIsAFailureNotAWait) {
  // With no flag file to be found after a second create attempt, the failure is returned before
  // any pause.
  EXPECT_EQ(BusyFlagTake::kFailed,
            TakeBusyFlag(ctx(), dir_.Path("NOPE/0064000c.bsy"), {}, CountingWait()));
  EXPECT_EQ(0, pauses_);
}

TEST_F(BusyFlagTest, FlagHeldForOpenFilesIsOursUntilNoneHoldsIt) {
  ASSERT_EQ(BusyFlagTake::kTaken, TakeBusyFlag(ctx(), Flag(), {}, CountingWait()));
  // Two open packets hold it, beside another node's flag.
  const std::string other = Out("0064000d.bsy");
  // The path stands twice because there is one entry per open file; the flag may go only when no
  // entry is left.
  const std::vector<std::string> two = {other, Flag(), Flag()};
  // Held by this command: neither stale nor busy for it.
  EXPECT_FALSE(IsStaleBusyFlag(host_, Flag(), Ours(), two));
  EXPECT_TRUE(IsStaleBusyFlag(host_, Flag(), Ours(), std::vector<std::string>{other}));
  ASSERT_EQ(BusyFlagTake::kTaken, TakeBusyFlag(ctx(), Flag(), two, CountingWait()));
  EXPECT_EQ(0, pauses_);
  ReleaseBusyFlag(ctx(), Flag(), two);  // still held
  EXPECT_EQ(Ours(), Read(Flag()));
  ReleaseBusyFlag(ctx(), Flag(), std::vector<std::string>{Flag()});  // the last packet holds it
  EXPECT_TRUE(Exists(Flag()));
  ReleaseBusyFlag(ctx(), Flag(), std::vector<std::string>{other});
  EXPECT_FALSE(Exists(Flag()));
}

TEST_F(BusyFlagTest, FlowFileModeHoldsTheFlagWhileBundling) {
  ctx().settings.FlowFileAttach = 1;
  Write(Out("0064000c.FS$"), "PKT-A");
  Write(Flag(), BusyFlagText(kEndedProcess));  // left by a run that died
  // Starts false, so the test also fails if the archiver is never run.
  bool flag_while_archiving = false;
  runner_.SetAction([this, &flag_while_archiving](const std::vector<std::string>& words) {
    flag_while_archiving = Read(Flag()) == Ours();
    return AppendFile(words[words.size() - 2], words.back());
  });
  ASSERT_FALSE(BundleOutboundPackets(ctx(), Today()).fatal);
  EXPECT_TRUE(flag_while_archiving);
  // The archive name is our address minus the destination's in 16-bit hexadecimal: net difference
  // 0 gives 0000, node difference -2 gives fffe.
  EXPECT_EQ("#0000fffe.MO1\n", Read(Out("0064000c.FLO")));
  EXPECT_FALSE(Exists(Flag()));
}

TEST_F(BusyFlagTest, AttachModeTakesNoFlag) {
  Write(Out("0064000c.FS$"), "PKT-A");
  // A running process holds this flag, so the archive made below shows that attach mode does not
  // wait for it.
  Write(Flag(), std::to_string(kRunningProcess) + "\n");
  ASSERT_FALSE(BundleOutboundPackets(ctx(), Today()).fatal);
  EXPECT_EQ("PKT-A", Read(Out("0000fffe.MO1")));
  EXPECT_EQ(std::to_string(kRunningProcess) + "\n", Read(Flag()));
}

}  // namespace
}  // namespace tarkel

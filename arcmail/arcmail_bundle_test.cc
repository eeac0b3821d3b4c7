#include "arcmail/arcmail_bundle.h"

#include <gtest/gtest.h>

#include "arcmail/busy_flag.h"
#include "arcmail/testing/arcmail_fixture.h"
#include "msgbase/text.h"

namespace tarkel {
namespace {

// The flag matters after '0', where the digits run out: 'A' follows with letters, '1' without. 'Z'
// goes back to '1', not '0'. Input is upper-cased before one is added, so 'a' gives 'B' and never
// 'b'.
TEST(SequenceCharacterTest, DigitsThenLettersThenAgain) {
  const struct { char from; bool letters; char want; } cases[] = {
      {'1', true, '2'}, {'8', true, '9'}, {'9', true, '0'}, {'0', true, 'A'},
      {'0', false, '1'}, {'A', true, 'B'}, {'Z', true, '1'}, {'a', true, 'B'},
      {'z', true, '1'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.from) + (c.letters ? " letters" : " digits"));
    EXPECT_EQ(c.want, NextSequenceCharacter(c.from, c.letters));
  }
}

// The first four digits are our net minus theirs, the last four our node minus theirs. For 100/12
// that is 0 and 10 - 12 = -2, which is fffe in 16 bits; for 200/1 it is -100, or ff9c, and 9.
TEST(ArchiveStemTest, SixteenBitDifferencesFromOurAddress) {
  SystemConfig config;
  config.Nets[0] = 100;
  config.Nodes[0] = 10;
  EXPECT_EQ("0000fffe", ArchiveStem(config, 100, 12));
  EXPECT_EQ("ffff0000", ArchiveStem(config, 101, 10));
  EXPECT_EQ("00010001", ArchiveStem(config, 99, 9));
  EXPECT_EQ("ff9c0009", ArchiveStem(config, 200, 1));
}

using ArcmailBundleTest = ArcmailFixture;

TEST_F(ArcmailBundleTest, AttachMessageBytes) {
  // The name goes in with a lower-case stem and is expected in upper case, because the header
  // builder upper-cases the subject.
  EXPECT_EQ(AttachMessageBytes("ARCmail", "SysOp", "0000FFFE.MO1", 100, 12, 0x0191),
            std::string(reinterpret_cast<const char*>(
                            ArcmailAttachHeader(ctx(), 100, 12, "0000fffe.MO1", Today())
                                .Encode()
                                .data()),
                        StoredMessageHeader::kSize));
  // Crash and hold join the attributes; the year is written modulo 100 and the day with a
  // blank, so the text keeps to its 20-byte field.
  ctx().settings.OutboundAttributes = 0x0202;
  const StoredMessageHeader later = ArcmailAttachHeader(
      ctx(), 100, 12, "/x/0000fffe.mo1", clock_.Local(platform::testing::SecondsAt(2027, 1, 4, 9, 7)));
  // 0x0191 | 0x0202 = 0x0393: the outbound attributes are added to the fixed ones and replace none
  // of them.
  EXPECT_EQ(0x0393, later.Attributes);
  // The text is 19 characters long, which leaves one byte of the 20-byte field.
  EXPECT_EQ(Field("Mon  4 Jan 27 09:07", 20),
            std::string(later.DateTime.begin(), later.DateTime.end()));
  EXPECT_EQ("/X/0000FFFE.MO1", FieldText(later.Subject));
}

TEST_F(ArcmailBundleTest, NoWaitingPacket) {
  // The scan and the purge come before the check for an empty outbound directory, so both log
  // their line even when there is nothing to bundle.
  ASSERT_FALSE(BundleOutboundPackets(ctx(), Today()).fatal);
  EXPECT_EQ("Scanning for old ARCmail\nZapping sent ARCmail to 0 length\nNo packets generated\n",
            Log());
  EXPECT_TRUE(runner_.runs().empty());
}

TEST_F(ArcmailBundleTest, FirstPacketOfTheDayStartsArchiveAndAttachMessage) {
  // The waiting name is the destination in hex: 0x0064 is net 100 and 0x000c is node 12. The
  // archive is named by differences instead, so the same node gets 0000fffe.
  Write(Out("0064000c.FS$"), "PKT-A");
  Write(Out("00c80001.fs$"), "PKT-B");  // 200/1, found in any letter case
  ASSERT_FALSE(BundleOutboundPackets(ctx(), Today()).fatal);

  const std::string out = kept_.OutboundDir;
  // The missing blank in "MO1'and" belongs to the expected text: the log line is put together from
  // two prints.
  EXPECT_EQ("Scanning for old ARCmail\n"
            "Zapping sent ARCmail to 0 length\n"
            "ARCmailing to 100/12\n"
            "Creating new archive '" + out + "0000fffe.MO1'and new MAIL:0006.MSG\n"
            "ARCmailing to 200/1\n"
            "Creating new archive '" + out + "ff9c0009.MO1'and new MAIL:0007.MSG\n",
            Log());
  ASSERT_EQ(2u, runner_.runs().size());
  // The archive must come before the packet, both after the archiver's own words. 14090700 is day
  // 14, 09:07 and second 00.
  EXPECT_EQ((std::vector<std::string>{"PKARC", "-OCT", "A", out + "0000fffe.MO1",
                                      out + "14090700.PKT"}),
            runner_.runs()[0]);
  EXPECT_EQ("PKT-A", Read(Out("0000fffe.MO1")));
  EXPECT_EQ("PKT-B", Read(Out("ff9c0009.MO1")));
  // No .PKT file is left: a packet is removed once its archive and its announcement have been
  // flushed.
  EXPECT_EQ((std::vector<std::string>{"0000fffe.MO1", "ff9c0009.MO1"}), dir_.List("OUT"));
  EXPECT_EQ(AttachMessageBytes("ARCmail", "SysOp", "0000FFFE.MO1", 100, 12, 0x0191),
            Read(Netmail(6)));
  EXPECT_EQ(AttachMessageBytes("ARCmail", "SysOp", "FF9C0009.MO1", 200, 1, 0x0191),
            Read(Netmail(7)));
  // Two new archives took two numbers, 5 to 7.
  EXPECT_EQ(7, ctx().settings.NetmailLastNumber);
}

TEST_F(ArcmailBundleTest, SecondPacketJoinsThePendingArchive) {
  ArcmailRun run(ctx(), Today());
  // The second packet's ChooseArchive loads the pending list again, yet the log below has a single
  // "Scanning" line: a list already loaded is not scanned for twice.
  LoadPendingAttaches(ctx(), run.Pending);
  // A value no step produces, so that the 0 expected below must have been set by the call.
  int status = -5;
  Write(Out("0064000c.FS$"), "PKT-A");
  ASSERT_FALSE(BundleOnePacket(run, "0064000c.FS$", status).fatal);
  EXPECT_EQ(0, status);
  // An existing attach message is written over without being emptied, so the tail of this longer
  // file would stay behind if it were not cut off afterwards.
  Write(Netmail(6), "overwritten" + std::string(300, '!'));  // cut back to the header
  Write(Out("0064000c.FS$"), "PKT-B");
  ASSERT_FALSE(BundleOnePacket(run, "0064000c.FS$", status).fatal);
  EXPECT_EQ(0, status);

  const std::string out = kept_.OutboundDir;
  EXPECT_EQ("Scanning for old ARCmail\n"
            "ARCmailing to 100/12\n"
            "Creating new archive '" + out + "0000fffe.MO1'and new MAIL:0006.MSG\n"
            "ARCmailing to 100/12\n"
            "Adding to archive '" + out + "0000fffe.MO1' for node 100/12 (MAIL:0006.MSG)\n",
            Log());
  EXPECT_EQ("PKT-APKT-B", Read(Out("0000fffe.MO1")));
  EXPECT_EQ(AttachMessageBytes("ARCmail", "SysOp", "0000FFFE.MO1", 100, 12, 0x0191),
            Read(Netmail(6)));
  // The second packet found the node's pending entry and used message 6 again instead of taking
  // number 7.
  EXPECT_EQ(6, ctx().settings.NetmailLastNumber);
}

// In attach mode an archive counts as unsent while a pending message announces it. Its day code
// plays no part, so Sunday's SU3 goes on growing on a Monday.
TEST_F(ArcmailBundleTest, ArchiveStillPendingFromAnotherDayKeepsItsName) {
  Write(Out("0000fffe.SU3"), "old");
  Write(Netmail(3), AttachMessageBytes("ARCmail", "SysOp", "0000FFFE.SU3", 100, 12, 0x0191));
  Write(Out("0064000c.FS$"), "new");
  ASSERT_FALSE(BundleOutboundPackets(ctx(), Today()).fatal);

  const std::string out = kept_.OutboundDir;
  EXPECT_EQ("Scanning for old ARCmail\n"
            "Zapping sent ARCmail to 0 length\n"
            "ARCmailing to 100/12\n"
            "Adding to archive '" + out + "0000fffe.SU3' for node 100/12 (MAIL:0003.MSG)\n",
            Log());
  EXPECT_EQ("oldnew", Read(Out("0000fffe.SU3")));
  EXPECT_EQ(AttachMessageBytes("ARCmail", "SysOp", "0000FFFE.SU3", 100, 12, 0x0191),
            Read(Netmail(3)));
  // No new number was needed: message 3 still announces the archive.
  EXPECT_EQ(5, ctx().settings.NetmailLastNumber);
}

// A sent archive with today's day code passes its sequence character on, so MO1 leads to MO2; one
// from another day, such as SU3, starts afresh at MO1. The day code is matched in any letter case,
// but the new name takes its letters from today's code, so mo4 becomes MO5.
TEST_F(ArcmailBundleTest, SentArchiveMakesRoomForTheNextName) {
  const struct {
    const char* sent;
    bool letters;
    const char* want;
  } cases[] = {
      {"0000fffe.MO1", true, "MO2"}, {"0000fffe.MO9", true, "MO0"},
      {"0000fffe.MO0", true, "MOA"}, {"0000fffe.MO0", false, "MO1"},
      {"0000fffe.MOZ", true, "MO1"}, {"0000fffe.mo4", true, "MO5"},
      {"0000fffe.SU3", true, "MO1"},
  };
  size_t mark = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sent) + (c.letters ? "" : " -B"));
    Write(Out(c.sent), "");
    // The context is shared by all cases and each one takes a number, so the counter goes back to
    // 5 to make every case expect 6.
    ctx().settings.NetmailLastNumber = 5;
    ctx().settings.ArchiveLetters = c.letters ? 1 : 0;
    ArcmailRun run(ctx(), Today());
    ctx().settings.ArchiveAttachCount = 0;  // built, nothing pending
    mark = Log().size();
    const ArchiveChoice choice = ChooseArchive(run, 100, 12);
    EXPECT_EQ(c.want, choice.Extension);
    EXPECT_EQ(6, choice.AttachNumber);
    // The new number is noted as pending at once; without that, a second packet for the node in
    // the same run would take the archive for a sent one and delete it.
    ASSERT_NE(nullptr, run.Pending.Find(100, 12));
    EXPECT_EQ(6, run.Pending.Find(100, 12)->MessageNumber);
    EXPECT_FALSE(Exists(Out(c.sent)));
    EXPECT_EQ("Deleting SENT archive '" + Out(c.sent) + "' creating new MAIL:0006.MSG\n",
              Log().substr(mark));
  }
}

TEST_F(ArcmailBundleTest, PacketNameTakesTheNextFreeSecond) {
  // One byte is too short for a packet, so the recovery step at the start of the run leaves both
  // files alone and their names stay taken. The seconds then count 00, 01, 02, and the lower-case
  // .pkt blocks its name as well.
  Write(Out("14090700.PKT"), "x");
  Write(Out("14090701.pkt"), "y");
  Write(Out("0064000c.FS$"), "PKT-A");
  ASSERT_FALSE(BundleOutboundPackets(ctx(), Today()).fatal);
  ASSERT_EQ(1u, runner_.runs().size());
  EXPECT_EQ(Out("14090702.PKT"), runner_.runs()[0].back());
  EXPECT_EQ((std::vector<std::string>{"0000fffe.MO1", "14090700.PKT", "14090701.pkt"}),
            dir_.List("OUT"));
}

TEST_F(ArcmailBundleTest, ArchiverFailureKeepsThePacketWaiting) {
  runner_.SetAction([](const std::vector<std::string>&) { return 1; });
  Write(Out("0064000c.FS$"), "PKT-A");
  Write(Out("00c80001.FS$"), "PKT-B");
  const Outcome o = BundleOutboundPackets(ctx(), Today());
  EXPECT_TRUE(o.fatal);
  EXPECT_EQ(3, o.status);
  const std::string log = Log();
  EXPECT_EQ("Errorlevel 1 for ARCmail of '0064000c.FS$' - exiting\n",
            log.substr(log.rfind("Errorlevel")));
  // The first failure ends the run, so the packet for 200/1 is not tried.
  EXPECT_EQ(1u, runner_.runs().size());
  EXPECT_EQ((std::vector<std::string>{"0064000c.FS$", "00c80001.FS$"}), dir_.List("OUT"));
  EXPECT_EQ("PKT-A", Read(Out("0064000c.FS$")));
  // Number 6 was reserved when the archive was chosen, but the message is written after the
  // archiver succeeds, so no file exists.
  EXPECT_FALSE(Exists(Netmail(6)));
}

TEST_F(ArcmailBundleTest, ArchiverThatCannotStart) {
  // A status of -1 takes the same way out as an exit status of the archiver: anything but 0 puts
  // the packet back and ends the run with 3.
  runner_.SetAction([](const std::vector<std::string>&) { return -1; });
  Write(Out("0064000c.FS$"), "PKT-A");
  EXPECT_EQ(3, BundleOutboundPackets(ctx(), Today()).status);
  EXPECT_NE(std::string::npos,
            Log().find("Errorlevel -1 for ARCmail of '0064000c.FS$' - exiting\n"));
  EXPECT_EQ("PKT-A", Read(Out("0064000c.FS$")));
}

// An archive that nothing announces would pass for a sent one in the next run and be deleted
// with the packet in it. So when the announcement fails, an archive begun for the packet goes
// again and the packet waits under its waiting name.
TEST_F(ArcmailBundleTest, AttachMessageThatCannotBeOpened) {
  // A directory that does not exist makes opening the new message fail, after the archive has been
  // made.
  ctx().config.NetmailDir = dir_.Path("NOPE");
  Write(Out("0064000c.FS$"), "PKT-A");
  const Outcome o = BundleOutboundPackets(ctx(), Today());
  EXPECT_TRUE(o.fatal);
  EXPECT_EQ(2, o.status);
  const std::string log = Log();
  EXPECT_EQ("\n'" + dir_.Path("NOPE") + "/6.MSG' could not be opened for file attach - exiting\n",
            log.substr(log.rfind("\n'")));
  // The archiver did run, so the archive missing from the list below was removed again afterwards.
  EXPECT_EQ(1u, runner_.runs().size());
  EXPECT_EQ((std::vector<std::string>{"0064000c.FS$"}), dir_.List("OUT"));
  EXPECT_EQ("PKT-A", Read(Out("0064000c.FS$")));
}

TEST_F(ArcmailBundleTest, AttachMessageThatCannotBeWrittenWhole) {
  Write(Out("0064000c.FS$"), "PKT-A");
  failing_.FailNth(platform::testing::Call::kWrite, 1, "6.MSG");
  const Outcome o = BundleOutboundPackets(ctx(), Today());
  EXPECT_TRUE(o.fatal);
  EXPECT_EQ(2, o.status);
  const std::string log = Log();
  EXPECT_EQ("\nCould not write '" + Netmail(6) + "' for file attach - exiting\n",
            log.substr(log.rfind("\nCould")));
  // A new message that was written in part is removed, or the mailer could find a damaged
  // announcement.
  EXPECT_FALSE(Exists(Netmail(6)));
  EXPECT_EQ((std::vector<std::string>{"0064000c.FS$"}), dir_.List("OUT"));

  // The next run finds everything as it was before.
  failing_.Heal();
  // Both runs share one context. With these two values set back, the second run looks for pending
  // messages afresh and takes number 6 again.
  ctx().settings.ArchiveAttachCount = -1;
  ctx().settings.NetmailLastNumber = 5;
  ASSERT_FALSE(BundleOutboundPackets(ctx(), Today()).fatal);
  EXPECT_EQ("PKT-A", Read(Out("0000fffe.MO1")));
  EXPECT_EQ(AttachMessageBytes("ARCmail", "SysOp", "0000FFFE.MO1", 100, 12, 0x0191),
            Read(Netmail(6)));
}

TEST_F(ArcmailBundleTest, NoAttachNumberLeftAfter32767) {
  // The largest 16-bit message number: one more would wrap round to a negative value.
  // ChooseArchive then hands back 0, and AttachArchive turns that into the fatal outcome.
  ctx().settings.NetmailLastNumber = 32767;
  Write(Out("0064000c.FS$"), "PKT-A");
  const Outcome o = BundleOutboundPackets(ctx(), Today());
  EXPECT_EQ(2, o.status);
  EXPECT_NE(std::string::npos,
            Log().find("No message number left after 32767 in '" + ctx().config.NetmailDir +
                       "' - exiting\n"));
  // Nothing announced, nothing archived: the packet waits.
  EXPECT_EQ(32767, ctx().settings.NetmailLastNumber);
  // The archiver had already run when the missing number stopped the announcement; the archive
  // begun for this packet was then deleted.
  EXPECT_EQ((std::vector<std::string>{"0064000c.FS$"}), dir_.List("OUT"));
  EXPECT_EQ("PKT-A", Read(Out("0064000c.FS$")));
}

TEST_F(ArcmailBundleTest, AttachMessageOfAGrowingArchiveIsNeverEmptied) {
  const std::string announcement =
      AttachMessageBytes("ARCmail", "SysOp", "0000FFFE.SU3", 100, 12, 0x0191);
  Write(Out("0000fffe.SU3"), "old");
  Write(Netmail(3), announcement);
  Write(Out("0064000c.FS$"), "new");
  failing_.FailNth(platform::testing::Call::kWrite, 1, "3.MSG");
  const Outcome o = BundleOutboundPackets(ctx(), Today());
  EXPECT_EQ(2, o.status);
  EXPECT_NE(std::string::npos,
            Log().find("\nCould not write '" + Netmail(3) + "' for file attach - exiting\n"));
  // It still announces what the archive held; the packet waits.
  EXPECT_EQ(announcement, Read(Netmail(3)));
  // Checked for presence alone: the archiver had added the packet before the announcement failed,
  // and an archive that existed before the run is not taken back. The packet waits too, so its
  // mail may go twice.
  EXPECT_TRUE(Exists(Out("0000fffe.SU3")));
  EXPECT_EQ("new", Read(Out("0064000c.FS$")));
}

TEST_F(ArcmailBundleTest, FlowFilesListEachNewArchiveOnce) {
  ctx().settings.FlowFileAttach = 1;
  const std::string out = kept_.OutboundDir;
  // A new archive gets a line.
  Write(Out("0064000c.FS$"), "PKT-A");
  ASSERT_FALSE(BundleOutboundPackets(ctx(), Today()).fatal);
  EXPECT_EQ("ARCmailing to 100/12\n"
            "Creating new archive '" + out + "0000fffe.MO1'\n",
            Log());
  // The flow file carries the destination's own net and node, not the differences used for the
  // archive. The name stands alone because no archive directory is set.
  EXPECT_EQ("#0000fffe.MO1\n", Read(Out("0064000c.FLO")));
  // An archive not yet sent (not empty) is listed already.
  Write(Out("0064000c.FS$"), "PKT-B");
  ASSERT_FALSE(BundleOutboundPackets(ctx(), Today()).fatal);
  EXPECT_NE(std::string::npos,
            Log().find("Adding to archive '" + out + "0000fffe.MO1' for node 100/12\n"));
  // Still one line: the search drops the leading "#" before comparing, finds the name and adds
  // nothing.
  EXPECT_EQ("#0000fffe.MO1\n", Read(Out("0064000c.FLO")));
  EXPECT_EQ("PKT-APKT-B", Read(Out("0000fffe.MO1")));
  // The mailer cut it to zero length when it sent it: the next archive takes the next name.
  ASSERT_EQ(0, files_.Truncate(Out("0000fffe.MO1")));
  Write(Out("0064000c.FS$"), "PKT-C");
  ASSERT_FALSE(BundleOutboundPackets(ctx(), Today()).fatal);
  EXPECT_NE(std::string::npos, Log().find("Deleting SENT archive '" + out + "0000fffe.MO1'\n"));
  // Bundling adds lines and takes out no older ones, so the line for the deleted MO1 stays.
  EXPECT_EQ("#0000fffe.MO1\n#0000fffe.MO2\n", Read(Out("0064000c.FLO")));
  EXPECT_EQ("PKT-C", Read(Out("0000fffe.MO2")));
  EXPECT_FALSE(Exists(Out("0000fffe.MO1")));
  // Flow mode uses no netmail numbers: a zero length marks an archive as sent, and a line
  // announces a new one.
  EXPECT_EQ(5, ctx().settings.NetmailLastNumber);
  EXPECT_FALSE(Exists(Netmail(6)));
  EXPECT_EQ(std::string::npos, Log().find("Scanning"));
  EXPECT_EQ(std::string::npos, Log().find("Zapping"));
}

TEST_F(ArcmailBundleTest, ArchiveDirectoryGivenNamesTheFullPath) {
  dir_.MakeDir("ARC");
  // The closing slash is needed, since names are appended to the directory as it stands.
  kept_.ArchiveDir = dir_.Path("ARC") + "/";
  ctx().settings.NoArchiveDir = 0;
  Write(Out("0064000c.FS$"), "PKT-A");
  ASSERT_FALSE(BundleOutboundPackets(ctx(), Today()).fatal);
  EXPECT_EQ("PKT-A", Read(kept_.ArchiveDir + "0000fffe.MO1"));
  EXPECT_EQ(AttachMessageBytes("ARCmail", "SysOp", UpperCased(dir_.Path("ARC/0000FFFE.MO1")), 100, 12,
                               0x0191).substr(72, 72),
            Read(Netmail(6)).substr(72, 72));  // the subject: the whole path, upper-cased

  ctx().settings.FlowFileAttach = 1;
  Write(Out("00c80001.FS$"), "PKT-B");
  ASSERT_FALSE(BundleOutboundPackets(ctx(), Today()).fatal);
  // The flow file lies in the archive directory, not the outbound one, and its line keeps the
  // path's letter case, unlike the upper-cased subject.
  EXPECT_EQ("#" + kept_.ArchiveDir + "ff9c0009.MO1\n", Read(kept_.ArchiveDir + "00c80001.FLO"));
}

TEST_F(ArcmailBundleTest, FlowLineThatCannotBeWrittenWholeIsTakenOut) {
  ctx().settings.FlowFileAttach = 1;
  Write(Out("0064000c.FLO"), "#/elsewhere/0000fffe.SU1\n");
  Write(Out("0064000c.FS$"), "PKT-A");
  // The busy flag is written whole; of the line only five bytes fit.
  failing_.FailWritesAfter(BusyFlagText(host_.ProcessId()).size() + 5);
  const Outcome o = BundleOutboundPackets(ctx(), Today());
  EXPECT_EQ(2, o.status);
  const std::string log = Log();
  EXPECT_EQ("Could not write '" + Out("0064000c.FLO") + "' - exiting\n",
            log.substr(log.rfind("Could")));
  // The five bytes "#0000" of the new line had reached the file; it was cut back to the 25 bytes
  // it held before.
  EXPECT_EQ("#/elsewhere/0000fffe.SU1\n", Read(Out("0064000c.FLO")));
  // The new archive is gone, and so is the busy flag, which is released when the function returns,
  // on failure as well.
  EXPECT_EQ((std::vector<std::string>{"0064000c.FLO", "0064000c.FS$"}), dir_.List("OUT"));
  EXPECT_EQ("PKT-A", Read(Out("0064000c.FS$")));
}

TEST_F(ArcmailBundleTest, FlowFileThatCannotBeOpened) {
  ctx().settings.FlowFileAttach = 1;
  // A directory under the flow file's name cannot be opened for appending.
  dir_.MakeDir("OUT/0064000c.FLO");
  // The directory was made through dir_, so what files_ remembers of the names there has to be
  // dropped first.
  files_.ForgetCachedNames();
  Write(Out("0064000c.FS$"), "PKT-A");
  const Outcome o = BundleOutboundPackets(ctx(), Today());
  EXPECT_EQ(2, o.status);
  EXPECT_TRUE(o.fatal);
  const std::string log = Log();
  // A busy flag that cannot be taken for a reason other than a busy node ends with this same text
  // and status.
  EXPECT_EQ("Cannot open '" + Out("0064000c.FLO") + "' - exiting\n", log.substr(log.rfind("Cannot")));
}

}  // namespace
}  // namespace tarkel

/*
 * Checks how sent mail archives are tied to the netmail messages that announce them, and how
 * archives without such a message are cleared away. The first two tests feed single headers and
 * hex words to the helpers; the rest run on the fixture's temporary folders with its clock at a
 * Monday. A loaded or hand-filled table of pending attaches goes into the purge, which spares an
 * archive whose destination is listed there. Results are read from the table, the cumulative log
 * and the files left on disk.
 */
#include "arcmail/sent_archives.h"

#include <gtest/gtest.h>

#include <map>
#include <span>

#include "arcmail/testing/arcmail_fixture.h"

namespace tarkel {
namespace {

// The copy takes exactly kSize bytes, so callers pass a bare header with no message text after it.
StoredMessageHeader HeaderOf(const std::string& bytes) {
  EXPECT_EQ(StoredMessageHeader::kSize, bytes.size());
  std::array<uint8_t, StoredMessageHeader::kSize> raw{};
  std::copy_n(bytes.begin(), raw.size(), raw.begin());
  return StoredMessageHeader::Decode(raw);
}

TEST(PendingAttachTest, OnlyOurOwnAttachMessagesCount) {
  SystemConfig config;
  config.AddressCount = 1;
  config.Nets[0] = 100;
  config.Nodes[0] = 10;
  // Acceptance needs both 0x0100 (local) and 0x0010 (file attached): 0x0110 passes alone, 0x0091
  // lacks the first and 0x0181 the second. Each rejected row differs from the first in one respect
  // only, so a failure points at one condition.
  const struct {
    const char* from;
    const char* to;
    int net, node, attributes;
    bool want;
    const char* why;
  } cases[] = {
      {"ARCmail", "SysOp", 100, 12, 0x0191, true, "as we write it"},
      {"ARCmail", "SysOp", 100, 12, 0x0110, true, "file attached and local are enough"},
      {"ARCmail", "SysOp", 100, 10, 0x0191, false, "to our primary address"},
      {"ARCmail", "SysOp", 100, 12, 0x0091, false, "not local"},
      {"ARCmail", "SysOp", 100, 12, 0x0181, false, "no file attached"},
      {"ARCMAIL", "SysOp", 100, 12, 0x0191, false, "sender in other letter case"},
      {"ARCmail", "Sysop", 100, 12, 0x0191, false, "addressee in other letter case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const StoredMessageHeader header =
        HeaderOf(AttachMessageBytes(c.from, c.to, "0000FFFE.MO1", c.net, c.node, c.attributes));
    EXPECT_EQ(c.want, IsPendingArcmailAttach(header, config));
  }
}

TEST(ReadHexWordTest, ReadsFourDigitsAsSixteenBits) {
  EXPECT_EQ(0, ReadHexWord("0000fffe"));
  // The word is signed: 0xFFFE is 65534, less 65536 gives -2. Archive names need this, because
  // they hold differences that go below zero.
  EXPECT_EQ(-2, ReadHexWord("FFFE0000"));
  EXPECT_EQ(0x012c, ReadHexWord("012c0011"));
  EXPECT_EQ(0x12, ReadHexWord("12.x"));  // stops at the first non-digit
}

using SentArchivesTest = ArcmailFixture;

TEST_F(SentArchivesTest, LoadsPendingAttachesOncePerCommand) {
  Write(Netmail(2), AttachMessageBytes("ARCmail", "SysOp", "0000FFFE.MO1", 100, 12, 0x0191));
  Write(Netmail(3), std::string(100, 'x'));  // shorter than a header
  Write(Netmail(4), AttachMessageBytes("ARCmail", "SysOp", "0000FFFE.MO1", 100, 10, 0x0191));
  // The name holds our address minus theirs: 100-200 = -100 = FF9C and 10-1 = 9. Attributes 0x0393
  // still contain 0x0110, so extra bits do no harm.
  Write(Netmail(5),
        AttachMessageBytes("ARCmail", "SysOp", "FF9C0009.MO1", 200, 1, 0x0393) + "text");
  // Above NetmailLastNumber (5): never read.
  Write(Netmail(6), AttachMessageBytes("ARCmail", "SysOp", "0000FFFD.MO1", 100, 13, 0x0191));

  PendingAttaches table;
  LoadPendingAttaches(ctx(), table);
  // Stops the test on a wrong count, before the results of Find are dereferenced.
  ASSERT_EQ(2u, table.Entries.size());
  EXPECT_EQ(2, table.Find(100, 12)->MessageNumber);
  EXPECT_EQ(5, table.Find(200, 1)->MessageNumber);
  EXPECT_EQ(nullptr, table.Find(100, 13));
  EXPECT_EQ(2, ctx().settings.ArchiveAttachCount);
  EXPECT_EQ("Scanning for old ARCmail\n", Log());

  // Add raises ArchiveAttachCount along with the entries, so a second scan would show up as a
  // changed count or a repeated log line.
  table.Add(ctx().settings, {300, 3, 7});
  LoadPendingAttaches(ctx(), table);  // already built: nothing read, nothing printed
  EXPECT_EQ(3u, table.Entries.size());
  EXPECT_EQ(3, ctx().settings.ArchiveAttachCount);
  EXPECT_EQ("Scanning for old ARCmail\n", Log());
}

TEST_F(SentArchivesTest, FlowFileModeNeitherLoadsNorPurges) {
  ctx().settings.FlowFileAttach = 1;
  Write(Netmail(2), AttachMessageBytes("ARCmail", "SysOp", "0000FFFE.MO1", 100, 12, 0x0191));
  // A Sunday archive with no pending attach, which the purge in attach mode would delete on a
  // Monday.
  Write(Out("0000FFFE.SU2"), "sent");
  PendingAttaches table;
  LoadPendingAttaches(ctx(), table);
  PurgeSentArchives(ctx(), table, Today().weekday);
  EXPECT_TRUE(table.Entries.empty());
  EXPECT_EQ(-1, ctx().settings.ArchiveAttachCount);
  EXPECT_EQ("", Log());
  EXPECT_EQ("sent", Read(Out("0000FFFE.SU2")));
}

TEST_F(SentArchivesTest, DeletesOtherDaysAndZapsTodaysSentArchives) {
  // Destinations follow by subtracting the signed words from 100/10: 0000FFF0 gives node 10-(-16)
  // = 26, and ffff0000 gives net 100-(-1) = 101.
  const std::map<std::string, std::string> before = {
      {"0000FFF0.SU1", "a"},  // 100/26, Sunday: deleted
      {"0000FFFE.SU2", "b"},  // 100/12, Sunday: deleted
      {"0000FFF9.MOA", "c"},  // 100/17, today, a letter in sequence: zapped
      {"0000FFFC.MO1", "d"},  // 100/14: its attach message is pending, left alone
      {"0000FFFD.MO2", "e"},  // 100/13, today: zapped
      {"000FFFE.MO1", "f"},   // seven-character stem: not ours
      {"0000FFFG.MO1", "g"},  // not hexadecimal
      {"0000FFFB.TU1", ""},   // empty: nothing to do
      {"0000fffa.we3", "h"},  // found in any letter case: 100/16, deleted
      {"ffff0000.SA1", "i"},  // 101/10: deleted
      {"0000FFF8.XX1", "j"},  // no day code
  };
  for (const auto& [name, bytes] : before) Write(Out(name), bytes);
  PendingAttaches table;
  // 100/14 matches 0000FFFC (10-14 = -4), so this entry alone keeps today's MO1 from being zapped.
  table.Add(ctx().settings, {100, 14, 7});

  PurgeSentArchives(ctx(), table, Today().weekday);

  const std::string a = kept_.ArchiveDir;
  // The lines are expected by day code from Sunday to Saturday, not by file name: FFFE.SU2 comes
  // before FFF9.MOA.
  EXPECT_EQ("Zapping sent ARCmail to 0 length\n"
            "Archive '" + a + "0000FFF0.SU1' to 100/26 sent, deleting\n"
            "Archive '" + a + "0000FFFE.SU2' to 100/12 sent, deleting\n"
            "Archive '" + a + "0000FFF9.MOA' to 100/17 sent, zapping\n"
            "Archive '" + a + "0000FFFD.MO2' to 100/13 sent, zapping\n"
            "Archive '" + a + "0000fffa.we3' to 100/16 sent, deleting\n"
            "Archive '" + a + "ffff0000.SA1' to 101/10 sent, deleting\n",
            Log());
  EXPECT_EQ((std::vector<std::string>{"0000FFF8.XX1", "0000FFF9.MOA", "0000FFFB.TU1",
                                      "0000FFFC.MO1", "0000FFFD.MO2", "0000FFFG.MO1",
                                      "000FFFE.MO1"}),
            dir_.List("OUT"));
  // Read returns "<missing>" for an absent file, so an empty string proves that the archive was
  // emptied but kept.
  EXPECT_EQ("", Read(Out("0000FFF9.MOA")));
  EXPECT_EQ("", Read(Out("0000FFFD.MO2")));
  EXPECT_EQ("d", Read(Out("0000FFFC.MO1")));
  EXPECT_EQ("f", Read(Out("000FFFE.MO1")));
}

}  // namespace
}  // namespace tarkel

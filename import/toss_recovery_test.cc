#include "import/toss_recovery.h"

#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string>
#include <vector>

#include "import/dup_database.h"
#include "import/packet_tosser.h"
#include "import/testing/import_fixture.h"
#include "import/toss_journal.h"
#include "msgbase/byte_order.h"
#include "msgbase/text.h"

namespace tarkel {
namespace {

using testing::Packed;
using testing::PacketBytes;
using testing::StoredBytes;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Where each record of a journal ends.
std::vector<size_t> RecordEnds(const std::string& journal) {
  std::vector<size_t> ends;
  for (size_t at = 8; at + 5 <= journal.size();) {
    at += 5 + GetLe32(reinterpret_cast<const uint8_t*>(&journal[at + 1])) + 4;
    ends.push_back(at);
  }
  return ends;
}

class TossRecoveryTest : public testing::ImportFixture {
 protected:
  void SetUp() override {
    ImportFixture::SetUp();
    echo_ = AddArea("ECHO", "ECHO");
  }

  // Finishes what the journal names, as the next import does first.
  Outcome Recover() {
    TossJournal journal(platform::HostPlatform().files);
    state().Journal = &journal;
    const Outcome o = FinishInterruptedToss(ctx(), state());
    state().Journal = &NoJournal();
    return o;
  }

  // Tosses INBOUND/00000001.PKT with a journal and without the end of a run (the rings stay
  // unwritten, the journal stays as the closed journal leaves it); the packet's result.
  PacketResult TossWithJournal() {
    TossJournal writer(platform::HostPlatform().files);
    DupDatabase dups(io_, 1000);
    state().Journal = &writer;
    state().Dups = &dups;
    PacketResult result = PacketResult::kDone;
    const bool fatal = TossPacket(ctx(), state(), "INBOUND/00000001.PKT", {}, result).fatal;
    state().Journal = &NoJournal();
    state().Dups = nullptr;
    EXPECT_FALSE(fatal);
    return result;
  }

  // True when the ring of ECHO on disk holds the key of a message with `subject`.
  bool RingKnows(const std::string& subject) {
    StoredMessageHeader h;
    CopyToField(h.FromUser, "Joe User");
    CopyToField(h.ToUser, "All");
    CopyToField(h.Subject, subject);
    CopyToField(h.DateTime, "16 Dec 26 05:31:17");
    DupDatabase dups(io_, 1000);
    dups.LoadDupsForArea(echo_, ctx().areas.Areas[static_cast<size_t>(echo_)]);
    const bool known = dups.CheckAndRecordDup(MakeDupKey(h));
    return known;
  }

  int echo_ = -1;
};

// The subject of a stored message file (the field after the two names).
std::string SubjectOf(const std::string& bytes) {
  if (bytes.size() < StoredMessageHeader::kSize) return "";
  const std::string field = bytes.substr(72, 72);
  return field.substr(0, field.find('\0'));
}

Packed Echo(const std::string& subject) {
  Packed m;
  m.subject = subject;
  m.text = "AREA:ECHO\r" + subject + " " + std::string(300, 'x') + "\r";
  return m;
}

// A run killed at every store of a packet (before its message file was made, inside it, or
// just after it) is finished by the next: each message once, whole, and every key in the ring.
TEST_F(TossRecoveryTest, PacketGoesOnAfterItsLastWholeMessage) {
  Packed netmail = Echo("three");
  netmail.text = "To the sysop.\r";
  const std::string packet = PacketBytes({Echo("one"), Echo("two"), netmail, Echo("four")});
  const std::vector<std::string> files = {"ECHO/2.MSG", "ECHO/3.MSG", "NETMAIL/1.MSG",
                                          "ECHO/4.MSG"};
  // The whole toss once, with its journal and without its end (the rings stay unwritten).
  WriteFile("INBOUND/00000001.PKT", packet);
  TossWithJournal();
  std::vector<std::string> stored;
  for (const std::string& f : files) stored.push_back(ReadFile(f));
  const std::string journal = ReadFile(kTossJournalName);
  const std::vector<size_t> ends = RecordEnds(journal);
  ASSERT_EQ(6u, ends.size());  // the packet, four stores, its end

  const char* const kinds[] = {"missing", "cut short", "whole"};
  for (size_t k = 0; k < files.size(); ++k) {
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(files[k] + " " + kinds[kind]);
      for (const std::string& f : files) std::filesystem::remove(f);
      std::filesystem::remove("ECHO/TARKDUPS.DAT");
      for (size_t i = 0; i < k; ++i) WriteFile(files[i], stored[i]);
      if (kind == 1) WriteFile(files[k], stored[k].substr(0, 100 + 150 * (k % 2)));
      if (kind == 2) WriteFile(files[k], stored[k]);
      WriteFile(kTossJournalName, journal.substr(0, ends[k + 1]));
      WriteFile("INBOUND/00000001.PKT", packet);
      ctx().areas.Areas[0].LastNumber = std::make_shared<int16_t>(-1);
      const size_t log_before = Log().size();

      ASSERT_FALSE(Recover().fatal);
      const std::string log = Log().substr(log_before);
      for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(stored[i], ReadFile(files[i])) << i;
      EXPECT_EQ((std::vector<std::string>{"2.MSG", "3.MSG", "4.MSG", "TARKDUPS.DAT"}),
                List("ECHO"));
      EXPECT_EQ((std::vector<std::string>{"1.MSG"}), List("NETMAIL"));
      EXPECT_EQ((std::vector<std::string>{}), List("INBOUND"));
      EXPECT_FALSE(Exists(kTossJournalName));
      for (const char* subject : {"one", "two", "four"}) EXPECT_TRUE(RingKnows(subject));
      const int resumed_at = static_cast<int>(k) + (kind == 2 ? 2 : 1);
      EXPECT_NE(std::string::npos,
                log.find("Resuming packet 'INBOUND/00000001.PKT' at message " +
                         std::to_string(resumed_at) + "\n"))
          << log;
      EXPECT_EQ(kind == 1, log.find("cut short when the last run was killed") != std::string::npos)
          << log;
    }
  }

  // Killed after the packet was read to its end, before it was deleted.
  for (const std::string& f : files) std::filesystem::remove(f);
  std::filesystem::remove("ECHO/TARKDUPS.DAT");
  for (size_t i = 0; i < files.size(); ++i) WriteFile(files[i], stored[i]);
  WriteFile(kTossJournalName, journal);
  WriteFile("INBOUND/00000001.PKT", packet);
  ASSERT_FALSE(Recover().fatal);
  EXPECT_EQ((std::vector<std::string>{}), List("INBOUND"));
  EXPECT_EQ((std::vector<std::string>{"1.MSG"}), List("NETMAIL"));
  for (const char* subject : {"one", "two", "four"}) EXPECT_TRUE(RingKnows(subject));
}

// A message whose store failed before the kill is tried again first; when it is stored now,
// the packet is done after all.
TEST_F(TossRecoveryTest, LostMessageIsTriedAgain) {
  Packed netmail = Echo("lost");
  netmail.text = "To the sysop.\r";
  const std::string packet = PacketBytes({Echo("one"), netmail, Echo("two"), Echo("three")});
  WriteFile("INBOUND/00000001.PKT", packet);
  std::filesystem::remove_all("NETMAIL");
  WriteFile("NETMAIL", "not a directory");
  EXPECT_EQ(PacketResult::kRejected, TossWithJournal());
  // Killed just after the third message was stored.
  const std::string journal = ReadFile(kTossJournalName);
  WriteFile(kTossJournalName, journal.substr(0, RecordEnds(journal)[4]));
  std::filesystem::remove("ECHO/4.MSG");
  std::filesystem::remove("NETMAIL");
  MakeDir("NETMAIL");
  ctx().areas.Areas[0].LastNumber = std::make_shared<int16_t>(-1);
  const size_t log_before = Log().size();

  ASSERT_FALSE(Recover().fatal);
  EXPECT_EQ(
      "Resuming packet 'INBOUND/00000001.PKT' at message 4\n"
      "MAIL PKT INBOUND/00000001.PKT:MSG 2 -=> MAIL:1.MSG from 200/5\n"
      "Found 3 messages in area ECHO\n"
      "MAIL PKT INBOUND/00000001.PKT:MSG 4 -=> ECHO:4.MSG\n",
      Log().substr(log_before));
  EXPECT_EQ("To the sysop.\r", TextOf("NETMAIL/1.MSG"));
  EXPECT_EQ((std::vector<std::string>{"2.MSG", "3.MSG", "4.MSG", "TARKDUPS.DAT"}), List("ECHO"));
  EXPECT_EQ((std::vector<std::string>{}), List("INBOUND"));
}

// A power cut after the journal reached the disk and before every message of its packets did:
// the messages it names that are missing or empty are stored again from their packet (whether
// it is the last one of the journal or an earlier one), the others are not stored twice, and
// the packets go.
TEST_F(TossRecoveryTest, StoresThatDidNotReachTheDiskAreMadeAgain) {
  Packed netmail = Echo("three");
  netmail.text = "To the sysop.\r";
  const std::string first = PacketBytes({Echo("one"), Echo("two"), netmail, Echo("four")});
  const std::string second = PacketBytes({Echo("five")}, "", 200, 6);
  for (const bool two_packets : {false, true}) {
    SCOPED_TRACE(two_packets ? "an earlier packet" : "the last packet");
    for (const char* dir : {"ECHO", "NETMAIL", "INBOUND"}) {
      std::filesystem::remove_all(dir);
      MakeDir(dir);
    }
    ctx().areas.Areas[0].LastNumber = std::make_shared<int16_t>(-1);
    ctx().settings.NetmailLastNumber = 0;
    WriteFile("INBOUND/00000001.PKT", first);
    if (two_packets) WriteFile("INBOUND/00000002.PKT", second);
    {
      TossJournal writer(platform::HostPlatform().files);
      DupDatabase dups(io_, 1000);
      state().Journal = &writer;
      state().Dups = &dups;
      for (const char* path : {"INBOUND/00000001.PKT", "INBOUND/00000002.PKT"}) {
        PacketResult result = PacketResult::kDone;
        if (Exists(path)) {
          ASSERT_FALSE(TossPacket(ctx(), state(), path, {}, result).fatal);
        }
      }
      state().Journal = &NoJournal();
      state().Dups = nullptr;
    }
    // The name of ECHO/3.MSG ("two") reached the disk without its bytes; NETMAIL/1.MSG did not.
    WriteFile("ECHO/3.MSG", "");
    std::filesystem::remove("NETMAIL/1.MSG");
    ctx().areas.Areas[0].LastNumber = std::make_shared<int16_t>(-1);
    const size_t log_before = Log().size();

    ASSERT_FALSE(Recover().fatal);
    const std::string log = Log().substr(log_before);
    EXPECT_NE(std::string::npos,
              log.find("Storing again 2 messages of packet 'INBOUND/00000001.PKT' that did not "
                       "reach the disk\n"))
        << log;
    std::map<std::string, int> copies;
    for (const std::string& name : List("ECHO")) {
      if (name != "TARKDUPS.DAT") ++copies[SubjectOf(ReadFile("ECHO/" + name))];
    }
    std::map<std::string, int> want = {{"one", 1}, {"two", 1}, {"four", 1}};
    if (two_packets) want["five"] = 1;
    EXPECT_EQ(want, copies);
    EXPECT_EQ((std::vector<std::string>{"1.MSG"}), List("NETMAIL"));
    EXPECT_EQ("To the sysop.\r", TextOf("NETMAIL/1.MSG"));
    EXPECT_EQ((std::vector<std::string>{}), List("INBOUND"));
    EXPECT_FALSE(Exists(kTossJournalName));
    for (const char* subject : {"one", "two", "four"}) EXPECT_TRUE(RingKnows(subject));
  }
}

// A packet that is gone, or that another file has taken the name of, is left alone; what the
// killed run stored from it stays, and the ring learns it.
TEST_F(TossRecoveryTest, GonePacketIsLeftAlone) {
  const std::string packet = PacketBytes({Echo("one"), Echo("two")});
  const std::string other = PacketBytes({Echo("other")}, "", 200, 6);
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "gone");
    std::filesystem::remove_all("ECHO");
    MakeDir("ECHO");
    ctx().areas.Areas[0].LastNumber = std::make_shared<int16_t>(-1);
    WriteFile("INBOUND/00000001.PKT", packet);
    TossWithJournal();
    std::filesystem::remove("INBOUND/00000001.PKT");
    if (replaced) WriteFile("INBOUND/00000001.PKT", other);
    std::filesystem::remove("ECHO/TARKDUPS.DAT");
    const size_t log_before = Log().size();
    ASSERT_FALSE(Recover().fatal);
    EXPECT_EQ("", Log().substr(log_before));
    EXPECT_EQ(replaced ? std::vector<std::string>{"00000001.PKT"} : std::vector<std::string>{},
              List("INBOUND"));
    if (replaced) {
      EXPECT_EQ(other, ReadFile("INBOUND/00000001.PKT"));
    }
    EXPECT_TRUE(RingKnows("one"));
    EXPECT_TRUE(RingKnows("two"));
    EXPECT_FALSE(Exists(kTossJournalName));
  }
}

// Killed while the archiver ran: the packets it made go (the archive is unpacked again), those
// that lay there before stay.
TEST_F(TossRecoveryTest, ArchiverCutShortLeavesNoPacket) {
  WriteFile("INBOUND/0000FFFE.MO1", "archive");
  WriteFile("00000009.PKT", "lay here before");
  WriteFile("00000001.PKT", "half a pack");
  {
    TossJournal writer(platform::HostPlatform().files);
    writer.BeginArchive("INBOUND/0000FFFE.MO1", {7, 1}, 100, 3, {"00000009.PKT"});
  }
  ASSERT_FALSE(Recover().fatal);
  EXPECT_EQ("Removed './00000001.PKT', left by an unpack that was cut short\n", Log());
  EXPECT_FALSE(Exists("00000001.PKT"));
  EXPECT_TRUE(Exists("00000009.PKT"));
  EXPECT_TRUE(Exists("INBOUND/0000FFFE.MO1"));
  EXPECT_FALSE(Exists(kTossJournalName));
}

// With an archive whose members can be read, only packets of their names go: one that came
// from elsewhere meanwhile stays.
TEST_F(TossRecoveryTest, ArchiverCutShortRemovesOnlyTheArchivesPackets) {
  const auto member = [](const std::string& name, const std::string& data) {
    std::string name_field = name;
    name_field.resize(13, '\0');
    const std::string size = testing::Le32(static_cast<int64_t>(data.size()));
    // Stored (method 2): the sizes, then the date, time and CRC, which are not looked at here.
    return std::string("\x1A\x02") + name_field + size + std::string(6, '\0') + size + data;
  };
  WriteFile("INBOUND/0000FFFE.MO1", member("00000001.PKT", "whole packet") +
                                        member("00000003.pkt", "another") + "\x1A" +
                                        std::string(1, '\0'));
  WriteFile("00000009.PKT", "lay here before");
  WriteFile("00000001.PKT", "whole pa");
  WriteFile("00000002.PKT", "came from a mailer");
  WriteFile("00000003.PKT", "ano");
  {
    TossJournal writer(platform::HostPlatform().files);
    writer.BeginArchive("INBOUND/0000FFFE.MO1", {7, 1}, 100, 3, {"00000009.PKT"});
  }
  ASSERT_FALSE(Recover().fatal);
  EXPECT_EQ(
      "Removed './00000001.PKT', left by an unpack that was cut short\n"
      "Removed './00000003.PKT', left by an unpack that was cut short\n",
      Log());
  EXPECT_FALSE(Exists("00000001.PKT"));
  EXPECT_TRUE(Exists("00000002.PKT"));
  EXPECT_FALSE(Exists("00000003.PKT"));
  EXPECT_TRUE(Exists("00000009.PKT"));
  EXPECT_FALSE(Exists(kTossJournalName));
}

// Killed while echomail was moved out of the netmail area: a whole copy lets the netmail
// message go; a copy cut short goes instead, and the message is moved again by the pass.
TEST_F(TossRecoveryTest, NetmailMoveIsFinishedOrUndone) {
  const std::string source = StoredBytes{.text = "AREA:ECHO\rmoved"}.Bytes();
  const std::string copy = StoredBytes{.subject = "copy", .text = "moved"}.Bytes();
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole" : "cut short");
    WriteFile("NETMAIL/5.MSG", source);
    WriteFile("ECHO/2.MSG", whole ? copy : copy.substr(0, 120));
    std::filesystem::remove("ECHO/TARKDUPS.DAT");
    {
      TossJournal writer(platform::HostPlatform().files);
      writer.AtNetmailMessage("NETMAIL/5.MSG",
                              *IdentifyFile(platform::HostPlatform().files, "NETMAIL/5.MSG", 190),
                              5);
      DupKey key;
      key.Bytes.fill(7);
      writer.BeforeStore("ECHO", 2, copy.size(), Bytes(copy.substr(0, 190)), &key);
    }
    const size_t log_before = Log().size();
    ASSERT_FALSE(Recover().fatal);
    EXPECT_EQ(whole ? "Removed 'NETMAIL/5.MSG', moved before the last run was killed\n"
                    : "Removed 'ECHO/2.MSG', cut short when the last run was killed\n",
              Log().substr(log_before));
    EXPECT_EQ(!whole, Exists("NETMAIL/5.MSG"));
    EXPECT_EQ(whole, Exists("ECHO/2.MSG"));
    EXPECT_EQ(whole, Exists("ECHO/TARKDUPS.DAT"));
    EXPECT_FALSE(Exists(kTossJournalName));
  }
}

TEST_F(TossRecoveryTest, UnreadableJournalIsRemoved) {
  WriteFile(kTossJournalName, std::string(100, 'z'));
  WriteFile("INBOUND/00000001.PKT", PacketBytes({Echo("one")}));
  ASSERT_FALSE(Recover().fatal);
  EXPECT_EQ("Toss journal 'TARKTOSS.$$$' is unreadable - removed\n", Log());
  EXPECT_FALSE(Exists(kTossJournalName));
  EXPECT_TRUE(Exists("INBOUND/00000001.PKT"));
}

}  // namespace
}  // namespace tarkel

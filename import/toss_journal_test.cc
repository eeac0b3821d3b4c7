#include "import/toss_journal.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "import/testing/import_fixture.h"
#include "platform/testing/failing_file_system.h"

namespace tarkel {
namespace {

using testing::Le16;
using testing::Le32;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

DupKey KeyOf(char fill) {
  DupKey key;
  key.Bytes.fill(static_cast<uint8_t>(fill));
  return key;
}

// What a journal says, in one line per item.
std::string Summary(const TossJournalContents& c) {
  std::string out;
  const auto store = [](const JournalStore& s) {
    return s.Directory + "/" + std::to_string(s.Number) + " " + std::to_string(s.Size) +
           (s.HasKey ? " key " + std::string(1, static_cast<char>(s.Key.Bytes[0])) : "");
  };
  if (c.Archive) {
    out += "archive " + c.Archive->Path + " from " + std::to_string(c.Archive->Net) + "/" +
           std::to_string(c.Archive->Node) + " before";
    for (const std::string& name : c.Archive->Before) out += " " + name;
    if (c.Archive->Unpacked) out += " unpacked " + std::to_string(c.Archive->Status);
    if (c.Archive->AnyDone) out += " done";
    out += "\n";
  }
  for (const JournalPacket& p : c.Packets) {
    out += "packet " + p.Path + (p.HasSender ? " sender" : "") +
           (p.Ended ? (p.Done ? " done" : " rejected") : "") + "\n";
    for (const JournalMessage& m : p.Messages) {
      out += "  message " + std::to_string(m.Number) + " " + std::to_string(m.Start) + "-" +
             std::to_string(m.End) + " to " + store(m.Store) + (m.Lost ? " lost" : "") + "\n";
    }
  }
  for (const JournalMove& m : c.Moves) {
    out += "move " + m.Source + " to " + store(m.Store) + "\n";
  }
  return out;
}

class TossJournalTest : public testing::ImportFixture {
 protected:
  // A journal of a run that unpacked an archive, tossed one of its packets (one message stored
  // with a key, one lost) and was killed in the second; and where each record ended.
  std::string WriteRun(std::vector<size_t>& ends) {
    WriteRecords(ends);  // the run ends without finishing its work: the journal stays
    return ReadFile(kTossJournalName);
  }

  // The end of the last whole record of the journal as it is on disk now.
  size_t WholeLengthNow() {
    TossJournalContents c;
    EXPECT_TRUE(ParseTossJournal(Bytes(ReadFile(kTossJournalName)), c));
    return c.WholeLength;
  }

  void WriteRecords(std::vector<size_t>& ends) {
    TossJournal journal(platform::HostPlatform().files);
    const auto mark = [&] { ends.push_back(WholeLengthNow()); };
    const std::string header(190, 'h');
    NodeAddress sender;
    sender.Net = 100;
    sender.Node = 3;
    journal.BeginArchive("INBOUND/0000FFFE.MO1", {900, 1}, 100, 3, {"OLD.PKT"});
    mark();
    journal.ArchiveUnpacked(0);
    mark();
    journal.BeginPacket("./00000001.PKT", {300, 2}, sender);
    mark();
    journal.AtPacketMessage(58, 120, 1);
    const DupKey a = KeyOf('a');
    journal.BeforeStore("ECHO", 2, 250, Bytes(header), &a);
    mark();
    journal.AtPacketMessage(120, 200, 2);
    journal.BeforeStore("NETMAIL", 7, 260, Bytes(header), nullptr);
    mark();
    journal.StoreFailed();
    mark();
    journal.PacketEnded(false);
    mark();
    journal.PacketHandled();
    journal.BeginPacket("./00000002.PKT", {400, 3}, sender);
    mark();
    journal.AtPacketMessage(58, 99, 1);
    const DupKey b = KeyOf('b');
    journal.BeforeStore("ECHO", 3, 251, Bytes(header), &b);
    mark();
  }
};

TEST_F(TossJournalTest, Crc32IsTheZipOne) {
  EXPECT_EQ(0xCBF43926u, Crc32(Bytes("123456789")));
}

TEST_F(TossJournalTest, RecordLayout) {
  {
    TossJournal journal(platform::HostPlatform().files);
    NodeAddress sender;
    sender.Net = 100;
    sender.Node = 3;
    journal.BeginPacket("INBOUND/00000001.PKT", {100, 0x11223344}, sender);
  }  // the run ends without finishing its work: the journal stays
  EXPECT_EQ("TARKJRN1" + std::string("P") + Le32(35) + Le16(20) + "INBOUND/00000001.PKT" +
                Le32(100) + Le32(0x11223344) + "\x01" + Le16(100) + Le16(3) + Le32(0x855A639C),
            ReadFile(kTossJournalName));
}

TEST_F(TossJournalTest, ReadsWhatWasWritten) {
  std::vector<size_t> ends;
  const std::string bytes = WriteRun(ends);
  TossJournalContents c;
  ASSERT_TRUE(ParseTossJournal(Bytes(bytes), c));
  EXPECT_EQ(
      "archive INBOUND/0000FFFE.MO1 from 100/3 before OLD.PKT unpacked 0\n"
      "packet ./00000001.PKT sender rejected\n"
      "  message 1 58-120 to ECHO/2 250 key a\n"
      "  message 2 120-200 to NETMAIL/7 260 lost\n"
      "packet ./00000002.PKT sender\n"
      "  message 1 58-99 to ECHO/3 251 key b\n",
      Summary(c));
  EXPECT_EQ(bytes.size(), c.WholeLength);
  EXPECT_FALSE(c.Damaged);

  // A packet read to its end and begun again (another of its name is not it) goes on from its
  // earlier records, as the last one.
  {
    TossJournal again(platform::HostPlatform().files);
    again.Continue(c);
    again.BeginPacket("./00000002.PKT", {999, 3}, std::nullopt);
    again.PacketEnded(true);
    again.BeginPacket("./00000001.PKT", {300, 2}, std::nullopt);
    again.AtPacketMessage(120, 200, 2);
    again.BeforeStore("NETMAIL", 8, 260, Bytes(std::string(190, 'h')), nullptr);
  }
  TossJournalContents more;
  ASSERT_TRUE(ParseTossJournal(Bytes(ReadFile(kTossJournalName)), more));
  EXPECT_EQ(
      "archive INBOUND/0000FFFE.MO1 from 100/3 before OLD.PKT unpacked 0 done\n"
      "packet ./00000002.PKT sender\n"
      "  message 1 58-99 to ECHO/3 251 key b\n"
      "packet ./00000002.PKT done\n"
      "packet ./00000001.PKT\n"
      "  message 1 58-120 to ECHO/2 250 key a\n"
      "  message 2 120-200 to NETMAIL/7 260 lost\n"
      "  message 2 120-200 to NETMAIL/8 260\n",
      Summary(more));

  // Finished work leaves no journal.
  TossJournal journal(platform::HostPlatform().files);
  journal.Continue(c);
  journal.ArchiveHandled();
  journal.WorkFinished();
  EXPECT_FALSE(Exists(kTossJournalName));
}

// What was tossed but could not be removed outlives the work: the journal keeps those entries
// (the last one of each path), starts every new piece of work with them, and goes only once
// all are forgotten.
TEST_F(TossJournalTest, KeptEntriesOutliveTheWork) {
  const auto kept = [](const TossJournalContents& c) {
    std::string out;
    for (const JournalKept& k : c.Kept) {
      out += k.Path + " " + std::to_string(k.Id.Size) + " " + std::to_string(k.Head) + "\n";
    }
    for (const JournalPacket& p : c.Packets) out += "packet " + p.Path + "\n";
    return out;
  };
  {
    TossJournal journal(platform::HostPlatform().files);
    journal.KeepUnremovable({"INBOUND/00000001.PKT", {100, 1}, 58});
    journal.BeginPacket("INBOUND/00000002.PKT", {200, 2}, std::nullopt);
    journal.PacketEnded(true);
    journal.KeepUnremovable({"inbound/00000001.pkt", {101, 9}, 58});  // the same file again
    journal.KeepUnremovable({"INBOUND/0000FFFE.MO1", {300, 3}, 512});
    journal.PacketHandled();
    journal.WorkFinished();
    ASSERT_TRUE(Exists(kTossJournalName));
    TossJournalContents c;
    ASSERT_TRUE(ParseTossJournal(Bytes(ReadFile(kTossJournalName)), c));
    EXPECT_EQ("inbound/00000001.pkt 101 58\nINBOUND/0000FFFE.MO1 300 512\n", kept(c));
    EXPECT_NE(nullptr, journal.KeptAt("INBOUND/00000001.PKT"));
    journal.BeginPacket("INBOUND/00000003.PKT", {400, 4}, std::nullopt);
  }  // killed
  TossJournalContents c;
  ASSERT_TRUE(ParseTossJournal(Bytes(ReadFile(kTossJournalName)), c));
  EXPECT_EQ(
      "inbound/00000001.pkt 101 58\nINBOUND/0000FFFE.MO1 300 512\npacket INBOUND/00000003.PKT\n",
      kept(c));

  TossJournal journal(platform::HostPlatform().files);
  journal.Continue(c);
  journal.ForgetKept("INBOUND/0000FFFE.MO1");
  journal.PacketHandled();
  journal.WorkFinished();
  ASSERT_TRUE(ParseTossJournal(Bytes(ReadFile(kTossJournalName)), c));
  EXPECT_EQ("inbound/00000001.pkt 101 58\n", kept(c));
  journal.ForgetKept("INBOUND/00000001.PKT");
  EXPECT_EQ(nullptr, journal.KeptAt("inbound/00000001.pkt"));
  journal.WorkFinished();
  EXPECT_FALSE(Exists(kTossJournalName));
}

// A run killed inside a write leaves a record cut short: what comes before it counts, and
// the journal says so.
TEST_F(TossJournalTest, EveryCutKeepsTheWholeRecordsBeforeIt) {
  std::vector<size_t> ends;
  const std::string bytes = WriteRun(ends);
  for (size_t len = 0; len <= bytes.size(); ++len) {
    SCOPED_TRACE(len);
    TossJournalContents c;
    const bool read = ParseTossJournal(Bytes(bytes.substr(0, len)), c);
    ASSERT_EQ(len >= 8, read);
    if (!read) continue;
    size_t whole = 8;
    for (const size_t end : ends) whole = end <= len ? end : whole;
    EXPECT_EQ(whole, c.WholeLength);
    EXPECT_EQ(whole != len, c.Damaged);
    TossJournalContents prefix;
    ASSERT_TRUE(ParseTossJournal(Bytes(bytes.substr(0, whole)), prefix));
    EXPECT_EQ(Summary(prefix), Summary(c));
  }
  TossJournalContents c;
  ASSERT_TRUE(ParseTossJournal(Bytes(bytes.substr(0, ends[4])), c));
  EXPECT_EQ(
      "archive INBOUND/0000FFFE.MO1 from 100/3 before OLD.PKT unpacked 0\n"
      "packet ./00000001.PKT sender\n"
      "  message 1 58-120 to ECHO/2 250 key a\n"
      "  message 2 120-200 to NETMAIL/7 260\n",
      Summary(c));
}

// A byte changed anywhere stops the reading before the record that holds it.
TEST_F(TossJournalTest, DamagedRecordsAreNotRead) {
  std::vector<size_t> ends;
  const std::string good = WriteRun(ends);
  for (size_t at = 0; at < good.size(); ++at) {
    SCOPED_TRACE(at);
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x40);
    TossJournalContents c;
    if (!ParseTossJournal(Bytes(bad), c)) {
      EXPECT_LT(at, 8u);
      continue;
    }
    size_t record_start = 8;
    for (const size_t end : ends) record_start = end <= at ? end : record_start;
    EXPECT_EQ(record_start, c.WholeLength);
    EXPECT_TRUE(c.Damaged);
  }
  TossJournalContents c;
  EXPECT_FALSE(ParseTossJournal(Bytes(std::string(64, '\xFF')), c));
  EXPECT_FALSE(ParseTossJournal(Bytes(""), c));
}

// Where the file cannot be mapped, each record is written: the same bytes, and the same
// continuation after a run that left the journal.
TEST_F(TossJournalTest, WithoutMappingRecordsAreWrittenOneByOne) {
  const std::string header(190, 'h');
  const DupKey key = KeyOf('k');
  const auto run = [&](platform::FileSystem& files) {
    {
      TossJournal journal(files);
      journal.BeginPacket("./00000001.PKT", {300, 2}, std::nullopt);
      journal.AtPacketMessage(58, 99, 1);
      journal.BeforeStore("ECHO", 2, 250, Bytes(header), &key);
    }
    TossJournalContents c;
    EXPECT_TRUE(ParseTossJournal(Bytes(ReadFile(kTossJournalName)), c));
    {
      TossJournal journal(files);
      journal.Continue(c);
      journal.AtPacketMessage(99, 140, 2);
      journal.BeforeStore("ECHO", 3, 251, Bytes(header), nullptr);
      journal.PacketEnded(true);
    }
    return ReadFile(kTossJournalName);
  };
  const std::string mapped = run(platform::HostPlatform().files);
  platform::testing::FailingFileSystem unmapped(platform::HostPlatform().files);
  const std::string written = run(unmapped);
  EXPECT_EQ(mapped, written);
  EXPECT_GT(unmapped.Calls(platform::testing::Call::kWrite), 0);
  TossJournalContents c;
  ASSERT_TRUE(ParseTossJournal(Bytes(written), c));
  EXPECT_FALSE(c.Damaged);
  EXPECT_EQ(
      "packet ./00000001.PKT done\n"
      "  message 1 58-99 to ECHO/2 250 key k\n"
      "  message 2 99-140 to ECHO/3 251\n",
      Summary(c));
}

// Records go into room reserved ahead in the file: many of them, past that room more than
// once, all read back while the journal is open (as after a kill) and after a second run
// took it up; the room after the last record is cut off when the journal is closed.
TEST_F(TossJournalTest, RecordsFillTheRoomReservedAhead) {
  const std::string header(190, 'h');
  const DupKey key = KeyOf('k');
  const auto store_all = [&](TossJournal& journal, int from, int to) {
    for (int n = from; n <= to; ++n) {
      journal.AtPacketMessage(static_cast<uint64_t>(n) * 100, static_cast<uint64_t>(n) * 100 + 100,
                              n);
      journal.BeforeStore("AREA" + std::to_string(n % 7), static_cast<int16_t>(n), 300,
                          Bytes(header), n % 2 ? &key : nullptr);
    }
  };
  size_t closed_size = 0;
  {
    TossJournal journal(platform::HostPlatform().files);
    journal.BeginPacket("./00000001.PKT", {300, 2}, std::nullopt);
    store_all(journal, 1, 9000);  // about 600 KB of records
    TossJournalContents c;
    ASSERT_TRUE(ParseTossJournal(Bytes(ReadFile(kTossJournalName)), c));
    ASSERT_EQ(1u, c.Packets.size());
    ASSERT_EQ(9000u, c.Packets[0].Messages.size());
    EXPECT_EQ(9000, c.Packets[0].Messages.back().Number);
    EXPECT_EQ("AREA5", c.Packets[0].Messages.back().Store.Directory);
    EXPECT_FALSE(c.Packets[0].Messages.back().Store.HasKey);
    EXPECT_TRUE(c.Packets[0].Messages[8998].Store.HasKey);
    closed_size = c.WholeLength;
  }
  EXPECT_EQ(closed_size, ReadFile(kTossJournalName).size());

  TossJournalContents first;
  ASSERT_TRUE(ParseTossJournal(Bytes(ReadFile(kTossJournalName)), first));
  EXPECT_FALSE(first.Damaged);
  {
    TossJournal journal(platform::HostPlatform().files);
    journal.Continue(first);
    store_all(journal, 9001, 12000);
  }
  TossJournalContents second;
  ASSERT_TRUE(ParseTossJournal(Bytes(ReadFile(kTossJournalName)), second));
  EXPECT_FALSE(second.Damaged);
  ASSERT_EQ(12000u, second.Packets.at(0).Messages.size());
  for (size_t i = 0; i < second.Packets[0].Messages.size(); ++i) {
    ASSERT_EQ(static_cast<int>(i) + 1, second.Packets[0].Messages[i].Number);
  }
}

}  // namespace
}  // namespace tarkel

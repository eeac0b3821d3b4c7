#include "export/outbound_packets.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string>

#include "arcmail/busy_flag.h"
#include "export/packet_file.h"
#include "msgbase/packet_records.h"
#include "msgbase/stored_message.h"
#include "msgbase/text.h"
#include "platform/testing/failing_file_system.h"
#include "platform/testing/fake_host.h"
#include "platform/testing/temp_dir.h"

namespace tarkel {
namespace {

using platform::testing::Call;
using platform::testing::FailingFileSystem;
using platform::testing::TempDir;

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

const uint8_t* Raw(const std::string& bytes) {
  return reinterpret_cast<const uint8_t*>(bytes.data());
}

// The header our templates give a packet for 300/17 on 2026-12-16 10:05:07, minus the password.
std::string PacketHeaderFor(int net, int node, std::string_view password) {
  std::string h = Bytes({0x01, 0x00, node & 0xFF, node >> 8, 0xEA, 0x07, 0x0B, 0x00, 0x10, 0x00,
                         0x0A, 0x00, 0x05, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x00, 0x64, 0x00,
                         net & 0xFF, net >> 8, 0x01, 0x28});
  std::string pw(password);
  pw.resize(8, '\0');
  h += pw;
  h += std::string(20, '\0');
  h += Bytes({0x30, 0x00, 0x00, 0x00});
  return h;
}

class OutboundTest : public ::testing::Test {
 protected:
  OutboundTest() {
    log_ = open_memstream(&log_text_, &log_size_);
    ctx_.config.AddressCount = 1;
    ctx_.config.Zones[0] = 1;
    ctx_.config.Nets[0] = 100;
    ctx_.config.Nodes[0] = 1;
    ctx_.config.NetmailDir = dir_.Path("NETMAIL");
    dir_.MakeDir("NETMAIL");
    dir_.MakeDir("OUT");
    kept_.OutboundDir = dir_.Path("OUT") + "/";
    ctx_.settings.ExportAsNetmail = 0;
    ctx_.settings.NetmailLastNumber = 4;
    // As the export driver fills them; the year word holds years since 1900 here, and the
    // packets must still say 2026.
    const std::string tmpl = Bytes({0x01, 0x00, 0x00, 0x00, 0x7E, 0x00, 0x0B, 0x00, 0x10, 0x00,
                                    0x0A, 0x00, 0x05, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x00,
                                    0x64, 0x00, 0x00, 0x00, 0x01, 0x28}) +
                             std::string(28, '\0') + Bytes({0x30, 0x00, 0x00, 0x00});
    out_.PacketHeaderTemplate = PacketHeader::Decode(
        std::span<const uint8_t, PacketHeader::kSize>(Raw(tmpl), PacketHeader::kSize));
    const std::string packed = Bytes({0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00});
    out_.PackedHeaderTemplate = PackedMessageHeader::Decode(
        std::span<const uint8_t, PackedMessageHeader::kSize>(Raw(packed),
                                                             PackedMessageHeader::kSize));

    area_.Directory = dir_.Path("ECHO");
    area_.Tag = "ECHO";
    for (int16_t node : {10, 11, 12}) AddNode(1, 300, node);
    SetMessage("Hello\r", " * Origin: Here (1:100/1)\r", "SEEN-BY: 100/1 300/10\r\n");
  }
  ~OutboundTest() override {
    std::fclose(log_);
    std::free(log_text_);
  }

  void AddNode(int16_t zone, int16_t net, int16_t node) {
    area_.Zones.push_back(zone);
    area_.Nets.push_back(net);
    area_.Nodes.push_back(node);
    area_.PacketHandles.push_back(-1);
    area_.NodeTags.push_back(area_.Tag);
    area_.NodeCount = static_cast<int16_t>(area_.Nets.size());
  }

  // Puts a message into MessageBuffer as the scanner leaves it: header, text, origin line and
  // control block, with the spans set.
  void SetMessage(const std::string& text, const std::string& origin, const std::string& block) {
    StoredMessageHeader h;
    CopyToField(h.FromUser, "Alice");
    CopyToField(h.ToUser, "Bob");
    CopyToField(h.Subject, "Hi");
    CopyToField(h.DateTime, "16 Dec 26 10:00:00");
    h.DestNet = 300;
    h.DestNode = 12;
    h.Cost = 7;
    h.Attributes = kMsgPrivate | kMsgKillSent;
    const auto head = h.Encode();
    st_.MessageBuffer.assign(head.begin(), head.end());
    const std::string body = text + origin + block;
    st_.MessageBuffer.insert(st_.MessageBuffer.end(), body.begin(), body.end());
    st_.MessageBuffer.push_back(0);
    st_.TextLength = text.size();
    st_.OriginLine = {190 + text.size(), origin.size()};
    st_.ControlBlock = {190 + text.size() + origin.size(), block.size()};
    scan_.AreaLine = "AREA:ECHO\r";
  }

  // The packed message our SetMessage message gives for net/node.
  std::string PackedFor(int net, int node, bool area_line = true) const {
    std::string m = Bytes({0x02, 0x00, 0x01, 0x00, node & 0xFF, node >> 8, 0x64, 0x00, net & 0xFF,
                           net >> 8, 0x81, 0x00, 0x00, 0x00});
    m += std::string("16 Dec 26 10:00:00") + '\0' + "Bob" + '\0' + "Alice" + '\0' + "Hi" + '\0';
    if (area_line) m += "AREA:ECHO\r";
    m += "Hello\r * Origin: Here (1:100/1)\rSEEN-BY: 100/1 300/10\r\n";
    m += '\0';
    return m;
  }

  std::string Log() {
    std::fflush(log_);
    return std::string(log_text_, log_size_);
  }

  TempDir dir_;
  platform::Platform& host_ = platform::HostPlatform();
  FailingFileSystem files_{host_.files};
  platform::testing::FakeHost fake_host_;
  platform::Platform os_{files_, host_.programs, host_.clock, fake_host_};
  BufferedFiles io_{files_};
  char* log_text_ = nullptr;
  size_t log_size_ = 0;
  std::FILE* log_ = nullptr;
  KeptBetweenCommands kept_;
  CommandContext ctx_{kept_, os_, io_, nullptr, false};
  OutboundCopies out_;
  AreaScanState scan_;
  MessageState st_;
  AreaEntry area_;

  void SetUp() override { ctx_.log = log_; }
};

TEST_F(OutboundTest, PacketNamesAndZoneDirectories) {
  const std::string out = kept_.OutboundDir;
  const struct {
    int direct, flow, zone;
    int16_t net, node;
    std::string want;
  } cases[] = {
      {0, 0, 1, 300, 17, out + "012c0011.FS$"},
      {1, 0, 1, 300, 17, out + "012c0011.OUT"},
      {1, 0, 2, 300, 17, dir_.Path("OUT") + ".002/012c0011.OUT"},
      {1, 1, 2, 300, 17, out + "012c0011.FS$"},
      {0, 0, 2, 300, 17, out + "012c0011.FS$"},
      {0, 0, 1, -1, -2, out + "fffffffe.FS$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ctx_.settings.DirectOutbound = static_cast<int16_t>(c.direct);
    ctx_.settings.FlowFileAttach = static_cast<int16_t>(c.flow);
    EXPECT_EQ(c.want, PacketFileName(ctx_, ZoneOutboundDir(ctx_, c.zone), c.net, c.node));
  }
}

TEST_F(OutboundTest, NewPacketHasHeaderPasswordAndFullYear) {
  ctx_.areas.Passwords = {{300, 12, "OLD"}, {300, 11, "OTHER"}, {300, 12, "SECRET"}};
  ASSERT_TRUE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 2));
  ASSERT_TRUE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 0));
  EXPECT_GT(area_.PacketHandles[2], 0);
  FinishPacket(ctx_, out_, area_, 2);
  FinishPacket(ctx_, out_, area_, 0);
  EXPECT_EQ(-1, area_.PacketHandles[2]);
  EXPECT_EQ(PacketHeaderFor(300, 12, "SECRET") + PackedFor(300, 12) + Bytes({0, 0}),
            dir_.Read("OUT/012c000c.FS$"));
  // No entry for 300/10: eight NUL bytes.
  EXPECT_EQ(PacketHeaderFor(300, 10, "") + PackedFor(300, 10) + Bytes({0, 0}),
            dir_.Read("OUT/012c000a.FS$"));
  // The template keeps no password between packets.
  EXPECT_EQ((std::array<char, 8>{}), out_.PacketHeaderTemplate.Password);
  EXPECT_EQ(2, ctx_.settings.OutboundCount);
  EXPECT_EQ("", Log());
}

TEST_F(OutboundTest, ExistingPacketIsExtendedOverItsEndMarker) {
  const std::string earlier = PacketHeaderFor(300, 11, "") + PackedFor(300, 11) + Bytes({0, 0});
  dir_.Write("OUT/012c000b.FS$", earlier);
  area_.Flags = kPassThru;  // pass-through: no AREA line is added
  ASSERT_TRUE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 1));
  FinishPacket(ctx_, out_, area_, 1);
  EXPECT_EQ(earlier.substr(0, earlier.size() - 2) + PackedFor(300, 11, false) + Bytes({0, 0}),
            dir_.Read("OUT/012c000b.FS$"));
}

TEST_F(OutboundTest, PacketTooShortToHoldAMessageIsStartedAgain) {
  // What a full disk can leave: nothing, or part of a header. Extending it would write the
  // message into the header; it holds no mail, so it is begun anew.
  for (const std::string& left : {std::string(), PacketHeaderFor(300, 11, "").substr(0, 40)}) {
    SCOPED_TRACE(left.size());
    dir_.Write("OUT/012c000b.FS$", left);
    area_.Flags = kPassThru;
    ASSERT_TRUE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 1));
    FinishPacket(ctx_, out_, area_, 1);
    EXPECT_EQ(PacketHeaderFor(300, 11, "") + PackedFor(300, 11, false) + Bytes({0, 0}),
              dir_.Read("OUT/012c000b.FS$"));
  }
}

TEST_F(OutboundTest, NoHandleLeftFinishesAnotherPacketOfTheArea) {
  for (int16_t node : {13, 14}) AddNode(1, 300, node);
  files_.LimitOpenHandles(3);
  for (int j = 0; j < 3; ++j) ASSERT_TRUE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, j));
  // Node 3 needs a handle: the nearest open packet below it (node 2) is finished.
  ASSERT_TRUE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 3));
  EXPECT_EQ(-1, area_.PacketHandles[2]);
  EXPECT_EQ(3, out_.LastReopenedSlot);
  // The packet opened last in place of another is the first to go.
  ASSERT_TRUE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 4));
  EXPECT_EQ(-1, area_.PacketHandles[3]);
  EXPECT_GT(area_.PacketHandles[4], 0);
  EXPECT_EQ(4, out_.LastReopenedSlot);
  // Node 2's finished packet is reopened and extended.
  ASSERT_TRUE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 2));
  EXPECT_EQ(-1, area_.PacketHandles[4]);
  for (int j = 0; j < 5; ++j) FinishPacket(ctx_, out_, area_, j);
  EXPECT_EQ(PacketHeaderFor(300, 12, "") + PackedFor(300, 12) + PackedFor(300, 12) +
                Bytes({0, 0}),
            dir_.Read("OUT/012c000c.FS$"));
  EXPECT_EQ(PacketHeaderFor(300, 14, "") + PackedFor(300, 14) + Bytes({0, 0}),
            dir_.Read("OUT/012c000e.FS$"));
  EXPECT_EQ(0, files_.OpenHandles());
  EXPECT_EQ("", Log());
}

TEST_F(OutboundTest, NoPacketToFinishFailsTheCopy) {
  files_.LimitOpenHandles(0);
  EXPECT_FALSE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 1));
  EXPECT_EQ("\nCould not open packet for 300/11 - starting to ARCmail\n", Log());
  EXPECT_EQ(0, ctx_.settings.OutboundCount);
}

TEST_F(OutboundTest, DiskFullLosesTheGatheredMessagesOnlyAndLeavesThePacketWhole) {
  const std::string path = "OUT/012c000a.FS$";
  out_.CurrentMessage = 3;
  ASSERT_TRUE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 0));
  // Gathered: the file holds the header and the end marker until the messages are written.
  EXPECT_EQ(PacketHeaderFor(300, 10, "") + Bytes({0, 0}), dir_.Read(path));
  WriteOpenPackets(ctx_, out_, area_);
  const std::string first = PacketHeaderFor(300, 10, "") + PackedFor(300, 10) + Bytes({0, 0});
  ASSERT_EQ(first, dir_.Read(path));

  // Two more wait; the disk fills 100 bytes into writing them.
  for (int message : {4, 5}) {
    out_.CurrentMessage = message;
    ASSERT_TRUE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 0));
  }
  files_.FailWritesAfter(first.size() + 100);
  WriteOpenPackets(ctx_, out_, area_);
  EXPECT_EQ("\n Could not write - Disk Full???\n", Log());
  EXPECT_EQ(first, dir_.Read(path));  // cut back to the message that was written, and whole
  EXPECT_EQ(4, out_.LostFrom);
  EXPECT_EQ(-1, area_.PacketHandles[0]);
  EXPECT_EQ(0, files_.OpenHandles());

  // A message that fills the gathering room is written at once, and its copy fails there.
  files_.Heal();
  files_.FailWritesAfter(first.size() + 100 + 60 + 1000);  // a new header, then 1000 bytes
  out_.LostFrom = -1;
  out_.CurrentMessage = 6;
  SetMessage(std::string(kPacketWriteSize, 'x'), "", "");
  EXPECT_FALSE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 1));
  EXPECT_EQ(PacketHeaderFor(300, 11, "") + Bytes({0, 0}), dir_.Read("OUT/012c000b.FS$"));
  EXPECT_EQ(6, out_.LostFrom);
  EXPECT_EQ(-1, area_.PacketHandles[1]);
  EXPECT_EQ(0, files_.OpenHandles());
}

TEST_F(OutboundTest, FlagsOfADeadRunAreTakenOverAndTheirPacketsMadeWhole) {
  ctx_.settings.DirectOutbound = 1;
  ctx_.areas.Areas.push_back(area_);
  // A run that died: its process is gone, its flag on 300/10 is left, the packet cut short.
  const int dead = 813;  // no process of the host's
  const std::string whole = PacketHeaderFor(300, 10, "") + PackedFor(300, 10);
  dir_.Write("OUT/012c000a.OUT", whole + PackedFor(300, 10).substr(0, 30));
  dir_.Write("OUT/012c000a.bsy", BusyFlagText(dead));
  // The mailer's flag on 300/11, with a packet behind it that is not ours to touch.
  dir_.Write("OUT/012c000b.OUT", whole.substr(0, 70));
  dir_.Write("OUT/012c000b.bsy", "4711\n");

  RecoverNodesOfDeadRuns(ctx_, out_);
  EXPECT_EQ(whole + Bytes({0, 0}), dir_.Read("OUT/012c000a.OUT"));
  EXPECT_FALSE(dir_.Exists("OUT/012c000a.bsy"));
  EXPECT_EQ(whole.substr(0, 70), dir_.Read("OUT/012c000b.OUT"));
  EXPECT_EQ("4711\n", dir_.Read("OUT/012c000b.bsy"));
  EXPECT_TRUE(out_.Packets.empty());
  EXPECT_EQ(0, files_.OpenHandles());
  EXPECT_EQ("", Log());
}

// A .OUT packet holds its node's busy flag from its opening to its end, however it ends: the
// mailer never sends it half-written, and gets it back as soon as it is.
TEST_F(OutboundTest, OutPacketHoldsItsBusyFlagUntilItEnds) {
  ctx_.settings.DirectOutbound = 1;
  const std::string ours = BusyFlagText(fake_host_.ProcessId());
  for (int j : {0, 1}) ASSERT_TRUE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, j));
  EXPECT_EQ(ours, dir_.Read("OUT/012c000a.bsy"));
  EXPECT_EQ(ours, dir_.Read("OUT/012c000b.bsy"));
  // The next copy for an open packet goes in under the flag its packet holds: no wait.
  ASSERT_TRUE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 0));
  FinishPacket(ctx_, out_, area_, 0);
  EXPECT_FALSE(dir_.Exists("OUT/012c000a.bsy"));
  EXPECT_EQ(ours, dir_.Read("OUT/012c000b.bsy"));
  // A packet that the disk cannot take is closed as it stands, and lets go of its flag too.
  files_.FailWritesAfter(0);
  WriteOpenPackets(ctx_, out_, area_);
  EXPECT_EQ("\n Could not write - Disk Full???\n", Log());
  EXPECT_FALSE(dir_.Exists("OUT/012c000b.bsy"));
  EXPECT_EQ(PacketHeaderFor(300, 11, "") + Bytes({0, 0}), dir_.Read("OUT/012c000b.OUT"));
  EXPECT_TRUE(out_.Packets.empty());
  EXPECT_EQ(0, files_.OpenHandles());
}

// Copies that waited while the mailer kept a node busy go to the node's .OUT packet once the
// node is free: behind the messages already there, or as the packet itself when there is none
// (made whole first if a killed run cut it); a node still busy keeps them.
TEST_F(OutboundTest, WaitingPacketsGoToTheNodesOnceFree) {
  ctx_.settings.DirectOutbound = 1;
  ctx_.areas.Areas.push_back(area_);
  std::string other = PackedFor(300, 10);
  other.replace(other.find("Hello"), 5, "Hallo");
  const std::string end = Bytes({0, 0});
  dir_.Write("OUT/012c000a.OUT", PacketHeaderFor(300, 10, "") + PackedFor(300, 10) + end);
  dir_.Write("OUT/012c000a.WT$", PacketHeaderFor(300, 10, "") + other + end);
  dir_.Write("OUT/012c000b.WT$", PacketHeaderFor(300, 11, "") + PackedFor(300, 11) + end);
  dir_.Write("OUT/012c000b.bsy", "4711\n");  // the mailer's
  dir_.Write("OUT/012c000c.WT$",
             PacketHeaderFor(300, 12, "") + PackedFor(300, 12) + PackedFor(300, 12).substr(0, 20));

  DeliverWaitingPackets(ctx_, out_, BusyFlagWait{.Pauses = 0, .Pause = {}});
  EXPECT_EQ(PacketHeaderFor(300, 10, "") + PackedFor(300, 10) + other + end,
            dir_.Read("OUT/012c000a.OUT"));
  EXPECT_EQ(PacketHeaderFor(300, 12, "") + PackedFor(300, 12) + end,
            dir_.Read("OUT/012c000c.OUT"));
  EXPECT_EQ((std::vector<std::string>{"012c000a.OUT", "012c000b.WT$", "012c000b.bsy",
                                      "012c000c.OUT"}),
            dir_.List("OUT"));
  EXPECT_EQ("Node 300/11 is busy - its mail waits for the next run\n", Log());
  EXPECT_EQ((std::vector<std::string>{dir_.Path("OUT") + "/012c000b.bsy"}), out_.BusyNodes);
  EXPECT_EQ(0, files_.OpenHandles());

  // In the same command the busy node is not waited for again: its copy joins the waiting packet.
  ASSERT_TRUE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 1));
  FinishPacket(ctx_, out_, area_, 1);
  EXPECT_EQ(PacketHeaderFor(300, 11, "") + PackedFor(300, 11) + PackedFor(300, 11) + end,
            dir_.Read("OUT/012c000b.WT$"));
  EXPECT_EQ("4711\n", dir_.Read("OUT/012c000b.bsy"));
  EXPECT_EQ("Node 300/11 is busy - its mail waits for the next run\n", Log());
}

TEST_F(OutboundTest, RoutedMessagesForOneNodeShareOnePacket) {
  ASSERT_TRUE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, kHeaderDestination));
  SetMessage("Second\r", "", "");
  ASSERT_TRUE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, kHeaderDestination));
  std::string first = PackedFor(300, 12, false);
  first.erase(first.find("Hello"));
  std::string second = first;
  first += "Hello\r\r\n\r\n";
  first += '\0';
  second += "Second\r\r\n\r\n";
  second += '\0';
  EXPECT_EQ(PacketHeaderFor(300, 12, "") + first + second + Bytes({0, 0}),
            dir_.Read("OUT/012c000c.FS$"));
  EXPECT_EQ(0, files_.OpenHandles());
  EXPECT_EQ(2, ctx_.settings.OutboundCount);
}

TEST_F(OutboundTest, NetmailCopyIsANewMessageWithoutNul) {
  ctx_.settings.ExportAsNetmail = 1;
  ctx_.settings.OutboundAttributes = kMsgCrash;
  // Left by a run killed while it wrote copy 5: it never reached its name, and goes now.
  dir_.Write("NETMAIL/5.$$M", std::string(4000, 'x'));
  ASSERT_TRUE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 1));
  EXPECT_EQ(" (MAIL:0005.MSG)", Log());
  EXPECT_EQ((std::vector<std::string>{"5.MSG"}), dir_.List("NETMAIL"));
  EXPECT_EQ(5, ctx_.settings.NetmailLastNumber);
  StoredMessageHeader want = HeaderOf(st_);
  want.DestNet = 300;
  want.DestNode = 11;
  want.Cost = 0;
  want.Attributes = kMsgPrivate | kMsgKillSent | kMsgCrash;
  const auto head = want.Encode();
  EXPECT_EQ(std::string(head.begin(), head.end()) +
                "AREA:ECHO\rHello\r * Origin: Here (1:100/1)\rSEEN-BY: 100/1 300/10\r\n",
            dir_.Read("NETMAIL/5.MSG"));
  EXPECT_EQ(1, ctx_.settings.OutboundCount);
}

TEST_F(OutboundTest, NetmailCopyHasNoNumberAfter32767) {
  ctx_.settings.ExportAsNetmail = 1;
  ctx_.settings.NetmailLastNumber = 32767;
  EXPECT_FALSE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 0));
  EXPECT_EQ("\nNo message number left after 32767 in '" + ctx_.config.NetmailDir +
                "' - exiting\n",
            Log());
  EXPECT_EQ(32767, ctx_.settings.NetmailLastNumber);
  EXPECT_EQ((std::vector<std::string>{}), dir_.List("NETMAIL"));
  EXPECT_EQ(0, ctx_.settings.OutboundCount);
}

TEST_F(OutboundTest, NetmailCopyShortInItsTextIsDeleted) {
  ctx_.settings.ExportAsNetmail = 1;
  files_.FailWritesAfter(195);  // the AREA line comes out short
  EXPECT_FALSE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 0));
  EXPECT_EQ(" (MAIL:0005.MSG)\n" + dir_.Path("NETMAIL") + "/5.MSG Could not write - Disk Full???\n",
            Log());
  EXPECT_FALSE(dir_.Exists("NETMAIL/5.MSG"));
  EXPECT_EQ(0, files_.OpenHandles());
  EXPECT_EQ(0, ctx_.settings.OutboundCount);
}

TEST_F(OutboundTest, NetmailCopyShortInItsOriginLineIsReportedTwice) {
  ctx_.settings.ExportAsNetmail = 1;
  files_.FailWritesAfter(190 + 10 + 6 + 5);  // header, AREA line, text, part of the origin
  EXPECT_FALSE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 0));
  EXPECT_EQ(" (MAIL:0005.MSG)\n Could not write - Disk Full???\n\n" + dir_.Path("NETMAIL") +
                "/5.MSG Could not write - Disk Full???\n",
            Log());
  EXPECT_FALSE(dir_.Exists("NETMAIL/5.MSG"));
  EXPECT_EQ(0, files_.OpenHandles());
}

TEST_F(OutboundTest, NetmailCopyThatCannotBeCreated) {
  ctx_.settings.ExportAsNetmail = 1;
  ctx_.config.NetmailDir = dir_.Path("MISSING");
  EXPECT_FALSE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 0));
  EXPECT_EQ(" (MAIL:0005.MSG)\n" + dir_.Path("MISSING") + "/5.MSG could not be opened - exiting\n",
            Log());
}

// A copy's name held by a folder or by a file that came meanwhile: the copy cannot be opened
// (not a full disk), and what holds the name stays as it is.
TEST_F(OutboundTest, NetmailCopyWhoseNameIsTaken) {
  ctx_.settings.ExportAsNetmail = 1;
  const struct {
    const char* dir;
    bool folder;
    const char* why;
  } cases[] = {{"TAKEN1", true, "a folder"}, {"TAKEN2", false, "a file"}};
  // Made before the file system looks at them.
  for (const auto& c : cases) {
    dir_.MakeDir(c.dir);
    if (c.folder) {
      dir_.MakeDir(std::string(c.dir) + "/5.MSG");
    } else {
      dir_.Write(std::string(c.dir) + "/5.MSG", "not ours");
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ctx_.config.NetmailDir = dir_.Path(c.dir);
    ctx_.settings.NetmailLastNumber = 4;
    const size_t logged = Log().size();
    EXPECT_FALSE(WriteOutboundCopy(ctx_, out_, scan_, st_, area_, 0));
    EXPECT_EQ(" (MAIL:0005.MSG)\n" + dir_.Path(c.dir) + "/5.MSG could not be opened - exiting\n",
              Log().substr(logged));
    EXPECT_EQ((std::vector<std::string>{"5.MSG"}), dir_.List(c.dir));
    if (!c.folder) {
      EXPECT_EQ("not ours", dir_.Read(std::string(c.dir) + "/5.MSG"));
    }
    EXPECT_EQ(0, files_.OpenHandles());
    EXPECT_EQ(0, ctx_.settings.OutboundCount);
  }
}

}  // namespace
}  // namespace tarkel

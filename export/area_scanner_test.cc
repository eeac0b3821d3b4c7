/*
 * Runs ScanArea over message files in a temporary directory and compares what it leaves behind
 * byte for byte: the log, the netmail copies or packets, the stored messages and the high-water
 * mark. A test puts numbered messages into the echo directory, adjusts the fixture's settings or
 * nodes, and calls the fixture's Scan, which prepares the area's texts first. The fixture's state
 * lives as long as the test, so a second scan continues from the mark and copy numbers of the
 * first. Failures come from a file system wrapper that makes chosen calls on chosen paths fail.
 */
#include "export/area_scanner.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "export/control_lines.h"
#include "export/held_copies.h"
#include "export/high_water_mark.h"
#include "export/outbound_packets.h"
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

// What a local message gets behind its trimmed text. It is made of the tear line, origin text and
// address set up in the fixture, so a change there has to be repeated here.
const char kOrigin[] = "\r\n\r\n--- Tarkel[OS/2] V4.00\r\n * Origin: Test Board (1:100/1)";

// The defaults describe a message written on this system, 100/1. The tests use designated
// initializers, which must follow the order of these fields.
struct Msg {
  std::string from = "Alice";
  std::string to = "All";
  int16_t orig_net = 100, orig_node = 1, dest_net = 0, dest_node = 0;
  uint16_t attributes = kMsgLocal;
  int16_t reply_to = 0;
  std::string text;
};

std::string HeaderBytes(const StoredMessageHeader& h) {
  const auto bytes = h.Encode();
  return std::string(bytes.begin(), bytes.end());
}

// The date marker, date stamps, cost and next-reply link get nonzero values on purpose: a copy
// that failed to clear one of them would then differ from the expected header.
StoredMessageHeader HeaderOfMsg(const Msg& m) {
  StoredMessageHeader h;
  CopyToField(h.FromUser, m.from);
  CopyToField(h.ToUser, m.to);
  CopyToField(h.Subject, "Test");
  CopyToField(h.DateTime, "16 Dec 26 10:00:00");
  h.SetDateMarker(0xFF);
  h.DateWritten = {0x1234, 0x5678};
  h.DateArrived = {0x1234, 0x5678};
  h.OrigNet = m.orig_net;
  h.OrigNode = m.orig_node;
  h.DestNet = m.dest_net;
  h.DestNode = m.dest_node;
  h.Cost = 3;
  h.Attributes = m.attributes;
  h.ReplyTo = m.reply_to;
  h.NextReply = 9;
  return h;
}

// What an echomail copy's header becomes: from us, kill-sent, no replies, plain date.
StoredMessageHeader OutgoingHeader(const Msg& m, int16_t net, int16_t node,
                                   std::string_view from) {
  // Recipient, subject and date text carry over from the message. Of its attributes only the
  // private bit survives, so a local private message goes out as private and kill-sent.
  StoredMessageHeader h = HeaderOfMsg(m);
  CopyToField(h.FromUser, from);
  h.SetDateMarker(0);
  h.DateWritten = {};
  h.DateArrived = {};
  h.OrigNet = 100;
  h.OrigNode = 1;
  h.DestNet = net;
  h.DestNode = node;
  h.Cost = 0;
  h.Attributes = static_cast<uint16_t>((m.attributes & kMsgPrivate) | kMsgKillSent);
  h.ReplyTo = 0;
  h.NextReply = 0;
  return h;
}

// A system with the address 100/1 and one echo area, with the log caught in memory.
class ScannerTest : public ::testing::Test {
 protected:
  ScannerTest() {
    log_ = open_memstream(&log_text_, &log_size_);
    ctx_.log = log_;
    ctx_.config.AddressCount = 1;
    ctx_.config.Zones[0] = 1;
    ctx_.config.Nets[0] = 100;
    ctx_.config.Nodes[0] = 1;
    ctx_.config.NetmailDir = dir_.Path("NETMAIL");
    // Copies are numbered from the one after this, so the first copy of a test is 1.MSG.
    ctx_.settings.NetmailLastNumber = 0;
    dir_.MakeDir("NETMAIL");
    dir_.MakeDir("ECHO");
    dir_.MakeDir("OUT");
    kept_.OutboundDir = dir_.Path("OUT") + "/";
    kept_.OriginText = "Test Board";
    kept_.SysopName = "Chief Sysop";
    command_.TearLine = "\r\n--- Tarkel[OS/2] V4.00\r\n";
    command_.RunTime = {126, 11, 16, 10, 5, 7, 3};
    area_.Directory = dir_.Path("ECHO");
    area_.Tag = "ECHO";
    // Our own address is in the list, so the SEEN-BY lines name it while no copy may go to it:
    // each message makes two copies, not three.
    SetNodes({{100, 1}, {300, 1}, {300, 5}});
  }
  ~ScannerTest() override {
    // The stream has to be closed before its buffer is freed, because closing still writes to it.
    std::fclose(log_);
    std::free(log_text_);
  }

  // Fills the area's parallel lists, in which one index stands for one node. A node without a tag
  // of its own gets the area's, so area_.Tag must be set before the call.
  void SetNodes(const std::vector<std::pair<int16_t, int16_t>>& nodes,
                const std::vector<std::string>& tags = {}) {
    area_.Zones.clear();
    area_.Nets.clear();
    area_.Nodes.clear();
    area_.PacketHandles.clear();
    area_.NodeTags.clear();
    for (size_t i = 0; i < nodes.size(); ++i) {
      area_.Zones.push_back(1);
      area_.Nets.push_back(nodes[i].first);
      area_.Nodes.push_back(nodes[i].second);
      area_.PacketHandles.push_back(-1);
      area_.NodeTags.push_back(i < tags.size() ? tags[i] : area_.Tag);
    }
    area_.NodeCount = static_cast<int16_t>(nodes.size());
  }

  void Put(int number, const Msg& m) { Put(number, HeaderBytes(HeaderOfMsg(m)) + m.text); }
  // Takes the file's bytes as they are, for files that are only a header or have no real header at
  // all.
  void Put(int number, const std::string& bytes) {
    dir_.Write("ECHO/" + std::to_string(number) + ".MSG", bytes);
  }
  std::string Stored(int number) { return dir_.Read("ECHO/" + std::to_string(number) + ".MSG"); }
  // A copy that was not written reads as an empty string, which the tests use to show that nothing
  // more went out.
  std::string Copy(int number) { return dir_.Read("NETMAIL/" + std::to_string(number) + ".MSG"); }
  std::string Path(int number) { return MessagePath(area_.Directory, number); }

  // The SEEN-BY and origin texts are built anew for each scan, so changes to the nodes made
  // between two scans take effect. The counters in ctx_ are not reset.
  int Scan() {
    BuildAreaSeenBy(ctx_, scan_, area_);
    BuildAreaOrigin(ctx_, command_, scan_, out_, area_);
    return ScanArea(ctx_, command_, scan_, message_, out_, area_);
  }

  std::string Log() {
    // The memory stream updates the text pointer and size only when flushed or closed.
    std::fflush(log_);
    return std::string(log_text_, log_size_);
  }

  TempDir dir_;
  platform::Platform& host_ = platform::HostPlatform();
  // The order of these members matters: files_ wraps the host's files, os_ and io_ are built on
  // files_, and ctx_ on kept_, os_ and io_. The log is handed to ctx_ in the constructor, once the
  // stream is open.
  FailingFileSystem files_{host_.files};
  platform::testing::FakeHost fake_host_;
  platform::Platform os_{files_, host_.programs, host_.clock, fake_host_};
  BufferedFiles io_{files_};
  char* log_text_ = nullptr;
  size_t log_size_ = 0;
  std::FILE* log_ = nullptr;
  KeptBetweenCommands kept_;
  CommandContext ctx_{kept_, os_, io_, nullptr, false};
  ExportCommandState command_;
  AreaScanState scan_;
  MessageState message_;
  OutboundCopies out_;
  AreaEntry area_;
};

TEST_F(ScannerTest, LocalMessageGoesToEveryNodeWithTheAreaLines) {
  const Msg m{.text = "Hello there\r\n"};
  Put(2, m);
  EXPECT_EQ(kScanDone, Scan());
  EXPECT_EQ(
      "Processing messages numbered 2-2 in message area 'ECHO'\n"
      "\rECHO:0002.MSG -=> Node  300/1    (MAIL:0001.MSG)"
      "\rECHO:0002.MSG -=> Node  300/5    (MAIL:0002.MSG)\n",
      Log());
  // A net is written once for the nodes that follow it, so 300/1 and 300/5 become "300/1 5".
  const std::string seen_by = "\r\nSEEN-BY: 100/1 300/1 5 \r\n\001PATH: 100/1\r\n\r\n";
  // The CR LF that ended the message is gone: trailing line ends are trimmed before the control
  // lines are added.
  EXPECT_EQ(HeaderBytes(OutgoingHeader(m, 300, 1, "Alice")) + "AREA:ECHO\rHello there" +
                kOrigin + seen_by,
            Copy(1));
  EXPECT_EQ(HeaderBytes(OutgoingHeader(m, 300, 5, "Alice")) + "AREA:ECHO\rHello there" +
                kOrigin + seen_by,
            Copy(2));
  // The stored copy grew: its header stays, the control lines follow the text.
  EXPECT_EQ(HeaderBytes(HeaderOfMsg(m)) + "Hello there" + kOrigin + seen_by, Stored(2));
  // The mark is a message number, OutboundCount counts copies and ExportedCount counts messages:
  // one message for two nodes gives 2, 2 and 1.
  EXPECT_EQ(2, ReadHighWaterMark(ctx_, area_));
  EXPECT_EQ(2, ctx_.settings.OutboundCount);
  EXPECT_EQ(1, command_.ExportedCount);
}

TEST_F(ScannerTest, NulsInTheTextGoOutAsBlanks) {
  // The explicit length keeps the NULs in the string. Trimming takes off the final CR and leaves
  // 14 bytes, four of them NULs that have to go out as blanks.
  const Msg m{.text = std::string("\0Hel\0lo\0\0there\r\0", 15)};
  Put(2, m);
  EXPECT_EQ(kScanDone, Scan());
  const std::string seen_by = "\r\nSEEN-BY: 100/1 300/1 5 \r\n\001PATH: 100/1\r\n\r\n";
  EXPECT_EQ(HeaderBytes(OutgoingHeader(m, 300, 1, "Alice")) + "AREA:ECHO\r Hel lo  there" +
                kOrigin + seen_by,
            Copy(1));
  // The stored text is not rewritten: its NULs stay.
  EXPECT_EQ(HeaderBytes(HeaderOfMsg(m)) + std::string("\0Hel\0lo\0\0there", 14) + kOrigin +
                seen_by,
            Stored(2));
}

TEST_F(ScannerTest, ForwardedMessageGoesOnlyToNodesThatHaveNotSeenIt) {
  // The SEEN-BY line makes this a forwarded message, and it already names 300/1, which leaves only
  // 300/5. Bob's name stays as it is, since forwarding replaces only the sysop's.
  const Msg m{.from = "Bob", .orig_net = 400, .orig_node = 9, .attributes = 0,
              .text = "Hi all\r\r\n * Origin: Far (1:400/9)\rSEEN-BY: 300/1 400/9\r"
                      "\001PATH: 400/9\r\n"};
  Put(3, m);
  EXPECT_EQ(kScanDone, Scan());
  // 100/1 is unseen too, but it is our own address.
  EXPECT_EQ(
      "Processing messages numbered 3-3 in message area 'ECHO'\n"
      "\rECHO:0003.MSG -=> Node  300/5    (MAIL:0001.MSG)\n",
      Log());
  const std::string text = "Hi all\r\r\n * Origin: Far (1:400/9)\r";
  EXPECT_EQ(HeaderBytes(OutgoingHeader(m, 300, 5, "Bob")) + "AREA:ECHO\r" + text +
                "\nSEEN-BY: 100/1 300/1 5 400/9 \r\n\001PATH: 400/9 100/1 \r\n\r\n",
            Copy(1));
  EXPECT_EQ("", Copy(2));
  // The PATH of the stored copy ends at 400/9, while the outgoing one adds 100/1. The SEEN-BY line
  // is the merged one in both, so the stored copy already names 300/5.
  EXPECT_EQ(HeaderBytes(HeaderOfMsg(m)) + text +
                "\nSEEN-BY: 100/1 300/1 5 400/9 \r\n\001PATH: 400/9 \r\n\r\n",
            Stored(3));
}

TEST_F(ScannerTest, StoredCopyIsRewrittenWholeWhenItShrinks) {
  Msg m{.from = "SYSOP", .orig_net = 400, .orig_node = 9, .attributes = 0,
        .text = "Hi\r\r\n * Origin: Far (1:400/9)\r"
                "This long line between the origin and the SEEN-BY lines is dropped\r"
                "SEEN-BY: 300/1 400/9\r"};
  Put(2, m);
  EXPECT_EQ(kScanDone, Scan());
  // Rewriting the whole file also stores the header as changed in memory, with the new from-name
  // and the dates cleared. There is no PATH line because the message came without one.
  StoredMessageHeader want = HeaderOfMsg(m);
  CopyToField(want.FromUser, "Sysop (Apparently From 400/9)");
  want.SetDateMarker(0);
  want.DateWritten = {};
  want.DateArrived = {};
  EXPECT_EQ(HeaderBytes(want) + "Hi\r\r\n * Origin: Far (1:400/9)\r" +
                "\nSEEN-BY: 100/1 300/1 5 400/9 \r\n\r\n",
            Stored(2));
}

TEST_F(ScannerTest, FromNameRules) {
  // With a single foreign node each message makes one copy, so copy numbers follow the order of
  // the cases.
  SetNodes({{100, 1}, {300, 1}});
  // Appended to a text, this turns the case into a forwarded message, which has other name rules.
  // It names only 400/9, so 300/1 still gets a copy.
  const std::string seen = "\r\n * Origin: X (1:400/9)\rSEEN-BY: 400/9\r";
  // The long name has 29 characters and would need 38 with " Of 400/9". The field holds 35, so the
  // result ends in " Of 40".
  const struct {
    std::string from;
    uint16_t attributes;
    std::string text;
    std::string want;
  } cases[] = {
      {"SySoP", kMsgLocal, "Hi", "Chief Sysop"},
      {"Alice", kMsgLocal, "Hi", "Alice"},
      {"Alice", 0, "Hi", "Alice Of 400/9"},
      {"Alexandra Montgomery-Smithers", 0, "Hi", "Alexandra Montgomery-Smithers Of 40"},
      {"sysop", kMsgLocal, "Hi" + seen, "Chief Sysop"},
      {"SYSOP", 0, "Hi" + seen, "Sysop (Apparently From 400/9)"},
      {"Alice", 0, "Hi" + seen, "Alice"},
  };
  int number = 2;
  for (const auto& c : cases) {
    Put(number++, Msg{.from = c.from, .orig_net = 400, .orig_node = 9,
                      .attributes = c.attributes, .text = c.text});
  }
  ASSERT_EQ(kScanDone, Scan());
  number = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + c.text);
    const std::string copy = Copy(number++);
    ASSERT_GE(copy.size(), 190u);
    EXPECT_EQ(c.want, std::string(copy.c_str()));  // the from-name leads the header
  }
}

TEST_F(ScannerTest, SkipsWithTheirLines) {
  SetNodes({{100, 1}, {300, 1}});
  // A sent message is passed over without a line in the log and without being counted, as are 9
  // and 11 with their negative addresses.
  Put(2, Msg{.attributes = kMsgLocal | kMsgSent, .text = "sent already"});
  Put(3, Msg{.text = "\001 \t\r\nNOECHO\rnot for export"});
  Put(4, Msg{.text = "noecho is no keyword in lower case"});
  // The keyword is compared byte for byte, so this one is exported.
  Put(5, HeaderBytes(HeaderOfMsg(Msg{})));
  // Every byte is a NUL, CR or LF once the high bit is ignored (0x8D is CR, 0x8A is LF), so
  // trimming leaves only the header. Message 5 has no text to begin with and is turned away
  // earlier, before the count.
  Put(6, Msg{.text = std::string("\r\n\0\r\x8d\x8a", 6)});
  // With the 190-byte header this file is exactly one byte too long, and the next one is exactly
  // the largest that is exported.
  Put(7, Msg{.text = std::string(kTooBigMessage - 190, 'x')});
  Put(8, Msg{.text = std::string(kLargestMessageFile - 190, 'y')});
  Put(9, Msg{.orig_net = -1, .text = "negative net"});
  Put(10, Msg{.text = "cannot be opened"});
  Put(11, Msg{.orig_node = -2, .text = "node below -1"});
  Put(12, Msg{.orig_node = -1, .text = "node -1 is fine"});
  files_.FailNth(Call::kOpen, 1, "10.MSG");
  EXPECT_EQ(kScanDone, Scan());
  EXPECT_EQ("Processing messages numbered 2-12 in message area 'ECHO'\n"
            "\r" + Path(3) + " is a NOECHO message - continuing\n"
            "\rECHO:0004.MSG -=> Node  300/1    (MAIL:0001.MSG)"
            "\r" + Path(5) + " is a null message - continuing\n"
            "\r" + Path(6) + " is a null message - continuing\n"
            "\r" + Path(7) + " is too big a message - continuing\n"
            "\rECHO:0008.MSG -=> Node  300/1    (MAIL:0002.MSG)"
            "\r" + Path(10) + " could not open - continuing\n"
            "\rECHO:0012.MSG -=> Node  300/1    (MAIL:0003.MSG)\n",
            Log());
  EXPECT_EQ(5, command_.ExportedCount);  // 3, 4, 6, 8 and 12 got past the first checks
  // The largest message goes out whole, its control lines after it.
  EXPECT_EQ("AREA:ECHO\r" + std::string(kLargestMessageFile - 190, 'y') + kOrigin +
                "\r\nSEEN-BY: 100/1 300/1 \r\n\001PATH: 100/1\r\n\r\n",
            Copy(2).substr(190));
  // Skipped messages do not hold the mark back: it stands at the last message examined.
  EXPECT_EQ(12, ReadHighWaterMark(ctx_, area_));
}

// A message file is read whole whatever its size up to the largest one exported, across the
// steps in which the buffer grows; a longer one is read just far enough to tell.
TEST_F(ScannerTest, MessageFilesAreReadWholeUpToTheLargest) {
  // The room starts at 14526 bytes and doubles when full. A file of exactly that size needs one
  // more read to find its end, and 200 KB takes four doublings, to 232416. The last step is cut to
  // kTooBigMessage, so a file of the largest size leaves one byte unfilled, which tells it from a
  // longer one.
  const size_t sizes[] = {191,
                          kMessageBufferSize - 1,
                          kMessageBufferSize,
                          kMessageBufferSize + 1,
                          2 * kMessageBufferSize,
                          200 * 1024,
                          kLargestMessageFile,
                          kTooBigMessage,
                          kTooBigMessage + 70000};
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The pattern repeats every 23 bytes, which does not divide the first room of 14526, so a
    // block read to the wrong place in the buffer would show.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    Put(2, bytes);
    // Without this the buffer would keep the size reached for the previous file and the growth
    // would go untested.
    message_.MessageBuffer.assign(kMessageBufferSize, 0);  // as each command starts
    const int handle = files_.Open(Path(2), platform::OpenMode::kReadWrite);
    ASSERT_GE(handle, 0);
    const long got = ReadMessageFile(ctx_, message_, handle);
    (void)files_.Close(handle);
    const size_t want = std::min(size, kTooBigMessage);
    ASSERT_EQ(static_cast<long>(want), got);
    EXPECT_GT(message_.MessageBuffer.size(), want);  // room for a NUL behind
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + static_cast<long>(want),
                           message_.MessageBuffer.begin()));
  }
}

// A long forwarded message: its SEEN-BY and PATH lines are rebuilt after 200 KB of text,
// and every copy carries the text whole.
TEST_F(ScannerTest, LongForwardedMessageGoesOutWhole) {
  std::string body;
  for (int i = 0; body.size() < 200 * 1024; ++i) {
    body += "Line " + std::to_string(i) + " of many.\r";
  }
  // Only 300/9 has seen the message, so both other nodes get a copy, and the merged SEEN-BY line
  // lists 9 behind 1 and 5 under net 300.
  Put(2, Msg{.orig_net = 300, .orig_node = 9, .attributes = 0,
             .text = body + " * Origin: Far (1:300/9)\rSEEN-BY: 300/9\r\001PATH: 300/9\r"});
  EXPECT_EQ(kScanDone, Scan());
  for (const int copy : {1, 2}) {
    SCOPED_TRACE(copy);
    const std::string got = Copy(copy).substr(190);
    const std::string tail =
        " * Origin: Far (1:300/9)\r\nSEEN-BY: 100/1 300/1 5 9 \r\n\001PATH: 300/9 100/1 \r\n\r\n";
    EXPECT_TRUE(got == "AREA:ECHO\r" + body + tail)  // no 200 KB in the failure report
        << got.size() << " bytes, ending "
        << got.substr(got.size() - std::min<size_t>(got.size(), 120));
  }
}

TEST_F(ScannerTest, StartOfAnArea) {
  // An empty area still gets a mark, 1.
  EXPECT_EQ(kScanDone, Scan());
  EXPECT_EQ("No messages to process in message area 'ECHO'\n", Log());
  EXPECT_EQ(1, ReadHighWaterMark(ctx_, area_));
  // A mark above the highest number is lowered to it.
  Put(2, Msg{.text = "Hi"});
  // Message 2 lies below a mark of 7, so it is not sent. Lowering the mark to 2 lets a later
  // message 3 count as new.
  ASSERT_EQ(0, StoreHighWaterMark(ctx_, command_, 7, area_));
  EXPECT_EQ(kScanDone, Scan());
  EXPECT_EQ(2, ReadHighWaterMark(ctx_, area_));
  EXPECT_EQ("", Copy(1));
}

TEST_F(ScannerTest, MaxMessagesStopsTheScan) {
  for (int n = 2; n <= 6; ++n) Put(n, Msg{.text = "Message " + std::to_string(n)});
  // The limit is checked between messages, not between copies. After message 2 the count is 2, so
  // message 3 is still sent to both nodes, giving 4, and messages 4 to 6 wait for another run.
  ctx_.settings.MaxMessages = 3;
  EXPECT_EQ(kScanLimitReached, Scan());
  EXPECT_EQ(4, ctx_.settings.OutboundCount);
  EXPECT_EQ(3, ReadHighWaterMark(ctx_, area_));
  EXPECT_TRUE(Log().ends_with("(MAIL:0004.MSG)\n\nMaximum message count exceeded - exiting\n"))
      << Log();
  EXPECT_TRUE(dir_.Exists("NETMAIL/4.MSG"));
  EXPECT_FALSE(dir_.Exists("NETMAIL/5.MSG"));
}

TEST_F(ScannerTest, FailedCopyLeavesTheMarkBeforeTheMessage) {
  for (int n = 2; n <= 4; ++n) Put(n, Msg{.text = "Message " + std::to_string(n)});
  files_.FailNth(Call::kOpen, 5, "NETMAIL");  // message 4's first copy
  EXPECT_EQ(kScanCopyFailed, Scan());
  // Message 4 is at index 2 of the list, so the mark goes to the number at index 1, and the next
  // run starts with message 4 again.
  EXPECT_EQ(3, ReadHighWaterMark(ctx_, area_));
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("/5.MSG could not be opened - exiting\n"));
}

TEST_F(ScannerTest, MessageWhoseCopyFailedIsSentAgainByTheNextRun) {
  const Msg m{.text = "Hello there\r\n"};
  Put(2, m);
  // The stored message has to stay without control lines. If it already named 300/1 and 300/5 as
  // having seen it, the next run would take it for a forwarded message that everybody has and send
  // nothing.
  const std::string before = Stored(2);
  files_.FailNth(Call::kOpen, 2, "NETMAIL");  // the copy for the second node
  EXPECT_EQ(kScanCopyFailed, Scan());
  EXPECT_EQ(before, Stored(2));  // no SEEN-BY lines claim that everybody has it
  files_.Heal();
  EXPECT_EQ(kScanDone, Scan());
  const std::string seen_by = "\r\nSEEN-BY: 100/1 300/1 5 \r\n\001PATH: 100/1\r\n\r\n";
  // Both nodes get it (again): 1 went to 300/1 in the first run, 2 could not be written.
  EXPECT_EQ(HeaderBytes(OutgoingHeader(m, 300, 1, "Alice")) + "AREA:ECHO\rHello there" +
                kOrigin + seen_by,
            Copy(3));
  EXPECT_EQ(HeaderBytes(OutgoingHeader(m, 300, 5, "Alice")) + "AREA:ECHO\rHello there" +
                kOrigin + seen_by,
            Copy(4));
  EXPECT_EQ(HeaderBytes(HeaderOfMsg(m)) + "Hello there" + kOrigin + seen_by, Stored(2));
}

// How often `what` stands in `text`.
int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ScannerTest, PacketWriteThatFailsSendsEveryLostMessageOnceWithTheNextRun) {
  // Sends the copies to packets, where a write can fail after the scan has gone on to later
  // messages.
  ctx_.settings.ExportAsNetmail = 0;
  // One batch of stored copies is written with its packets, then two messages more.
  const int count = static_cast<int>(kHeldCopiesLimit) + 2;
  const int last = 1 + count;
  // Indexed by message number, so entries 0 and 1 stay empty.
  std::vector<std::string> before(static_cast<size_t>(last + 1));
  for (int n = 2; n <= last; ++n) {
    Put(n, Msg{.text = "Message " + std::to_string(n) + "\r"});
    before[static_cast<size_t>(n)] = Stored(n);
  }
  // Writes to 300/5's packet: its header, the first batch, then the last two messages.
  files_.FailNth(Call::kWrite, 3, "012c0005");
  EXPECT_EQ(kScanCopyFailed, Scan());
  EXPECT_TRUE(Log().ends_with("\n Could not write - Disk Full???\n")) << Log();
  // The first batch is messages 2 to last - 2, exactly kHeldCopiesLimit of them. Its packets were
  // written, so its stored copies are updated and the mark covers it; the last two messages keep
  // their old bytes.
  EXPECT_EQ(last - 2, ReadHighWaterMark(ctx_, area_));
  EXPECT_NE(before[2], Stored(2));
  EXPECT_NE(before[static_cast<size_t>(last - 2)], Stored(last - 2));
  EXPECT_EQ(before[static_cast<size_t>(last - 1)], Stored(last - 1));
  EXPECT_EQ(before[static_cast<size_t>(last)], Stored(last));
  // FinishPacket takes a node's index in the area's lists, so the loop covers each node, our own
  // address included.
  for (size_t j = 0; j < area_.PacketHandles.size(); ++j) {
    FinishPacket(ctx_, out_, area_, static_cast<int>(j));
  }

  files_.Heal();
  EXPECT_EQ(kScanDone, Scan());
  for (size_t j = 0; j < area_.PacketHandles.size(); ++j) {
    FinishPacket(ctx_, out_, area_, static_cast<int>(j));
  }
  for (const char* packet : {"OUT/012c0001.FS$", "OUT/012c0005.FS$"}) {
    SCOPED_TRACE(packet);
    const std::string bytes = dir_.Read(packet);
    // The NUL that ends the last message's text and the two zero bytes that end the packet.
    EXPECT_TRUE(bytes.ends_with(std::string(3, '\0')));
    for (int n = 2; n <= last; ++n) {
      // Each message is expected once in both packets, although only the write for 300/5 failed.
      // The CR in the search text keeps "Message 2" from matching a longer number such as 20.
      EXPECT_EQ(1, Occurrences(bytes, "Message " + std::to_string(n) + "\r")) << n;
    }
  }
  EXPECT_EQ(0, files_.OpenHandles());
}

TEST_F(ScannerTest, StoredCopyThatCannotBeWrittenStaysAsItWas) {
  const struct {
    Call call;
    const char* why;
  } cases[] = {{Call::kWrite, "the tail cannot be written"},
               {Call::kClose, "closing after the write fails"}};
  int number = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Msg m{.text = "Keep me\r"};
    Put(number, m);
    const std::string before = Stored(number);
    // Clears the failure set by the previous case; the new one is limited to this message's stored
    // file, so its netmail copies still go out.
    files_.Heal();
    files_.FailFrom(c.call, 1, "ECHO/" + std::to_string(number) + ".MSG");
    std::fflush(log_);
    // The size is current only after the flush. It marks where this case's part of the log begins.
    const size_t log_start = log_size_;
    // The copies went out, so the message counts as sent and the mark passes it: the second case
    // processes only message 3. Message n makes copies 2n - 3 and 2n - 2.
    EXPECT_EQ(kScanDone, Scan());
    // The stored copy is updated once the copies have gone out; its failure is reported then.
    EXPECT_EQ("Processing messages numbered " + std::to_string(number) + "-" +
                  std::to_string(number) + " in message area 'ECHO'\n" +
                  "\rECHO:000" + std::to_string(number) + ".MSG -=> Node  300/1    (MAIL:000" +
                  std::to_string(2 * number - 3) + ".MSG)"
                  "\rECHO:000" + std::to_string(number) + ".MSG -=> Node  300/5    (MAIL:000" +
                  std::to_string(2 * number - 2) + ".MSG)"
                  "\n Could not write - Disk Full???\n\n",
              Log().substr(log_start));
    EXPECT_EQ(before, Stored(number));
    // No partly written or temporary file may be left beside the messages.
    for (const std::string& name : dir_.List("ECHO")) EXPECT_TRUE(name.ends_with(".MSG")) << name;
    ++number;
  }
}

TEST_F(ScannerTest, RoutedNetmailOfTheMailArea) {
  area_.Tag = "MAIL";
  area_.Flags = kMailDir;
  // Routed netmail goes to the destination in its own header, so 300/1 and 300/2 need not be among
  // the area's nodes.
  SetNodes({{100, 1}});
  ctx_.settings.ExportAsNetmail = 0;
  ctx_.settings.OutboundAttributes = kMsgHold;
  const Msg kill{.dest_net = 300, .dest_node = 1,
                 .attributes = kMsgKillSent | kMsgLocal | kMsgInTransit, .text = "Gone\r"};
  const Msg keep{.dest_net = 300, .dest_node = 2,
                 .attributes = kMsgPrivate | kMsgLocal | kMsgInTransit, .text = "Kept\r"};
  const Msg to_us{.dest_net = 100, .dest_node = 1, .text = "For us"};
  // A message with a file attached is not routed and stays unchanged, like the one addressed to
  // us.
  const Msg attach{.dest_net = 300, .dest_node = 3, .attributes = kMsgFileAttached,
                   .text = "File"};
  Put(2, kill);
  Put(3, keep);
  Put(4, to_us);
  Put(5, attach);
  EXPECT_EQ(kScanDone, Scan());
  EXPECT_EQ(
      "Processing messages numbered 2-5 in message area 'MAIL'\n"
      "\rMAIL:0002.MSG -=> Node  300/1   "
      "\rMAIL:0003.MSG -=> Node  300/2   \n",
      Log());
  // Kill-sent: the stored message is deleted once its copy is on the disk. Message 3 lacks that
  // bit and is marked as sent instead.
  EXPECT_FALSE(dir_.Exists("ECHO/2.MSG"));
  StoredMessageHeader sent = HeaderOfMsg(keep);
  sent.SetDateMarker(0);
  sent.DateWritten = {};
  sent.DateArrived = {};
  // The local and in-transit bits are dropped and the configured hold bit is added before the copy
  // goes out; the sent bit is added after it. Only the header is written back, so the text keeps
  // its CR.
  sent.Attributes = kMsgPrivate | kMsgHold | kMsgSent;
  EXPECT_EQ(HeaderBytes(sent) + "Kept\r", Stored(3));
  EXPECT_EQ(HeaderBytes(HeaderOfMsg(to_us)) + "For us", Stored(4));
  EXPECT_EQ(HeaderBytes(HeaderOfMsg(attach)) + "File", Stored(5));
  const std::string packet = dir_.Read("OUT/012c0001.FS$");
  // Packet header 58, fixed message fields 14, date text 19, "All" 4, "Alice" 6 and "Test" 5, each
  // text with its NUL, then "Gone" 4 and 7 bytes of line ends and NULs.
  ASSERT_EQ(58u + 14 + 19 + 4 + 6 + 5 + 4 + 7, packet.size());
  EXPECT_EQ(std::string("\x80\x02", 2), packet.substr(58 + 10, 2));  // kill-sent and hold
  EXPECT_EQ(std::string("Gone\r\n\r\n\0\0\0", 11), packet.substr(packet.size() - 11));
  EXPECT_TRUE(dir_.Exists("OUT/012c0002.FS$"));
  EXPECT_FALSE(dir_.Exists("OUT/012c0003.FS$"));
}

TEST_F(ScannerTest, EachNodeGetsTheAreaLineOfItsOwnTag) {
  area_.Flags = kHasAliases;
  SetNodes({{100, 1}, {300, 1}, {300, 2}, {300, 3}, {300, 4}},
           {"ECHO", "ECHO", "ALIAS", "ECHO", "ALIAS"});
  Put(2, Msg{.text = "One"});
  // The first message leaves the ALIAS line of 300/4 in place, so the second must switch back to
  // ECHO for 300/1, which is copy 5.
  Put(3, Msg{.text = "Two"});
  EXPECT_EQ(kScanDone, Scan());
  const char* want[] = {"ECHO", "ALIAS", "ECHO", "ALIAS", "ECHO", "ALIAS", "ECHO", "ALIAS"};
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(std::string("AREA:") + want[n - 1] + "\r",
              Copy(n).substr(190, 6 + std::string(want[n - 1]).size()));
  }
}

TEST_F(ScannerTest, ZoneGateGetsItsOwnSeenByLines) {
  // The gate, 300/5, stands between two ordinary nodes, so the copy for 300/9 shows whether the
  // normal control lines are put back after it.
  SetNodes({{100, 1}, {300, 1}, {300, 5}, {300, 9}});
  ctx_.areas.ZoneGateNets = {300, 200};
  ctx_.areas.ZoneGateNodes = {5, 7};
  ctx_.areas.ZoneGateCount = 2;
  Put(2, Msg{.text = "Hi"});
  EXPECT_EQ(kScanDone, Scan());
  const std::string normal = "\r\nSEEN-BY: 100/1 300/1 5 9 \r\n\001PATH: 100/1\r\n\r\n";
  // Skips the 190-byte header, the 10 bytes of "AREA:ECHO" with its CR, the 2 of "Hi" and the
  // origin text, leaving only the SEEN-BY and PATH lines.
  const size_t tail = 190 + 12 + std::string(kOrigin).size();
  EXPECT_EQ(normal, Copy(1).substr(tail));
  EXPECT_EQ("\r\nSEEN-BY: 200/7 \r\n\001PATH: 100/1\r\n\r\n", Copy(2).substr(tail));
  EXPECT_EQ(normal, Copy(3).substr(tail));
}

}  // namespace
}  // namespace tarkel

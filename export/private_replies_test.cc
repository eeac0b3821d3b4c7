/*
 * Runs real area scans over a small message base in a temporary directory and checks the outcomes
 * for a private reply: forwarded as netmail, given back to echomail, or ending the command. A test
 * stores its messages with Put, calls Scan, then compares the return code, the log and the files
 * left behind. Expected headers come from the same encoder the program uses, so the tests pin
 * field values and text layout, not the encoding itself. Messages and changed settings have to be
 * in place before Scan.
 */
#include "export/private_replies.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "export/area_scanner.h"
#include "export/control_lines.h"
#include "export/high_water_mark.h"
#include "msgbase/stored_message.h"
#include "msgbase/text.h"
#include "platform/testing/temp_dir.h"

namespace tarkel {
namespace {

using platform::testing::TempDir;

// Has to agree with the tear line, origin text and own address 1:100/1 that the fixture sets up; a
// change to one of those needs the same change here.
const char kAreaOrigin[] = "\r\n\r\n--- Tarkel[OS/2] V4.00\r\n * Origin: Test Board (1:100/1)";
const char kIntro[] = "Forwarded privately in response to a message in AREA:ECHO\r\r";

// The defaults give a public question from Bob that answers nothing and has no origin line, so a
// test that wants Bob's address found must supply its own text. Designated initializers have to
// name the members in this order.
struct Msg {
  std::string from = "Bob";
  std::string to = "All";
  int16_t orig_net = 250, orig_node = 17;
  uint16_t attributes = 0;
  int16_t reply_to = 0;
  std::string text = "Question\r";
};

StoredMessageHeader HeaderOfMsg(const Msg& m) {
  StoredMessageHeader h;
  CopyToField(h.FromUser, m.from);
  CopyToField(h.ToUser, m.to);
  CopyToField(h.Subject, "Re: Question");
  CopyToField(h.DateTime, "16 Dec 26 10:00:00");
  h.OrigNet = m.orig_net;
  h.OrigNode = m.orig_node;
  h.Attributes = m.attributes;
  h.ReplyTo = m.reply_to;
  // Not zero, so that a copy which failed to clear the field would differ from the one CopyOfReply
  // expects.
  h.NextReply = 4;
  return h;
}

std::string Bytes(const StoredMessageHeader& h) {
  const auto b = h.Encode();
  return std::string(b.begin(), b.end());
}

// Our reply to Bob: private, local, written here, answering message `reply_to`.
Msg Reply(int16_t reply_to, std::string to = "Bob") {
  // The origin 100/1 equals the fixture's own address, which is what makes the reply one written
  // here; OtherPrivateMessages changes just the net to lose that.
  return Msg{.from = "Alice", .to = std::move(to), .orig_net = 100, .orig_node = 1,
             .attributes = kMsgPrivate | kMsgLocal, .reply_to = reply_to, .text = "Answer\r"};
}

// One system 1:100/1 with the area ECHO (linked to 300/1) and its netmail directory; the
// high-water mark stands at 2, so the scan examines message 3 on.
class ReplySystem {
 public:
  ReplySystem() : ctx_(kept_, platform::HostPlatform(), io_, nullptr, false) {
    log_ = open_memstream(&log_text_, &log_size_);
    ctx_.log = log_;
    ctx_.config.AddressCount = 1;
    ctx_.config.Zones[0] = 1;
    ctx_.config.Nets[0] = 100;
    ctx_.config.Nodes[0] = 1;
    ctx_.config.NetmailDir = dir_.Path("NETMAIL");
    ctx_.settings.NetmailLastNumber = 0;
    ctx_.settings.PrivateReplies = 1;
    dir_.MakeDir("NETMAIL");
    dir_.MakeDir("ECHO");
    kept_.OriginText = "Test Board";
    command_.TearLine = "\r\n--- Tarkel[OS/2] V4.00\r\n";
    area.Directory = dir_.Path("ECHO");
    area.Tag = "ECHO";
    area.Zones = {1, 1};
    // These columns run in parallel and each needs NodeCount places. Place 0 is our own address
    // and place 1 the linked node 300/1, in ascending net order.
    area.Nets = {100, 300};
    area.Nodes = {1, 1};
    area.PacketHandles = {-1, -1};
    area.NodeTags = {"ECHO", "ECHO"};
    area.NodeCount = 2;
  }
  ~ReplySystem() {
    // The stream owns the buffer until it is closed and may still move it, so the close comes
    // before the free.
    std::fclose(log_);
    std::free(log_text_);
  }

  void Put(int number, const Msg& m) {
    // The text is stored without a closing NUL, so the end of these messages follows from the file
    // length alone.
    dir_.Write("ECHO/" + std::to_string(number) + ".MSG", Bytes(HeaderOfMsg(m)) + m.text);
  }
  std::string Stored(int number) { return dir_.Read("ECHO/" + std::to_string(number) + ".MSG"); }
  std::string Netmail(int number) {
    return dir_.Read("NETMAIL/" + std::to_string(number) + ".MSG");
  }
  std::string Path(int number) { return MessagePath(area.Directory, number); }

  int Scan() {
    // The mark, the seen-by list and the origin text must be ready before ScanArea: a reply
    // without an origin line of its own is sent with the one in scan_. Message 2 can be answered
    // but is not exported itself.
    EXPECT_EQ(0, StoreHighWaterMark(ctx_, command_, 2, area));
    BuildAreaSeenBy(ctx_, scan_, area);
    BuildAreaOrigin(ctx_, command_, scan_, out_, area);
    return ScanArea(ctx_, command_, scan_, message_, out_, area);
  }
  std::string Log() {
    // The text pointer and size of a memory stream are up to date only after a flush, and later
    // output may move the buffer, hence the returned copy.
    std::fflush(log_);
    return std::string(log_text_, log_size_);
  }

  TempDir dir_;
  BufferedFiles io_{platform::HostPlatform().files};
  char* log_text_ = nullptr;
  size_t log_size_ = 0;
  std::FILE* log_ = nullptr;
  KeptBetweenCommands kept_;
  // Declared after io_ and kept_ because it is constructed from both, and members are constructed
  // in the order of declaration.
  CommandContext ctx_;
  ExportCommandState command_;
  AreaScanState scan_;
  MessageState message_;
  OutboundCopies out_;
  AreaEntry area;
};

// The netmail copy of Reply(), addressed to net/node, with `lines` before its end.
std::string CopyOfReply(int16_t net, int16_t node, const std::string& lines) {
  StoredMessageHeader h = HeaderOfMsg(Reply(2));
  h.DestNet = net;
  h.DestNode = node;
  h.ReplyTo = 0;
  h.NextReply = 0;
  // The reply is marked sent in the buffer before the copy is written, so AddressCopy has to clear
  // that bit again as well as add kill-sent.
  h.Attributes = kMsgPrivate | kMsgLocal | kMsgKillSent;
  std::string text = std::string(kIntro) + "Answer" + kAreaOrigin + "\r\n";
  // A copy first ends in CR LF CR LF NUL. Control lines are written from three bytes before the
  // end, over the last CR LF and NUL, and bring a full ending of their own; one CR LF therefore
  // stays in front of them.
  text += lines.empty() ? std::string("\r\n") : lines + "\r\n\r\n";
  return Bytes(h) + text + '\0';
}

// An address without a zone counts as our own zone. Zone 2 is not ours, so 2:260/1.5 is sent to
// the gate 1/2, with the real address in INTL and the point in TOPT. In the last case reading
// starts at the inner parenthesis and skips "x) " to reach the first digit.
TEST(PrivateReplyTest, GoesToTheAuthorsNode) {
  const struct {
    std::string origin;
    int16_t net, node;
    std::string lines;
  } cases[] = {
      {"(1:250/17)", 250, 17, ""},
      {"(250/17)", 250, 17, ""},
      {"(2:260/1.5)", 1, 2, "\r\001INTL 2:260/1 1:100/1\r\001TOPT 5"},
      {"(1:250/17.3)", 250, 17, "\r\001TOPT 3"},
      {"(via (x) 1:250/17)", 250, 17, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    ReplySystem sys;
    sys.Put(2, Msg{.text = "Question\r\r\n * Origin: Bob's BBS " + c.origin + "\r"});
    sys.Put(3, Reply(2));
    EXPECT_EQ(kScanDone, sys.Scan());
    // The two spaces after the arrow are right: the caller's text ends with one and
    // WritePrivateCopy's begins with one. Only the number of the copy is padded to four digits.
    EXPECT_EQ(
        "Processing messages numbered 3-3 in message area 'ECHO'\n"
        "\rECHO:3.MSG -=>  MAIL:0001.MSG Forwarded to Bob\n\n",
        sys.Log());
    EXPECT_EQ(CopyOfReply(c.net, c.node, c.lines), sys.Netmail(1));
    EXPECT_EQ("", sys.Netmail(2));  // no echomail copy
    // The reply is marked sent, its text stays.
    StoredMessageHeader sent = HeaderOfMsg(Reply(2));
    sent.Attributes |= kMsgSent;
    EXPECT_EQ(Bytes(sent) + "Answer\r", sys.Stored(3));
    EXPECT_EQ(1, sys.ctx_.settings.OutboundCount);
  }
}

// The walk goes from reply 3 to 10, which is Carol's and answers 5, then to 5, which is Bob's, and
// stops there. The copy must carry 250/17 from Bob's origin line, not Carol's 260/9.
TEST(PrivateReplyTest, WalksUpTheReplyChainToTheAddressee) {
  ReplySystem sys;
  sys.Put(2, Msg{.from = "Carol", .text = "Unrelated\r\r\n * Origin: Carol (1:260/9)\r"});
  sys.Put(5, Msg{.text = "Question\r\r\n * Origin: Bob (1:250/17)\r"});
  sys.Put(10, Msg{.from = "Carol", .orig_net = 260, .orig_node = 9, .reply_to = 5,
                  .text = "Aside\r\r\n * Origin: Carol (1:260/9)\r"});
  sys.Put(3, Reply(10));
  EXPECT_EQ(kScanDone, sys.Scan());
  const std::string copy = sys.Netmail(1);
  // Guards the copy of the header below, which would otherwise read past the end of a missing or
  // short file.
  ASSERT_GT(copy.size(), 190u);
  std::array<uint8_t, StoredMessageHeader::kSize> head{};
  std::copy_n(copy.begin(), head.size(), head.begin());
  const StoredMessageHeader h = StoredMessageHeader::Decode(head);
  EXPECT_EQ(250, h.DestNet);
  EXPECT_EQ(17, h.DestNode);
  EXPECT_EQ(std::string::npos, sys.Log().find("echomail"));
}

// In the circle case the walk reads 2, then 7, whose reply-to leads back to 2; it stops at 7, and
// Carol is not the addressee. Number 9 is never stored, so that walk fails on opening the file.
TEST(PrivateReplyTest, FallsBackToEchomail) {
  const struct {
    std::string why;
    Msg answered;  // stored as message 2 (and 7 for a circle), unless `deleted`
    int16_t reply_to;
    std::string to;
    std::string line;  // %s stands for the path of the missing message
  } cases[] = {
      {"answered by somebody else", Msg{.from = "Carol"}, 2, "Bob",
       "\rECHO:3.MSG No valid recipient message for private reply - sent regular echomail\n"},
      {"names compared with case", Msg{.from = "BOB"}, 2, "Bob",
       "\rECHO:3.MSG No valid recipient message for private reply - sent regular echomail\n"},
      {"chain runs in a circle", Msg{.from = "Carol", .reply_to = 7}, 2, "Bob",
       "\rECHO:3.MSG No valid recipient message for private reply - sent regular echomail\n"},
      {"answered message deleted", Msg{}, 9, "Bob", "\r%s could not open - continuing\n"},
      {"no origin line", Msg{.text = "Question\r\r\nno origin here at all\r"}, 2, "Bob",
       "\rECHO:3.MSG No Origin for private reply - continuing\n"},
      {"no parenthesis", Msg{.text = "Question\r\r\n * Origin: Bob's BBS 1:250/17\r"}, 2, "Bob",
       "\rECHO:3.MSG Cannot find original node for private reply - sent regular echomail\n"},
      {"no address", Msg{.text = "Question\r\r\n * Origin: Bob's BBS (nowhere)\r"}, 2, "Bob",
       "\rECHO:3.MSG Cannot find original node for private reply - sent regular echomail\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ReplySystem sys;
    sys.Put(2, c.answered);
    sys.Put(7, Msg{.from = "Carol", .reply_to = 2});
    sys.Put(3, Reply(c.reply_to, c.to));
    EXPECT_EQ(kScanDone, sys.Scan());
    std::string line = c.line;
    // Only the deleted-message case has the placeholder, as the temporary directory's path is not
    // known until the test runs.
    if (const size_t at = line.find("%s"); at != std::string::npos) {
      line.replace(at, 2, sys.Path(c.reply_to));
    }
    // The walk does not look at messages 7 and 2 as new ones: the mark was 2 and 7 comes later,
    // so 7 goes out too when its turn comes.
    const std::string want_start =
        "Processing messages numbered 3-7 in message area 'ECHO'\n"
        "\rECHO:3.MSG -=>  MAIL:0001.MSG Forwarded to Bob\n" +
        line + "\rECHO:0003.MSG -=> Node  300/1    (MAIL:0001.MSG)";
    // Only the start is compared, because message 7 is exported in the same scan and adds to the
    // log.
    EXPECT_EQ(want_start, sys.Log().substr(0, want_start.size()));
    // The copy is gone and its number taken by the echomail copy of the reply.
    const std::string echo_copy = sys.Netmail(1);
    ASSERT_GT(echo_copy.size(), 190u);
    // The AREA line comes straight after the 190 header bytes: ten characters with its CR, then
    // the six of "Answer".
    EXPECT_EQ("AREA:ECHO\rAnswer", echo_copy.substr(190, 16));
    EXPECT_EQ(2, sys.ctx_.settings.NetmailLastNumber);  // reply and message 7
    // Giving up a private copy lowers NetmailLastNumber but not OutboundCount, so the three are
    // the abandoned copy, the reply as echomail and message 7.
    EXPECT_EQ(3, sys.ctx_.settings.OutboundCount);
  }
}

// Message 3 goes out as echomail even with NoPrivateEcho set, while message 4 leaves no trace in
// the log.
TEST(PrivateReplyTest, OtherPrivateMessages) {
  ReplySystem sys;
  sys.ctx_.settings.NoPrivateEcho = 1;
  sys.Put(2, Msg{});
  Msg foreign = Reply(2);
  foreign.orig_net = 400;  // a reply not written here travels as echomail
  sys.Put(3, foreign);
  Msg plain = Reply(0);  // private, no reply: -NP keeps it here
  sys.Put(4, plain);
  EXPECT_EQ(kScanDone, sys.Scan());
  EXPECT_EQ(
      "Processing messages numbered 3-4 in message area 'ECHO'\n"
      "\rECHO:0003.MSG -=> Node  300/1    (MAIL:0001.MSG)\n",
      sys.Log());
}

TEST(PrivateReplyTest, CopyThatCannotBeCreatedEndsTheCommand) {
  ReplySystem sys;
  sys.Put(2, Msg{.text = "Question\r\r\n * Origin: Bob's BBS (1:250/17)\r"});
  sys.Put(3, Reply(2));
  // This directory is never made, so creating the copy fails after the reply has already been
  // marked sent in its file.
  sys.ctx_.config.NetmailDir = sys.dir_.Path("MISSING");
  EXPECT_EQ(kScanFatal, sys.Scan());
  EXPECT_EQ(
      "Processing messages numbered 3-3 in message area 'ECHO'\n"
      "\rECHO:3.MSG -=>  MAIL:0001.MSG\n" +
          sys.dir_.Path("MISSING") + "/1.MSG could not be opened - exiting\n",
      sys.Log());
  // Not marked sent: the next run tries again.
  StoredMessageHeader h = HeaderOfMsg(Reply(2));
  // Equal to the bytes first stored, which shows that UnmarkSent cleared the sent bit again.
  EXPECT_EQ(Bytes(h) + "Answer\r", sys.Stored(3));
}

}  // namespace
}  // namespace tarkel

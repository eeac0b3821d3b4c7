/*
 * Runs the move of echomail out of the netmail area on message files and checks the exact log, the
 * files left behind and NetmailLastNumber. A test sets up its areas and numbered messages first,
 * then runs the pass once and compares. Two tests go on to toss a packet, because the tosser
 * numbers new netmail from what the pass leaves in the settings.
 */
#include "import/netmail_echo.h"

#include <gtest/gtest.h>

#include <string>

#include "import/packet_tosser.h"
#include "import/testing/import_fixture.h"

namespace tarkel {
namespace {

using testing::StoredBytes;

class NetmailEchoTest : public testing::ImportFixture {
 protected:
  void SetUp() override {
    ImportFixture::SetUp();
    // The pass sets 0 or a listed message number, so a value other than -1 afterwards proves that
    // it was set.
    ctx().settings.NetmailLastNumber = -1;
  }
  // Node 1 is this system's own, so a message counts as addressed to us unless a test passes
  // another node. The default subject carries the number to keep the headers different; the
  // duplicate tests pass the same subject twice.
  void Netmail(int number, const std::string& text, int dest_node = 1, std::string subject = "") {
    StoredBytes m;
    m.text = text;
    m.dest_node = dest_node;
    m.subject = subject.empty() ? "Subject " + std::to_string(number) : subject;
    WriteFile("NETMAIL/" + std::to_string(number) + ".MSG", m.Bytes());
  }
  void Run() {
    const Outcome o = MoveNetmailAreaEcho(ctx(), state());
    EXPECT_FALSE(o.fatal);
  }
};

TEST_F(NetmailEchoTest, EmptyDirectoryStartsNetmailAtOne) {
  Run();
  EXPECT_EQ("No messages to process\n", Log());
  EXPECT_EQ(0, ctx().settings.NetmailLastNumber);
}

TEST_F(NetmailEchoTest, MovesEchomailAndNumbersFromTheLastThatStayed) {
  AddArea("ECHO", "ECHO");
  Netmail(1, "   AREA:ECHO\rthree blanks");      // moved
  Netmail(2, "    AREA:ECHO\rfour blanks");      // stays: "AREA:" not within the first 8
  Netmail(3, "AREA:ECHO\rfor someone else", 9);  // stays: not addressed to us
  Netmail(4, "\001AREA:ECHO\rfour");
  // After the 8 peeked bytes some 20000 remain, which takes three reads of up to 8192; the final
  // '!' shows that the end is not lost.
  Netmail(5, "AREA:ECHO\rfive" + std::string(20000, '5') + "!");
  Run();
  EXPECT_EQ(
      "Processing messages numbered 1-5 in MAIL area 'NETMAIL'\n"
      "Found 0 messages in area ECHO\n"
      "MAIL:1.MSG -=> ECHO:2.MSG\n"
      "MAIL:4.MSG -=> ECHO:3.MSG\n"
      "MAIL:5.MSG -=> ECHO:4.MSG\n",
      Log());
  EXPECT_EQ((std::vector<std::string>{"2.MSG", "3.MSG"}), List("NETMAIL"));
  // The pass starts from the highest number, 5, and each message that stays overwrites it: 2, then
  // 3. Moving 4 and 5 leaves it alone.
  EXPECT_EQ(3, ctx().settings.NetmailLastNumber);
  EXPECT_EQ("three blanks", TextOf("ECHO/2.MSG"));
  EXPECT_EQ("five" + std::string(20000, '5') + "!", TextOf("ECHO/4.MSG"));  // to its last byte
  EXPECT_EQ(1, ctx().settings.MessagesStored);

  // The next netmail tossed takes the number of the moved message 4.
  WriteFile("IN.PKT", testing::PacketBytes({testing::Packed{.text = "netmail"}}));
  PacketResult result;
  (void)TossPacket(ctx(), state(), "IN.PKT", std::nullopt, result);
  EXPECT_EQ("netmail", TextOf("NETMAIL/4.MSG"));
}

TEST_F(NetmailEchoTest, SkipOptionStillFindsTheHighestNumber) {
  AddArea("ECHO", "ECHO");
  Netmail(2, "AREA:ECHO\rx");
  Netmail(17, "AREA:ECHO\ry");
  ctx().settings.SkipNetmailScan = 1;
  Run();
  EXPECT_EQ("Not processing MAIL area\n", Log());
  EXPECT_EQ(17, ctx().settings.NetmailLastNumber);
  // List gives the names in text order, while the pass goes by number and takes 17 as the highest.
  EXPECT_EQ((std::vector<std::string>{"17.MSG", "2.MSG"}), List("NETMAIL"));
}

TEST_F(NetmailEchoTest, RefusedGoesToBadMsgsOrStays) {
  AddArea("ECHO", "ECHO");
  Netmail(1, "AREA:ECHO\rfirst", 1, "Same");
  Netmail(2, "AREA:ECHO\rfirst", 1, "Same");  // the same header again: a duplicate
  Netmail(3, "AREA:NOSUCH\rx");
  Run();
  // The refusal and the message number form one line: the toss prints the reason, and the pass
  // adds " in message" and the number. Without a BAD_MSGS area messages 2 and 3 have nowhere to
  // go.
  EXPECT_EQ(
      "Processing messages numbered 1-3 in MAIL area 'NETMAIL'\n"
      "Found 0 messages in area ECHO\n"
      "MAIL:1.MSG -=> ECHO:2.MSG\n"
      "DUPLICATE MESSAGE in message 2\n"
      "Unknown Area Name 'NOSUCH' in message 3\n",
      Log());
  EXPECT_EQ(3, ctx().settings.NetmailLastNumber);
  EXPECT_EQ((std::vector<std::string>{"2.MSG", "3.MSG"}), List("NETMAIL"));
}

TEST_F(NetmailEchoTest, RefusedGoesToBadMsgs) {
  AddArea("ECHO", "ECHO");
  AddArea("BAD", "BAD_MSGS");
  Netmail(1, "AREA:ECHO\rfirst", 1, "Same");
  Netmail(2, "AREA:ECHO\rfirst", 1, "Same");
  Netmail(3, " AREA:NOSUCH\rx");
  Run();
  EXPECT_EQ(
      "Processing messages numbered 1-3 in MAIL area 'NETMAIL'\n"
      "Found 0 messages in area ECHO\n"
      "MAIL:1.MSG -=> ECHO:2.MSG\n"
      "DUPLICATE MESSAGE in message 2\n"
      "Found 0 messages in area BAD_MSGS\n"
      "MAIL:2.MSG -=> BAD_MSGS:2.MSG\n"
      "Unknown Area Name 'NOSUCH' in message 3\n"
      "MAIL:3.MSG -=> BAD_MSGS:3.MSG\n",
      Log());
  EXPECT_EQ("AREA:NOSUCH\rx", TextOf("BAD/3.MSG"));  // from "AREA:" on
  EXPECT_EQ((std::vector<std::string>{}), List("NETMAIL"));
  // No message stayed, so the highest listed number remains although the directory is now empty;
  // the next netmail would not restart at 1.
  EXPECT_EQ(3, ctx().settings.NetmailLastNumber);
}

TEST_F(NetmailEchoTest, StaysWhenBadMsgsCannotTakeIt) {
  AddArea("BAD", "BAD_MSGS");
  MakeDir("BAD/2.MSG");  // in the way of the next message
  Netmail(1, "AREA:NOSUCH\rx");
  Netmail(2, "plain");
  Run();
  // The move is logged before the write is tried, so its line appears although the store fails.
  // The source is removed only after a good store, which keeps 1.MSG.
  EXPECT_EQ(
      "Processing messages numbered 1-2 in MAIL area 'NETMAIL'\n"
      "Unknown Area Name 'NOSUCH' in message 1\n"
      "Found 0 messages in area BAD_MSGS\n"
      "MAIL:1.MSG -=> BAD_MSGS:2.MSG\n"
      "Cannot open file 'BAD/2.MSG' for message.  Message lost\n",
      Log());
  EXPECT_EQ((std::vector<std::string>{"1.MSG", "2.MSG"}), List("NETMAIL"));
  EXPECT_EQ(2, ctx().settings.NetmailLastNumber);
}

TEST_F(NetmailEchoTest, FiveThousandMessages) {
  for (int n = 1; n <= 5000; ++n) Netmail(n, "plain netmail");
  Run();
  // Plain messages get no log line of their own, so only the summary appears.
  EXPECT_EQ("Processing messages numbered 1-5000 in MAIL area 'NETMAIL'\n", Log());
  EXPECT_EQ(5000, ctx().settings.NetmailLastNumber);
  EXPECT_EQ(5000, ctx().settings.ListedCount);
  WriteFile("IN.PKT", testing::PacketBytes({testing::Packed{.text = "netmail"}}));
  PacketResult result;
  (void)TossPacket(ctx(), state(), "IN.PKT", std::nullopt, result);
  EXPECT_EQ("netmail", TextOf("NETMAIL/5001.MSG"));
}

}  // namespace
}  // namespace tarkel

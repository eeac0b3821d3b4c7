/*
 * Runs TossPacket on packets built byte by byte and checks where each message ends up, using the
 * printed log, the files in the temporary directory and the counters. The fixture provides the
 * areas and the context, Toss writes the packet and runs it, and Echo and Netmail build messages
 * that go from 200/5 to 100/1 unless a test changes that. Context, numbering and log live through
 * a whole test, so a second toss goes on from the numbers and duplicate rings the first one left.
 */
#include "import/packet_tosser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "import/testing/import_fixture.h"

namespace tarkel {
namespace {

using testing::Field;
using testing::Le16;
using testing::Le16At;
using testing::Packed;
using testing::PacketBytes;

// The text fields take 36 + 36 + 72 + 20 = 164 bytes, and eleven 16-bit words follow before the
// attributes: 164 + 22 = 186.
constexpr size_t kAttributesAt = 186;

class PacketTosserTest : public testing::ImportFixture {
 protected:
  // Overwrites IN.PKT on each call and expects a non-fatal outcome. A test of a fatal one has to
  // call TossPacket itself.
  PacketResult Toss(const std::string& bytes, std::optional<NodeAddress> sending = std::nullopt) {
    WriteFile("IN.PKT", bytes);
    PacketResult result = PacketResult::kDone;
    const Outcome o = TossPacket(ctx(), state(), "IN.PKT", sending, result);
    EXPECT_FALSE(o.fatal);
    return result;
  }
  // Messages that differ only in subject do not count as duplicates, so a test gets a fresh
  // message by changing the subject and a duplicate by repeating it.
  static Packed Echo(const std::string& subject,
                     const std::string& text = "AREA:ECHO\rHello there\r") {
    Packed m;
    m.subject = subject;
    m.text = text;
    return m;
  }
  // The text alone makes this netmail: it must not have AREA: after its leading blanks and \001
  // bytes.
  static Packed Netmail(const std::string& text, int dest_net = 100, int dest_node = 1) {
    Packed m;
    m.text = text;
    m.dest_net = dest_net;
    m.dest_node = dest_node;
    return m;
  }
};

// The leading \001 of message 1 is skipped, but INTL is not AREA:, so it is netmail. AREA: itself
// must be upper-case (message 7), while the tag after it need not be (message 6). Message 8 has
// nothing but skipped bytes and is still stored, because DropEmptyMessages is not 1 here.
TEST_F(PacketTosserTest, RoutesEveryKindOfMessage) {
  AddArea("ECHO", "ECHO", {{200, 5}});
  AddArea("RT", "ROUTETHRU");
  AddArea("BAD", "BAD_MSGS");
  Packed echo = Echo("Hello");
  // With all bits set, the stored files show which ones each route clears.
  echo.attribute = 0xFFFF;
  echo.cost = 9;
  Packed elsewhere = Echo("Passing");
  // 100/99 is not an own address, so the message is passed through before its area name is looked
  // up.
  elsewhere.dest_node = 99;
  const std::vector<Packed> messages = {
      Netmail("\001INTL 1:100/1 1:200/5\rHi there"),
      echo,
      elsewhere,
      Echo("Lost", "AREA:NOSUCH\rWhere?"),
      echo,  // the same message again
      Echo("Other", " \001AREA:echo\r\nKludge form"),
      Netmail("area:ECHO\rnot an area line"),
      Netmail(" \r\n\001"),
  };
  EXPECT_EQ(PacketResult::kDone, Toss(PacketBytes(messages)));
  // An area is counted once, at its first use, and an empty one starts at 2.MSG; netmail starts at
  // 1 because the fixture sets its last number to 0. A refusal line comes in two halves: the echo
  // store prints the reason, the router adds the message number and packet.
  EXPECT_EQ(
      "MAIL PKT IN.PKT:MSG 1 -=> MAIL:1.MSG from 200/5\n"
      "Found 0 messages in area ECHO\n"
      "MAIL PKT IN.PKT:MSG 2 -=> ECHO:2.MSG\n"
      "Found 0 messages in area ROUTETHRU\n"
      "MAIL PKT IN.PKT:MSG 3 -=> ROUTETHRU:2.MSG\n"
      "Unknown Area Name 'NOSUCH' in message 4 in packet 'IN.PKT'\n"
      "Found 0 messages in area BAD_MSGS\n"
      "MAIL PKT IN.PKT:MSG 4 -=> BAD_MSGS:2.MSG\n"
      "DUPLICATE MESSAGE in message 5 in packet 'IN.PKT'\n"
      "MAIL PKT IN.PKT:MSG 5 -=> BAD_MSGS:3.MSG\n"
      "MAIL PKT IN.PKT:MSG 6 -=> ECHO:3.MSG\n"
      "MAIL PKT IN.PKT:MSG 7 -=> MAIL:2.MSG from 200/5\n"
      "MAIL PKT IN.PKT:MSG 8 -=> MAIL:3.MSG from 200/5\n",
      Log());

  // Echomail in its area: header rebuilt, only Private and Received kept, cost 0, the body
  // after the AREA line.
  std::string want = Field("Joe User", 36) + Field("All", 36) + Field("Hello", 72) +
                     Field("16 Dec 26 05:31:17", 20) + Le16(0) + Le16(1) + Le16(5) + Le16(0) +
                     Le16(200) + Le16(100) + std::string(8, '\0') + Le16(0) + Le16(0x0005) +
                     Le16(0) + "Hello there\r";
  // The packet's date has two spaces before the time, the stored one has a single space. The eight
  // bytes at 176 stay zero with this date style.
  EXPECT_EQ(want, ReadFile("ECHO/2.MSG"));
  EXPECT_EQ("Kludge form", TextOf("ECHO/3.MSG"));
  // Everything else is stored with its whole text.
  EXPECT_EQ("\001INTL 1:100/1 1:200/5\rHi there", TextOf("NETMAIL/1.MSG"));
  EXPECT_EQ("AREA:ECHO\rHello there\r", TextOf("RT/2.MSG"));
  EXPECT_EQ(0x0020, Le16At(ReadFile("RT/2.MSG"), kAttributesAt));  // in transit
  EXPECT_EQ("AREA:NOSUCH\rWhere?", TextOf("BAD/2.MSG"));
  // BAD_MSGS keeps more of the attributes than a conference area does: 0xFFFF less the cleared
  // bits 0x4568 is 0xBA97.
  EXPECT_EQ(0xBA97, Le16At(ReadFile("BAD/3.MSG"), kAttributesAt));
  EXPECT_EQ(" \r\n\001", TextOf("NETMAIL/3.MSG"));
  EXPECT_EQ(3, ctx().settings.NetmailLastNumber);
  // Counts stored messages wherever they went: 3 netmail, 2 in ECHO, 1 in RT and 2 in BAD.
  EXPECT_EQ(8, state().ImportedCount);
  EXPECT_EQ(1, ctx().settings.DuplicateCount);
  EXPECT_EQ(1, ctx().settings.MessagesStored);
}

// Without the two special areas, passed-through and refused echomail falls back to netmail, and a
// duplicate is dropped. Dropping a duplicate or an empty message is not a loss, so the packet is
// still done.
TEST_F(PacketTosserTest, WithoutRouteThruAndBadMsgs) {
  AddArea("ECHO", "ECHO");
  ctx().settings.DropEmptyMessages = 1;
  Packed elsewhere = Echo("Passing");
  elsewhere.dest_net = 300;
  EXPECT_EQ(PacketResult::kDone,
            Toss(PacketBytes({Echo("Hello"), Echo("Hello"), elsewhere, Echo("x", "AREA: \r\n"),
                              Netmail("\001\t "), Netmail("For another node", 300, 3)})));
  EXPECT_EQ(
      "Found 0 messages in area ECHO\n"
      "MAIL PKT IN.PKT:MSG 1 -=> ECHO:2.MSG\n"
      "DUPLICATE MESSAGE in message 2 in packet 'IN.PKT'\n"
      "*** Message skipped\n"
      "MAIL PKT IN.PKT:MSG 3 -=> MAIL:1.MSG\n"
      "Can't find the AREA name after the AREA: in message 4 in packet 'IN.PKT'\n"
      "*** Message rerouted to netmail area as MAIL:2.MSG ***\n"
      "MAIL PKT IN.PKT:MSG 5 -> NULL MSG - DELETED\n"
      "MAIL PKT IN.PKT:MSG 6 -=> MAIL:3.MSG from 200/5\n",
      Log());
  EXPECT_EQ(0x0020, Le16At(ReadFile("NETMAIL/1.MSG"), kAttributesAt));
  EXPECT_EQ(0x0000, Le16At(ReadFile("NETMAIL/2.MSG"), kAttributesAt));  // addressed to us
  EXPECT_EQ(0x0020, Le16At(ReadFile("NETMAIL/3.MSG"), kAttributesAt));
  EXPECT_EQ((std::vector<std::string>{"1.MSG", "2.MSG", "3.MSG"}), List("NETMAIL"));
}

TEST_F(PacketTosserTest, StampsDatesWithStyleOne) {
  AddArea("ECHO", "ECHO");
  ctx().settings.DateStyle = 1;
  Toss(PacketBytes({Echo("Hello")}));
  const std::string bytes = ReadFile("ECHO/2.MSG");
  EXPECT_EQ(Field("16 Dec 26 05:31:17", 19) + "\xFF", bytes.substr(144, 20));
  // Two DOS date and time pairs: the message's own, then the run's. DOS time counts in two-second
  // steps, so 05:31:17 becomes 5 * 2048 + 31 * 32 + 8 = 0x2BE8.
  EXPECT_EQ(Le16(0x5D90) + Le16(0x2BE8) + Le16(0x5D8E) + Le16(0x48E0), bytes.substr(176, 8));
}

// Three ways to end early without losing part of a message: no messages after the header, 30 bytes
// where the header needs 58, and a missing two-byte end marker. Each is logged as short, yet the
// packet may be deleted.
TEST_F(PacketTosserTest, HeaderOnlyOrMissingEndMarkerIsDone) {
  AddArea("ECHO", "ECHO");
  EXPECT_EQ(PacketResult::kDone, Toss(testing::PacketHeaderBytes(200, 5, 100, 1)));
  EXPECT_EQ(PacketResult::kDone, Toss(std::string(30, '\0')));
  const std::string whole = PacketBytes({Echo("One")});
  EXPECT_EQ(PacketResult::kDone, Toss(whole.substr(0, whole.size() - 2)));
  EXPECT_EQ(
      "Packet 'IN.PKT' was a short packet\n"
      "Packet 'IN.PKT' was a short packet\n"
      "Found 0 messages in area ECHO\n"
      "MAIL PKT IN.PKT:MSG 1 -=> ECHO:2.MSG\n"
      "Packet 'IN.PKT' was a short packet\n",
      Log());
}

TEST_F(PacketTosserTest, CutOrInvalidPacketIsRejectedAfterItsWholeMessages) {
  AddArea("ECHO", "ECHO");
  const std::string two = PacketBytes({Echo("One"), Echo("Two")});
  // Eight bytes less removes the end marker, the text's closing NUL and its last five characters,
  // so the second message is cut inside its text.
  EXPECT_EQ(PacketResult::kRejected, Toss(two.substr(0, two.size() - 8)));
  Packed invalid = Echo("Three");
  // 36 characters leave no room for a NUL in the 36-byte field. Reading stops at this message, so
  // "Five" is never reached.
  invalid.from = std::string(36, 'F');
  EXPECT_EQ(PacketResult::kRejected, Toss(PacketBytes({Echo("Four"), invalid, Echo("Five")})));
  EXPECT_EQ(
      "Found 0 messages in area ECHO\n"
      "MAIL PKT IN.PKT:MSG 1 -=> ECHO:2.MSG\n"
      "Packet 'IN.PKT' was a short packet\n"
      "MAIL PKT IN.PKT:MSG 1 -=> ECHO:3.MSG\n"
      "Packet 'IN.PKT' contains invalid data - aborting packet\n",
      Log());
  EXPECT_EQ((std::vector<std::string>{"2.MSG", "3.MSG", "TARKDUPS.DAT"}), List("ECHO"));
}

TEST_F(PacketTosserTest, PasswordFailureRejects) {
  ctx().areas.Passwords.push_back({200, 5, "SECRET"});
  // The packet is addressed to 300/3, not to this system, and its password is checked all the
  // same.
  EXPECT_EQ(PacketResult::kRejected, Toss(PacketBytes({Netmail("x")}, "WRONG", 200, 5, 300, 3)));
  EXPECT_EQ("Packet 'IN.PKT' does not have proper password for node 200/5\n", Log());
  EXPECT_EQ(1, ctx().settings.BadPasswordSeen);
  // The password matches regardless of case.
  EXPECT_EQ(PacketResult::kDone, Toss(PacketBytes({}, "secret")));
}

TEST_F(PacketTosserTest, LostMessageRejectsThePacket) {
  // A failed netmail store is not fatal: the toss runs on to the end of the packet, which is then
  // rejected so that it is kept.
  std::filesystem::remove("NETMAIL");
  EXPECT_EQ(PacketResult::kRejected, Toss(PacketBytes({Netmail("one")})));
  EXPECT_EQ(
      "MAIL PKT IN.PKT:MSG 1 -=> MAIL:1.MSG from 200/5\n"
      "Cannot open file 'NETMAIL/1.MSG' for message.  Message lost\n",
      Log());
  EXPECT_EQ(1, ctx().settings.NetmailLastNumber);  // the number stays used
  EXPECT_EQ(0, state().ImportedCount);
}

TEST_F(PacketTosserTest, UnwritableAreaIsFatalAndKeepsTheRing) {
  AddArea("ECHO", "ECHO");
  AddArea("GONE", "GONE");
  // A directory holding the name of the next message file makes the open fail. It is not counted
  // as a message, so the area still picks number 2.
  MakeDir("GONE/2.MSG");  // the message file cannot be made
  Packed gone = Echo("Gone", "AREA:GONE\rtext");
  WriteFile("IN.PKT", PacketBytes({Echo("Hello"), gone}));
  // A fatal outcome returns before the result is set, so only the outcome is checked.
  PacketResult result = PacketResult::kDone;
  const Outcome o = TossPacket(ctx(), state(), "IN.PKT", std::nullopt, result);
  EXPECT_TRUE(o.fatal);
  EXPECT_EQ(2, o.status);
  EXPECT_EQ(
      "Found 0 messages in area ECHO\n"
      "MAIL PKT IN.PKT:MSG 1 -=> ECHO:2.MSG\n"
      "Found 0 messages in area GONE\n"
      "MAIL PKT IN.PKT:MSG 2 -=> GONE:2.MSG\n"
      "\nGONE/2.MSG could not be opened - exiting\n",
      Log());
  EXPECT_TRUE(Exists("ECHO/TARKDUPS.DAT"));
  EXPECT_TRUE(Exists("IN.PKT"));

  // The next run: the message that was stored is a duplicate now, the one that could not be
  // stored is not.
  std::filesystem::remove("GONE/2.MSG");
  const size_t log_start = Log().size();
  // GONE goes on at 3 because the failed attempt used up number 2.
  EXPECT_EQ(PacketResult::kDone, Toss(PacketBytes({Echo("Hello"), gone})));
  EXPECT_EQ(
      "DUPLICATE MESSAGE in message 1 in packet 'IN.PKT'\n"
      "*** Message skipped\n"
      "MAIL PKT IN.PKT:MSG 2 -=> GONE:3.MSG\n",
      Log().substr(log_start));
  EXPECT_EQ("text", TextOf("GONE/3.MSG"));
}

TEST_F(PacketTosserTest, SendingNodeComesFromTheArchiveOrTheHeader) {
  AddArea("ECHO", "ECHO", {{200, 5}});
  ctx().settings.SecureToss = 1;
  Toss(PacketBytes({Echo("One")}));
  // The header still says 200/5, but the given archive sender 300/3 takes its place, and with
  // SecureToss on that node is refused because ECHO does not list it.
  Toss(PacketBytes({Echo("Two")}), NodeAddress{1, 300, 3, 0});
  EXPECT_EQ(
      "Found 0 messages in area ECHO\n"
      "MAIL PKT IN.PKT:MSG 1 -=> ECHO:2.MSG\n"
      "Node number 300/3 not tossable in message 1 in packet 'IN.PKT'\n"
      "*** Message rerouted to netmail area as MAIL:1.MSG ***\n",
      Log());
}

}  // namespace
}  // namespace tarkel

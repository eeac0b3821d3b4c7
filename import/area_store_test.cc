/*
 * Checks how messages get into area directories: the numbering of new files, and the tag parsing,
 * secure check and duplicate check that an echomail message meets before it is written. The
 * fixture supplies the context, import state and files; a test sets up areas and settings, calls
 * the store, then compares files, counters and exact log text. Echo builds a new duplicate
 * database per call, so between calls a ring survives only through the save at its end.
 */
#include "import/area_store.h"

#include <gtest/gtest.h>

#include <string>

#include "import/packet_reader.h"
#include "import/testing/import_fixture.h"
#include "msgbase/text.h"

namespace tarkel {
namespace {

using testing::Le16At;
using testing::StoredBytes;

class AreaStoreTest : public testing::ImportFixture {
 protected:
  // Hands `text` (which must start with "AREA:") to the echo store as message 7 of IN.PKT.
  int Echo(const std::string& text, StoredMessageHeader header = {}) {
    // The store writes the 190-byte header directly in front of the body, over bytes already in
    // the buffer, so room is left before the text. The closing NUL lies outside the length passed
    // below.
    buffer_ = std::string(kTextOffset, '\0') + text + '\0';
    DupDatabase dups(io_, 10);
    int result = 99;
    const Outcome o = TossEchoMessage(ctx(), state(), dups, {"IN.PKT", 7, true, -1}, header,
                                      buffer_, kTextOffset + 5, text.size() - 5, result);
    EXPECT_FALSE(o.fatal);
    dups.SaveChangedRings();
    return result;
  }
  // A member, so that a test can still look at it after Echo returns and see that a refusal
  // changed nothing.
  std::string buffer_;
};

TEST_F(AreaStoreTest, StoreMessageInDirectoryNumbersOnAndMarksTransit) {
  MakeDir("DIR");
  int16_t last = 41;
  StoredMessageHeader header;
  header.DestNet = 100;
  header.DestNode = 1;
  EXPECT_EQ(0, StoreMessageInDirectory(ctx(), state(), header, "text", "DIR", last));
  EXPECT_EQ(42, last);
  EXPECT_EQ(std::string("text"), TextOf("DIR/42.MSG"));
  EXPECT_EQ(0, Le16At(ReadFile("DIR/42.MSG"), 186));
  // 100/1 is this system's address and 100/2 is not, so this store sets 0x20 in the attribute word
  // at offset 186.
  header.DestNode = 2;
  EXPECT_EQ(0, StoreMessageInDirectory(ctx(), state(), header, "", "DIR", last));
  EXPECT_EQ(190u, ReadFile("DIR/43.MSG").size());
  EXPECT_EQ(0x20, Le16At(ReadFile("DIR/43.MSG"), 186));
  // The number is taken before the file is opened, so the failed store still moves last from 43 to
  // 44, while ImportedCount stays at 2.
  EXPECT_EQ(-1, StoreMessageInDirectory(ctx(), state(), header, "x", "NODIR", last));
  EXPECT_EQ(44, last);
  EXPECT_EQ("Cannot open file 'NODIR/44.MSG' for message.  Message lost\n", Log());
  EXPECT_EQ(2, state().ImportedCount);
}

// Numbers end at 32767: a directory whose highest message has it takes no more, and no number
// wraps to -32768.
TEST_F(AreaStoreTest, NoMessageNumberAfter32767) {
  MakeDir("DIR");
  int16_t last = kLastMessageNumber;
  StoredMessageHeader header;
  EXPECT_EQ(-1, StoreMessageInDirectory(ctx(), state(), header, "text", "DIR", last));
  EXPECT_EQ(kLastMessageNumber, last);
  EXPECT_TRUE(OutOfMessageNumbers(ctx().log, last, "DIR"));
  EXPECT_FALSE(OutOfMessageNumbers(ctx().log, kLastMessageNumber - 1, "DIR"));

  AddArea("ECHO", "ECHO");
  WriteFile("ECHO/32767.MSG", StoredBytes().Bytes());
  CopyToField(header.DateTime, "16 Dec 26 05:31:17");
  buffer_ = std::string(kTextOffset, '\0') + "AREA:ECHO\rBody" + '\0';
  DupDatabase dups(io_, 10);
  int result = 99;
  // The length 9 is 4 for the tag, 1 for the carriage return and 4 for the body.
  const Outcome o = TossEchoMessage(ctx(), state(), dups, {"IN.PKT", 7, true, -1}, header,
                                    buffer_, kTextOffset + 5, 9, result);
  EXPECT_TRUE(o.fatal);
  EXPECT_EQ(2, o.status);
  EXPECT_EQ(
      "No message number left after 32767 in 'DIR' - exiting\n"
      "Found 32767 messages in area ECHO\n"
      "No message number left after 32767 in 'ECHO' - exiting\n",
      Log());
  EXPECT_EQ((std::vector<std::string>{"32767.MSG"}), List("ECHO"));
  EXPECT_EQ((std::vector<std::string>{}), List("DIR"));
  // The message was not stored: when it comes again it is no duplicate of itself.
  EXPECT_FALSE(dups.CheckAndRecordDup(MakeDupKey(header)));
}

TEST_F(AreaStoreTest, CountAreaMessagesOncePerDirectory) {
  const int a = AddArea("A", "ALPHA");
  const int b = AddArea("A", "BETA");
  const int empty = AddArea("E", "EMPTY");
  WriteFile("A/7.MSG", StoredBytes().Bytes());
  WriteFile("A/30.MSG", StoredBytes().Bytes());
  CountAreaMessages(ctx(), ctx().areas.Areas[a]);
  CountAreaMessages(ctx(), ctx().areas.Areas[b]);  // shares the cell: already counted
  CountAreaMessages(ctx(), ctx().areas.Areas[empty]);
  // The first count raised the empty area's 0 to 1, which is no longer -1, so this call neither
  // scans nor logs.
  CountAreaMessages(ctx(), ctx().areas.Areas[empty]);
  EXPECT_EQ("Found 30 messages in area ALPHA\nFound 0 messages in area EMPTY\n", Log());
  EXPECT_EQ(30, *ctx().areas.Areas[b].LastNumber);
  EXPECT_EQ(1, *ctx().areas.Areas[empty].LastNumber);  // 1.MSG is kept for the high-water mark
}

TEST_F(AreaStoreTest, AreaNameAndBody) {
  AddArea("ECHO", "ECHO");
  const struct {
    const char* text;
    const char* body;
  } cases[] = {
      {"AREA:ECHO\rBody", "Body"},
      {"AREA:ECHO\r\nBody", "Body"},
      {"AREA:  echo \n\nBody", "\nBody"},  // one line feed after the name's end is skipped
      {"AREA:\r\nECHO more", "more"},      // the name may stand on the next line
      {"AREA:ECHO", ""},
  };
  // An empty area counts as holding message 1, so the first case is stored as 2.MSG and the fifth
  // as 6.MSG.
  int number = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(kEchoStored, Echo(c.text));
    EXPECT_EQ(c.body, TextOf("ECHO/" + std::to_string(++number) + ".MSG"));
  }
}

TEST_F(AreaStoreTest, RefusalsLeaveTheBufferAsItWas) {
  AddArea("ECHO", "ECHO", {{200, 5}});
  EXPECT_EQ(kEchoRefused, Echo("AREA:OTHER\rx"));
  EXPECT_EQ(std::string(kTextOffset, '\0') + "AREA:OTHER\rx" + '\0', buffer_);
  EXPECT_EQ(kEchoRefused, Echo("AREA:\r\n \001"));
  ctx().settings.SecureToss = 1;
  state().SendingNet = 200;
  state().SendingNode = 6;
  EXPECT_EQ(kEchoRefused, Echo("AREA:ECHO\rx"));
  state().SendingNode = 5;
  StoredMessageHeader own;  // claims to come from here
  own.OrigNet = 100;
  own.OrigNode = 1;
  // 200/5 is linked to the area, so this refusal comes from the origin 100/1, which is tested
  // before the link.
  EXPECT_EQ(kEchoRefused, Echo("AREA:ECHO\rx", own));
  EXPECT_EQ(
      "Unknown Area Name 'OTHER'"
      "Can't find the AREA name after the AREA:"
      "Node number 200/6 not tossable"
      "Node number 100/1 not tossable",
      Log());
  // A refusal returns before the area's ring is loaded, so no ring file appears either.
  EXPECT_EQ((std::vector<std::string>{}), List("ECHO"));
}

TEST_F(AreaStoreTest, PassThruKeepsTheAreaLineAndSkipsDuplicateChecks) {
  AddArea("PT", "PASSTHRU");
  StoredMessageHeader h;
  CopyToField(h.DateTime, "16 Dec 26 05:31:17");
  EXPECT_EQ(kEchoStored, Echo("AREA:UNKNOWN\rBody", h));
  // The area's pass-through flag skips the key check, so the same header is stored twice, as 2.MSG
  // and 3.MSG.
  EXPECT_EQ(kEchoStored, Echo("AREA:UNKNOWN\rBody", h));
  EXPECT_EQ("AREA:UNKNOWN\rBody", TextOf("PT/3.MSG"));
  EXPECT_EQ(
      "Found 0 messages in area PASSTHRU\n"
      "MAIL PKT IN.PKT:MSG 7 -=> PASSTHRU:2.MSG\n"
      "MAIL PKT IN.PKT:MSG 7 -=> PASSTHRU:3.MSG\n",
      Log());
  EXPECT_FALSE(Exists("PT/TARKDUPS.DAT"));
}

}  // namespace
}  // namespace tarkel

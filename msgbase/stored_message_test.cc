/*
 * Checks the 190-byte message header codec and the reading and writing of whole message files. The
 * codec tests hold one record in two forms, raw bytes and a filled-in struct, and require Encode
 * and Decode to turn each into the other. The file tests run ReadMessageFile and WriteMessageFile
 * through BufferedFiles on a MemoryFileSystem, which lets them plant file contents, compare the
 * bytes written and make a write fall short.
 */
#include "msgbase/stored_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/testing/memory_file_system.h"
#include "msgbase/text.h"

namespace tarkel {
namespace {

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Takes two digits per byte, so "0201ff" gives 02 01 FF; a single digit left at the end is
  // ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> Padded(std::string_view text, size_t size) {
  std::vector<uint8_t> out(text.begin(), text.end());
  // Fills up with NULs, but would also cut a text longer than `size`.
  out.resize(size, 0);
  return out;
}

// struct.pack('<36s36s72s20sHhhHhhHHHHhHh', "A"*35, "All", "Test subject",
//             "05 Mar 88 14:07:30\0\xff", 0x0102, -1, 17, 0x0304, 250, -2,
//             0x1065, 0x70EF, 0x1234, 0x5678, 7, 0x8181, 9)
std::vector<uint8_t> GoldenHeaderBytes() {
  std::vector<uint8_t> bytes = Padded(std::string(35, 'A'), 36);
  // The hex part is 46 bytes, 20 for DateTime and 26 for the numbers, which brings 36 + 36 + 72 up
  // to 190. The bytes are written out by hand so that Encode is not checked against itself.
  for (const auto& part : {Padded("All", 36), Padded("Test subject", 72),
                           FromHex("3035204d61722038382031343a30373a333000ff0201ffff11000403"
                                   "fa00feff6510ef7034127856070081810900")}) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

StoredMessageHeader GoldenHeader() {
  StoredMessageHeader h;
  CopyToField(h.FromUser, std::string(40, 'A'));  // cut to 35 characters and the NUL
  CopyToField(h.ToUser, "All");
  CopyToField(h.Subject, "Test subject");
  CopyToField(h.DateTime, "05 Mar 88 14:07:30");
  // Must follow the CopyToField above, which fills the field with NULs to its end and would wipe
  // the marker in byte 19.
  h.SetDateMarker(kDateStampValid);
  h.TimesRead = 0x0102;
  h.DestNode = -1;
  h.OrigNode = 17;
  h.Cost = 0x0304;
  h.OrigNet = 250;
  h.DestNet = -2;
  h.DateWritten = {0x1065, 0x70EF};
  h.DateArrived = {0x1234, 0x5678};
  h.ReplyTo = 7;
  h.Attributes = 0x8181;
  h.NextReply = 9;
  return h;
}

TEST(StoredMessageHeaderTest, EncodesAndDecodesTheGoldenRecord) {
  const std::vector<uint8_t> golden = GoldenHeaderBytes();
  // Stops the test on a wrong size, because the fixed-size span built from pointer and length
  // below requires exactly 190 bytes.
  ASSERT_EQ(StoredMessageHeader::kSize, golden.size());
  const auto encoded = GoldenHeader().Encode();
  EXPECT_EQ(golden, std::vector<uint8_t>(encoded.begin(), encoded.end()));
  EXPECT_EQ(0, encoded[35]) << "35-character name keeps its NUL";

  const StoredMessageHeader h = StoredMessageHeader::Decode(
      std::span<const uint8_t, StoredMessageHeader::kSize>(golden.data(), golden.size()));
  EXPECT_EQ(GoldenHeader(), h);
  EXPECT_EQ(std::string(35, 'A'), FieldText(h.FromUser));
  EXPECT_EQ("05 Mar 88 14:07:30", FieldText(h.DateTime));
  EXPECT_EQ(0xFF, h.DateMarker());
  EXPECT_EQ(-2, h.DestNet);
}

// With no NUL anywhere, each text must end at its field's width, and encoding must give back the
// same bytes without forcing a terminator in.
TEST(StoredMessageHeaderTest, UnterminatedFieldsAreReadWithoutRunningOver) {
  std::vector<uint8_t> bytes(StoredMessageHeader::kSize, 'x');
  const StoredMessageHeader h = StoredMessageHeader::Decode(
      std::span<const uint8_t, StoredMessageHeader::kSize>(bytes.data(), bytes.size()));
  EXPECT_EQ(std::string(36, 'x'), FieldText(h.FromUser));
  EXPECT_EQ(std::string(72, 'x'), FieldText(h.Subject));
  const auto again = h.Encode();
  EXPECT_EQ(bytes, std::vector<uint8_t>(again.begin(), again.end()));
}

TEST(StoredMessageHeaderTest, AttributeMasks) {
  EXPECT_EQ(0xBA97, AttributesFromPacket(0xFFFF));
  // The mask does not bar a caller from setting InTransit again afterwards.
  EXPECT_EQ(0xBA97 | kMsgInTransit, AttributesFromPacket(0xFFFF) | kMsgInTransit);
  // Both masks in a row leave Private and Received, 0x0001 | 0x0004.
  EXPECT_EQ(0x0005, EchomailStoredAttributes(AttributesFromPacket(0xFFFF)));
  // Sent, InTransit, Local and the bits 0x0040, 0x0400, 0x4000 never survive a packet.
  EXPECT_EQ(0,
            AttributesFromPacket(kMsgSent | kMsgInTransit | kMsgLocal | 0x0040 | 0x0400 | 0x4000));
  EXPECT_EQ(
      kMsgPrivate | kMsgCrash | kMsgKillSent | kMsgHold | kMsgFileAttached,
      AttributesFromPacket(kMsgPrivate | kMsgCrash | kMsgKillSent | kMsgHold | kMsgFileAttached));
}

TEST(StoredMessageFileTest, PathHasTheNumberWithoutLeadingZeros) {
  EXPECT_EQ("/srv/fido/net/7.MSG", MessagePath("/srv/fido/net", 7));
  EXPECT_EQ("MSG/ECHO/12345.MSG", MessagePath("MSG/ECHO", 12345));
}

TEST(StoredMessageFileTest, TextEndsAtANulOrTheEndOfTheFile) {
  testing::MemoryFileSystem fs;
  BufferedFiles io(fs);
  const std::vector<uint8_t> golden = GoldenHeaderBytes();
  const std::string head(golden.begin(), golden.end());
  // The explicit length 8 keeps the bytes after the embedded NUL in the string, and 20000 bytes
  // need more than one 4096-byte chunk.
  const struct {
    std::string after;
    std::string text;
  } cases[] = {{"", ""},
               {"Hello\r", "Hello\r"},
               {std::string("Hi\r\0junk", 8), "Hi\r"},
               {std::string(20000, 'q'), std::string(20000, 'q')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    fs.Put("A/2.MSG", head + c.after);
    StoredMessage m;
    ASSERT_EQ(MessageFileRead::kOk, ReadMessageFile(io, "A/2.MSG", m));
    EXPECT_EQ(GoldenHeader(), m.header);
    EXPECT_EQ(c.text, m.text);
    EXPECT_EQ(static_cast<long>(head.size() + c.after.size()), m.file_size);
  }
  // One byte short of a header, the largest size that must still be refused.
  fs.Put("A/3.MSG", head.substr(0, 189));
  StoredMessage m;
  EXPECT_EQ(MessageFileRead::kShort, ReadMessageFile(io, "A/3.MSG", m));
  EXPECT_EQ(189, m.file_size);
  EXPECT_EQ(MessageFileRead::kOpenFailed, ReadMessageFile(io, "A/4.MSG", m));
  // Every file that was opened was closed again.
  size_t opens = 0, closes = 0;
  // A refused open leaves no line in `calls`, so the missing A/4.MSG does not upset the balance.
  for (const std::string& call : fs.calls) {
    opens += call.rfind("open", 0) == 0;
    closes += call.rfind("close", 0) == 0;
  }
  EXPECT_EQ(opens, closes);
}

TEST(StoredMessageFileTest, WritesHeaderTextAndOptionalNul) {
  testing::MemoryFileSystem fs;
  BufferedFiles io(fs);
  const std::vector<uint8_t> golden = GoldenHeaderBytes();
  const std::string head(golden.begin(), golden.end());
  EXPECT_EQ(MessageFileWrite::kOk, WriteMessageFile(io, "A/5.MSG", platform::OpenMode::kCreate,
                                                    GoldenHeader(), "Body\r", true));
  // The length 6 makes the terminating NUL part of the expected string.
  EXPECT_EQ(head + std::string("Body\r\0", 6), fs.Contents("A/5.MSG"));
  EXPECT_EQ(MessageFileWrite::kOk, WriteMessageFile(io, "A/6.MSG", platform::OpenMode::kCreate,
                                                    GoldenHeader(), "", false));
  EXPECT_EQ(head, fs.Contents("A/6.MSG"));

  // A/5.MSG exists from the first write above, so kCreateNew must refuse it.
  EXPECT_EQ(
      MessageFileWrite::kOpenFailed,
      WriteMessageFile(io, "A/5.MSG", platform::OpenMode::kCreateNew, GoldenHeader(), "", false));
  // The header's 190 bytes meet a limit of 10, so the very first write comes out short.
  fs.write_limit = 10;
  EXPECT_EQ(
      MessageFileWrite::kWriteFailed,
      WriteMessageFile(io, "A/7.MSG", platform::OpenMode::kCreate, GoldenHeader(), "x", false));
  // A handle number that carries a buffer gathers the writes; the failure then shows at the close.
  const int h = fs.Open("probe", platform::OpenMode::kCreate);
  // The buffer belongs to the handle number, not to the file. Closing the probe frees that number,
  // and the next Open hands out the lowest free one, so A/8.MSG gets the same number with the
  // buffer still attached.
  io.Attach(h);
  ASSERT_EQ(0, io.fast_close(h));
  // Set again because the failed write above used the limit up.
  fs.write_limit = 10;
  EXPECT_EQ(
      MessageFileWrite::kCloseFailed,
      WriteMessageFile(io, "A/8.MSG", platform::OpenMode::kCreate, GoldenHeader(), "x", false));
}

}  // namespace
}  // namespace tarkel

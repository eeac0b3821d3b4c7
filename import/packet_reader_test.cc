/*
 * Checks the packet reader from the password comparison to single messages and packets that end
 * too early. The password test works on decoded headers alone; the others write a packet file and
 * open it with ReadPacketHeader. ReadAll then calls ReadPackedMessage until something other than a
 * message comes back, and the tests compare that list of outcomes, and where needed the headers,
 * texts or log.
 */
#include "import/packet_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "import/testing/import_fixture.h"

namespace tarkel {
namespace {

using testing::Field;
using testing::Packed;
using testing::PacketBytes;
using testing::PacketHeaderBytes;

// Goes through the packet's byte form so that the password sits in its fixed field as in a file,
// including eight characters with no NUL. std::copy checks no bound: the bytes must not exceed
// PacketHeader::kSize.
PacketHeader HeaderFrom(int orig_net, int orig_node, int dest_net, int dest_node,
                        const std::string& password) {
  const std::string bytes = PacketHeaderBytes(orig_net, orig_node, dest_net, dest_node, password);
  std::array<uint8_t, PacketHeader::kSize> raw{};
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  return PacketHeader::Decode(raw);
}

TEST(CheckPacketPasswordTest, ComparesEveryEntryOfTheOriginNode) {
  // Node 200/7 has two different entries, and since each must match, no password can satisfy both.
  const std::vector<NodePassword> table = {{200, 5, "SECRET"},
                                           {200, 6, "EIGHTCHR"},
                                           {200, 7, "ONE"},
                                           {200, 7, "TWO"},
                                           {300, 5, "OTHER"}};
  const struct {
    int orig_net, orig_node, dest_net, dest_node;
    const char* password;
    bool accepted;
    const char* why;
  } cases[] = {
      {200, 5, 100, 1, "SECRET", true, "equal"},
      {200, 5, 100, 1, "secret", true, "lower case in the packet"},
      {200, 5, 100, 1, "SECRE", false, "differs"},
      {200, 5, 100, 1, "", false, "missing"},
      {200, 6, 100, 1, "EightChr", true, "eight characters, no NUL in the field"},
      {200, 7, 100, 1, "ONE", false, "two entries must both match"},
      {201, 5, 100, 1, "", true, "no entry for the node"},
      {200, 5, 999, 9, "WRONG", false, "addressed elsewhere is checked too"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.accepted,
              CheckPacketPassword(
                  HeaderFrom(c.orig_net, c.orig_node, c.dest_net, c.dest_node, c.password), table));
  }
}

class PacketReaderTest : public testing::ImportFixture {
 protected:
  // Reads every message of the packet file; the outcomes in order.
  std::vector<PackedRead> ReadAll(const std::string& bytes,
                                  std::vector<StoredMessageHeader>* headers = nullptr,
                                  std::vector<std::string>* texts = nullptr) {
    WriteFile("T.PKT", bytes);
    int handle = -1;
    PacketHeader header;
    std::vector<PackedRead> reads;
    const PacketOpen open = ReadPacketHeader(io_, "T.PKT", handle, header);
    // An empty result therefore means that the packet header could not be read, and no file is
    // left open.
    if (open != PacketOpen::kOpen) return reads;
    PacketInput in(io_, handle);
    // One buffer serves all messages of the packet, so a text left over from the message before
    // would show up in the next.
    std::string buffer;
    for (;;) {
      StoredMessageHeader h;
      size_t length = 0;
      const PackedRead r = ReadPackedMessage(ctx().log, "T.PKT", in, h, buffer, length);
      reads.push_back(r);
      // The outcome that ends the loop is already stored, so it is the last element of the result.
      if (r != PackedRead::kMessage) break;
      EXPECT_EQ('\0', buffer.at(kTextOffset + length));
      if (headers) headers->push_back(h);
      if (texts) texts->push_back(buffer.substr(kTextOffset, length));
    }
    (void)io_.fast_close(handle);
    io_.Detach(handle);
    return reads;
  }
};

TEST_F(PacketReaderTest, FillsTheStoredHeaderFromAPackedMessage) {
  Packed m;
  m.orig_net = -2;
  m.orig_node = 300;
  m.dest_net = 100;
  m.dest_node = 1;
  // All bits set show which ones the conversion drops: 0xFFFF is expected back as 0xBA97, so the
  // bits of 0x4568 are cleared.
  m.attribute = 0xFFFF;
  m.cost = 77;
  // 35 characters are the longest name accepted, filling the 36-byte field together with the NUL.
  m.to = std::string(35, 'T');
  m.text = "\001MSGID: x\rBody";
  std::vector<StoredMessageHeader> headers;
  std::vector<std::string> texts;
  ASSERT_EQ((std::vector<PackedRead>{PackedRead::kMessage, PackedRead::kEnd}),
            ReadAll(PacketBytes({m}), &headers, &texts));
  const auto bytes = headers[0].Encode();
  const std::string stored(bytes.begin(), bytes.end());
  // The stored header puts the sender before the receiver, though the packet has them the other
  // way round. The double blank in the date shows that the reader does not normalize it.
  std::string want = Field("Joe User", 36) + Field(std::string(35, 'T'), 36) + Field("Hello", 72) +
                     Field("16 Dec 26  05:31:17", 20);
  want += testing::Le16(0) + testing::Le16(1) + testing::Le16(300) + testing::Le16(77) +
          testing::Le16(-2) + testing::Le16(100);
  // These zeros come from clearing the header, as the reader fills neither the date stamps nor the
  // other words here. The parts add up to 164 + 12 + 14 = 190 bytes.
  want += std::string(8, '\0') + testing::Le16(0) + testing::Le16(0xBA97) + testing::Le16(0);
  EXPECT_EQ(want, stored);
  EXPECT_EQ("\001MSGID: x\rBody", texts[0]);
}

TEST_F(PacketReaderTest, StringLimitsAndEndTypes) {
  Packed long_to;
  // One character too many for the field, as 36 leave no room for the NUL. The read stops there,
  // so kInvalid is the only outcome.
  long_to.to = std::string(36, 'T');
  EXPECT_EQ((std::vector<PackedRead>{PackedRead::kInvalid}), ReadAll(PacketBytes({long_to})));
  EXPECT_EQ("Packet 'T.PKT' contains invalid data - aborting packet\n", Log());

  Packed long_date;
  long_date.date = std::string(20, '1');
  EXPECT_EQ((std::vector<PackedRead>{PackedRead::kInvalid}), ReadAll(PacketBytes({long_date})));

  // Any type word other than 2 ends the packet.
  const std::string typed3 =
      PacketHeaderBytes(200, 5, 100, 1) + Packed().Bytes() + testing::Le16(3);
  EXPECT_EQ((std::vector<PackedRead>{PackedRead::kMessage, PackedRead::kEnd}), ReadAll(typed3));
}

TEST_F(PacketReaderTest, TextLongerThanTheUsualBufferIsReadWhole) {
  Packed m;
  // The text has 40010 bytes, less than the 65536 of PacketInput::kChunk, so this is about the
  // message buffer growing to fit.
  m.text = "AREA:ECHO\r" + std::string(40000, 'x');
  std::vector<std::string> texts;
  ASSERT_EQ((std::vector<PackedRead>{PackedRead::kMessage, PackedRead::kEnd}),
            ReadAll(PacketBytes({m}), nullptr, &texts));
  EXPECT_EQ(m.text, texts[0]);
}

TEST_F(PacketReaderTest, EveryCutOfAGoodPacket) {
  Packed second;
  second.text = "Second";
  const std::string header = PacketHeaderBytes(200, 5, 100, 1);
  const std::string first_bytes = Packed().Bytes();
  const std::string good = PacketBytes({Packed(), second});
  // A cut here leaves the first message whole and removes the second one's type word.
  const size_t first_end = header.size() + first_bytes.size();
  // The last two bytes are the type word that ends the packet, so both messages are whole from
  // here on.
  const size_t second_end = good.size() - 2;
  for (size_t len = 0; len < good.size(); ++len) {
    SCOPED_TRACE(len);
    const std::vector<PackedRead> reads = ReadAll(good.substr(0, len));
    // A cut inside the 58-byte packet header fails in ReadPacketHeader, before any message is
    // tried.
    if (len < header.size()) {
      EXPECT_TRUE(reads.empty());
      continue;
    }
    std::vector<PackedRead> want;
    if (len >= first_end) want.push_back(PackedRead::kMessage);
    if (len >= second_end) want.push_back(PackedRead::kMessage);
    // Only a missing (or half) type word after a whole message is an ordinary end.
    const bool at_type_word = len == header.size() || len == header.size() + 1 ||
                              len == first_end || len == first_end + 1 || len >= second_end;
    // With one byte after the packet header half a type word is left, which gives kShort; with two
    // the type word is whole but the fixed part is missing, which gives kCut.
    want.push_back(at_type_word ? PackedRead::kShort : PackedRead::kCut);
    EXPECT_EQ(want, reads);
  }
}

TEST_F(PacketReaderTest, ShortHeaderIsReported) {
  // One byte less than a packet header. ReadPacketHeader closes the file and detaches its buffer
  // itself, so the test has nothing to close.
  WriteFile("T.PKT", std::string(57, '\0'));
  int handle = -1;
  PacketHeader header;
  EXPECT_EQ(PacketOpen::kShort, ReadPacketHeader(io_, "T.PKT", handle, header));
  EXPECT_EQ(PacketOpen::kCannotOpen, ReadPacketHeader(io_, "NONE.PKT", handle, header));
}

}  // namespace
}  // namespace tarkel

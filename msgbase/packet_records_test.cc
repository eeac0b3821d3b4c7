/*
 * Compares the packet records with byte strings packed independently, in both directions: encoding
 * must give the golden bytes, and decoding them must give an equal struct. Checking against fixed
 * bytes catches a wrong offset that Encode and Decode share, which a plain round trip would miss.
 * The password and the end marker have tests of their own for padding, cutting and type words.
 */
#include "msgbase/packet_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarkel {
namespace {

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Takes two digits at a time; a single digit left over at the end would be dropped, which the
  // size check on the header would reveal.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Turns an array of any size into a vector, so that it can be compared with the output of FromHex.
template <size_t N>
std::vector<uint8_t> Vec(const std::array<uint8_t, N>& a) {
  return std::vector<uint8_t>(a.begin(), a.end());
}

// struct.pack('<hhHHHHHHHHhhBB8shh16sHH', 10, -3, 2026, 11, 14, 9, 7, 0, 0, 2, 250, 1, 1, 40,
//             b"ABCDEFGH", 1, 2, bytes(range(1, 17)), 0x30, 0xBEEF)
const char kGoldenPacketHeader[] =
    "0a00fdffea070b000e0009000700000000000200fa00010001284142434445464748010002000102030405"
    "060708090a0b0c0d0e0f103000efbe";

PacketHeader GoldenPacketHeader() {
  PacketHeader h;
  h.OrigNode = 10;
  h.DestNode = -3;
  h.Year = 2026;
  h.Month = 11;
  h.Day = 14;
  h.Hour = 9;
  h.Minute = 7;
  h.Second = 0;
  h.Baud = 0;
  h.PacketType = 2;
  h.OrigNet = 250;
  h.DestNet = 1;
  h.ProductCode = 1;
  h.Revision = 40;
  h.SetPassword("ABCDEFGH");
  h.OrigZone = 1;
  h.DestZone = 2;
  // Sixteen different values, 1 to 16, so that a shifted or shortened copy of Fill is noticed.
  for (size_t i = 0; i < h.Fill.size(); ++i) h.Fill[i] = static_cast<uint8_t>(i + 1);
  h.ProductData1 = 0x30;
  h.ProductData2 = 0xBEEF;
  return h;
}

TEST(PacketHeaderTest, EncodesAndDecodesTheGoldenRecord) {
  const std::vector<uint8_t> golden = FromHex(kGoldenPacketHeader);
  // Must stop the test on a mismatch: the fixed-size span built below requires exactly 58 bytes.
  ASSERT_EQ(PacketHeader::kSize, golden.size());
  EXPECT_EQ(golden, Vec(GoldenPacketHeader().Encode()));
  const PacketHeader h = PacketHeader::Decode(
      std::span<const uint8_t, PacketHeader::kSize>(golden.data(), golden.size()));
  EXPECT_EQ(GoldenPacketHeader(), h);
  EXPECT_EQ("ABCDEFGH", h.PasswordText()) << "eight characters, no NUL";
}

TEST(PacketHeaderTest, PasswordIsNulPaddedAndReadUpToItsNul) {
  PacketHeader h;
  h.SetPassword("SECRET");
  const auto bytes = h.Encode();
  EXPECT_EQ(std::vector<uint8_t>({'S', 'E', 'C', 'R', 'E', 'T', 0, 0}),
            std::vector<uint8_t>(bytes.begin() + 26, bytes.begin() + 34));
  EXPECT_EQ("SECRET", h.PasswordText());
  h.SetPassword("TOOLONGPASSWORD");
  EXPECT_EQ("TOOLONGP", h.PasswordText());
  h.SetPassword("");
  // Looks at the stored bytes as well, because PasswordText stops at the first NUL and would hide
  // leftovers of "TOOLONGP" behind it.
  const auto cleared = h.Encode();
  EXPECT_EQ(std::vector<uint8_t>(8, 0),
            std::vector<uint8_t>(cleared.begin() + 26, cleared.begin() + 34));
  EXPECT_EQ("", h.PasswordText());
  // Bytes after an inner NUL are not part of the text.
  std::vector<uint8_t> raw(58, 0);
  // The password starts at offset 26, so the NUL at 27 ends the text before the B at 28.
  raw[26] = 'A';
  raw[28] = 'B';
  EXPECT_EQ("A", PacketHeader::Decode(std::span<const uint8_t, 58>(raw.data(), 58)).PasswordText());
}

TEST(PackedMessageHeaderTest, EncodesAndDecodesTheGoldenRecord) {
  // struct.pack('<HhhhhHH', 2, 10, -3, 250, 1, 0xFFFF, 0x0102)
  const std::vector<uint8_t> golden = FromHex("02000a00fdfffa000100ffff0201");
  // Type is not set: its default of 2 supplies the leading bytes 02 00.
  PackedMessageHeader m;
  m.OrigNode = 10;
  m.DestNode = -3;
  m.OrigNet = 250;
  m.DestNet = 1;
  m.Attribute = 0xFFFF;
  // Two different bytes show the byte order: 0x0102 is stored as 02 01.
  m.Cost = 0x0102;
  EXPECT_EQ(golden, Vec(m.Encode()));
  EXPECT_EQ(m, PackedMessageHeader::Decode(std::span<const uint8_t, PackedMessageHeader::kSize>(
                   golden.data(), golden.size())));
}

TEST(EndMarkerTest, IsTwoZeroBytesAndAnyOtherTypeEndsAPacket) {
  EXPECT_EQ(std::vector<uint8_t>({0, 0}), Vec(EndMarker::Encode()));
  EXPECT_TRUE(EndMarker::IsEnd(0));
  EXPECT_TRUE(EndMarker::IsEnd(3));
  EXPECT_FALSE(EndMarker::IsEnd(2));
}

}  // namespace
}  // namespace tarkel

// Codecs of the packet's fixed records, field by field and little-endian.
#include "msgbase/packet_records.h"

#include <algorithm>

#include "msgbase/byte_order.h"
#include "msgbase/text.h"

namespace tarkel {
namespace {

// PacketHeader offsets.
constexpr size_t kOrigNodeAt = 0, kDestNodeAt = 2, kYearAt = 4, kMonthAt = 6, kDayAt = 8,
                 kHourAt = 10, kMinuteAt = 12, kSecondAt = 14, kBaudAt = 16,
                 kPacketTypeAt = 18, kOrigNetAt = 20, kDestNetAt = 22, kProductCodeAt = 24,
                 kRevisionAt = 25, kPasswordAt = 26, kOrigZoneAt = 34, kDestZoneAt = 36,
                 kFillAt = 38, kProductData1At = 54, kProductData2At = 56;

// PackedMessageHeader offsets.
constexpr size_t kTypeAt = 0, kPackedOrigNodeAt = 2, kPackedDestNodeAt = 4,
                 kPackedOrigNetAt = 6, kPackedDestNetAt = 8, kAttributeAt = 10, kCostAt = 12;

// The cast keeps the bit pattern of a negative number: -3 becomes 0xFFFD and is stored as the
// bytes FD FF, which GetLeInt16 reads back as -3.
void PutInt16(uint8_t* p, int16_t v) { PutLe16(p, static_cast<uint16_t>(v)); }

}  // namespace

// Reads each field at its own offset, so the result depends neither on the struct's padding nor on
// the host's byte order. Values are taken as they stand: a PacketType other than 2 or a month
// above 11 comes through unchanged, and it is for the caller to compare them.
PacketHeader PacketHeader::Decode(std::span<const uint8_t, kSize> in) {
  PacketHeader h;
  h.OrigNode = GetLeInt16(&in[kOrigNodeAt]);
  h.DestNode = GetLeInt16(&in[kDestNodeAt]);
  h.Year = GetLe16(&in[kYearAt]);
  h.Month = GetLe16(&in[kMonthAt]);
  h.Day = GetLe16(&in[kDayAt]);
  h.Hour = GetLe16(&in[kHourAt]);
  h.Minute = GetLe16(&in[kMinuteAt]);
  h.Second = GetLe16(&in[kSecondAt]);
  h.Baud = GetLe16(&in[kBaudAt]);
  h.PacketType = GetLe16(&in[kPacketTypeAt]);
  h.OrigNet = GetLeInt16(&in[kOrigNetAt]);
  h.DestNet = GetLeInt16(&in[kDestNetAt]);
  h.ProductCode = in[kProductCodeAt];
  h.Revision = in[kRevisionAt];
  std::copy_n(&in[kPasswordAt], h.Password.size(), h.Password.begin());  // 8 bytes, maybe no NUL
  h.OrigZone = GetLeInt16(&in[kOrigZoneAt]);
  h.DestZone = GetLeInt16(&in[kDestZoneAt]);
  // Fill is carried as raw bytes, so that decoding a header and encoding it again gives the same
  // 58 bytes.
  std::copy_n(&in[kFillAt], h.Fill.size(), h.Fill.begin());
  h.ProductData1 = GetLe16(&in[kProductData1At]);
  h.ProductData2 = GetLe16(&in[kProductData2At]);
  return h;
}

void PacketHeader::Encode(std::span<uint8_t, kSize> out) const {
  // The fields below cover all 58 bytes, from OrigNode at 0 to ProductData2 at 56. Clearing first
  // means that a byte no field wrote would go out as 0 and not as the buffer's old contents.
  std::fill(out.begin(), out.end(), uint8_t{0});
  PutInt16(&out[kOrigNodeAt], OrigNode);
  PutInt16(&out[kDestNodeAt], DestNode);
  PutLe16(&out[kYearAt], Year);
  PutLe16(&out[kMonthAt], Month);
  PutLe16(&out[kDayAt], Day);
  PutLe16(&out[kHourAt], Hour);
  PutLe16(&out[kMinuteAt], Minute);
  PutLe16(&out[kSecondAt], Second);
  PutLe16(&out[kBaudAt], Baud);
  PutLe16(&out[kPacketTypeAt], PacketType);
  PutInt16(&out[kOrigNetAt], OrigNet);
  PutInt16(&out[kDestNetAt], DestNet);
  out[kProductCodeAt] = ProductCode;
  out[kRevisionAt] = Revision;
  // Copies all eight characters, NULs included; a password of full length runs right up to
  // OrigZone at 34.
  std::copy_n(Password.begin(), Password.size(), &out[kPasswordAt]);
  PutInt16(&out[kOrigZoneAt], OrigZone);
  PutInt16(&out[kDestZoneAt], DestZone);
  std::copy_n(Fill.begin(), Fill.size(), &out[kFillAt]);
  PutLe16(&out[kProductData1At], ProductData1);
  PutLe16(&out[kProductData2At], ProductData2);
}

std::array<uint8_t, PacketHeader::kSize> PacketHeader::Encode() const {
  std::array<uint8_t, kSize> bytes{};
  // Goes through the span form, which keeps the layout in one place for both callers.
  Encode(std::span<uint8_t, kSize>(bytes));
  return bytes;
}

std::string PacketHeader::PasswordText() const { return FieldText(Password); }

// Replaces all eight bytes, so nothing of a longer earlier password is left behind a shorter one.
// "TOOLONGPASSWORD" is kept as "TOOLONGP".
void PacketHeader::SetPassword(std::string_view password) { CopyPadded(Password, password); }

// Both nodes come before both nets here, whereas PacketHeader keeps its nets apart at 20 and 22.
// The type word is decoded without a check; EndMarker::IsEnd is the test for it.
PackedMessageHeader PackedMessageHeader::Decode(std::span<const uint8_t, kSize> in) {
  PackedMessageHeader h;
  h.Type = GetLe16(&in[kTypeAt]);
  h.OrigNode = GetLeInt16(&in[kPackedOrigNodeAt]);
  h.DestNode = GetLeInt16(&in[kPackedDestNodeAt]);
  h.OrigNet = GetLeInt16(&in[kPackedOrigNetAt]);
  h.DestNet = GetLeInt16(&in[kPackedDestNetAt]);
  h.Attribute = GetLe16(&in[kAttributeAt]);
  h.Cost = GetLe16(&in[kCostAt]);
  return h;
}

// Seven two-byte fields fill the 14 bytes exactly, so the buffer needs no clearing first.
void PackedMessageHeader::Encode(std::span<uint8_t, kSize> out) const {
  PutLe16(&out[kTypeAt], Type);
  PutInt16(&out[kPackedOrigNodeAt], OrigNode);
  PutInt16(&out[kPackedDestNodeAt], DestNode);
  PutInt16(&out[kPackedOrigNetAt], OrigNet);
  PutInt16(&out[kPackedDestNetAt], DestNet);
  PutLe16(&out[kAttributeAt], Attribute);
  PutLe16(&out[kCostAt], Cost);
}

std::array<uint8_t, PackedMessageHeader::kSize> PackedMessageHeader::Encode() const {
  std::array<uint8_t, kSize> bytes{};
  Encode(std::span<uint8_t, kSize>(bytes));
  return bytes;
}

}  // namespace tarkel

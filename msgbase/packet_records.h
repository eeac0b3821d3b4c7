// The fixed records of a mail packet: the 58-byte PacketHeader at its start, the 14-byte
// PackedMessageHeader in front of every message, and the EndMarker after the last one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarkel {

struct PacketHeader {
  static constexpr size_t kSize = 58;
  static constexpr uint16_t kPacketType = 2;

  int16_t OrigNode = 0;
  int16_t DestNode = 0;
  uint16_t Year = 0;    // as the writer put it; we write the full year (2026)
  uint16_t Month = 0;   // 0-11
  uint16_t Day = 0;     // 1-31
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint16_t Baud = 0;
  uint16_t PacketType = kPacketType;
  int16_t OrigNet = 0;
  int16_t DestNet = 0;
  uint8_t ProductCode = 0;
  uint8_t Revision = 0;
  std::array<char, 8> Password{};  // NUL-padded; eight characters leave no NUL
  int16_t OrigZone = 0;
  int16_t DestZone = 0;
  std::array<uint8_t, 16> Fill{};  // kept as read; zero when we write
  uint16_t ProductData1 = 0;       // offset 54
  uint16_t ProductData2 = 0;       // offset 56

  static PacketHeader Decode(std::span<const uint8_t, kSize> in);
  void Encode(std::span<uint8_t, kSize> out) const;
  std::array<uint8_t, kSize> Encode() const;

  // The password's text: the bytes up to the first NUL, at most all eight.
  std::string PasswordText() const;
  // At most eight characters, NUL-padded.
  void SetPassword(std::string_view password);

  friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

struct PackedMessageHeader {
  static constexpr size_t kSize = 14;
  static constexpr size_t kTypeSize = 2;  // the type word, read first on its own
  static constexpr uint16_t kMessageType = 2;

  uint16_t Type = kMessageType;
  int16_t OrigNode = 0;
  int16_t DestNode = 0;
  int16_t OrigNet = 0;
  int16_t DestNet = 0;
  uint16_t Attribute = 0;
  uint16_t Cost = 0;

  static PackedMessageHeader Decode(std::span<const uint8_t, kSize> in);
  void Encode(std::span<uint8_t, kSize> out) const;
  std::array<uint8_t, kSize> Encode() const;

  friend bool operator==(const PackedMessageHeader&, const PackedMessageHeader&) = default;
};

// A type word of 0 after the last message. A reader takes any type other than 2 as the end.
struct EndMarker {
  static constexpr size_t kSize = 2;
  static std::array<uint8_t, kSize> Encode() { return {0, 0}; }
  static bool IsEnd(uint16_t type) { return type != PackedMessageHeader::kMessageType; }
};

}  // namespace tarkel

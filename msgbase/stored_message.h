// The stored message: a 190-byte StoredMessageHeader followed by the text, one file <n>.MSG
// per message in the directory of its area. Numbers are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "msgbase/buffered_file.h"
#include "msgbase/dos_date.h"
#include "platform/platform.h"

namespace tarkel {

// Attribute bits of a message (the FidoNet message attribute word).
constexpr uint16_t kMsgPrivate = 0x0001;
constexpr uint16_t kMsgCrash = 0x0002;
constexpr uint16_t kMsgReceived = 0x0004;
constexpr uint16_t kMsgSent = 0x0008;
constexpr uint16_t kMsgFileAttached = 0x0010;
constexpr uint16_t kMsgInTransit = 0x0020;
constexpr uint16_t kMsgKillSent = 0x0080;
constexpr uint16_t kMsgLocal = 0x0100;
constexpr uint16_t kMsgHold = 0x0200;

// Bits a message taken from a packet keeps (and that the scanner keeps before sending a
// message on): Sent, InTransit, Local, 0x0040, 0x0400 and 0x4000 are cleared.
constexpr uint16_t kPacketKeptAttributes = 0xBA97;
// Bits an echomail message keeps when it is stored in its area: Private and Received.
constexpr uint16_t kEchomailKeptAttributes = kMsgPrivate | kMsgReceived;

inline uint16_t AttributesFromPacket(uint16_t attributes) {
  return attributes & kPacketKeptAttributes;
}
inline uint16_t EchomailStoredAttributes(uint16_t attributes) {
  return attributes & kEchomailKeptAttributes;
}

// The date marker (last byte of DateTime) that says DateWritten and DateArrived are valid.
constexpr uint8_t kDateStampValid = 0xFF;

struct StoredMessageHeader {
  static constexpr size_t kSize = 190;

  std::array<char, 36> FromUser{};  // at most 35 characters and a NUL
  std::array<char, 36> ToUser{};
  std::array<char, 72> Subject{};   // for a file-attach message: the attached file's path
  std::array<char, 20> DateTime{};  // date text; byte 19 is the date marker
  uint16_t TimesRead = 0;
  int16_t DestNode = 0;
  int16_t OrigNode = 0;
  uint16_t Cost = 0;
  int16_t OrigNet = 0;
  int16_t DestNet = 0;
  DosStamp DateWritten;
  DosStamp DateArrived;
  int16_t ReplyTo = 0;    // message number; 0 = none
  uint16_t Attributes = 0;
  int16_t NextReply = 0;  // message number; 0 = none

  static StoredMessageHeader Decode(std::span<const uint8_t, kSize> in);
  void Encode(std::span<uint8_t, kSize> out) const;
  std::array<uint8_t, kSize> Encode() const;

  uint8_t DateMarker() const { return static_cast<uint8_t>(DateTime[19]); }
  void SetDateMarker(uint8_t marker) { DateTime[19] = static_cast<char>(marker); }

  friend bool operator==(const StoredMessageHeader&, const StoredMessageHeader&) = default;
};

// "<directory>/<number>.MSG", the number in decimal without leading zeros.
std::string MessagePath(std::string_view directory, int number);

// The text of a message file's bytes after the header: up to the first NUL, or all of them.
std::string MessageTextOf(std::span<const uint8_t> after_header);

// The tear line under the text of the messages this program writes, with the line ends around
// it: "\r\n--- Tarkel[OS/2] V%s\r\n" filled with `version` ("4.00").
std::string BuildTearLine(std::string_view version);

// A whole message file read into memory.
struct StoredMessage {
  StoredMessageHeader header;
  std::string text;  // without a terminating NUL; empty for a file of 190 bytes or less
  long file_size = 0;
};

enum class MessageFileRead {
  kOk,
  kOpenFailed,
  kShort,  // fewer than 190 bytes: no complete header (`file_size` tells how many)
};
// Reads the header and the text (up to a NUL or the end of the file) through `io`, so a
// buffer still attached to the handle number serves the file; closes it with fast_close.
MessageFileRead ReadMessageFile(BufferedFiles& io, std::string_view path, StoredMessage& out);

enum class MessageFileWrite {
  kOk,
  kOpenFailed,
  kWriteFailed,  // a write came out short; the file has been closed, not deleted
  kCloseFailed,  // fast_close failed (gathered bytes could not be written, or close failed)
};
// Opens `path` with `mode`, writes the header, the text and, when `terminating_nul`, one NUL
// byte, through `io`, and closes the file.
MessageFileWrite WriteMessageFile(BufferedFiles& io, std::string_view path,
                                  platform::OpenMode mode, const StoredMessageHeader& header,
                                  std::string_view text, bool terminating_nul);

}  // namespace tarkel

// Reading an inbound packet: its 58-byte header, the password check of the sending node, and
// one packed message after another into a stored header and a text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/area_table.h"
#include "msgbase/buffered_file.h"
#include "msgbase/packet_records.h"
#include "msgbase/stored_message.h"

namespace tarkel {

// An open packet read front to back. The handle carries a buffer of the buffered file layer;
// on top of it the reader keeps its own look-ahead so that the strings of a message can be
// cut at their NUL without a call per byte.
class PacketInput {
 public:
  static constexpr size_t kChunk = 64 * 1024;

  // `position`: the offset in the file that the handle stands at.
  PacketInput(BufferedFiles& io, int handle, uint64_t position = PacketHeader::kSize)
      : io_(io), handle_(handle), chunk_(kChunk), position_(position) {}

  int handle() const { return handle_; }
  // The offset in the file of the next byte to be read.
  uint64_t position() const { return position_; }
  // Goes on reading from `offset` of the file. False when the handle cannot seek there.
  bool SeekTo(uint64_t offset);
  // Up to `count` bytes into `out`; fewer only at the end of the file (or on a read error).
  size_t Read(uint8_t* out, size_t count);
  // Bytes up to the next NUL, appended to `out`; the NUL is consumed, not stored. False when
  // the file ends first (what was read is in `out`).
  bool ReadString(std::string& out);

 private:
  bool Fill();

  BufferedFiles& io_;
  int handle_;
  std::vector<uint8_t> chunk_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t position_;
};

enum class PacketOpen { kOpen, kCannotOpen, kShort };

// Opens the packet read-only, attaches a read buffer to its handle and reads the 58-byte
// header (its bytes also to `raw` when given). kOpen leaves the file open in `handle`; kShort
// has closed it and detached the buffer; the caller prints the outcome.
PacketOpen ReadPacketHeader(BufferedFiles& io, std::string_view path, int& handle,
                            PacketHeader& header,
                            std::array<uint8_t, PacketHeader::kSize>* raw = nullptr);

// Compares the packet's password, upper-cased and taken up to its first NUL, with every
// entry of `passwords` for the packet's origin net and node. False when one differs.
bool CheckPacketPassword(const PacketHeader& header, const std::vector<NodePassword>& passwords);

enum class PackedRead {
  kMessage,
  kEnd,      // a type word other than 2
  kShort,    // the file ended where the next type word should be
  kCut,      // the file ended inside a message
  kInvalid,  // a string longer than its field
};

// Where the text sits in the message buffer: the bytes in front of it are free for the stored
// header, which the area store writes directly in front of a message body.
constexpr size_t kTextOffset = StoredMessageHeader::kSize;

// Reads one packed message: the stored header is cleared and filled from the packed header
// and the four strings (date not yet normalized); the text is placed at kTextOffset of
// `buffer` (grown as needed, however long the text) followed by a NUL, and its length without
// the NUL goes to `text_length`. Prints "Packet '%s' was a short packet\n" for kShort and
// kCut and "Packet '%s' contains invalid data - aborting packet\n" for kInvalid.
PackedRead ReadPackedMessage(std::FILE* log, std::string_view path, PacketInput& in,
                             StoredMessageHeader& header, std::string& buffer, size_t& text_length);

}  // namespace tarkel

// Reading inbound packets through the buffered file layer.
#include "import/packet_reader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "msgbase/byte_order.h"
#include "msgbase/text.h"

namespace tarkel {
namespace {

// The fixed part of a packed message after its type word: origin node, destination node,
// origin net, destination net, attribute and cost.
constexpr size_t kFixedSize = PackedMessageHeader::kSize - PackedMessageHeader::kTypeSize;

// Copies a string read from the packet into its field. An over-long string is cut to the
// field (the message is refused anyway), so nothing lands beyond it.
template <size_t N>
void PutString(std::array<char, N>& field, const std::string& text) {
  CopyToField(field, text);
}

}  // namespace

// Replaces the whole look-ahead, so it may run only when pos_ has reached end_. The end of the
// file and a read error both leave it empty and return false; the callers cannot tell them apart.
bool PacketInput::Fill() {
  const long got = io_.fast_read(handle_, chunk_.data(), static_cast<long>(chunk_.size()));
  pos_ = 0;
  end_ = got > 0 ? static_cast<size_t>(got) : 0;
  return end_ > 0;
}

bool PacketInput::SeekTo(uint64_t offset) {
  const long at = static_cast<long>(offset);
  if (io_.fast_seek(handle_, at, platform::kSeekSet) != at) return false;
  // The handle stands ahead of position_ by what is still unread in the chunk. Those bytes belong
  // to the old place and must go, or the next Read would return them.
  pos_ = end_ = 0;
  position_ = offset;
  return true;
}

// Joins the rest of the chunk with later ones: with 5 bytes left and 12 wanted it copies 5,
// refills and copies 7. position_ grows by the bytes handed out, not by those fetched.
size_t PacketInput::Read(uint8_t* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    if (pos_ == end_ && !Fill()) break;
    const size_t n = std::min(count - done, end_ - pos_);
    std::memcpy(out + done, chunk_.data() + pos_, n);
    pos_ += n;
    done += n;
  }
  position_ += done;
  return done;
}

// Searches chunk by chunk, so a string may run across several refills. For "Hello" and its NUL, 5
// bytes are appended and 6 are taken.
bool PacketInput::ReadString(std::string& out) {
  for (;;) {
    if (pos_ == end_ && !Fill()) return false;
    const char* const start = reinterpret_cast<const char*>(chunk_.data() + pos_);
    const size_t left = end_ - pos_;
    const void* const nul = std::memchr(start, 0, left);
    const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : left;
    out.append(start, length);
    const size_t taken = length + (nul ? 1 : 0);
    pos_ += taken;
    position_ += taken;
    if (nul) return true;
  }
}

PacketOpen ReadPacketHeader(BufferedFiles& io, std::string_view path, int& handle,
                            PacketHeader& header, std::array<uint8_t, PacketHeader::kSize>* raw) {
  // On kShort `handle` keeps the number of the closed file, and `header` and `raw` are not
  // written.
  handle = io.files().Open(path, platform::OpenMode::kRead);
  if (handle < 0) return PacketOpen::kCannotOpen;
  io.Attach(handle);
  std::array<uint8_t, PacketHeader::kSize> bytes{};
  if (io.fast_read(handle, bytes.data(), static_cast<long>(bytes.size())) !=
      static_cast<long>(bytes.size())) {
    (void)io.fast_close(handle);
    io.Detach(handle);
    return PacketOpen::kShort;
  }
  header = PacketHeader::Decode(bytes);
  if (raw != nullptr) *raw = bytes;
  return PacketOpen::kOpen;
}

bool CheckPacketPassword(const PacketHeader& header, const std::vector<NodePassword>& passwords) {
  // Every entry for the node must match, and a node without an entry passes. `given` is in upper
  // case, so the table must hold its passwords in upper case to match.
  const std::string given = UpperCased(header.PasswordText());
  for (const NodePassword& entry : passwords) {
    if (entry.Net == header.OrigNet && entry.Node == header.OrigNode && given != entry.Password) {
      return false;
    }
  }
  return true;
}

PackedRead ReadPackedMessage(std::FILE* log, std::string_view path, PacketInput& in,
                             StoredMessageHeader& header, std::string& buffer,
                             size_t& text_length) {
  const std::string path_text(path);
  std::array<uint8_t, PackedMessageHeader::kSize> packed{};
  // The type word is read alone because a packet may end with just these two bytes; asking for the
  // whole header at once would turn a proper end into a cut message.
  if (in.Read(packed.data(), PackedMessageHeader::kTypeSize) != PackedMessageHeader::kTypeSize) {
    std::fprintf(log, "Packet '%s' was a short packet\n", path_text.c_str());
    return PackedRead::kShort;
  }
  if (EndMarker::IsEnd(GetLe16(packed.data()))) return PackedRead::kEnd;
  if (in.Read(packed.data() + PackedMessageHeader::kTypeSize, kFixedSize) != kFixedSize) {
    std::fprintf(log, "Packet '%s' was a short packet\n", path_text.c_str());
    return PackedRead::kCut;
  }
  const PackedMessageHeader fixed = PackedMessageHeader::Decode(packed);

  header = StoredMessageHeader{};
  std::string date, to, from, subject;
  // Cuts a reused buffer back to the header space, so that ReadString, which appends, puts the
  // text exactly at kTextOffset.
  buffer.resize(kTextOffset);
  bool whole = in.ReadString(date) && in.ReadString(to) && in.ReadString(from) &&
               in.ReadString(subject) && in.ReadString(buffer);
  if (!whole) {
    std::fprintf(log, "Packet '%s' was a short packet\n", path_text.c_str());
    return PackedRead::kCut;
  }
  text_length = buffer.size() - kTextOffset;
  buffer.push_back('\0');
  // Each limit is the field size less one byte for the NUL: 20, 36, 36 and 72.
  if (date.size() > 19 || to.size() > 35 || from.size() > 35 || subject.size() > 71) {
    std::fprintf(log, "Packet '%s' contains invalid data - aborting packet\n", path_text.c_str());
    return PackedRead::kInvalid;
  }
  PutString(header.DateTime, date);
  PutString(header.ToUser, to);
  PutString(header.FromUser, from);
  PutString(header.Subject, subject);
  header.DestNode = fixed.DestNode;
  header.OrigNode = fixed.OrigNode;
  header.OrigNet = fixed.OrigNet;
  header.DestNet = fixed.DestNet;
  header.Cost = fixed.Cost;
  header.Attributes = AttributesFromPacket(fixed.Attribute);
  return PackedRead::kMessage;
}

}  // namespace tarkel

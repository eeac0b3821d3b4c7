// Outbound packets that are whole at every moment: gathered messages go out in one write with
// the end marker behind them, and a packet cut short earlier is cut back when it is reopened.
#include "export/packet_file.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/packet_records.h"

namespace tarkel {
namespace {

using platform::OpenMode;

constexpr long kHeaderSize = static_cast<long>(PacketHeader::kSize);
constexpr long kMarkerSize = static_cast<long>(EndMarker::kSize);
constexpr long kFixedSize = static_cast<long>(PackedMessageHeader::kSize);
constexpr int kPackedStrings = 5;  // date, to, from, subject, text
constexpr size_t kWalkChunk = 64 * 1024;
// Room to find the last message in: one goes out with at most 14516 bytes of header and text,
// and its control lines. A longer one only costs a walk through the packet.
constexpr long kLastMessageRoom = 64 * 1024;

void Forget(OutboundCopies& outbound, int handle) {
  outbound.Packets.erase(std::remove_if(outbound.Packets.begin(), outbound.Packets.end(),
                                  [&](const OutboundPacket& p) { return p.handle == handle; }),
                   outbound.Packets.end());
}

// How many gathered bytes a packet holds before they are written, with `open` packets open.
size_t WriteSize(size_t open) {
  return std::clamp(kPacketGatherRoom / std::max<size_t>(open, 1), kPacketWriteMinimum,
                    kPacketWriteSize);
}

int Record(OutboundCopies& outbound, int handle, std::string_view path, long end) {
  if (outbound.Durable) outbound.Durable->Created(path);  // made, or cut back to whole
  OutboundPacket& p = outbound.Packets.emplace_back();
  p.handle = handle;
  p.path = std::string(path);
  p.end = end;
  p.gathered.reserve(WriteSize(outbound.Packets.size()) + 16 * 1024);  // and one message more
  p.copies.reserve(64);
  return handle;
}

// Reads a packet forward from one position to the next without holding it all.
class PacketWalker {
 public:
  PacketWalker(platform::FileSystem& files, int handle, long size)
      : files_(files), handle_(handle), size_(size), chunk_(kWalkChunk) {}

  // The two bytes at `at` as a little-endian word; false when the file ends first.
  bool Word(long at, uint16_t& out) {
    uint8_t b[2];
    if (at + 2 > size_ || !Byte(at, b[0]) || !Byte(at + 1, b[1])) return false;
    out = static_cast<uint16_t>(b[0] | b[1] << 8);
    return true;
  }

  // The position of the first NUL at or after `at`, or -1 when the file has none.
  long Nul(long at) {
    while (at < size_) {
      if (!Load(at)) return -1;
      const size_t from = static_cast<size_t>(at - chunk_at_);
      const void* nul = std::memchr(chunk_.data() + from, 0, chunk_len_ - from);
      if (nul != nullptr) {
        return chunk_at_ + static_cast<long>(static_cast<const uint8_t*>(nul) - chunk_.data());
      }
      at = chunk_at_ + static_cast<long>(chunk_len_);
    }
    return -1;
  }

 private:
  bool Byte(long at, uint8_t& out) {
    if (!Load(at)) return false;
    out = chunk_[static_cast<size_t>(at - chunk_at_)];
    return true;
  }
  // Makes the chunk hold the byte at `at`.
  bool Load(long at) {
    if (at >= chunk_at_ && at < chunk_at_ + static_cast<long>(chunk_len_)) return true;
    const long got = files_.ReadAt(handle_, chunk_.data(), chunk_.size(), at);
    if (got <= 0) return false;
    chunk_at_ = at;
    chunk_len_ = static_cast<size_t>(got);
    return true;
  }

  platform::FileSystem& files_;
  const int handle_;
  const long size_;
  std::vector<uint8_t> chunk_;
  long chunk_at_ = 0;
  size_t chunk_len_ = 0;
};

// Whether the packed message header at `at` is `fixed`, whatever its attributes: the one field
// that varies between the messages of one of our packets.
bool StartsLike(const uint8_t* at, const PackedMessageHeader& fixed) {
  PackedMessageHeader h =
      PackedMessageHeader::Decode(std::span<const uint8_t, PackedMessageHeader::kSize>(
          at, PackedMessageHeader::kSize));
  h.Attribute = fixed.Attribute;
  return h == fixed;
}

// True when the packet of `size` bytes ends in a whole message and the end marker (or holds
// no message and ends in the end marker). Every packed message of one of our packets starts
// with the same 14 bytes but the attributes: `fixed`. They hold NULs, which the strings that
// follow them never do but at their ends; so the last place where they stand is where the last
// message starts, and from there five strings must end just before the end marker. A packet
// cut anywhere, with the bytes of any message after the cut, fails this.
bool EndsWhole(platform::FileSystem& files, int handle, long size,
               const PackedMessageHeader& fixed) {
  const long room = std::min(size - kHeaderSize, kLastMessageRoom);
  std::vector<uint8_t> tail(static_cast<size_t>(room));
  if (files.ReadAt(handle, tail.data(), tail.size(), size - room) != room) return false;
  const size_t n = tail.size();
  if (tail[n - 1] != 0 || tail[n - 2] != 0) return false;
  if (n == static_cast<size_t>(kMarkerSize)) return true;  // the header, then the end marker
  const size_t fixed_size = PackedMessageHeader::kSize;
  if (n < fixed_size + kPackedStrings + 2) return false;
  for (size_t at = n - fixed_size - kPackedStrings - 2 + 1; at-- > 0;) {
    if (!StartsLike(tail.data() + at, fixed)) continue;
    size_t next = at + fixed_size;
    for (int s = 0; s < kPackedStrings; ++s) {
      const void* nul = std::memchr(tail.data() + next, 0, n - next);
      if (nul == nullptr) return false;
      next = static_cast<size_t>(static_cast<const uint8_t*>(nul) - tail.data()) + 1;
    }
    return next == n - kMarkerSize;
  }
  return false;
}

}  // namespace

long WholePacketEnd(platform::FileSystem& files, int handle, long size) {
  PacketWalker walk(files, handle, size);
  long whole = kHeaderSize;
  for (;;) {
    uint16_t type = 0;
    if (!walk.Word(whole, type)) return whole;
    // An end marker (or what a reader takes for one): what follows it is no part of the packet.
    if (EndMarker::IsEnd(type)) return whole;
    long at = whole + kFixedSize;
    if (at > size) return whole;
    for (int s = 0; s < kPackedStrings; ++s) {
      const long nul = walk.Nul(at);
      if (nul < 0) return whole;
      at = nul + 1;
    }
    whole = at;
  }
}

int OpenPacketFile(platform::FileSystem& files, OutboundCopies& outbound, std::string_view path,
                   const PackedMessageHeader& fixed) {
  const int handle = files.Open(path, OpenMode::kReadWrite);
  if (handle < 0) return -1;
  const long size = files.Seek(handle, 0, platform::kSeekEnd);
  if (size >= kHeaderSize + kMarkerSize && EndsWhole(files, handle, size, fixed)) {
    return Record(outbound, handle, path, size - kMarkerSize);
  }
  // Cut short, or not plainly whole: back to the last whole message, and the marker after it.
  const long end = size < kHeaderSize ? -1 : WholePacketEnd(files, handle, size);
  const uint8_t marker[kMarkerSize] = {0, 0};
  if (end < 0 || (end + kMarkerSize != size && files.Resize(handle, end + kMarkerSize) != 0) ||
      files.WriteAt(handle, marker, sizeof marker, end) != kMarkerSize) {
    (void)files.Close(handle);
    return -1;
  }
  return Record(outbound, handle, path, end);
}

int CreatePacketFile(platform::FileSystem& files, OutboundCopies& outbound, std::string_view path,
                     OpenMode mode, std::span<const uint8_t> header) {
  const int handle = files.Open(path, mode);
  if (handle < 0) return -1;
  std::vector<uint8_t> start(header.begin(), header.end());
  start.resize(start.size() + kMarkerSize, 0);
  if (files.WriteAt(handle, start.data(), start.size(), 0) != static_cast<long>(start.size())) {
    // Not even the header fits: an empty packet would hold no mail anyway.
    (void)files.Close(handle);
    (void)files.Remove(path);
    return -1;
  }
  return Record(outbound, handle, path, static_cast<long>(header.size()));
}

OutboundPacket* FindPacket(OutboundCopies& outbound, int handle) {
  for (OutboundPacket& p : outbound.Packets) {
    if (p.handle == handle) return &p;
  }
  return nullptr;
}

OutboundPacket* FindPacketAt(OutboundCopies& outbound, std::string_view path) {
  for (OutboundPacket& p : outbound.Packets) {
    if (p.path == path) return &p;
  }
  return nullptr;
}

bool AnyGatheredMessages(const OutboundCopies& outbound) {
  return std::any_of(outbound.Packets.begin(), outbound.Packets.end(),
                     [](const OutboundPacket& p) { return !p.gathered.empty(); });
}

int EndPackedMessage(platform::FileSystem& files, OutboundCopies& outbound, OutboundPacket& packet,
                     size_t start) {
  packet.copies.emplace_back(outbound.CurrentMessage, packet.end + static_cast<long>(start));
  if (packet.gathered.size() < WriteSize(outbound.Packets.size())) return 0;
  return WritePacketFile(files, outbound, packet);
}

void TakeBackCopies(platform::FileSystem& files, OutboundPacket& packet, int message) {
  const auto from = std::find_if(packet.copies.begin(), packet.copies.end(),
                                 [&](const auto& c) { return c.first >= message; });
  if (from == packet.copies.end()) return;
  const long at = from->second;
  packet.copies.erase(from, packet.copies.end());
  if (at >= packet.end) {
    packet.gathered.resize(static_cast<size_t>(at - packet.end));
    return;
  }
  // Written already: the packet ends before it again. Shorter first, so that the end marker
  // goes where the file holds its room.
  packet.gathered.clear();
  const uint8_t marker[kMarkerSize] = {0, 0};
  if (files.Resize(packet.handle, at + kMarkerSize) == 0 &&
      files.WriteAt(packet.handle, marker, sizeof marker, at) == kMarkerSize) {
    packet.end = at;
  }
}

void CopiesSent(OutboundCopies& outbound) {
  for (OutboundPacket& p : outbound.Packets) p.copies.clear();
}

int WritePacketFile(platform::FileSystem& files, OutboundCopies& outbound, OutboundPacket& packet) {
  if (packet.gathered.empty()) return 0;
  std::vector<uint8_t>& out = packet.gathered;
  const size_t size = out.size();
  out.resize(size + kMarkerSize, 0);  // the new end marker
  const long wrote = files.WriteAt(packet.handle, out.data(), out.size(), packet.end);
  out.clear();
  if (wrote == static_cast<long>(size + kMarkerSize)) {
    packet.end += static_cast<long>(size);
    return 0;
  }
  // The copies that were gathered are lost; the file goes back to what it held.
  const auto lost = std::find_if(packet.copies.begin(), packet.copies.end(),
                                 [&](const auto& c) { return c.second >= packet.end; });
  if (lost != packet.copies.end()) {
    if (outbound.LostFrom < 0 || lost->first < outbound.LostFrom) outbound.LostFrom = lost->first;
    packet.copies.erase(lost, packet.copies.end());
  }
  const uint8_t marker[kMarkerSize] = {0, 0};
  (void)files.Resize(packet.handle, packet.end + kMarkerSize);
  (void)files.WriteAt(packet.handle, marker, sizeof marker, packet.end);
  return -1;
}

int ClosePacketFile(platform::FileSystem& files, OutboundCopies& outbound, int handle) {
  OutboundPacket* packet = FindPacket(outbound, handle);
  int result = packet != nullptr ? WritePacketFile(files, outbound, *packet) : 0;
  // What it took since the last flush point reaches the disk at the next, open or not.
  if (packet != nullptr && outbound.Durable) outbound.Durable->Wrote(packet->path);
  if (files.Close(handle) != 0) result = -1;
  Forget(outbound, handle);
  return result;
}

void DropPacketFile(platform::FileSystem& files, OutboundCopies& outbound, int handle) {
  (void)files.Close(handle);
  Forget(outbound, handle);
}

}  // namespace tarkel

// An outbound packet open for appending. Its file is a whole packet at every moment: the
// header, whole packed messages and the end marker. Messages are gathered in memory and
// written in one piece with an end marker behind them, over the old end marker; a write that
// does not get through whole is taken back. A packet that a run killed while writing left cut
// short is cut back to its last whole message when it is opened again.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "export/export_state.h"
#include "msgbase/packet_records.h"
#include "platform/platform.h"

namespace tarkel {

// Gathered messages are written once they pass this many bytes; with many packets open, once
// they pass their share of kPacketGatherRoom, but never fewer than kPacketWriteMinimum.
inline constexpr size_t kPacketWriteSize = 64 * 1024;
inline constexpr size_t kPacketGatherRoom = 2 * 1024 * 1024;
inline constexpr size_t kPacketWriteMinimum = 8 * 1024;

// Opens the existing packet at `path` read-write and records it in outbound.Packets. A packet that
// does not end in a whole message and the end marker is first cut back to the end of its last
// whole message and given the end marker there. `fixed` is the packed message header that every
// message of the packet starts with, attributes aside (type, origin and destination).
// Returns the handle, or -1 (nothing recorded).
int OpenPacketFile(platform::FileSystem& files, OutboundCopies& outbound, std::string_view path,
                   const PackedMessageHeader& fixed);

// Creates the packet at `path` (`mode` kCreate or kCreateKeep) holding `header` and the end
// marker, and records it. Returns the handle, or -1: a file that could not be written is
// removed again.
int CreatePacketFile(platform::FileSystem& files, OutboundCopies& outbound, std::string_view path,
                     platform::OpenMode mode, std::span<const uint8_t> header);

// The open packet of `handle`, or the one at `path` (as it was opened); nullptr when none.
// Opening or closing a packet moves the others: do not keep the pointer across that.
OutboundPacket* FindPacket(OutboundCopies& outbound, int handle);
OutboundPacket* FindPacketAt(OutboundCopies& outbound, std::string_view path);

// True when an open packet holds gathered messages that are not written yet.
bool AnyGatheredMessages(const OutboundCopies& outbound);

// Call after a whole packed message of message outbound.CurrentMessage was appended to
// packet.gathered from offset `start` on: notes the copy and writes the gathered messages once
// they pass the size above. 0, or -1 as for WritePacketFile.
int EndPackedMessage(platform::FileSystem& files, OutboundCopies& outbound, OutboundPacket& packet,
                     size_t start);

// Takes back the copies of messages from scan index `message` on that `packet` took since its
// copies were last taken as sent: drops them from what it gathered, and cuts the file back to
// before the first of them (end marker and all; this needs no room on the disk).
void TakeBackCopies(platform::FileSystem& files, OutboundPacket& packet, int message);
// The copies of every open packet count as sent: none can be taken back any more.
void CopiesSent(OutboundCopies& outbound);

// Writes the gathered messages with the end marker behind them. 0; or -1 when the write did not
// get through whole: the file is then cut back to what it held before (its end marker
// included), the gathered messages are dropped and outbound.LostFrom takes in the first of them.
// Written copies can still be taken back (TakeBackCopies) until CopiesSent.
int WritePacketFile(platform::FileSystem& files, OutboundCopies& outbound, OutboundPacket& packet);

// Writes what is gathered (as WritePacketFile), closes the packet and forgets it. 0, or -1
// when gathered messages were lost or the close failed.
int ClosePacketFile(platform::FileSystem& files, OutboundCopies& outbound, int handle);
// Closes the packet without writing what it gathered, and forgets it.
void DropPacketFile(platform::FileSystem& files, OutboundCopies& outbound, int handle);

// Where the end marker of the packet open as `handle` (`size` bytes) belongs: after its last
// whole packed message (the 14-byte fixed part and five NUL-ended strings), or where an end
// marker already stands. The 58-byte header is taken as it is.
long WholePacketEnd(platform::FileSystem& files, int handle, long size);

}  // namespace tarkel

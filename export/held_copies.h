// Stored copies held back until every outbound copy of their message is on the disk. The
// stored copy's SEEN-BY lines name the nodes that have the message; written while its packed
// copies still wait in memory, a run that ends early (killed, or on a full disk) would leave
// it naming nodes that never got it, and the next run would not send it to them again. So the
// stored copies wait for the packets to be written, a few dozen messages at a time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "config/area_table.h"
#include "export/export_state.h"
#include "run/command_context.h"

namespace tarkel {

// At most this many stored copies wait; then the packets are written and the copies with them.
inline constexpr size_t kHeldCopiesLimit = 32;
// Where flush points reach a disk, each such write costs one: more copies wait, and they wait for the limit
// even when no packet gathers anything (a copy whose packets are written still waits for them
// to reach the disk). After a kill, the messages of copies that waited go again.
inline constexpr size_t kDurableHeldCopiesLimit = 256;

// Holds the stored copy `copy` of message outbound.CurrentMessage, whose file `path` is open as
// `handle` and read as `original`. The contents of the four are taken over (`handle` becomes
// -1). When kHeldCopiesLimit copies wait, or no packet gathers anything, the packets and the
// held copies are written (FlushOutbound); where flush points reach a disk, when
// kDurableHeldCopiesLimit copies wait. Returns 0, or -1 when a packet write lost copies.
int HoldStoredCopy(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area,
                   std::string& path, int& handle, StoredCopy& copy,
                   std::vector<uint8_t>& original);

// Writes the gathered messages of every open packet of `area`, then the held stored copies in
// their order: those of messages before outbound.LostFrom. The others are dropped, and the packets'
// copies of their messages are taken back: they go out with the next run. From then on the
// packets' copies count as sent. Returns 0, or -1 when outbound.LostFrom is set.
int FlushOutbound(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area);

// The flush point: the packets open now, and the packets and netmail copies made or written
// since the last flush point, reach the disk, with the names of their folders. Whatever
// stands for their mail being sent (a stored copy, a mark, a changed stored message) comes
// only after it, so that after a power cut every message is sent at least once. 0; or -1 after
// reporting the failure, when the disk did not take them.
int FlushSentCopies(CommandContext& ctx, OutboundCopies& outbound);

// For an open that found no file handle free: when stored copies are held, writes them out
// with the packets (FlushOutbound), which gives their files' handles back. True when it did, so
// that the open is worth another try; a packet write that failed shows in outbound.LostFrom.
bool FreeHeldHandles(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area);

}  // namespace tarkel

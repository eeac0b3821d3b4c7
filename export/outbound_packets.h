// The outbound writer: one copy of the prepared message for one destination, either as a new
// netmail message in the netmail directory or appended to the destination's packet file, and
// the table of open packets (with its eviction rule when no file handle is left).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/area_table.h"
#include "driver/command_context.h"
#include "export/export_state.h"
#include "msgbase/stored_message.h"

namespace tarkel {

// The stored header at the start of state.MessageBuffer, decoded, and written back.
StoredMessageHeader HeaderOf(const ExportState& state);
void PutHeader(ExportState& state, const StoredMessageHeader& header);

// Node index that stands for "the destination in the message header" (routed netmail).
inline constexpr int kHeaderDestination = -1;

// Writes one outbound copy of the message in state.MessageBuffer (header, AreaLine, the first
// TextLength text bytes, OriginLine, ControlBlock) for node `node_index` of `area`, or for the
// header's destination when it is kHeaderDestination. Returns 0, or 1 after reporting the
// failure.
int WriteOutboundCopy(CommandContext& ctx, ExportState& state, AreaEntry& area, int node_index);

// Netmail mode: the copy as message NetmailLastNumber + 1 of the netmail directory.
int WriteNetmailCopy(CommandContext& ctx, ExportState& state, AreaEntry& area, int node_index);
// Packet mode: the copy appended to the packet of node `node_index`; the packet stays open.
int AppendToPacket(CommandContext& ctx, ExportState& state, AreaEntry& area, int node_index);
// Packet mode, routed netmail: the copy appended to the packet of the header's destination,
// which is finished at once.
int RoutePacketMessage(CommandContext& ctx, ExportState& state);

// The open packet of node `node_index` of `area` (opened, created or reopened as needed and
// recorded in area.PacketHandles), or -1. A .OUT packet is opened only under the node's busy
// flag (arcmail/busy_flag.h), held until the packet is finished; -1 also when the mailer keeps
// the flag through the wait.
int OpenNodePacket(CommandContext& ctx, ExportState& state, AreaEntry& area, int node_index);
// The packet of the destination in the header of state.MessageBuffer, opened for appending,
// or -1. The caller finishes it. A .OUT packet comes with its busy flag, as above.
int OpenRoutePacket(CommandContext& ctx, ExportState& state);

// Finishes the open packet of node `index` of `area`: writes the EndMarker, closes it, releases
// its busy flag and sets its PacketHandles entry to -1. Does nothing when the node has no open
// packet.
void FinishPacket(CommandContext& ctx, AreaEntry& area, int index);

// The directory for packets of nodes in `zone`: OutboundDir, or with DirectOutbound (and no
// flow files) for a foreign zone OutboundDir with its final separator replaced by ".%03x/".
std::string ZoneOutboundDir(const CommandContext& ctx, int zone);
// "<dir><net %04x><node %04x>.OUT" (DirectOutbound without flow files) or ".FS$".
std::string PacketFileName(const CommandContext& ctx, std::string_view dir, int16_t net,
                           int16_t node);

// Writes OriginLine and ControlBlock to `handle`; 0, or 1 after ReportDiskFull with an empty
// path (the file is then closed).
int WriteControlTail(CommandContext& ctx, const ExportState& state, int handle);
// Closes `handle` (unless it is negative: already closed), removes `path` when it is not
// empty, and prints the disk-full line with the path.
void ReportDiskFull(CommandContext& ctx, int handle, std::string_view path);

// The 58 header bytes of a new packet for net/node: the template with the destination, the
// password of the last matching -PASSWORD entry, and the full year in the year word.
std::array<uint8_t, 58> NewPacketHeader(const CommandContext& ctx, const ExportState& state,
                                        int16_t net, int16_t node);

}  // namespace tarkel

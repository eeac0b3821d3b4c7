// The outbound writer: one copy of the prepared message for one destination, either as a new
// netmail message in the netmail directory or appended to the destination's packet file, and
// the table of open packets (with its eviction rule when no file handle is left).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "arcmail/busy_flag.h"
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
// Packet mode, routed netmail: the copy appended to the packet of the header's destination and
// written at once; a packet opened for it is closed again. (When the destination's packet is
// open for `area` already, the message joins it.)
int RoutePacketMessage(CommandContext& ctx, ExportState& state, AreaEntry& area);

// The open packet of node `node_index` of `area` (opened, created or reopened as needed and
// recorded in area.PacketHandles), or -1. A .OUT packet is opened only under the node's busy
// flag (arcmail/busy_flag.h), held until the packet is finished; while the mailer keeps the
// flag through the wait, the node's waiting packet (WaitingPacketName) is opened instead.
int OpenNodePacket(CommandContext& ctx, ExportState& state, AreaEntry& area, int node_index);
// For .OUT packets: a run killed while it wrote left its busy flags on the nodes it was writing
// for, and perhaps their packets cut short. For every node of the areas whose flag is such a
// one, the packet is made whole again (see OpenPacketFile) and the flag removed, so that the
// mailer sends what is there even when no new mail for the node comes. A flag's draft that
// such a run left (arcmail/busy_flag.h) is removed.
void RecoverNodesOfDeadRuns(CommandContext& ctx, ExportState& state);

// "<dir><net %04x><node %04x>.WT$": where the copies for a node go while the mailer keeps it
// busy past the wait (.OUT packets only). The mailer does not read it; DeliverWaitingPackets
// hands what it holds to the node's .OUT packet in a later run.
std::string WaitingPacketName(std::string_view dir, int16_t net, int16_t node);

// For .OUT packets: every waiting packet of a node of the areas goes into the node's .OUT
// packet (renamed to it when there is none), under the node's flag, and is removed. A node
// that the mailer keeps busy through `wait` keeps its waiting packet and is noted in
// state.BusyNodes.
void DeliverWaitingPackets(CommandContext& ctx, ExportState& state, const BusyFlagWait& wait);

// The packet of the destination in the header of state.MessageBuffer, opened for appending,
// or -1. The caller finishes it. A .OUT packet comes with its busy flag, or is the waiting
// packet, as above.
int OpenRoutePacket(CommandContext& ctx, ExportState& state, AreaEntry& area);

// Finishes the open packet of node `index` of `area`: writes what it gathered (the end marker is
// on the disk already), closes it, releases its busy flag and sets its PacketHandles entry to
// -1, and those of the other nodes that share it. Does nothing when the node has no open
// packet. Gathered messages that cannot be written are reported with the disk-full line and
// counted in state.LostFrom.
void FinishPacket(CommandContext& ctx, ExportState& state, AreaEntry& area, int index);

// Writes the gathered messages of every open packet. A packet that cannot take them is reported
// with the disk-full line, closed as it stands (whole) and forgotten by `area`; state.LostFrom
// takes in its first lost message.
void WriteOpenPackets(CommandContext& ctx, ExportState& state, AreaEntry& area);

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

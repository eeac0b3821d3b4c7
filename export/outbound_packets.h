// The outbound writer: one copy of the prepared message for one destination, either as a new
// netmail message in the netmail directory or appended to the destination's packet file, and
// the table of open packets (with its eviction rule when no file handle is left).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "arcmail/busy_flag.h"
#include "config/area_table.h"
#include "export/export_state.h"
#include "msgbase/packet_records.h"
#include "msgbase/stored_message.h"
#include "run/command_context.h"

namespace tarkel {

// The stored header at the start of message.MessageBuffer, decoded, and written back.
StoredMessageHeader HeaderOf(const MessageState& message);
void PutHeader(MessageState& message, const StoredMessageHeader& header);

// Node index that stands for "the destination in the message header" (routed netmail).
inline constexpr int kHeaderDestination = -1;

// Writes one outbound copy of the message in message.MessageBuffer (header, scan.AreaLine, the
// first TextLength text bytes, OriginLine, ControlBlock) for node `node_index` of `area`, or for
// the header's destination when it is kHeaderDestination. True when written; false after
// reporting the failure.
bool WriteOutboundCopy(CommandContext& ctx, OutboundCopies& outbound, const AreaScanState& scan,
                       MessageState& message, AreaEntry& area, int node_index);

// Netmail mode: the copy as message NetmailLastNumber + 1 of the netmail directory. The header
// in message.MessageBuffer takes the destination and the outbound attributes. The copy's name
// goes into `durable` (when there is one), to reach the disk at the next flush point.
bool WriteNetmailCopy(CommandContext& ctx, const AreaScanState& scan, MessageState& message,
                      AreaEntry& area, int node_index, platform::DurableBatch* durable);
// Packet mode: the copy appended to the packet of node `node_index`; the packet stays open.
bool AppendToPacket(CommandContext& ctx, OutboundCopies& outbound, const AreaScanState& scan,
                    const MessageState& message, AreaEntry& area, int node_index);
// Packet mode, routed netmail: the copy appended to the packet of the header's destination and
// written at once; a packet opened for it is closed again. (When the destination's packet is
// open for `area` already, the message joins it.)
bool RoutePacketMessage(CommandContext& ctx, OutboundCopies& outbound, const MessageState& message,
                        AreaEntry& area);

// The open packet of node `node_index` of `area` (opened, created or reopened as needed and
// recorded in area.PacketHandles), or -1. A .OUT packet is opened only under the node's busy
// flag (arcmail/busy_flag.h), which its OutboundPacket holds until the packet is finished;
// while the mailer keeps the flag through the wait, the node's waiting packet
// (WaitingPacketName) is opened instead.
int OpenNodePacket(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area,
                   int node_index);
// For .OUT packets: a run killed while it wrote left its busy flags on the nodes it was writing
// for, and perhaps their packets cut short. For every node of the areas whose flag is such a
// one, the packet is made whole again (see OpenPacketFile) and the flag removed, so that the
// mailer sends what is there even when no new mail for the node comes. A flag's draft that
// such a run left (arcmail/busy_flag.h) is removed.
void RecoverNodesOfDeadRuns(CommandContext& ctx, OutboundCopies& outbound);

// "<dir><net %04x><node %04x>.WT$": where the copies for a node go while the mailer keeps it
// busy past the wait (.OUT packets only). The mailer does not read it; DeliverWaitingPackets
// hands what it holds to the node's .OUT packet in a later run.
std::string WaitingPacketName(std::string_view dir, int16_t net, int16_t node);

// For .OUT packets: every waiting packet of a node of the areas goes into the node's .OUT
// packet (renamed to it when there is none), under the node's flag, and is removed. A node
// that the mailer keeps busy through `wait` keeps its waiting packet and is noted in
// outbound.BusyNodes.
void DeliverWaitingPackets(CommandContext& ctx, OutboundCopies& outbound,
                           const BusyFlagWait& wait);

// The packet of the destination in the header of message.MessageBuffer, opened for appending,
// or -1. The caller finishes it. A .OUT packet comes with its busy flag, or is the waiting
// packet, as above.
int OpenRoutePacket(CommandContext& ctx, OutboundCopies& outbound, const MessageState& message,
                    AreaEntry& area);

// Finishes the open packet of node `index` of `area`: writes what it gathered (the end marker is
// on the disk already), closes it, releases its busy flag and sets its PacketHandles entry to
// -1, and those of the other nodes that share it. Does nothing when the node has no open
// packet. Gathered messages that cannot be written are reported with the disk-full line and
// counted in outbound.LostFrom.
void FinishPacket(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area, int index);

// Writes the gathered messages of every open packet. A packet that cannot take them is reported
// with the disk-full line, closed as it stands (whole) and forgotten by `area`;
// outbound.LostFrom takes in its first lost message.
void WriteOpenPackets(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area);

// The directory for packets of nodes in `zone`: OutboundDir, or with DirectOutbound (and no
// flow files) for a foreign zone OutboundDir with its final separator replaced by ".%03x/".
std::string ZoneOutboundDir(const CommandContext& ctx, int zone);
// "<dir><net %04x><node %04x>.OUT" (DirectOutbound without flow files) or ".FS$".
std::string PacketFileName(const CommandContext& ctx, std::string_view dir, int16_t net,
                           int16_t node);

// Writes OriginLine and ControlBlock to `handle`; true, or false after ReportDiskFull with an
// empty path (the file is then closed).
bool WriteControlTail(CommandContext& ctx, const MessageState& message, int handle);
// Closes `handle` (unless it is negative: already closed), removes `path` when it is not
// empty, and prints the disk-full line with the path.
void ReportDiskFull(CommandContext& ctx, int handle, std::string_view path);

// The header of a new packet for net/node: `packet_template` with the destination, the
// password of the last matching -PASSWORD entry, and the full year in the year word.
PacketHeader NewPacketHeader(const CommandContext& ctx, const PacketHeader& packet_template,
                             int16_t net, int16_t node);

}  // namespace tarkel

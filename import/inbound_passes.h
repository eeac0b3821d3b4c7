// The passes of the import command that find packets and archives: every *.PKT of a
// directory goes to the packet tosser, and every ARCmail archive of the inbound directory is
// unpacked into the current directory by the archiver and its packets tossed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/node_address.h"
#include "import/import_state.h"
#include "import/packet_tosser.h"
#include "run/command_context.h"
#include "run/outcome.h"

namespace tarkel {

// Tosses every file matching "*.PKT" in `directory`: a done packet is deleted, a rejected
// one renamed to *.BAD (or stepped over when it cannot be). A packet that could not be
// removed afterwards, or that the journal knows was tossed but not removed, is left alone
// (state.LeftAlone). `any_done` becomes true when at least one packet was tossed to its end.
// `sending`: the archive's node, for packets just unpacked from it.
Outcome TossDirectory(CommandContext& ctx, ImportState& state, std::string_view directory,
                      std::optional<NodeAddress> sending, bool& any_done);

// What happens to a packet after its toss: deleted when done (at the next flush point where
// there is a state.Durable, which keeps it in state.DonePackets until then), else kept as *.BAD when its name
// allows (printing "Problem with packet ..."). False when it stays under its own name. The
// journal's packet is then handled; a done packet that could not be deleted is kept in the
// journal, so that it is never tossed again.
bool PutAwayPacket(CommandContext& ctx, ImportState& state, const std::string& path,
                   PacketResult result);

// The flush point: the message files, rings and journal written since the last one are made
// durable, and then the packets tossed to their end since then are removed (as PutAwayPacket
// would have). When the flush fails they stay, and the journal with them.
void FlushThenRemove(CommandContext& ctx, ImportState& state);

// The names of the files matching "*.PKT" in `directory`.
std::vector<std::string> PacketNames(CommandContext& ctx, std::string_view directory);

// An archive is told from another of its name by its size and its first bytes.
inline constexpr size_t kArchiveIdentityBytes = 512;

// What happens to an archive once its packets were tossed: kept when the archiver failed or
// no packet of it was done (printing "No ARCmail packets ..."), else deleted. False when it
// stays. An archive whose packets were done but that cannot be deleted goes into the journal,
// so that it is never unpacked again.
bool PutAwayArchive(CommandContext& ctx, ImportState& state, const std::string& path,
                    bool unpacked, bool any_done);

// True for an ARCmail archive name: eight hexadecimal digits, and a letter or a digit last.
bool IsArcmailName(std::string_view name);
// The node an archive came from: its name's two four-digit hexadecimal differences added to
// the primary net and node, in 16-bit arithmetic.
NodeAddress ArcmailSender(std::string_view name, int16_t primary_net, int16_t primary_node);

// The node that the packets of an archive whose name decodes to `decoded` count as sent by:
// that node when the areas file names it, else none, so that each packet's header names its
// sender as for a loose packet (some mailers name their archives by a serial number).
std::optional<NodeAddress> BundleSender(const CommandContext& ctx, NodeAddress decoded);

// Unpacks the ARCmail archives of the inbound directory, day code by day code, with the
// archiver command ctx.settings.ArchiverWords, and tosses the packets they held.
Outcome UnpackArcmail(CommandContext& ctx, ImportState& state);

}  // namespace tarkel

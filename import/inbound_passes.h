// The passes of the import command that find packets and archives: every *.PKT of a
// directory goes to the packet tosser, and every ARCmail archive of the inbound directory is
// unpacked into the current directory by the archiver and its packets tossed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/node_address.h"
#include "driver/command_context.h"
#include "driver/outcome.h"
#include "import/import_state.h"

namespace tarkel {

// Tosses every file matching "*.PKT" in `directory`: a done packet is deleted, a rejected
// one renamed to *.BAD (or stepped over when it cannot be). `tossed` becomes 0 when at least
// one packet was tossed to its end, else 1. `sending`: the archive's node, for packets just
// unpacked from it.
Outcome TossDirectory(CommandContext& ctx, ImportState& state, std::string_view directory,
                      std::optional<NodeAddress> sending, int& tossed);

// True for an ARCmail archive name: eight hexadecimal digits, and a letter or a digit last.
bool IsArcmailName(std::string_view name);
// The node an archive came from: its name's two four-digit hexadecimal differences added to
// the primary net and node, in 16-bit arithmetic.
NodeAddress ArcmailSender(std::string_view name, int16_t primary_net, int16_t primary_node);

// Unpacks the ARCmail archives of the inbound directory, day code by day code, with the
// archiver command ctx.settings.ArchiverWords, and tosses the packets they held.
Outcome UnpackArcmail(CommandContext& ctx, ImportState& state);

}  // namespace tarkel

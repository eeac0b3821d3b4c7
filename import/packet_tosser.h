// The packet tosser: brings every message of one packet into the message base. Netmail goes
// to the netmail directory, echomail for other systems to ROUTETHRU, echomail for this
// system to its conference area through the echo store, and what that refuses to BAD_MSGS.
#pragma once

#include <optional>
#include <string_view>

#include "config/node_address.h"
#include "driver/command_context.h"
#include "driver/outcome.h"
#include "import/import_state.h"

namespace tarkel {

enum class PacketResult {
  kDone,      // read to its end; the packet can be deleted
  kRejected,  // to be kept as *.BAD: not opened, wrong password, damaged, or mail in it lost
};

// Tosses the packet at `path`. `sending` is the node an ARCmail archive came from, for the
// packets unpacked from it; otherwise the packet header's origin is the sending node. A
// fatal outcome (a conference area file that cannot be written) leaves the packet as it is.
Outcome TossPacket(CommandContext& ctx, ImportState& state, std::string_view path,
                   std::optional<NodeAddress> sending, PacketResult& result);

}  // namespace tarkel

// The packet tosser: brings every message of one packet into the message base. Netmail goes
// to the netmail directory, echomail for other systems to ROUTETHRU, echomail for this
// system to its conference area through the echo store, and what that refuses to BAD_MSGS.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/node_address.h"
#include "import/import_state.h"
#include "msgbase/packet_records.h"
#include "run/command_context.h"
#include "run/outcome.h"

namespace tarkel {

enum class PacketResult {
  kDone,      // read to its end; the packet can be deleted
  kRejected,  // to be kept as *.BAD: not opened, wrong password, damaged, or mail in it lost
};

// Where the toss of a packet that an earlier run was killed in goes on.
struct PacketResume {
  uint64_t Offset = PacketHeader::kSize;  // the first message not known to be stored
  int Number = 1;                          // its number within the packet
  // Messages before it that could not be stored (their first byte and number): they are
  // tried again first.
  std::vector<std::pair<uint64_t, int>> Retry;
};

// Tosses the packet at `path`. `sending` is the node an ARCmail archive came from, for the
// packets unpacked from it; otherwise the packet header's origin is the sending node. A
// fatal outcome (a conference area file that cannot be written) leaves the packet as it is.
// The duplicate rings are state.Dups when set (written by their owner), else the packet's own,
// written at its end. The run's journal, when there is one, follows the toss. With `resume`,
// the toss goes on where an earlier run stopped (the caller has put the keys of what that run
// stored back into state.Dups).
Outcome TossPacket(CommandContext& ctx, ImportState& state, std::string_view path,
                   std::optional<NodeAddress> sending, PacketResult& result,
                   const PacketResume* resume = nullptr);

}  // namespace tarkel

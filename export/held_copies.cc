// Stored copies that wait for the packets holding their message's copies to be written.
#include "export/held_copies.h"

#include <utility>

#include "export/control_lines.h"
#include "export/outbound_packets.h"
#include "export/packet_file.h"

namespace tarkel {
namespace {

// The copies of messages from outbound.LostFrom on come out of the packets: those messages go out
// with the next run, and only once.
void TakeBackLostMessages(CommandContext& ctx, OutboundCopies& outbound) {
  if (outbound.LostFrom < 0) return;
  for (OutboundPacket& packet : outbound.Packets) {
    TakeBackCopies(ctx.os.files, packet, outbound.LostFrom);
  }
}

}  // namespace

int HoldStoredCopy(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area,
                   std::string& path, int& handle, StoredCopy& copy,
                   std::vector<uint8_t>& original) {
  if (outbound.HeldCopies.size() <= outbound.HeldCount) outbound.HeldCopies.emplace_back();
  HeldCopy& held = outbound.HeldCopies[outbound.HeldCount++];
  held.message = outbound.CurrentMessage;
  // Swapped, not copied: the slot's old room comes back to the caller for the next message.
  std::swap(held.path, path);
  std::swap(held.copy, copy);
  std::swap(held.original, original);
  held.handle = handle;
  handle = -1;
  if (outbound.HeldCount < kHeldCopiesLimit && AnyGatheredMessages(outbound)) return 0;
  return FlushOutbound(ctx, outbound, area);
}

int FlushOutbound(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area) {
  TakeBackLostMessages(ctx, outbound);  // before they take room on the disk for nothing
  WriteOpenPackets(ctx, outbound, area);
  TakeBackLostMessages(ctx, outbound);
  CopiesSent(outbound);
  for (size_t i = 0; i < outbound.HeldCount; ++i) {
    HeldCopy& held = outbound.HeldCopies[i];
    if (outbound.LostFrom >= 0 && held.message >= outbound.LostFrom) {
      if (held.handle >= 0) (void)ctx.io.fast_close(held.handle);
      held.handle = -1;
      continue;
    }
    (void)CommitStoredCopy(ctx, held.path, held.handle, held.copy, held.original);
  }
  outbound.HeldCount = 0;
  return outbound.LostFrom < 0 ? 0 : -1;
}

bool FreeHeldHandles(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area) {
  if (outbound.HeldCount == 0) return false;
  (void)FlushOutbound(ctx, outbound, area);
  return true;
}

}  // namespace tarkel

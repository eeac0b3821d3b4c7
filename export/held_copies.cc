// Stored copies that wait for the packets holding their message's copies to be written.
#include "export/held_copies.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "export/control_lines.h"
#include "export/outbound_packets.h"
#include "export/packet_file.h"
#include "platform/failure_report.h"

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

int FlushSentCopies(CommandContext& ctx, OutboundCopies& outbound) {
  if (!outbound.Durable) return 0;
  for (const OutboundPacket& packet : outbound.Packets) outbound.Durable->Wrote(packet.path);
  if (outbound.Durable->Flush() == 0) return 0;
  // A flush opens what it flushes. With no file handle left, the held stored copies give
  // theirs back (they are opened again to be written).
  if (errno == EMFILE || errno == ENFILE) {
    for (size_t i = 0; i < outbound.HeldCount; ++i) {
      HeldCopy& held = outbound.HeldCopies[i];
      if (held.handle >= 0) (void)ctx.io.fast_close(held.handle);
      held.handle = -1;
    }
    if (outbound.Durable->Flush() == 0) return 0;
  }
  platform::ReportFailure("flush", outbound.Durable->failed_path(), errno);
  std::fprintf(ctx.log, "\n%s Could not write - Disk Full???\n", "");
  return -1;
}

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
  const bool flushing = outbound.Durable && ctx.os.files.Flushing();
  const bool wait =
      flushing ? outbound.HeldCount < kDurableHeldCopiesLimit
               : outbound.HeldCount < kHeldCopiesLimit && AnyGatheredMessages(outbound);
  if (wait) return 0;
  return FlushOutbound(ctx, outbound, area);
}

int FlushOutbound(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area) {
  TakeBackLostMessages(ctx, outbound);  // before they take room on the disk for nothing
  WriteOpenPackets(ctx, outbound, area);
  TakeBackLostMessages(ctx, outbound);
  CopiesSent(outbound);
  // Copies that may not be on the disk: their messages keep their stored copies and go again.
  if (FlushSentCopies(ctx, outbound) != 0 && outbound.LostFrom < 0) {
    outbound.LostFrom =
        outbound.HeldCount > 0 ? outbound.HeldCopies[0].message : outbound.CurrentMessage;
  }
  for (size_t i = 0; i < outbound.HeldCount; ++i) {
    HeldCopy& held = outbound.HeldCopies[i];
    if (outbound.LostFrom >= 0 && held.message >= outbound.LostFrom) {
      if (held.handle >= 0) (void)ctx.io.fast_close(held.handle);
      held.handle = -1;
      continue;
    }
    (void)CommitStoredCopy(ctx, held.path, held.handle, held.copy, held.original);
    // On the disk with the next flush point.
    if (outbound.Durable) outbound.Durable->Created(held.path);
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

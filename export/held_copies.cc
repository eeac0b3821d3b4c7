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

// The copies of messages from st.LostFrom on come out of the packets: those messages go out
// with the next run, and only once.
void TakeBackLostMessages(CommandContext& ctx, ExportState& st) {
  if (st.LostFrom < 0) return;
  for (OutboundPacket& packet : st.Packets) TakeBackCopies(ctx.os.files, packet, st.LostFrom);
}

}  // namespace

int FlushSentCopies(CommandContext& ctx, ExportState& st) {
  if (!st.Durable) return 0;
  for (const OutboundPacket& packet : st.Packets) st.Durable->Wrote(packet.path);
  if (st.Durable->Flush() == 0) return 0;
  // A flush opens what it flushes. With no file handle left, the held stored copies give
  // theirs back (they are opened again to be written).
  if (errno == EMFILE || errno == ENFILE) {
    for (size_t i = 0; i < st.HeldCount; ++i) {
      HeldCopy& held = st.HeldCopies[i];
      if (held.handle >= 0) (void)ctx.io.fast_close(held.handle);
      held.handle = -1;
    }
    if (st.Durable->Flush() == 0) return 0;
  }
  platform::ReportFailure("flush", st.Durable->failed_path(), errno);
  std::fprintf(ctx.log, "\n%s Could not write - Disk Full???\n", "");
  return -1;
}

int HoldStoredCopy(CommandContext& ctx, ExportState& st, AreaEntry& area, std::string& path,
                   int& handle, StoredCopy& copy, std::vector<uint8_t>& original) {
  if (st.HeldCopies.size() <= st.HeldCount) st.HeldCopies.emplace_back();
  HeldCopy& held = st.HeldCopies[st.HeldCount++];
  held.message = st.CurrentMessage;
  // Swapped, not copied: the slot's old room comes back to the caller for the next message.
  std::swap(held.path, path);
  std::swap(held.copy, copy);
  std::swap(held.original, original);
  held.handle = handle;
  handle = -1;
  if (st.HeldCount < kHeldCopiesLimit && AnyGatheredMessages(st)) return 0;
  return FlushOutbound(ctx, st, area);
}

int FlushOutbound(CommandContext& ctx, ExportState& st, AreaEntry& area) {
  TakeBackLostMessages(ctx, st);  // before they take room on the disk for nothing
  WriteOpenPackets(ctx, st, area);
  TakeBackLostMessages(ctx, st);
  CopiesSent(st);
  // Copies that may not be on the disk: their messages keep their stored copies and go again.
  if (FlushSentCopies(ctx, st) != 0 && st.LostFrom < 0) {
    st.LostFrom = st.HeldCount > 0 ? st.HeldCopies[0].message : st.CurrentMessage;
  }
  for (size_t i = 0; i < st.HeldCount; ++i) {
    HeldCopy& held = st.HeldCopies[i];
    if (st.LostFrom >= 0 && held.message >= st.LostFrom) {
      if (held.handle >= 0) (void)ctx.io.fast_close(held.handle);
      held.handle = -1;
      continue;
    }
    (void)CommitStoredCopy(ctx, held.path, held.handle, held.copy, held.original);
    if (st.Durable) st.Durable->Created(held.path);  // on the disk with the next flush point
  }
  st.HeldCount = 0;
  return st.LostFrom < 0 ? 0 : -1;
}

bool FreeHeldHandles(CommandContext& ctx, ExportState& st, AreaEntry& area) {
  if (st.HeldCount == 0) return false;
  (void)FlushOutbound(ctx, st, area);
  return true;
}

}  // namespace tarkel

// The area scanner: one pass over the messages of an area above its high-water mark.
#include "export/area_scanner.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "export/control_lines.h"
#include "export/held_copies.h"
#include "export/high_water_mark.h"
#include "export/outbound_packets.h"
#include "export/private_replies.h"
#include "msgbase/message_dir.h"
#include "msgbase/stored_message.h"
#include "msgbase/text.h"
#include "platform/failure_report.h"

namespace tarkel {
namespace {

using platform::OpenMode;

constexpr size_t kHeaderSize = StoredMessageHeader::kSize;
constexpr size_t kDateMarkerAt = 163;  // last byte of the date text field
constexpr size_t kDateStampsAt = 176, kDateStampsSize = 8;

constexpr uint16_t kMsgFileRequest = 0x0800;
constexpr uint16_t kMsgUpdateRequest = 0x8000;
// Attributes that keep a routed message here: it names or asks for files.
constexpr uint16_t kRoutedSkip = kMsgFileAttached | kMsgFileRequest | kMsgUpdateRequest | kMsgSent;

// What became of one message; the scan goes on with the next one unless told otherwise.
enum class Step { kNext, kCopyFailed, kFatal };

// The scan of one area: the state every step of a message needs.
struct Scan {
  Scan(CommandContext& c, ExportCommandState& command_in, AreaScanState& area_state_in,
       MessageState& message, OutboundCopies& outbound_in, AreaEntry& a)
      : ctx(c), command(command_in), area_state(area_state_in), st(message),
        outbound(outbound_in), area(a) {}
  CommandContext& ctx;
  ExportCommandState& command;
  AreaScanState& area_state;
  MessageState& st;  // the message being examined
  OutboundCopies& outbound;
  AreaEntry& area;
  int number = 0;    // the current message
  std::string path;  // its file
  int handle = -1;   // its open file, or -1
  // The message file as it was read: what a failed update of the stored copy puts back.
  std::vector<uint8_t> original;
  // The stored copy, written only once every copy is on the disk, so that a message whose
  // sending failed (or whose run was cut short) is sent again by the next run.
  StoredCopy stored;
};

void KeepOriginal(Scan& scan) {
  const uint8_t* bytes = scan.st.MessageBuffer.data();
  scan.original.assign(bytes, bytes + scan.st.MessageLength);
}


void BuildAreaLine(const CommandContext& ctx, AreaScanState& st, const std::string& tag) {
  st.AreaLine = ctx.settings.KludgeLines ? "\001AREA: " + tag + "\r" : "AREA:" + tag + "\r";
  st.AreaLineTag = tag;
}

void CloseMessage(Scan& scan) {
  if (scan.handle >= 0) (void)scan.ctx.io.fast_close(scan.handle);
  scan.handle = -1;
}


// Blanks and SOH bytes, then "NOECHO": a message that never leaves the system.
bool IsNoEcho(const MessageState& st) {
  const uint8_t* b = st.MessageBuffer.data();
  const size_t end = st.MessageLength;
  size_t p = kHeaderSize;
  while (p < end && (b[p] == 0x01 || IsBlank(b[p] & 0x7F))) ++p;
  return end - kHeaderSize >= 6 && p + 6 <= end && std::memcmp(b + p, "NOECHO", 6) == 0;
}

// The from-name that a message goes out with: the sysop's name for the sysop's own
// messages, the origin named for messages written elsewhere without a name of their own.
void ApplyFromNameRule(const CommandContext& ctx, StoredMessageHeader& header, bool forwarded) {
  const std::string from = FieldText(header.FromUser);
  const bool is_sysop = EqualsIgnoreCase(from, "sysop");
  const bool local = (header.Attributes & kMsgLocal) != 0;
  char name[160];
  if (forwarded) {
    if (!is_sysop) return;
    if (local) {
      CopyToField(header.FromUser, ctx.kept.SysopName);
    } else {
      std::snprintf(name, sizeof name, "Sysop (Apparently From %d/%d)", header.OrigNet,
                    header.OrigNode);
      CopyToField(header.FromUser, name);
    }
  } else if (local) {
    if (is_sysop) CopyToField(header.FromUser, ctx.kept.SysopName);
  } else {
    std::snprintf(name, sizeof name, "%s Of %d/%d", from.c_str(), header.OrigNet,
                  header.OrigNode);
    CopyToField(header.FromUser, name);  // cut to the field's 35 characters
  }
}

// The header every echomail copy goes out with: from us, kill-sent, private kept, no replies.
void SetOutgoingHeader(const CommandContext& ctx, MessageState& st) {
  StoredMessageHeader header = HeaderOf(st);
  header.OrigNet = ctx.config.Nets[0];
  header.OrigNode = ctx.config.Nodes[0];
  header.Attributes = static_cast<uint16_t>((header.Attributes & kMsgPrivate) | kMsgKillSent);
  header.ReplyTo = 0;
  header.NextReply = 0;
  PutHeader(st, header);
}

void PrintProgress(const Scan& scan, int net, int node) {
  if (!scan.ctx.settings.ShowProgress) return;
  std::fprintf(scan.ctx.log, "\r%s:%04d.MSG -=> Node %4d/%-4d", scan.area.Tag.c_str(),
               scan.number, net, node);
}

Step SendRoutedNetmail(Scan& scan) {
  CommandContext& ctx = scan.ctx;
  MessageState& st = scan.st;
  StoredMessageHeader header = HeaderOf(st);
  if (IsOwnAddress(ctx.config, header.DestNet, header.DestNode)) return Step::kNext;
  if (header.Attributes & kRoutedSkip) return Step::kNext;
  // Its stored file changes at once: stored copies held before it go first.
  if (scan.outbound.HeldCount > 0 && FlushOutbound(ctx, scan.outbound, scan.area) != 0) {
    return Step::kCopyFailed;
  }
  header.Attributes &= kPacketKeptAttributes;
  header.Attributes |= static_cast<uint16_t>(ctx.settings.OutboundAttributes);
  PutHeader(st, header);
  PrintProgress(scan, header.DestNet, header.DestNode);
  st.OriginLine.length = 0;
  st.ControlBlock.length = 0;
  if (!WriteOutboundCopy(ctx, scan.outbound, scan.area_state, st, scan.area,
                         kHeaderDestination)) {
    return Step::kCopyFailed;
  }
  if (!(scan.area.Flags & kMailDir)) return Step::kNext;  // routed through: stays as it is
  // The stored message says it went only once its copy is on the disk.
  if (FlushSentCopies(ctx, scan.outbound) != 0) return Step::kCopyFailed;
  header = HeaderOf(st);
  if (header.Attributes & kMsgKillSent) {
    CloseMessage(scan);
    (void)ctx.os.files.Remove(scan.path);
  } else {
    header.Attributes |= kMsgSent;
    PutHeader(st, header);
    (void)ctx.io.fast_seek(scan.handle, 0, platform::kSeekSet);
    (void)ctx.io.fast_write(scan.handle, st.MessageBuffer.data(), static_cast<long>(kHeaderSize));
  }
  return Step::kNext;
}

// Sends the prepared message to the area's nodes: all of them, or with `only_flagged` those
// whose send flag is set. Own addresses get nothing; the zone gate gets its own block.
Step SendToNodes(Scan& scan, EchoKind kind, bool only_flagged) {
  CommandContext& ctx = scan.ctx;
  MessageState& st = scan.st;
  AreaEntry& area = scan.area;
  const int count = std::min<int>(area.NodeCount, static_cast<int>(area.Nets.size()));
  for (int j = 0; j < count; ++j) {
    const size_t k = static_cast<size_t>(j);
    if (only_flagged && (k >= st.SendFlags.size() || !st.SendFlags[k])) continue;
    const int16_t net = area.Nets[k], node = area.Nodes[k];
    if (IsOwnAddress(ctx.config, net, node)) continue;
    const bool gate = IsZoneGate(ctx.areas, net, node);
    if (gate) BuildZoneGateBlock(ctx, st, kind);
    PrintProgress(scan, net, node);
    if ((area.Flags & kHasAliases) && k < area.NodeTags.size() &&
        area.NodeTags[k] != scan.area_state.AreaLineTag) {
      BuildAreaLine(ctx, scan.area_state, area.NodeTags[k]);
    }
    if (!WriteOutboundCopy(ctx, scan.outbound, scan.area_state, st, area, j)) {
      return Step::kCopyFailed;
    }
    if (gate) BuildOutgoingBlock(ctx, st, area, kind);
  }
  return Step::kNext;
}

// Sends the message to the area's nodes and then has its stored copy updated with the stored
// block now in MessageBuffer (not in a PASSTHRU area), once the copies are on the disk. A failed
// write of the stored copy is reported and the message counts as sent; a failed copy leaves the
// stored message as it was.
Step SendAndUpdate(Scan& scan, EchoKind kind) {
  CommandContext& ctx = scan.ctx;
  MessageState& st = scan.st;
  const bool update = !(scan.area.Flags & kPassThru);
  if (update) BuildStoredCopy(st, scan.stored);
  BuildOutgoingBlock(ctx, st, scan.area, kind);
  SetOutgoingHeader(ctx, st);
  const Step step = SendToNodes(scan, kind, kind == EchoKind::kForwarded);
  if (update && step == Step::kNext &&
      HoldStoredCopy(ctx, scan.outbound, scan.area, scan.path, scan.handle, scan.stored,
                     scan.original) != 0) {
    return Step::kCopyFailed;
  }
  return step;
}

Step SendForwardedEchomail(Scan& scan) {
  CommandContext& ctx = scan.ctx;
  MessageState& st = scan.st;
  if (ctx.settings.NoForwarding) return Step::kNext;
  ParseControlBlock(ctx, st);
  if (MergeAreaNodes(st, scan.area) == 0) return Step::kNext;  // everybody has it
  BuildForwardedStoredBlock(ctx, st);
  if (!(scan.area.Flags & kPassThru)) {
    StoredMessageHeader header = HeaderOf(st);
    ApplyFromNameRule(ctx, header, true);
    PutHeader(st, header);
  }
  return SendAndUpdate(scan, EchoKind::kForwarded);
}

Step SendLocalEchomail(Scan& scan) {
  CommandContext& ctx = scan.ctx;
  MessageState& st = scan.st;
  UseAreaControlLines(scan.area_state, st);
  if (!(scan.area.Flags & kPassThru)) {
    StoredMessageHeader header = HeaderOf(st);
    ApplyFromNameRule(ctx, header, false);
    PutHeader(st, header);
  }
  return SendAndUpdate(scan, EchoKind::kLocal);
}

// Everything from the checks of the text on: the message is in MessageBuffer.
Step ExportText(Scan& scan) {
  MessageState& st = scan.st;
  if (IsNoEcho(st)) {
    std::fprintf(scan.ctx.log, "\r%s is a NOECHO message - continuing\n", scan.path.c_str());
    return Step::kNext;
  }
  if (TrimMessage(st) <= kHeaderSize) {
    std::fprintf(scan.ctx.log, "\r%s is a null message - continuing\n", scan.path.c_str());
    return Step::kNext;
  }
  st.TextLength = st.MessageLength - kHeaderSize;
  uint8_t* const text = st.MessageBuffer.data() + kHeaderSize;
  uint8_t* const text_end = text + st.TextLength;
  for (uint8_t* nul = text;
       (nul = static_cast<uint8_t*>(std::memchr(nul, 0, static_cast<size_t>(text_end - nul))));) {
    *nul++ = ' ';
  }
  if (scan.area.Flags & (kRouteThru | kMailDir)) return SendRoutedNetmail(scan);
  FindOriginLine(st, st.MessageLength);
  if (FindSeenByBlock(st, st.MessageLength)) return SendForwardedEchomail(scan);
  return SendLocalEchomail(scan);
}

Step ExamineMessage(Scan& scan) {
  CommandContext& ctx = scan.ctx;
  MessageState& st = scan.st;
  scan.handle = ctx.os.files.Open(scan.path, OpenMode::kReadWrite);
  // Held stored copies are written, giving their files' handles back, before a message is
  // given up for want of a handle.
  if (scan.handle < 0 && FreeHeldHandles(ctx, scan.outbound, scan.area)) {
    scan.handle = ctx.os.files.Open(scan.path, OpenMode::kReadWrite);
  }
  if (scan.handle < 0) {
    platform::ReportFailure("open", scan.path, errno);
    std::fprintf(ctx.log, "\r%s could not open - continuing\n", scan.path.c_str());
    return Step::kNext;
  }
  const long got = ReadMessageFile(ctx, st, scan.handle);
  if (got <= static_cast<long>(kHeaderSize)) {
    std::fprintf(ctx.log, "\r%s is a null message - continuing\n", scan.path.c_str());
    return Step::kNext;
  }
  if (got >= static_cast<long>(kTooBigMessage)) {
    std::fprintf(ctx.log, "\r%s is too big a message - continuing\n", scan.path.c_str());
    return Step::kNext;
  }
  st.MessageLength = static_cast<size_t>(got);
  KeepOriginal(scan);
  const StoredMessageHeader header = HeaderOf(st);
  if ((header.Attributes & kMsgSent) || header.OrigNet < 0 || header.OrigNode < -1) {
    return Step::kNext;
  }
  st.MessageBuffer[kDateMarkerAt] = 0;  // the date text has at most 19 characters
  std::memset(st.MessageBuffer.data() + kDateStampsAt, 0, kDateStampsSize);
  ++scan.command.ExportedCount;

  if ((header.Attributes & kMsgPrivate) && !(scan.area.Flags & (kPassThru | kRouteThru))) {
    if (ctx.settings.PrivateReplies && header.ReplyTo != 0 && (header.Attributes & kMsgLocal)) {
      if (IsOwnAddress(ctx.config, header.OrigNet, header.OrigNode)) {
        // The reply's walk reads and changes earlier messages: their stored copies go first.
        if (FlushOutbound(ctx, scan.outbound, scan.area) != 0) return Step::kCopyFailed;
        switch (ForwardPrivateReply(ctx, scan.area_state, st, scan.area, scan.number,
                                    scan.handle)) {
          case PrivateReply::kDone: return Step::kNext;
          case PrivateReply::kFatal: return Step::kFatal;
          case PrivateReply::kEchomail:  // read again: regular echomail after all
            KeepOriginal(scan);
            break;
        }
      }
    } else if (ctx.settings.NoPrivateEcho) {
      return Step::kNext;
    }
  }
  return ExportText(scan);
}

// The mark after a failed copy: the message before the current one, so that the next run
// examines the current one again. None before it: the mark stays.
void StoreMarkBefore(Scan& scan, int index) {
  if (index > 0) {
    (void)StoreHighWaterMark(scan.ctx, scan.command,
                             scan.area_state.MessageNumbers[static_cast<size_t>(index - 1)],
                             scan.area);
  }
}

// Ends the scan after copies were lost: those of message `index` (the one being sent) or, when
// a packet write failed, of earlier ones whose stored copies still wait. What was written goes
// to the disk with its stored copies; the mark stays before the first message that lost a copy.
int FailScan(Scan& scan, int index) {
  OutboundCopies& outbound = scan.outbound;
  if (index >= 0 && (outbound.LostFrom < 0 || index < outbound.LostFrom)) {
    outbound.LostFrom = index;
  }
  (void)FlushOutbound(scan.ctx, outbound, scan.area);
  StoreMarkBefore(scan, outbound.LostFrom);
  outbound.LostFrom = -1;
  return kScanCopyFailed;
}

}  // namespace

long ReadMessageFile(CommandContext& ctx, MessageState& st, int handle) {
  std::vector<uint8_t>& buffer = st.MessageBuffer;
  size_t got = 0;
  size_t room = kMessageBufferSize;
  for (;;) {
    if (buffer.size() < room + 1) buffer.resize(room + 1);
    const long n =
        ctx.io.fast_read(handle, buffer.data() + got, static_cast<long>(room - got));
    if (n < 0 && got == 0) return n;
    if (n <= 0) return static_cast<long>(got);  // the end of the file
    got += static_cast<size_t>(n);
    if (got >= kTooBigMessage) return static_cast<long>(got);  // enough to know it is too big
    // A long message: the room doubles, up to one byte past the largest file exported.
    if (got == room) room = std::min(room * 2, kTooBigMessage);
  }
}

size_t TrimMessage(MessageState& st) {
  std::vector<uint8_t>& b = st.MessageBuffer;
  size_t length = st.MessageLength;
  if (b.size() < length + 1) b.resize(length + 1);
  b[length] = 0;
  while (length > kHeaderSize) {
    const uint8_t c = b[length - 1];
    if (c != 0 && (c & 0x7F) != '\r' && (c & 0x7F) != '\n') break;
    b[--length] = 0;
  }
  st.MessageLength = length;
  return length;
}

int ScanArea(CommandContext& ctx, ExportCommandState& command, AreaScanState& area_state,
             MessageState& message, OutboundCopies& outbound, AreaEntry& area) {
  RunSettings& settings = ctx.settings;
  outbound.LastReopenedSlot = -1;
  outbound.LostFrom = -1;
  const int16_t mark = ReadHighWaterMark(ctx, area);
  settings.ScanStart = mark;
  ListMessageNumbers(ctx.os.files, area.Directory, area_state.MessageNumbers, settings.ListedCount);
  const int count = settings.ListedCount;
  if (count <= 0) {
    std::fprintf(ctx.log, "No messages to process in message area '%s'\n", area.Tag.c_str());
    (void)StoreHighWaterMark(ctx, command, 1, area);
    return kScanDone;
  }
  const std::vector<int16_t>& numbers = area_state.MessageNumbers;
  const int16_t highest = numbers[static_cast<size_t>(count - 1)];
  if (highest <= mark) {
    std::fprintf(ctx.log, "No messages to process in message area '%s'\n", area.Tag.c_str());
    if (highest != mark) (void)StoreHighWaterMark(ctx, command, highest, area);
    return kScanDone;
  }
  int start = 0;
  while (numbers[static_cast<size_t>(start)] <= mark) ++start;
  settings.ScanStart = static_cast<int16_t>(start);
  const int16_t outbound_before = settings.OutboundCount;
  std::fprintf(ctx.log, "Processing messages numbered %d-%d in message area '%s'\n",
               numbers[static_cast<size_t>(start)], highest, area.Tag.c_str());
  BuildAreaLine(ctx, area_state, area.Tag);

  Scan scan(ctx, command, area_state, message, outbound, area);
  int last_examined = -1;
  for (int i = start; i < count && settings.OutboundCount < settings.MaxMessages; ++i) {
    last_examined = i;
    CloseMessage(scan);
    scan.number = numbers[static_cast<size_t>(i)];
    scan.path = MessagePath(area.Directory, scan.number);
    outbound.CurrentMessage = i;
    const Step step = ExamineMessage(scan);
    if (step == Step::kFatal) {
      CloseMessage(scan);
      return kScanFatal;
    }
    // A failed packet write may have lost copies of earlier messages, too.
    if (step == Step::kCopyFailed || outbound.LostFrom >= 0) {
      CloseMessage(scan);
      return FailScan(scan, step == Step::kCopyFailed ? i : -1);
    }
  }
  CloseMessage(scan);
  // The mark goes past no message whose copies are not on the disk.
  if (FlushOutbound(ctx, outbound, area) != 0) return FailScan(scan, -1);
  if (last_examined >= 0) {
    (void)StoreHighWaterMark(ctx, command, numbers[static_cast<size_t>(last_examined)], area);
  } else {
    StoreMarkBefore(scan, start);
  }
  if (settings.OutboundCount != outbound_before) std::fprintf(ctx.log, "\n");
  if (settings.OutboundCount >= settings.MaxMessages) {
    std::fprintf(ctx.log, "\nMaximum message count exceeded - exiting\n");
    return kScanLimitReached;
  }
  return kScanDone;
}

}  // namespace tarkel

// The outbound writer: netmail copies in the netmail directory, packets in the outbound
// directory, and the open-packet table kept in the area entries.
#include "export/outbound_packets.h"

#include <cstdio>
#include <span>

#include "arcmail/busy_flag.h"
#include "msgbase/byte_order.h"
#include "msgbase/packet_records.h"
#include "msgbase/stored_message.h"
#include "msgbase/text.h"

namespace tarkel {
namespace {

using platform::OpenMode;

// Offsets in the 58-byte packet header and the 14-byte packed message header.
constexpr size_t kPktDestNodeAt = 2, kPktYearAt = 4, kPktDestNetAt = 22, kPktPasswordAt = 26;
constexpr size_t kPktPasswordSize = 8;
constexpr size_t kPackedDestNodeAt = 4, kPackedDestNetAt = 8, kPackedAttributeAt = 10;

bool WriteAll(CommandContext& ctx, int handle, const void* data, size_t n) {
  if (n == 0) return true;
  return ctx.io.fast_write(handle, data, static_cast<long>(n)) == static_cast<long>(n);
}

bool WriteText(CommandContext& ctx, const ExportState& state, int handle) {
  return WriteAll(ctx, handle, state.MessageBuffer.data() + StoredMessageHeader::kSize,
                  state.TextLength);
}

// The five packed strings but the text: date, to-name, from-name and subject, each with its
// NUL. Not checked: a short write shows up at the text, which is.
void WritePackedStrings(CommandContext& ctx, const StoredMessageHeader& header, int handle) {
  for (const std::string& s : {FieldText(header.DateTime), FieldText(header.ToUser),
                               FieldText(header.FromUser), FieldText(header.Subject)}) {
    (void)ctx.io.fast_write(handle, s.c_str(), static_cast<long>(s.size() + 1));
  }
}

void WritePackedHeader(CommandContext& ctx, ExportState& state, int handle, int16_t net,
                       int16_t node, uint16_t attributes) {
  uint8_t* t = state.PackedHeaderTemplate.data();
  PutLe16(t + kPackedDestNodeAt, static_cast<uint16_t>(node));
  PutLe16(t + kPackedDestNetAt, static_cast<uint16_t>(net));
  PutLe16(t + kPackedAttributeAt, attributes);
  (void)ctx.io.fast_write(handle, t, static_cast<long>(state.PackedHeaderTemplate.size()));
}

// Opens an existing packet for appending: the next write overwrites its EndMarker.
int ReopenForAppend(CommandContext& ctx, std::string_view path) {
  const int handle = ctx.os.files.Open(path, OpenMode::kReadWrite);
  if (handle < 0) return -1;
  if (ctx.io.fast_seek(handle, -static_cast<long>(EndMarker::kSize), platform::kSeekEnd) < 0) {
    (void)ctx.io.fast_close(handle);
    return -1;
  }
  return handle;
}

// Whether a packet is there to be extended. A file shorter than a header and its end marker
// (what a full disk can leave) holds no message: it is started again rather than extended,
// so that it never keeps its node from getting mail.
bool Exists(CommandContext& ctx, std::string_view path) {
  return ctx.os.files.FileSize(path) >=
         static_cast<long>(PacketHeader::kSize + EndMarker::kSize);
}

// Creates a packet and writes its header; -1 when it cannot be created.
int CreatePacket(CommandContext& ctx, const ExportState& state, std::string_view path,
                 OpenMode mode, int16_t net, int16_t node) {
  const int handle = ctx.os.files.Open(path, mode);
  if (handle < 0) return -1;
  const auto header = NewPacketHeader(ctx, state, net, node);
  (void)ctx.io.fast_write(handle, header.data(), static_cast<long>(header.size()));
  return handle;
}

// A .OUT packet is the mailer's to send: it is written only under the node's busy flag, which
// lives beside it.
bool PacketsForMailer(const CommandContext& ctx) {
  return ctx.settings.DirectOutbound && !ctx.settings.FlowFileAttach;
}

// Takes the busy flag at `flag` (nothing to take when it is empty).
BusyFlagTake TakeFlag(CommandContext& ctx, const std::string& flag) {
  return flag.empty() ? BusyFlagTake::kTaken : TakeBusyFlag(ctx, flag);
}

// Lets go of a flag taken for a packet that was not opened after all.
void DropFlag(CommandContext& ctx, const std::string& flag) {
  if (!flag.empty()) ReleaseBusyFlag(ctx, flag);
}

// Closes a packet and lets the mailer have it: its busy flag goes after the last byte.
int ClosePacket(CommandContext& ctx, int handle) {
  const int closed = ctx.io.fast_close(handle);
  ReleaseGuardingFlag(ctx, handle);
  return closed;
}

// ReportDiskFull for a packet: the packet is closed there, and its flag goes.
void ReportPacketDiskFull(CommandContext& ctx, int handle) {
  ReportDiskFull(ctx, handle, "");
  ReleaseGuardingFlag(ctx, handle);
}

// The open packet to finish when no file handle is left: the one opened last in place of
// another, else the nearest below `index`, else the highest above it; -1 when none is open.
int PacketToEvict(const ExportState& state, const AreaEntry& area, int index) {
  const int count = static_cast<int>(area.PacketHandles.size());
  const int last = state.LastReopenedSlot;
  if (last >= 0 && last < count && area.PacketHandles[static_cast<size_t>(last)] > 0) return last;
  for (int i = std::min(index, count) - 1; i >= 0; --i) {
    if (area.PacketHandles[static_cast<size_t>(i)] > 0) return i;
  }
  for (int i = count - 1; i > index; --i) {
    if (area.PacketHandles[static_cast<size_t>(i)] > 0) return i;
  }
  return -1;
}

}  // namespace

StoredMessageHeader HeaderOf(const ExportState& state) {
  return StoredMessageHeader::Decode(
      std::span<const uint8_t, StoredMessageHeader::kSize>(state.MessageBuffer.data(),
                                                           StoredMessageHeader::kSize));
}

void PutHeader(ExportState& state, const StoredMessageHeader& header) {
  header.Encode(std::span<uint8_t, StoredMessageHeader::kSize>(state.MessageBuffer.data(),
                                                               StoredMessageHeader::kSize));
}

std::array<uint8_t, 58> NewPacketHeader(const CommandContext& ctx, const ExportState& state,
                                        int16_t net, int16_t node) {
  std::array<uint8_t, 58> header = state.PacketHeaderTemplate;
  PutLe16(&header[kPktDestNodeAt], static_cast<uint16_t>(node));
  PutLe16(&header[kPktDestNetAt], static_cast<uint16_t>(net));
  // The packet format means the full year (2026); a years-since-1900 value (126) would be
  // read as the year 126 by everybody else.
  const uint16_t year = GetLe16(&header[kPktYearAt]);
  if (year < 1900) PutLe16(&header[kPktYearAt], static_cast<uint16_t>(year + 1900));
  for (const NodePassword& p : ctx.areas.Passwords) {
    if (p.Net != net || p.Node != node) continue;  // the last matching entry counts
    for (size_t i = 0; i < kPktPasswordSize; ++i) {
      header[kPktPasswordAt + i] = i < p.Password.size() ? static_cast<uint8_t>(p.Password[i]) : 0;
    }
  }
  return header;
}

std::string ZoneOutboundDir(const CommandContext& ctx, int zone) {
  const std::string& dir = ctx.kept.OutboundDir;
  if (zone == ctx.config.Zones[0] || ctx.settings.FlowFileAttach || !ctx.settings.DirectOutbound) {
    return dir;
  }
  std::string result = dir;
  if (!result.empty() && (result.back() == '/' || result.back() == '\\')) result.pop_back();
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".%03x/", static_cast<unsigned>(static_cast<uint16_t>(zone)));
  return result + suffix;
}

std::string PacketFileName(const CommandContext& ctx, std::string_view dir, int16_t net,
                           int16_t node) {
  const char* extension =
      ctx.settings.DirectOutbound && !ctx.settings.FlowFileAttach ? "OUT" : "FS$";
  char name[32];
  // A negative net or node names as its 16-bit two's complement: -1 is ffff.
  std::snprintf(name, sizeof name, "%04x%04x.%s", static_cast<unsigned>(static_cast<uint16_t>(net)),
                static_cast<unsigned>(static_cast<uint16_t>(node)), extension);
  return std::string(dir) + name;
}

void ReportDiskFull(CommandContext& ctx, int handle, std::string_view path) {
  if (handle >= 0) (void)ctx.io.fast_close(handle);
  const std::string name(path);
  if (!name.empty()) (void)ctx.os.files.Remove(name);
  std::fprintf(ctx.log, "\n%s Could not write - Disk Full???\n", name.c_str());
}

int WriteControlTail(CommandContext& ctx, const ExportState& state, int handle) {
  const uint8_t* buffer = state.MessageBuffer.data();
  if (state.OriginLine.length != 0 &&
      !WriteAll(ctx, handle, buffer + state.OriginLine.start, state.OriginLine.length)) {
    ReportDiskFull(ctx, handle, "");
    return 1;
  }
  if (state.ControlBlock.length != 0 &&
      !WriteAll(ctx, handle, buffer + state.ControlBlock.start, state.ControlBlock.length)) {
    ReportDiskFull(ctx, handle, "");
    return 1;
  }
  return 0;
}

void FinishPacket(CommandContext& ctx, AreaEntry& area, int index) {
  if (index < 0 || static_cast<size_t>(index) >= area.PacketHandles.size()) return;
  int16_t& handle = area.PacketHandles[static_cast<size_t>(index)];
  if (handle <= 0) return;
  const auto end = EndMarker::Encode();
  (void)ctx.io.fast_write(handle, end.data(), static_cast<long>(end.size()));
  (void)ClosePacket(ctx, handle);
  handle = -1;
}

int OpenNodePacket(CommandContext& ctx, ExportState& state, AreaEntry& area, int node_index) {
  const size_t i = static_cast<size_t>(node_index);
  if (area.PacketHandles[i] > 0) return area.PacketHandles[i];
  const int16_t net = area.Nets[i], node = area.Nodes[i];
  const std::string dir = ZoneOutboundDir(ctx, area.Zones[i]);
  const std::string path = PacketFileName(ctx, dir, net, node);
  const std::string flag = PacketsForMailer(ctx) ? BusyFlagPath(dir, net, node) : "";

  // The flag first: whether the packet is there can change until we hold it.
  BusyFlagTake took = TakeFlag(ctx, flag);
  if (took == BusyFlagTake::kBusy) return -1;  // the mailer keeps the node
  int handle = -1;
  if (took == BusyFlagTake::kTaken) {
    handle = Exists(ctx, path) ? ReopenForAppend(ctx, path)
                               : CreatePacket(ctx, state, path, OpenMode::kCreate, net, node);
  }
  if (handle < 0) {
    // Normally no file handle is left (for the packet, or for its flag): finish another
    // packet of the area to free one.
    const int evict = PacketToEvict(state, area, node_index);
    if (evict < 0) {
      if (took == BusyFlagTake::kTaken) DropFlag(ctx, flag);
      return -1;
    }
    FinishPacket(ctx, area, evict);
    if (took != BusyFlagTake::kTaken && (took = TakeFlag(ctx, flag)) != BusyFlagTake::kTaken) {
      return -1;
    }
    if (Exists(ctx, path)) {
      handle = ReopenForAppend(ctx, path);
    } else {
      handle = CreatePacket(ctx, state, path, OpenMode::kCreateKeep, net, node);
    }
    if (handle < 0) {
      DropFlag(ctx, flag);
      return -1;
    }
    state.LastReopenedSlot = node_index;
  }
  area.PacketHandles[i] = static_cast<int16_t>(handle);
  if (!flag.empty()) GuardWithBusyFlag(ctx, handle, flag);
  ctx.io.Attach(handle);
  return handle;
}

int OpenRoutePacket(CommandContext& ctx, ExportState& state) {
  const StoredMessageHeader header = HeaderOf(state);
  const std::string path =
      PacketFileName(ctx, ctx.kept.OutboundDir, header.DestNet, header.DestNode);
  const std::string flag = PacketsForMailer(ctx)
                               ? BusyFlagPath(ctx.kept.OutboundDir, header.DestNet, header.DestNode)
                               : "";
  if (TakeFlag(ctx, flag) != BusyFlagTake::kTaken) return -1;
  if (Exists(ctx, path)) {
    const int handle = ReopenForAppend(ctx, path);
    if (handle < 0) {
      DropFlag(ctx, flag);
      return -1;
    }
    if (!flag.empty()) GuardWithBusyFlag(ctx, handle, flag);
    ctx.io.Attach(handle);
    return handle;
  }
  const int handle = ctx.os.files.Open(path, OpenMode::kCreateKeep);
  if (handle < 0) {
    DropFlag(ctx, flag);
    return -1;
  }
  if (!flag.empty()) GuardWithBusyFlag(ctx, handle, flag);
  ctx.io.Attach(handle);
  const auto packet_header = NewPacketHeader(ctx, state, header.DestNet, header.DestNode);
  (void)ctx.io.fast_write(handle, packet_header.data(), static_cast<long>(packet_header.size()));
  return handle;
}

int WriteNetmailCopy(CommandContext& ctx, ExportState& state, AreaEntry& area, int node_index) {
  StoredMessageHeader header = HeaderOf(state);
  if (node_index >= 0) {
    header.DestNode = area.Nodes[static_cast<size_t>(node_index)];
    header.DestNet = area.Nets[static_cast<size_t>(node_index)];
  }
  header.Cost = 0;
  header.Attributes |= static_cast<uint16_t>(ctx.settings.OutboundAttributes);
  PutHeader(state, header);

  const int number = ++ctx.settings.NetmailLastNumber;
  const std::string path = MessagePath(ctx.config.NetmailDir, number);
  std::fprintf(ctx.log, " (MAIL:%04d.MSG)", number);
  const int handle = ctx.os.files.Open(path, OpenMode::kCreateKeep);
  if (handle < 0) {
    std::fprintf(ctx.log, "\n%s could not be opened - exiting\n", path.c_str());
    return 1;
  }
  const bool with_area_line = !(area.Flags & (kPassThru | kRouteThru));
  if (!WriteAll(ctx, handle, state.MessageBuffer.data(), StoredMessageHeader::kSize) ||
      (with_area_line &&
       !WriteAll(ctx, handle, state.AreaLine.data(), state.AreaLine.size())) ||
      !WriteText(ctx, state, handle)) {
    ReportDiskFull(ctx, handle, path);
    return 1;
  }
  if (WriteControlTail(ctx, state, handle) != 0) {
    ReportDiskFull(ctx, -1, path);  // closed already; the half-written copy goes
    return 1;
  }
  if (ctx.io.fast_close(handle) != 0) {
    // Gathered bytes that did not reach the disk: the copy is incomplete.
    ReportDiskFull(ctx, -1, path);
    return 1;
  }
  ++ctx.settings.OutboundCount;
  return 0;
}

int AppendToPacket(CommandContext& ctx, ExportState& state, AreaEntry& area, int node_index) {
  const size_t i = static_cast<size_t>(node_index);
  const int handle = OpenNodePacket(ctx, state, area, node_index);
  if (handle < 0) {
    std::fprintf(ctx.log, "\nCould not open packet for %d/%d - starting to ARCmail\n",
                 area.Nets[i], area.Nodes[i]);
    return 1;
  }
  const StoredMessageHeader header = HeaderOf(state);
  WritePackedHeader(ctx, state, handle, area.Nets[i], area.Nodes[i], header.Attributes);
  WritePackedStrings(ctx, header, handle);
  // A pass-through area's messages still carry the AREA line they arrived with.
  if (!(area.Flags & kPassThru)) {
    (void)ctx.io.fast_write(handle, state.AreaLine.data(), static_cast<long>(state.AreaLine.size()));
  }
  if (!WriteText(ctx, state, handle)) {
    ReportPacketDiskFull(ctx, handle);
    area.PacketHandles[i] = -1;  // closed: nobody may write into it or finish it
    return 1;
  }
  if (WriteControlTail(ctx, state, handle) != 0) {
    ReportDiskFull(ctx, -1, "");
    ReleaseGuardingFlag(ctx, handle);  // closed by WriteControlTail
    area.PacketHandles[i] = -1;
    return 1;
  }
  const uint8_t nul = 0;
  (void)ctx.io.fast_write(handle, &nul, 1);
  ++ctx.settings.OutboundCount;
  return 0;
}

int RoutePacketMessage(CommandContext& ctx, ExportState& state) {
  const StoredMessageHeader header = HeaderOf(state);
  const int handle = OpenRoutePacket(ctx, state);
  if (handle < 0) {
    std::fprintf(ctx.log, "\nCould not open packet for %d/%d - starting to ARCmail\n",
                 header.DestNet, header.DestNode);
    return 1;
  }
  WritePackedHeader(ctx, state, handle, header.DestNet, header.DestNode, header.Attributes);
  WritePackedStrings(ctx, header, handle);
  if (!WriteText(ctx, state, handle)) {
    ReportPacketDiskFull(ctx, handle);
    return 1;
  }
  const uint8_t tail[7] = {'\r', '\n', '\r', '\n', 0, 0, 0};  // text end, NUL, EndMarker
  if (!WriteAll(ctx, handle, tail, sizeof tail)) {
    ReportPacketDiskFull(ctx, handle);
    return 1;
  }
  if (ClosePacket(ctx, handle) != 0) {
    // The message did not reach the disk whole; the sender must not take it as sent.
    ReportDiskFull(ctx, -1, "");
    return 1;
  }
  ++ctx.settings.OutboundCount;
  return 0;
}

int WriteOutboundCopy(CommandContext& ctx, ExportState& state, AreaEntry& area, int node_index) {
  if (ctx.settings.ExportAsNetmail) return WriteNetmailCopy(ctx, state, area, node_index);
  if (node_index == kHeaderDestination) return RoutePacketMessage(ctx, state);
  return AppendToPacket(ctx, state, area, node_index);
}

}  // namespace tarkel

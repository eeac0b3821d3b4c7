// The outbound writer: netmail copies in the netmail directory, packets in the outbound
// directory, and the open-packet table kept in the area entries.
#include "export/outbound_packets.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <unordered_set>

#include "arcmail/busy_flag.h"
#include "export/held_copies.h"
#include "export/packet_file.h"
#include "msgbase/byte_order.h"
#include "msgbase/message_dir.h"
#include "msgbase/packet_records.h"
#include "msgbase/stored_message.h"
#include "msgbase/text.h"
#include "platform/failure_report.h"

namespace tarkel {
namespace {

using platform::OpenMode;

bool WriteAll(CommandContext& ctx, int handle, const void* data, size_t n) {
  if (n == 0) return true;
  return ctx.io.fast_write(handle, data, static_cast<long>(n)) == static_cast<long>(n);
}

bool WriteText(CommandContext& ctx, const MessageState& message, int handle) {
  return WriteAll(ctx, handle, message.MessageBuffer.data() + StoredMessageHeader::kSize,
                  message.TextLength);
}

void Append(std::vector<uint8_t>& out, const void* data, size_t n) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + n);
}

// A text field of the stored header, up to its NUL, and the NUL.
template <size_t N>
void AppendField(std::vector<uint8_t>& out, const std::array<char, N>& field) {
  const void* nul = std::memchr(field.data(), 0, N);
  const size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field.data()) : N;
  Append(out, field.data(), n);
  out.push_back(0);
}

// The packed message header of our copies for net/node: the template with the destination.
PackedMessageHeader PackedHeaderFor(const OutboundCopies& outbound, int16_t net, int16_t node) {
  PackedMessageHeader packed = outbound.PackedHeaderTemplate;
  packed.DestNode = node;
  packed.DestNet = net;
  return packed;
}

// The start of a packed message: the 14-byte fixed part from the template with the destination
// and the attributes, then the date, to-name, from-name and subject, each with its NUL.
void AppendPackedHead(const OutboundCopies& outbound, std::vector<uint8_t>& out, int16_t net,
                      int16_t node, const StoredMessageHeader& header) {
  PackedMessageHeader packed = PackedHeaderFor(outbound, net, node);
  packed.Attribute = header.Attributes;
  const auto bytes = packed.Encode();
  Append(out, bytes.data(), bytes.size());
  AppendField(out, header.DateTime);
  AppendField(out, header.ToUser);
  AppendField(out, header.FromUser);
  AppendField(out, header.Subject);
}

// Whether a packet is there to be extended. A file shorter than a header and its end marker
// holds no message: it is started again rather than extended, so that it never keeps its node
// from getting mail.
bool Exists(CommandContext& ctx, std::string_view path) {
  return ctx.os.files.FileSize(path) >=
         static_cast<long>(PacketHeader::kSize + EndMarker::kSize);
}

// Creates a packet with its header; -1 when it cannot be created (or not even its header fits).
int CreatePacket(CommandContext& ctx, OutboundCopies& outbound, std::string_view path,
                 OpenMode mode, int16_t net, int16_t node) {
  const auto header = NewPacketHeader(ctx, outbound.PacketHeaderTemplate, net, node).Encode();
  return CreatePacketFile(ctx.os.files, outbound, path, mode, header);
}

// Opens the existing packet of net/node at `path` for appending (made whole first if need be).
int OpenExistingPacket(CommandContext& ctx, OutboundCopies& outbound, std::string_view path,
                       int16_t net, int16_t node) {
  // How each of its messages starts: our own address, then the node's, as in every copy for it.
  return OpenPacketFile(ctx.os.files, outbound, path, PackedHeaderFor(outbound, net, node));
}

// The packet at `path`: extended when it is there, else created with `mode`.
int OpenOrCreatePacket(CommandContext& ctx, OutboundCopies& outbound, std::string_view path,
                       OpenMode mode, int16_t net, int16_t node) {
  return Exists(ctx, path) ? OpenExistingPacket(ctx, outbound, path, net, node)
                           : CreatePacket(ctx, outbound, path, mode, net, node);
}

// A .OUT packet is the mailer's to send: it is written only under the node's busy flag, which
// lives beside it.
bool PacketsForMailer(const CommandContext& ctx) {
  return ctx.settings.DirectOutbound && !ctx.settings.FlowFileAttach;
}

// Takes the busy flag at `flag` (nothing to take when it is empty); one that an open packet
// holds is taken already.
BusyFlagTake TakeFlag(CommandContext& ctx, const OutboundCopies& outbound,
                      const std::string& flag) {
  if (flag.empty()) return BusyFlagTake::kTaken;
  const std::vector<std::string> held = outbound.HeldBusyFlags();
  const BusyFlagTake took = TakeBusyFlag(ctx, flag, held);
  // A holder writes its process id into a flag at once. One that stayed empty through the
  // whole wait was left by a process that died making it (a run killed at that moment), and
  // would keep the node from getting mail for good.
  if (took != BusyFlagTake::kBusy || ctx.os.files.FileSize(flag) != 0 ||
      ctx.os.files.Remove(flag) != 0) {
    return took;
  }
  return TakeBusyFlag(ctx, flag, held);
}

bool NodeIsBusy(const OutboundCopies& outbound, const std::string& flag) {
  return std::find(outbound.BusyNodes.begin(), outbound.BusyNodes.end(), flag) !=
         outbound.BusyNodes.end();
}

// Remembers that the mailer keeps the node of `flag` busy, and says so once per command
// (`before`: what the line begins with, a line end where a progress line may stand).
void NoteBusyNode(CommandContext& ctx, OutboundCopies& outbound, const std::string& flag,
                  int16_t net, int16_t node, const char* before) {
  if (NodeIsBusy(outbound, flag)) return;
  std::fprintf(ctx.log, "%sNode %d/%d is busy - its mail waits for the next run\n", before, net,
               node);
  outbound.BusyNodes.push_back(flag);
}

// Takes the flag as TakeFlag does, but a node that the mailer kept busy earlier in this
// command is not waited for again: its copies go on waiting.
BusyFlagTake TakeFlagUnlessBusy(CommandContext& ctx, OutboundCopies& outbound,
                                const std::string& flag, int16_t net, int16_t node) {
  if (!flag.empty() && NodeIsBusy(outbound, flag)) return BusyFlagTake::kBusy;
  const BusyFlagTake took = TakeFlag(ctx, outbound, flag);
  if (took == BusyFlagTake::kBusy) NoteBusyNode(ctx, outbound, flag, net, node, "\n");
  return took;
}

// The waiting packet of a node that the mailer keeps busy, opened for appending (shared with
// any node that has the same name), or -1.
int OpenWaitingPacket(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area,
                      std::string_view dir, int16_t net, int16_t node) {
  const std::string path = WaitingPacketName(dir, net, node);
  if (const OutboundPacket* open = FindPacketAt(outbound, path)) return open->handle;
  int handle = OpenOrCreatePacket(ctx, outbound, path, OpenMode::kCreate, net, node);
  if (handle < 0 && FreeHeldHandles(ctx, outbound, area)) {
    handle = OpenOrCreatePacket(ctx, outbound, path, OpenMode::kCreate, net, node);
  }
  return handle;
}

// Lets go of a flag taken for a packet that was not opened after all, or that was closed;
// one that another open packet holds stays.
void DropFlag(CommandContext& ctx, const OutboundCopies& outbound, const std::string& flag) {
  if (!flag.empty()) ReleaseBusyFlag(ctx, flag, outbound.HeldBusyFlags());
}

// The busy flag that the open packet `handle` holds, or empty.
std::string FlagOf(OutboundCopies& outbound, int handle) {
  const OutboundPacket* packet = FindPacket(outbound, handle);
  return packet != nullptr ? packet->busy_flag : std::string();
}

// Closes a packet and lets the mailer have it: its busy flag goes after the last byte.
int ClosePacket(CommandContext& ctx, OutboundCopies& outbound, int handle) {
  const std::string flag = FlagOf(outbound, handle);
  const int closed = ClosePacketFile(ctx.os.files, outbound, handle);
  DropFlag(ctx, outbound, flag);
  return closed;
}

// A packet whose messages could not be written: it is closed as it stands on the disk (whole,
// with the messages written before), its flag goes, and no entry of the area names it any more.
void DropFailedPacket(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area,
                      int handle) {
  if (const OutboundPacket* packet = FindPacket(outbound, handle)) {
    platform::ReportFailure("write", packet->path, errno);
  }
  std::fprintf(ctx.log, "\n%s Could not write - Disk Full???\n", "");
  // Copies it took of the messages that go out again with the next run come out, too.
  if (OutboundPacket* packet = FindPacket(outbound, handle); packet && outbound.LostFrom >= 0) {
    TakeBackCopies(ctx.os.files, *packet, outbound.LostFrom);
  }
  const std::string flag = FlagOf(outbound, handle);
  DropPacketFile(ctx.os.files, outbound, handle);
  DropFlag(ctx, outbound, flag);
  for (int16_t& h : area.PacketHandles) {
    if (h == handle) h = -1;
  }
}

// Whether anything, file or folder, has the name `path`.
bool NameTaken(CommandContext& ctx, const std::string& path) {
  return ctx.os.files.FileSize(path) >= 0 || ctx.os.files.IsDirectory(path);
}

// The open packet to finish when no file handle is left: the one opened last in place of
// another, else the nearest below `index`, else the highest above it; -1 when none is open.
int PacketToEvict(const OutboundCopies& outbound, const AreaEntry& area, int index) {
  const int count = static_cast<int>(area.PacketHandles.size());
  const int last = outbound.LastReopenedSlot;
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

StoredMessageHeader HeaderOf(const MessageState& message) {
  return StoredMessageHeader::Decode(
      std::span<const uint8_t, StoredMessageHeader::kSize>(message.MessageBuffer.data(),
                                                           StoredMessageHeader::kSize));
}

void PutHeader(MessageState& message, const StoredMessageHeader& header) {
  header.Encode(std::span<uint8_t, StoredMessageHeader::kSize>(message.MessageBuffer.data(),
                                                               StoredMessageHeader::kSize));
}

PacketHeader NewPacketHeader(const CommandContext& ctx, const PacketHeader& packet_template,
                             int16_t net, int16_t node) {
  PacketHeader header = packet_template;
  header.DestNode = node;
  header.DestNet = net;
  // The packet format means the full year (2026); a years-since-1900 value (126) would be
  // read as the year 126 by everybody else.
  if (header.Year < 1900) header.Year = static_cast<uint16_t>(header.Year + 1900);
  for (const NodePassword& p : ctx.areas.Passwords) {
    if (p.Net != net || p.Node != node) continue;  // the last matching entry counts
    header.SetPassword(p.Password);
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
  if (!path.empty()) platform::ReportFailure("write", path, errno);
  if (handle >= 0) (void)ctx.io.fast_close(handle);
  const std::string name(path);
  if (!name.empty()) (void)ctx.os.files.Remove(name);
  std::fprintf(ctx.log, "\n%s Could not write - Disk Full???\n", name.c_str());
}

bool WriteControlTail(CommandContext& ctx, const MessageState& message, int handle) {
  const uint8_t* buffer = message.MessageBuffer.data();
  if (message.OriginLine.length != 0 &&
      !WriteAll(ctx, handle, buffer + message.OriginLine.start, message.OriginLine.length)) {
    ReportDiskFull(ctx, handle, "");
    return false;
  }
  if (message.ControlBlock.length != 0 &&
      !WriteAll(ctx, handle, buffer + message.ControlBlock.start, message.ControlBlock.length)) {
    ReportDiskFull(ctx, handle, "");
    return false;
  }
  return true;
}

void FinishPacket(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area, int index) {
  if (index < 0 || static_cast<size_t>(index) >= area.PacketHandles.size()) return;
  int16_t& handle = area.PacketHandles[static_cast<size_t>(index)];
  if (handle <= 0) return;
  // The end marker is on the disk already; what may still wait is gathered messages.
  const int16_t closed = handle;
  if (ClosePacket(ctx, outbound, closed) != 0) {
    std::fprintf(ctx.log, "\n%s Could not write - Disk Full???\n", "");
  }
  // Every node that shared the packet (one name for several zones) lets go of it.
  for (int16_t& h : area.PacketHandles) {
    if (h == closed) h = -1;
  }
}

void WriteOpenPackets(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area) {
  for (size_t i = 0; i < outbound.Packets.size();) {
    OutboundPacket& packet = outbound.Packets[i];
    if (WritePacketFile(ctx.os.files, outbound, packet) == 0) {
      ++i;
    } else {
      DropFailedPacket(ctx, outbound, area, packet.handle);  // removes it from outbound.Packets
    }
  }
}

int OpenNodePacket(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area, int node_index) {
  const size_t i = static_cast<size_t>(node_index);
  if (area.PacketHandles[i] > 0) return area.PacketHandles[i];
  const int16_t net = area.Nets[i], node = area.Nodes[i];
  const std::string dir = ZoneOutboundDir(ctx, area.Zones[i]);
  const std::string path = PacketFileName(ctx, dir, net, node);
  // Nodes of other zones with the same net and node share a packet name where no zone folder
  // tells them apart: the copy joins the packet that is open for the first of them.
  if (const OutboundPacket* open = FindPacketAt(outbound, path)) {
    area.PacketHandles[i] = static_cast<int16_t>(open->handle);
    return open->handle;
  }
  const std::string flag = PacketsForMailer(ctx) ? BusyFlagPath(dir, net, node) : "";

  // The flag first: whether the packet is there can change until we hold it. Held stored
  // copies are written, giving their files' handles back, before anything else is done for
  // want of a handle.
  BusyFlagTake took = TakeFlagUnlessBusy(ctx, outbound, flag, net, node);
  if (took == BusyFlagTake::kFailed && FreeHeldHandles(ctx, outbound, area)) {
    took = TakeFlagUnlessBusy(ctx, outbound, flag, net, node);
  }
  if (took == BusyFlagTake::kBusy) {
    // The mailer keeps the node: its copies wait aside for a later run.
    const int waiting = OpenWaitingPacket(ctx, outbound, area, dir, net, node);
    if (waiting >= 0) area.PacketHandles[i] = static_cast<int16_t>(waiting);
    return waiting;
  }
  int handle = -1;
  if (took == BusyFlagTake::kTaken) {
    handle = OpenOrCreatePacket(ctx, outbound, path, OpenMode::kCreate, net, node);
    if (handle < 0 && FreeHeldHandles(ctx, outbound, area)) {
      handle = OpenOrCreatePacket(ctx, outbound, path, OpenMode::kCreate, net, node);
    }
  }
  if (handle < 0) {
    // Normally no file handle is left (for the packet, or for its flag): finish another
    // packet of the area to free one.
    const int evict = PacketToEvict(outbound, area, node_index);
    if (evict < 0) {
      if (took == BusyFlagTake::kTaken) {
        platform::ReportFailure("open", path, errno);  // not for want of the flag
        DropFlag(ctx, outbound, flag);
      }
      return -1;
    }
    FinishPacket(ctx, outbound, area, evict);
    if (took != BusyFlagTake::kTaken &&
        (took = TakeFlag(ctx, outbound, flag)) != BusyFlagTake::kTaken) {
      return -1;
    }
    handle = OpenOrCreatePacket(ctx, outbound, path, OpenMode::kCreateKeep, net, node);
    if (handle < 0) {
      platform::ReportFailure("open", path, errno);
      DropFlag(ctx, outbound, flag);
      return -1;
    }
    outbound.LastReopenedSlot = node_index;
  }
  area.PacketHandles[i] = static_cast<int16_t>(handle);
  // The packet holds its flag until it is finished.
  if (!flag.empty()) FindPacket(outbound, handle)->busy_flag = flag;
  return handle;
}

namespace {

// Calls `visit` once for every node that an area links to, with the outbound folder of its
// zone: a node listed by several areas comes once; the same net and node in two zones twice.
template <typename Visit>
void ForEachLinkedNode(CommandContext& ctx, Visit visit) {
  std::unordered_set<std::string> seen;
  for (const AreaEntry& area : ctx.areas.Areas) {
    const size_t count = std::min<size_t>(static_cast<size_t>(std::max<int>(area.NodeCount, 0)),
                                          area.Nets.size());
    for (size_t i = 0; i < count; ++i) {
      const int16_t net = area.Nets[i], node = area.Nodes[i];
      const std::string dir = ZoneOutboundDir(ctx, area.Zones[i]);
      if (!seen.insert(BusyFlagPath(dir, net, node)).second) continue;
      visit(dir, net, node);
    }
  }
}

}  // namespace

void RecoverNodesOfDeadRuns(CommandContext& ctx, OutboundCopies& outbound) {
  if (!PacketsForMailer(ctx)) return;
  ForEachLinkedNode(ctx, [&](const std::string& dir, int16_t net, int16_t node) {
    if (IsOwnAddress(ctx.config, net, node)) return;
    const std::string flag = BusyFlagPath(dir, net, node);
    (void)ctx.os.files.Remove(BusyFlagDraftPath(flag));  // a flag never named is no flag
    if (ctx.os.files.FileSize(flag) <= 0) return;  // no flag: the usual case
    char text[64];
    const int handle = ctx.os.files.Open(flag, OpenMode::kRead);
    if (handle < 0) return;
    const long n = ctx.os.files.Read(handle, text, sizeof text);
    (void)ctx.os.files.Close(handle);
    const std::vector<std::string> held = outbound.HeldBusyFlags();
    const std::string_view flag_text(text, static_cast<size_t>(n > 0 ? n : 0));
    if (n <= 0 || !IsStaleBusyFlag(ctx.os.host, flag, flag_text, held) ||
        TakeBusyFlag(ctx, flag, held) != BusyFlagTake::kTaken) {
      return;  // the mailer's, or a live run's
    }
    const std::string path = PacketFileName(ctx, dir, net, node);
    if (Exists(ctx, path)) {
      const int packet = OpenExistingPacket(ctx, outbound, path, net, node);
      if (packet >= 0) (void)ClosePacketFile(ctx.os.files, outbound, packet);
    }
    DropFlag(ctx, outbound, flag);
  });
}

std::string WaitingPacketName(std::string_view dir, int16_t net, int16_t node) {
  char name[32];
  std::snprintf(name, sizeof name, "%04x%04x.WT$",
                static_cast<unsigned>(static_cast<uint16_t>(net)),
                static_cast<unsigned>(static_cast<uint16_t>(node)));
  return std::string(dir) + name;
}

namespace {

// Hands the waiting packet at `waiting` to the .OUT packet at `out` (the node's flag held):
// its messages go behind the packet's, or it becomes the packet when there is none. True when
// the waiting packet is gone; false leaves both as they were.
bool HandOverWaitingPacket(CommandContext& ctx, OutboundCopies& outbound,
                           const std::string& waiting, const std::string& out, int16_t net,
                           int16_t node) {
  platform::FileSystem& files = ctx.os.files;
  // A run killed while it wrote the waiting packet may have left it cut short.
  const int made_whole = OpenExistingPacket(ctx, outbound, waiting, net, node);
  if (made_whole < 0 || ClosePacketFile(files, outbound, made_whole) != 0) return false;
  if (!Exists(ctx, out)) return files.Replace(waiting, out) == 0;
  const long size = files.FileSize(waiting);
  const long messages = size - static_cast<long>(PacketHeader::kSize + EndMarker::kSize);
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max(0L, messages)));
  if (messages > 0) {
    const int handle = files.Open(waiting, OpenMode::kRead);
    if (handle < 0) return false;
    const long got = files.ReadAt(handle, bytes.data(), bytes.size(),
                                  static_cast<long>(PacketHeader::kSize));
    (void)files.Close(handle);
    if (got != messages) return false;
    const int packet = OpenExistingPacket(ctx, outbound, out, net, node);
    if (packet < 0) return false;
    OutboundPacket* open = FindPacket(outbound, packet);
    open->gathered.insert(open->gathered.end(), bytes.begin(), bytes.end());
    if (ClosePacketFile(files, outbound, packet) != 0) return false;  // the .OUT as it was
    // The waiting packet goes only once its messages are in the .OUT on the disk.
    platform::DurableBatch written(files);
    written.Created(out);
    if (written.Flush() != 0) return false;
  }
  return files.Remove(waiting) == 0;
}

}  // namespace

void DeliverWaitingPackets(CommandContext& ctx, OutboundCopies& outbound,
                           const BusyFlagWait& wait) {
  if (!PacketsForMailer(ctx)) return;
  ForEachLinkedNode(ctx, [&](const std::string& dir, int16_t net, int16_t node) {
    const std::string waiting = WaitingPacketName(dir, net, node);
    if (ctx.os.files.FileSize(waiting) < 0) return;  // nothing waits: the usual case
    const std::string flag = BusyFlagPath(dir, net, node);
    const BusyFlagTake took = TakeBusyFlag(ctx, flag, outbound.HeldBusyFlags(), wait);
    if (took == BusyFlagTake::kBusy) NoteBusyNode(ctx, outbound, flag, net, node, "");
    if (took != BusyFlagTake::kTaken) return;
    (void)HandOverWaitingPacket(ctx, outbound, waiting, PacketFileName(ctx, dir, net, node), net,
                                node);
    DropFlag(ctx, outbound, flag);
  });
}

int OpenRoutePacket(CommandContext& ctx, OutboundCopies& outbound, const MessageState& message,
                    AreaEntry& area) {
  const StoredMessageHeader header = HeaderOf(message);
  const std::string path =
      PacketFileName(ctx, ctx.kept.OutboundDir, header.DestNet, header.DestNode);
  const std::string flag = PacketsForMailer(ctx)
                               ? BusyFlagPath(ctx.kept.OutboundDir, header.DestNet, header.DestNode)
                               : "";
  BusyFlagTake took = TakeFlagUnlessBusy(ctx, outbound, flag, header.DestNet, header.DestNode);
  if (took == BusyFlagTake::kFailed && FreeHeldHandles(ctx, outbound, area)) {
    took = TakeFlagUnlessBusy(ctx, outbound, flag, header.DestNet, header.DestNode);
  }
  if (took == BusyFlagTake::kBusy) {
    return OpenWaitingPacket(ctx, outbound, area, ctx.kept.OutboundDir, header.DestNet,
                             header.DestNode);
  }
  if (took != BusyFlagTake::kTaken) return -1;
  int handle = OpenOrCreatePacket(ctx, outbound, path, OpenMode::kCreateKeep, header.DestNet,
                                  header.DestNode);
  if (handle < 0 && FreeHeldHandles(ctx, outbound, area)) {
    handle = OpenOrCreatePacket(ctx, outbound, path, OpenMode::kCreateKeep, header.DestNet,
                                header.DestNode);
  }
  if (handle < 0) {
    platform::ReportFailure("open", path, errno);
    DropFlag(ctx, outbound, flag);
    return -1;
  }
  if (!flag.empty()) FindPacket(outbound, handle)->busy_flag = flag;
  return handle;
}

bool WriteNetmailCopy(CommandContext& ctx, const AreaScanState& scan, MessageState& message,
                      AreaEntry& area, int node_index, platform::DurableBatch* durable) {
  StoredMessageHeader header = HeaderOf(message);
  if (node_index >= 0) {
    header.DestNode = area.Nodes[static_cast<size_t>(node_index)];
    header.DestNet = area.Nets[static_cast<size_t>(node_index)];
  }
  header.Cost = 0;
  header.Attributes |= static_cast<uint16_t>(ctx.settings.OutboundAttributes);
  PutHeader(message, header);

  if (NoMessageNumberLeft(ctx.settings.NetmailLastNumber)) {
    std::fputc('\n', ctx.log);  // ends the line of the message being exported
    ReportNoMessageNumberLeft(ctx.log, ctx.settings.NetmailLastNumber, ctx.config.NetmailDir);
    return false;
  }
  const int number = ++ctx.settings.NetmailLastNumber;
  const std::string path = MessagePath(ctx.config.NetmailDir, number);
  std::fprintf(ctx.log, " (MAIL:%04d.MSG)", number);
  // Written under a name of its own and renamed into place when whole, so that the mailer
  // never finds a copy that a run killed in the middle of it left cut short.
  // A name that is taken (by a folder, or by a file that came after the directory was
  // counted) cannot be had, as when the copy cannot be created at all; what holds it stays.
  const std::string writing = path.substr(0, path.size() - 4) + ".$$M";
  const auto cannot_open = [&] {
    std::fprintf(ctx.log, "\n%s could not be opened - exiting\n", path.c_str());
    return false;
  };
  if (NameTaken(ctx, path)) {
    platform::ReportFailure("create", path, EEXIST);
    return cannot_open();
  }
  const int handle = ctx.os.files.Open(writing, OpenMode::kCreate);
  if (handle < 0) {
    platform::ReportFailure("create", writing, errno);
    return cannot_open();
  }
  const auto failed = [&](int open_handle) {
    platform::ReportFailure("write", writing, errno);
    if (open_handle >= 0) (void)ctx.io.fast_close(open_handle);
    (void)ctx.os.files.Remove(writing);
    std::fprintf(ctx.log, "\n%s Could not write - Disk Full???\n", path.c_str());
    return false;
  };
  const bool with_area_line = !(area.Flags & (kPassThru | kRouteThru));
  if (!WriteAll(ctx, handle, message.MessageBuffer.data(), StoredMessageHeader::kSize) ||
      (with_area_line &&
       !WriteAll(ctx, handle, scan.AreaLine.data(), scan.AreaLine.size())) ||
      !WriteText(ctx, message, handle)) {
    return failed(handle);
  }
  if (!WriteControlTail(ctx, message, handle)) return failed(-1);  // closed already
  // Gathered bytes that did not reach the disk: the copy is incomplete. Its bytes are made
  // durable before its name, or a power cut could leave the mailer an empty message.
  if (ctx.io.fast_close(handle) != 0 || ctx.os.files.FlushPath(writing) != 0) return failed(-1);
  if (ctx.os.files.Rename(writing, path) != 0) {
    if (!NameTaken(ctx, path)) return failed(-1);
    platform::ReportRenameFailure(writing, path, EEXIST);
    (void)ctx.os.files.Remove(writing);
    return cannot_open();
  }
  if (durable != nullptr) durable->Named(path);
  ++ctx.settings.OutboundCount;
  return true;
}

bool AppendToPacket(CommandContext& ctx, OutboundCopies& outbound, const AreaScanState& scan,
                    const MessageState& message, AreaEntry& area, int node_index) {
  const size_t i = static_cast<size_t>(node_index);
  const int handle = OpenNodePacket(ctx, outbound, area, node_index);
  OutboundPacket* packet = handle < 0 ? nullptr : FindPacket(outbound, handle);
  if (packet == nullptr) {
    std::fprintf(ctx.log, "\nCould not open packet for %d/%d - starting to ARCmail\n",
                 area.Nets[i], area.Nodes[i]);
    return false;
  }
  std::vector<uint8_t>& out = packet->gathered;
  const size_t start = out.size();
  AppendPackedHead(outbound, out, area.Nets[i], area.Nodes[i], HeaderOf(message));
  // A pass-through area's messages still carry the AREA line they arrived with.
  if (!(area.Flags & kPassThru)) Append(out, scan.AreaLine.data(), scan.AreaLine.size());
  const uint8_t* buffer = message.MessageBuffer.data();
  Append(out, buffer + StoredMessageHeader::kSize, message.TextLength);
  Append(out, buffer + message.OriginLine.start, message.OriginLine.length);
  Append(out, buffer + message.ControlBlock.start, message.ControlBlock.length);
  out.push_back(0);  // the end of the packed message's text
  if (EndPackedMessage(ctx.os.files, outbound, *packet, start) != 0) {
    DropFailedPacket(ctx, outbound, area, handle);
    return false;
  }
  ++ctx.settings.OutboundCount;
  return true;
}

bool RoutePacketMessage(CommandContext& ctx, OutboundCopies& outbound, const MessageState& message,
                        AreaEntry& area) {
  const StoredMessageHeader header = HeaderOf(message);
  // The node's packet may be open for the area already: the message joins it.
  const std::string path =
      PacketFileName(ctx, ctx.kept.OutboundDir, header.DestNet, header.DestNode);
  OutboundPacket* packet = FindPacketAt(outbound, path);
  if (packet == nullptr && PacketsForMailer(ctx)) {
    packet = FindPacketAt(
        outbound, WaitingPacketName(ctx.kept.OutboundDir, header.DestNet, header.DestNode));
  }
  const bool opened_here = packet == nullptr;
  const int handle = opened_here ? OpenRoutePacket(ctx, outbound, message, area) : packet->handle;
  if (opened_here && handle >= 0) packet = FindPacket(outbound, handle);
  if (packet == nullptr) {
    std::fprintf(ctx.log, "\nCould not open packet for %d/%d - starting to ARCmail\n",
                 header.DestNet, header.DestNode);
    return false;
  }
  std::vector<uint8_t>& out = packet->gathered;
  packet->copies.emplace_back(outbound.CurrentMessage, packet->end + static_cast<long>(out.size()));
  AppendPackedHead(outbound, out, header.DestNet, header.DestNode, header);
  Append(out, message.MessageBuffer.data() + StoredMessageHeader::kSize, message.TextLength);
  const uint8_t end[5] = {'\r', '\n', '\r', '\n', 0};  // text end and its NUL
  Append(out, end, sizeof end);
  // Written at once: the stored message is changed as soon as its copy is out.
  if (WritePacketFile(ctx.os.files, outbound, *packet) != 0) {
    DropFailedPacket(ctx, outbound, area, handle);
    return false;
  }
  if (opened_here && ClosePacket(ctx, outbound, handle) != 0) {
    std::fprintf(ctx.log, "\n%s Could not write - Disk Full???\n", "");
    return false;
  }
  ++ctx.settings.OutboundCount;
  return true;
}

bool WriteOutboundCopy(CommandContext& ctx, OutboundCopies& outbound, const AreaScanState& scan,
                       MessageState& message, AreaEntry& area, int node_index) {
  if (ctx.settings.ExportAsNetmail) {
    return WriteNetmailCopy(ctx, scan, message, area, node_index, outbound.Durable.get());
  }
  if (node_index == kHeaderDestination) return RoutePacketMessage(ctx, outbound, message, area);
  return AppendToPacket(ctx, outbound, scan, message, area, node_index);
}

}  // namespace tarkel

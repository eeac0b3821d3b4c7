// The control lines of an echomail message: origin line, SEEN-BY and PATH lines.
#include "export/control_lines.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "config/areas_file.h"
#include "export/outbound_packets.h"
#include "msgbase/text.h"
#include "platform/failure_report.h"

namespace tarkel {
namespace {

// Locates the origin line and the SEEN-BY/PATH block of a stored message as spans in
// MessageBuffer, turns the address lines into net/node lists, and writes new lines back into the
// same buffer. FindOriginLine must run before FindSeenByBlock, which searches from OriginLine;
// ParseControlBlock then reads ControlBlock, and MergeAreaNodes compares SeenByList with the
// area's nodes. The block builders compose text for the stored or the sent message and pass it to
// PlaceControlBlock, which needs ControlBlock.start to be set. BuildStoredCopy gathers the bytes
// to save, and CommitStoredCopy writes them in place or through a replacement file.
constexpr size_t kSearchMargin = 10;  // the searches stop this many bytes before the end
constexpr std::string_view kOriginMark = " Origin:";
constexpr std::string_view kSeenByMark = "SEEN-BY:";
constexpr size_t kOriginFileBytes = 80;

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
// High-bit CRs and LFs count as line ends where the stored texts may carry them.
bool LowSevenIs(uint8_t c, uint8_t what) { return (c & 0x7F) == what; }

// The count is limited by both columns, so the spans built from it stay in bounds: NodeCount 5
// with 4 nets and 6 nodes gives 4, and a negative NodeCount gives 0.
size_t NodeColumnCount(const AreaEntry& area) {
  const size_t count = area.NodeCount > 0 ? static_cast<size_t>(area.NodeCount) : 0;
  return std::min({count, area.Nets.size(), area.Nodes.size()});
}
std::span<const int16_t> AreaNets(const AreaEntry& area) {
  return std::span<const int16_t>(area.Nets).first(NodeColumnCount(area));
}
std::span<const int16_t> AreaNodes(const AreaEntry& area) {
  return std::span<const int16_t>(area.Nodes).first(NodeColumnCount(area));
}

int16_t OwnNet(const CommandContext& ctx) {
  return ctx.config.Nets.empty() ? 0 : ctx.config.Nets[0];
}
int16_t OwnNode(const CommandContext& ctx) {
  return ctx.config.Nodes.empty() ? 0 : ctx.config.Nodes[0];
}
// A missing zone and a zone of 0 both read as 1, so the origin address always has a nonzero zone.
int OwnZone(const CommandContext& ctx) {
  const int zone = ctx.config.Zones.empty() ? 0 : ctx.config.Zones[0];
  return zone == 0 ? 1 : zone;
}

// The single-address PATH line of a locally written message, in place of the final CR LF.
void AppendOwnPathLine(const CommandContext& ctx, std::string& out) {
  // WriteAddressLines ends its text with two CR LF pairs. Dropping the second leaves just the line
  // end, so the PATH line follows the last SEEN-BY line without an empty line between them.
  if (out.size() >= 2) out.resize(out.size() - 2);
  char line[48];
  std::snprintf(line, sizeof line, "\001PATH: %d/%d\r\n\r\n", OwnNet(ctx), OwnNode(ctx));
  out += line;
}

// The number at `pos` (digits only; none reads as 0), kept to 16 bits as the lists hold it.
int16_t ReadNumber(const uint8_t* data, size_t end, size_t& pos) {
  uint32_t value = 0;
  while (pos < end && IsDigit(data[pos])) {
    value = value * 10 + static_cast<uint32_t>(data[pos] - '0');
    ++pos;
  }
  // Larger numbers wrap instead of being rejected: 70000 becomes 4464 and 65535 becomes -1. The
  // unsigned accumulator keeps even a very long digit run well defined.
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

// Finishes the open packet with the highest index to free a file handle; false when the area
// has none open.
bool FinishLastOpenPacket(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area) {
  // The index is tested before it is decremented, so the unsigned counter visits size - 1 down to
  // 0 and an empty list skips the loop.
  for (size_t i = area.PacketHandles.size(); i-- > 0;) {
    if (area.PacketHandles[i] > 0) {
      FinishPacket(ctx, outbound, area, static_cast<int>(i));
      return true;
    }
  }
  return false;
}

// The first line of the area's ORIGIN file, or `fallback` when there is none to read.
std::string OriginTextOf(CommandContext& ctx, OutboundCopies& outbound, AreaEntry& area,
                         const std::string& fallback) {
  platform::FileSystem& files = ctx.io.files();
  const std::string path = area.Directory + "/ORIGIN";
  if (files.FileSize(path) < 0 || files.IsDirectory(path)) return fallback;
  int handle = files.Open(path, platform::OpenMode::kRead);
  // A failed open may mean that the file handles are used up, so one packet is finished and the
  // open is tried once more. If no packet was open, there is no second try.
  if (handle < 0 && FinishLastOpenPacket(ctx, outbound, area)) {
    handle = files.Open(path, platform::OpenMode::kRead);
  }
  if (handle < 0) return fallback;
  // At most 80 bytes are read, so a longer first line is cut there. An empty first line gives an
  // empty text, not the fallback.
  char bytes[kOriginFileBytes];
  const long got = ctx.io.fast_read(handle, bytes, static_cast<long>(sizeof bytes));
  ctx.io.fast_close(handle);
  std::string text;
  for (long i = 0; i < got; ++i) {
    // A NUL ends the text too: it is used as a C string from here on.
    if (bytes[i] == '\r' || bytes[i] == '\n' || bytes[i] == '\x1a' || bytes[i] == '\0') break;
    text += bytes[i];
  }
  return text;
}

// The name beside `path` with its extension replaced by `extension`.
std::string SiblingPath(std::string_view path, std::string_view extension) {
  const size_t slash = path.find_last_of("/\\");
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A dot in a directory name is not an extension: "a.b/msg" becomes "a.b/msg.$$$", not "a.$$$".
  if (dot == std::string_view::npos || dot < name_start) dot = path.size();
  std::string sibling(path.substr(0, dot));
  sibling += '.';
  sibling += extension;
  return sibling;
}

// Puts back what a failed write in place may have changed: the bytes of `original` in
// [offset, offset + count) and the original length. Plain file calls, past any buffer of the
// buffered layer; a failure here leaves nothing more to try.
void RestoreOriginal(platform::FileSystem& files, std::string_view path, size_t offset,
                     size_t count, std::span<const uint8_t> original) {
  const int handle = files.Open(path, platform::OpenMode::kReadWrite);
  if (handle < 0) return;
  // Only bytes that existed before can be put back; what lies past the old end goes with the
  // Resize below. With an original of 1000 bytes, offset 900 and count 300, 100 bytes are written
  // and the file is cut to 1000.
  if (offset < original.size()) {
    const size_t n = std::min(count, original.size() - offset);
    if (files.Seek(handle, static_cast<long>(offset), platform::kSeekSet) ==
        static_cast<long>(offset)) {
      (void)files.Write(handle, original.data() + offset, n);
    }
  }
  (void)files.Resize(handle, static_cast<long>(original.size()));
  (void)files.Close(handle);
}

// A span that starts past the buffer becomes empty at its end, and one that runs over is
// shortened, so the callers can use the result without further checks.
TextSpan ClampedSpan(const MessageState& st, TextSpan span) {
  const size_t size = st.MessageBuffer.size();
  const size_t start = std::min(span.start, size);
  return {start, std::min(span.length, size - start)};
}

}  // namespace

// ---- Finding the parts of a stored message ----------------------------------------------

void FindOriginLine(MessageState& st, size_t length) {
  const std::vector<uint8_t>& b = st.MessageBuffer;
  length = std::min(length, b.size());
  // Length 0 is the sign for "no origin line", which FindSeenByBlock and UseAreaControlLines test.
  // The start still points at the text, where the SEEN-BY search then begins.
  st.OriginLine = {kMessageTextStart, 0};
  if (length < kMessageTextStart + kSearchMargin) return;
  // The margin lets the mark be compared without a bounds check: the last star tried is at length
  // - 11, and its eight mark bytes end at length - 3.
  const size_t search_end = length - kSearchMargin;
  // A '*' needs a blank and a CR or LF before it, inside the text.
  for (size_t star = kMessageTextStart + 2; star < search_end; ++star) {
    // memchr jumps straight to the next star; when a test below fails, the loop's increment moves
    // past it. The first star that passes them all wins, even if another origin line follows.
    const void* found = std::memchr(&b[star], '*', search_end - star);
    if (found == nullptr) return;
    star = static_cast<size_t>(static_cast<const uint8_t*>(found) - b.data());
    if (std::memcmp(&b[star + 1], kOriginMark.data(), kOriginMark.size()) != 0) continue;
    if (!IsBlank(b[star - 1])) continue;
    if (b[star - 2] != '\r' && b[star - 2] != '\n') continue;
    const size_t blank = star - 1;
    // The span takes in the CR but not an LF after it, which falls to the control block. Without a
    // CR the origin line runs to the end of the message.
    size_t end = length;
    for (size_t i = star + 1; i < length; ++i) {
      if (b[i] == '\r') {
        end = i + 1;
        break;
      }
    }
    st.OriginLine = {blank, end - blank};
    // The text now ends before the blank that precedes the star, so the line end in front of the
    // origin line still belongs to the text.
    st.TextLength = blank - kMessageTextStart;
    return;
  }
}

bool FindSeenByBlock(MessageState& st, size_t length) {
  const std::vector<uint8_t>& b = st.MessageBuffer;
  length = std::min(length, b.size());
  // Stepping back from a SEEN-BY mark must not go ahead of the origin line, or of the text start
  // when there is none.
  const size_t floor = std::min(st.OriginLine.start, length);
  st.ControlBlock = {st.OriginLine.start, 0};
  if (length < kSearchMargin) return false;
  const size_t search_end = length - kSearchMargin;
  size_t pos = st.OriginLine.length > 0 ? st.OriginLine.start + st.OriginLine.length
                                        : kMessageTextStart;
  while (pos < search_end) {
    const void* found = std::memchr(&b[pos], 'S', search_end - pos);
    if (found == nullptr) return false;
    pos = static_cast<size_t>(static_cast<const uint8_t*>(found) - b.data());
    // The 'S' is already matched, so only the other seven bytes are compared. The search margin
    // keeps them inside the message.
    if (std::memcmp(&b[pos + 1], kSeenByMark.data() + 1, kSeenByMark.size() - 1) != 0) {
      ++pos;
      continue;
    }
    // Step back over LF and 0x01 bytes to the CR that must end the line before.
    size_t at = pos;
    while (at > floor && (LowSevenIs(b[at - 1], '\n') || LowSevenIs(b[at - 1], 0x01))) --at;
    // The mark counts only at the start of a line. With CR, LF, 0x01 at 500 to 502 and the 'S' at
    // 503, the block starts at 501. A CR stored as 0x8D is accepted too.
    if (at > floor && LowSevenIs(b[at - 1], '\r')) {
      // The block reaches to the first NUL or the end of the message, so PATH lines and anything
      // else behind the first SEEN-BY line are part of it.
      size_t end = at;
      while (end < length && b[end] != 0) ++end;
      st.ControlBlock = {at, end - at};
      // With an origin line, TextLength was already set by FindOriginLine and must stay; otherwise
      // the text ends where this block begins.
      if (st.OriginLine.length == 0) st.TextLength = at - kMessageTextStart;
      return true;
    }
    pos += 10;
  }
  return false;
}

// Returns pos + count when the keyword is absent. ParseAddressLines depends on that: its byte_at
// reads the end position as 0, which stops the parsing.
size_t FindKeyword(const uint8_t* data, size_t pos, std::string_view keyword, size_t count) {
  const size_t end = pos + count;
  if (keyword.empty()) return pos;
  for (size_t i = pos; i + keyword.size() <= end; ++i) {
    if (data[i] == static_cast<uint8_t>(keyword[0]) &&
        std::memcmp(data + i, keyword.data(), keyword.size()) == 0) {
      return i;
    }
  }
  return end;
}

// Reads entries in which the net may be left out when it repeats: "100/1 2 200/5" gives 100/1,
// 100/2 and 200/5. The net carries over to the next line of the same keyword as well. The old
// contents of the list are dropped first.
void ParseAddressLines(const uint8_t* data, TextSpan region, std::string_view keyword,
                       AddressList& list) {
  list.Clear();
  const size_t end = region.start + region.length;
  auto byte_at = [&](size_t p) -> uint8_t { return p < end ? data[p] : 0; };
  // A node that comes before any net gets net -1, which WriteAddressLines later leaves out.
  int16_t current_net = -1;
  size_t pos = FindKeyword(data, region.start, keyword, region.length);
  while (byte_at(pos) != 0) {
    if (list.Count() >= kMaxAddressLineEntries) return;
    // Forward to the next digit; a CR skips to the next line of the keyword.
    for (;;) {
      const uint8_t c = byte_at(pos);
      if (c == 0) return;
      if (IsDigit(c)) break;
      if (c == '\r') {
        // Searching for the keyword again, rather than reading on, keeps the digits of other lines
        // out of the list. This is how SEEN-BY and PATH lines can be parsed from one shared block.
        pos = FindKeyword(data, pos, keyword, end - pos);
      } else {
        ++pos;
      }
    }
    int16_t net = current_net;
    int16_t node = ReadNumber(data, end, pos);
    // Only the slash tells that the number just read was a net; the node is then the number behind
    // it.
    if (byte_at(pos) == '/') {
      ++pos;
      net = node;
      node = ReadNumber(data, end, pos);
      current_net = net;
    }
    const size_t n = list.Count();
    // Only neighbouring repeats are dropped: 100/1 100/1 gives one entry, while 100/1 100/2 100/1
    // keeps all three.
    if (n == 0 || list.Nets[n - 1] != net || list.Nodes[n - 1] != node) list.Append(net, node);
  }
}

// ---- Writing address lines ----------------------------------------------------------------

AddressLineStyle StyleOf(const CommandContext& ctx) {
  return {ctx.settings.KludgeLines != 0, ctx.areas.PointNet};
}

// Appends the list as lines that each repeat the keyword, and returns the number of bytes added.
// An empty or fully filtered list still gives one line with the bare keyword.
size_t WriteAddressLines(std::string& out, std::span<const int16_t> nets,
                         std::span<const int16_t> nodes, bool point_filter,
                         std::string_view keyword, AddressLineStyle style) {
  const size_t begin = out.size();
  // This single byte expects a CR before it, from the origin line or from the "\r" that callers
  // put first. With LF it completes a CR LF; with 0x01 it marks the line as a control line.
  out += style.KludgeLines ? '\001' : '\n';
  out += keyword;
  size_t line_count = keyword.size() + 1;
  // Nets of 0 or less are skipped, so -100 matches no written net and the first entry always shows
  // its net.
  int last_net = -100;
  const size_t count = std::min(nets.size(), nodes.size());
  char item[16];
  for (size_t i = 0; i < count; ++i) {
    const int16_t net = nets[i];
    const int16_t node = nodes[i];
    if ((point_filter && net == style.PointNet) || net <= 0 || node < 0) continue;
    // The net is shown only when it differs from the entry written before: 100/1, 100/2, 200/5
    // becomes "100/1 2 200/5 ". Skipped entries don't change last_net.
    int length = net == last_net ? std::snprintf(item, sizeof item, "%d ", node)
                                 : std::snprintf(item, sizeof item, "%d/%d ", net, node);
    last_net = net;
    // The trailing blank counts too. At 64 bytes, "25 " still fits with 67, while "100/25 " would
    // make 71 and starts a new line.
    if (line_count + static_cast<size_t>(length) >= 70) {
      out += "\r\n";
      if (style.KludgeLines) out += '\001';
      out += keyword;
      // The count of a continued line includes the CR LF that ended the one before.
      line_count = keyword.size() + 2 + (style.KludgeLines ? 1 : 0);
      // The item is formatted again because the short form relied on a net in the line before;
      // each line has to name its first net itself.
      length = std::snprintf(item, sizeof item, "%d/%d ", net, node);
    }
    out.append(item, static_cast<size_t>(length));
    line_count += static_cast<size_t>(length);
  }
  out += "\r\n\r\n";
  return out.size() - begin;
}

size_t WriteAddressLines(std::string& out, const AddressList& list, bool point_filter,
                         std::string_view keyword, AddressLineStyle style) {
  return WriteAddressLines(out, list.Nets, list.Nodes, point_filter, keyword, style);
}

// Takes the place of the final CR LF of a block that WriteAddressLines ended. PATH lines carry the
// 0x01 byte whatever KludgeLines says. The result is the size of the whole text, not of the added
// part.
size_t AppendPathLines(std::string& out, const AddressList& path) {
  if (out.size() >= 2) out.resize(out.size() - 2);
  WriteAddressLines(out, path, false, kPathKeyword, AddressLineStyle{true, 0});
  return out.size();
}

// ---- Merging the area's nodes into SeenByList ---------------------------------------------

void ParseControlBlock(const CommandContext& ctx, MessageState& st) {
  const TextSpan block = ClampedSpan(st, st.ControlBlock);
  ParseAddressLines(st.MessageBuffer.data(), block, kSeenByKeyword, st.SeenByList);
  if (ctx.settings.WritePath) {
    ParseAddressLines(st.MessageBuffer.data(), block, kPathKeyword, st.PathList);
  } else {
    st.PathList.Clear();
  }
}

// Walks both lists once, so they must follow the same order. With 1/1 and 1/3 seen and 1/1, 1/2,
// 1/3 in the area, the flags become 0, 1, 0 and the result is 1.
int MarkAreaNodes(MessageState& st, const AreaEntry& area) {
  const size_t count = NodeColumnCount(area);
  st.SendFlags.assign(count, 0);
  const AddressList& seen = st.SeenByList;
  size_t resume = 0;
  int unseen = 0;
  for (size_t i = 0; i < count; ++i) {
    bool found = false;
    for (size_t j = resume; j < seen.Count(); ++j) {
      if (seen.Nets[j] == area.Nets[i] && seen.Nodes[j] == area.Nodes[i]) {
        found = true;
        // Only a match moves the start of the next search. A node that isn't found leaves it in
        // place, so later nodes can still match the entries passed over.
        resume = j + 1;
        break;
      }
    }
    if (!found) {
      st.SendFlags[i] = 1;
      ++unseen;
    }
  }
  return unseen;
}

// Uses the flags that MarkAreaNodes left for the same area, so it has to run after it.
void AppendUnseenNodes(MessageState& st, const AreaEntry& area) {
  const size_t count = std::min(NodeColumnCount(area), st.SendFlags.size());
  for (size_t i = 0; i < count; ++i) {
    if (st.SendFlags[i]) st.SeenByList.Append(area.Nets[i], area.Nodes[i]);
  }
  AddressList& list = st.SeenByList;
  // The new pairs were added at the tail. Sorting restores the order that MarkAreaNodes needs and
  // brings equal nets together, which lets WriteAddressLines leave the repeated ones out.
  SortNodeList({}, list.Nets, list.Nodes, static_cast<int>(list.Count()), false, {}, {});
}

int MergeAreaNodes(MessageState& st, const AreaEntry& area) {
  const int unseen = MarkAreaNodes(st, area);
  if (unseen > 0) AppendUnseenNodes(st, area);
  return unseen;
}

// ---- Per-area texts -----------------------------------------------------------------------

void BuildAreaSeenBy(const CommandContext& ctx, AreaScanState& st, const AreaEntry& area) {
  // AreaOrigin ends with ")" and no line end, so this CR closes the origin line once
  // UseAreaControlLines puts the two texts together.
  std::string text = "\r";
  WriteAddressLines(text, AreaNets(area), AreaNodes(area), false, kSeenByKeyword, StyleOf(ctx));
  if (ctx.settings.WritePath) AppendOwnPathLine(ctx, text);
  st.AreaSeenBy = std::move(text);
}

void BuildAreaOrigin(CommandContext& ctx, const ExportCommandState& command, AreaScanState& st,
                     OutboundCopies& outbound, AreaEntry& area) {
  const std::string origin_text = OriginTextOf(ctx, outbound, area, ctx.kept.OriginText);
  std::string text = "\r\n" + command.TearLine + " * Origin: " + origin_text + " (";
  char address[64];
  // With zone 2, boss 100/5 and own node 3 the line ends in "(2:100/5.3)"; without a boss, own
  // address 100/5 gives "(2:100/5)".
  if (ctx.areas.BossNet > 0) {
    // A point shows its boss's address with its own node number as the point.
    std::snprintf(address, sizeof address, "%d:%d/%d.%d)", OwnZone(ctx), ctx.areas.BossNet,
                  ctx.areas.BossNode, OwnNode(ctx));
  } else {
    std::snprintf(address, sizeof address, "%d:%d/%d)", OwnZone(ctx), OwnNet(ctx), OwnNode(ctx));
  }
  text += address;
  st.AreaOrigin = std::move(text);
}

// ---- The blocks that the scanner stores and sends ------------------------------------------

void PlaceControlBlock(MessageState& st, std::string_view block) {
  const size_t start = st.ControlBlock.start;
  // The extra byte is for the NUL. The buffer only grows here, so bytes of a longer earlier block
  // may remain behind it, and ControlBlock.length decides what is used.
  if (st.MessageBuffer.size() < start + block.size() + 1) {
    st.MessageBuffer.resize(start + block.size() + 1);
  }
  std::memcpy(st.MessageBuffer.data() + start, block.data(), block.size());
  // The NUL isn't counted in the length, but it ends the block for a scan like the one in
  // FindSeenByBlock.
  st.MessageBuffer[start + block.size()] = 0;
  st.ControlBlock.length = block.size();
}

void BuildForwardedStoredBlock(const CommandContext& ctx, MessageState& st) {
  std::string block;
  WriteAddressLines(block, st.SeenByList, false, kSeenByKeyword, StyleOf(ctx));
  if (ctx.settings.WritePath && st.PathList.Count() > 0) AppendPathLines(block, st.PathList);
  PlaceControlBlock(st, block);
  // The own address is added only after the stored block is built. The stored message thus keeps
  // the PATH it came with, while BuildOutgoingBlock, run later, sends the list with this address
  // at its end.
  if (ctx.settings.WritePath) st.PathList.Append(OwnNet(ctx), OwnNode(ctx));
}

void UseAreaControlLines(const AreaScanState& scan, MessageState& st) {
  if (st.OriginLine.length == 0) {
    // Without an origin line of its own, the message gets the area's text directly behind its own
    // text. The new span therefore also covers the leading CR LF and the tear line.
    const size_t at = kMessageTextStart + st.TextLength;
    const size_t size = scan.AreaOrigin.size();
    if (st.MessageBuffer.size() < at + size) st.MessageBuffer.resize(at + size);
    std::memcpy(st.MessageBuffer.data() + at, scan.AreaOrigin.data(), size);
    st.OriginLine = {at, size};
  }
  // The block start is set again in both cases, since FindSeenByBlock leaves it at the start of
  // the origin line when it finds no block.
  st.ControlBlock.start = st.OriginLine.start + st.OriginLine.length;
  PlaceControlBlock(st, scan.AreaSeenBy);
}

void BuildOutgoingBlock(const CommandContext& ctx, MessageState& st, const AreaEntry& area,
                        EchoKind kind) {
  const AddressLineStyle style = StyleOf(ctx);
  // With PointNet 0 the filter leaves out nothing that is written anyway.
  const bool point_filter = style.PointNet != 0;
  std::string block;
  if (kind == EchoKind::kForwarded) {
    // TinySeenBy lists just the area's own nodes; otherwise the merged SeenByList goes out,
    // including nodes that earlier systems added.
    if (ctx.settings.TinySeenBy) {
      WriteAddressLines(block, AreaNets(area), AreaNodes(area), point_filter, kSeenByKeyword,
                        style);
    } else {
      WriteAddressLines(block, st.SeenByList, point_filter, kSeenByKeyword, style);
    }
    if (ctx.settings.WritePath) AppendPathLines(block, st.PathList);
  } else {
    block = "\r";
    WriteAddressLines(block, AreaNets(area), AreaNodes(area), point_filter, kSeenByKeyword,
                      style);
    if (ctx.settings.WritePath) AppendOwnPathLine(ctx, block);
  }
  PlaceControlBlock(st, block);
}

void BuildZoneGateBlock(const CommandContext& ctx, MessageState& st, EchoKind kind) {
  const AreaTable& areas = ctx.areas;
  // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
  // size. The gate columns limit it as MarkAreaNodes' columns are limited.
  const size_t count = std::min({static_cast<size_t>(std::max<int16_t>(areas.ZoneGateCount, 0)),
                                 areas.ZoneGateNets.size(), areas.ZoneGateNodes.size()});
  // The gate itself (the first pair) is not in the lines it is sent.
  const size_t skip = std::min<size_t>(count, 1);
  const std::span<const int16_t> nets =
      std::span<const int16_t>(areas.ZoneGateNets).subspan(skip, count - skip);
  const std::span<const int16_t> nodes =
      std::span<const int16_t>(areas.ZoneGateNodes).subspan(skip, count - skip);
  std::string block = kind == EchoKind::kLocal ? "\r" : "";
  // The filter can stay on without a test of PointNet: a PointNet of 0 matches only entries that
  // are skipped for their net anyway.
  WriteAddressLines(block, nets, nodes, true, kSeenByKeyword, StyleOf(ctx));
  if (ctx.settings.WritePath) {
    if (kind == EchoKind::kForwarded) {
      AppendPathLines(block, st.PathList);
    } else {
      AppendOwnPathLine(ctx, block);
    }
  }
  PlaceControlBlock(st, block);
}

bool IsZoneGate(const AreaTable& areas, int16_t net, int16_t node) {
  return areas.ZoneGateCount != 0 && !areas.ZoneGateNets.empty() &&
         !areas.ZoneGateNodes.empty() && areas.ZoneGateNets[0] == net &&
         areas.ZoneGateNodes[0] == node;
}

// ---- Rewriting a stored message safely ------------------------------------------------------

int ReplaceMessageFile(BufferedFiles& io, std::string_view path,
                       std::span<const uint8_t> contents) {
  platform::FileSystem& files = io.files();
  // The new file lies in the same directory as the message and differs only in its extension, so
  // the replacement doesn't cross directories.
  const std::string fresh = SiblingPath(path, "$$$");
  const int handle = files.Open(fresh, platform::OpenMode::kCreate);
  if (handle < 0) return -1;
  const long wanted = static_cast<long>(contents.size());
  const long written = wanted > 0 ? io.fast_write(handle, contents.data(), wanted) : 0;
  // The close is checked as well as the write, because buffered bytes may reach the file only
  // then.
  const int closed = io.fast_close(handle);
  // The new file takes the old one's place in one step: the message is never missing. Its
  // bytes reach the disk first, or a power cut could leave the message empty.
  if (written != wanted || closed != 0 || files.FlushPath(fresh) != 0 ||
      files.Replace(fresh, path) != 0) {
    files.Remove(fresh);
    return -1;
  }
  return 0;
}

// Opens the file itself when handle is negative. Once open, the handle is closed and set to -1 on
// success and on failure alike, so the caller must not use it again.
int WriteInPlace(BufferedFiles& io, std::string_view path, int& handle, size_t offset,
                 std::span<const uint8_t> bytes, std::span<const uint8_t> original) {
  if (handle < 0) handle = io.files().Open(path, platform::OpenMode::kReadWrite);
  if (handle < 0) return -1;
  // One write: a run killed in the middle of it leaves the text whole, as it never moves.
  const long wanted = static_cast<long>(bytes.size());
  const bool written =
      wanted == 0 ||
      io.files().WriteAt(handle, bytes.data(), bytes.size(), static_cast<long>(offset)) == wanted;
  const bool closed = io.fast_close(handle) == 0;
  handle = -1;
  if (written && closed) return 0;
  // The handle is closed by now, so the restore opens the path anew and puts back both the
  // overwritten bytes and the old length.
  RestoreOriginal(io.files(), path, offset, bytes.size(), original);
  return -1;
}

void BuildStoredCopy(const MessageState& st, StoredCopy& copy) {
  const TextSpan origin = ClampedSpan(st, st.OriginLine);
  const TextSpan block = ClampedSpan(st, st.ControlBlock);
  const uint8_t* buffer = st.MessageBuffer.data();
  const size_t kept = std::min(kMessageTextStart + st.TextLength, st.MessageBuffer.size());
  // With 500 bytes kept, 40 of origin and 100 of block, the new length is 640. If the message had
  // 700, all 640 bytes go to a new file; if it had 640 or fewer, only 140 are written at offset
  // 500, and no old tail can remain.
  copy.whole = kept + origin.length + block.length < st.MessageLength;
  // Shorter than before: header and text from the buffer, and the file ends after the block.
  copy.offset = copy.whole ? 0 : kept;
  copy.bytes.clear();
  if (copy.whole) copy.bytes.insert(copy.bytes.end(), buffer, buffer + kept);
  copy.bytes.insert(copy.bytes.end(), buffer + origin.start, buffer + origin.start + origin.length);
  copy.bytes.insert(copy.bytes.end(), buffer + block.start, buffer + block.start + block.length);
}

bool CommitStoredCopy(CommandContext& ctx, std::string_view path, int& handle,
                      const StoredCopy& copy, std::span<const uint8_t> original) {
  int result;
  if (copy.whole) {
    // The replacement works on the path, so a handle to the old file is closed first. Both
    // branches leave the caller with a negative handle.
    if (handle >= 0) {
      ctx.io.fast_close(handle);
      handle = -1;
    }
    result = ReplaceMessageFile(ctx.io, path, copy.bytes);
  } else {
    result = WriteInPlace(ctx.io, path, handle, copy.offset, copy.bytes, original);
  }
  if (result != 0) {
    platform::ReportFailure("write", path, errno);
    std::fprintf(ctx.log, "\n%s Could not write - Disk Full???\n", "");
    return false;
  }
  return true;
}

}  // namespace tarkel

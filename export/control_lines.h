// The control lines of an echomail message: finding the origin line and the SEEN-BY block of a
// stored message, reading SEEN-BY and PATH lines into address lists and writing them back, the
// merge of an area's nodes into the SEEN-BY list, the per-area origin and SEEN-BY texts, and
// the blocks that the scanner stores and sends.
//
// Layout in MessageState.MessageBuffer: the 190-byte header, then the text. OriginLine and
// ControlBlock are spans of that buffer. The blocks below are built as strings and then copied
// to ControlBlock.start; the buffer is grown (never overrun) when a block needs more room, so a
// pointer into MessageBuffer taken before a block call is stale after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/area_table.h"
#include "export/export_state.h"
#include "msgbase/stored_message.h"
#include "run/command_context.h"

namespace tarkel {

inline constexpr size_t kMessageTextStart = StoredMessageHeader::kSize;  // text follows the header
inline constexpr std::string_view kSeenByKeyword = "SEEN-BY: ";
inline constexpr std::string_view kPathKeyword = "PATH: ";
// Reading address lines stops at this many kept entries.
inline constexpr size_t kMaxAddressLineEntries = 450;

// ---- Finding the parts of a stored message ----------------------------------------------

// Looks for the first origin line (CR or LF, a blank, "* Origin:") of the text in
// st.MessageBuffer within the first `length` bytes (header included). Sets st.OriginLine (from
// the blank to its CR, or to `length`; length 0 when there is none, start 190) and, when
// found, st.TextLength to the text bytes before the blank.
void FindOriginLine(MessageState& st, size_t length);

// Looks, after st.OriginLine (or from the text start), for "SEEN-BY:" preceded by a CR and
// any run of LF and 0x01 bytes. Found: st.ControlBlock runs from just after that CR to the
// first NUL (or `length`), st.TextLength becomes the text bytes before it when there is no
// origin line, and the result is true. Not found: st.ControlBlock is {OriginLine.start, 0}
// and the result is false. Call FindOriginLine first.
bool FindSeenByBlock(MessageState& st, size_t length);

// The position of the first full occurrence of `keyword` in data[pos, pos + count), or
// pos + count when there is none. Never reads at or beyond pos + count.
size_t FindKeyword(const uint8_t* data, size_t pos, std::string_view keyword, size_t count);

// Empties `list` and fills it from every `keyword` line in data[region.start,
// region.start + region.length): "net/node" entries and bare node numbers of the current net
// (-1 before the first net); an entry equal to the one kept just before it is dropped; at most
// kMaxAddressLineEntries entries. Reading stops at a NUL or the region's end.
void ParseAddressLines(const uint8_t* data, TextSpan region, std::string_view keyword,
                       AddressList& list);

// ---- Writing address lines ----------------------------------------------------------------

// What the writer takes from the run: the \001 lead-in and the net left out by the filter.
struct AddressLineStyle {
  bool KludgeLines = false;
  int16_t PointNet = 0;
};
AddressLineStyle StyleOf(const CommandContext& ctx);

// Appends to `out` the lead byte (0x01 with KludgeLines, else LF), `keyword`, the entries as
// "net/node " or "node " items (lines ended with CR LF and a new lead-in before an item that
// would bring a line's count to 70), and "\r\n\r\n". Entries with a net of 0 or less or a
// negative node are left out, and with `point_filter` those of style.PointNet too. The NUL
// that ends a block in MessageBuffer is not appended. Returns the number of characters
// appended (the block length). Uses the first min(nets.size(), nodes.size()) entries.
size_t WriteAddressLines(std::string& out, std::span<const int16_t> nets,
                         std::span<const int16_t> nodes, bool point_filter,
                         std::string_view keyword, AddressLineStyle style);
size_t WriteAddressLines(std::string& out, const AddressList& list, bool point_filter,
                         std::string_view keyword, AddressLineStyle style);

// PATH lines after SEEN-BY lines: drops the last 2 characters of `out` (the final CR LF of its
// closing "\r\n\r\n") and appends the PATH lines of `path`, always with the \001 lead-in and
// never with the point filter. Returns the new length of `out`.
size_t AppendPathLines(std::string& out, const AddressList& path);

// ---- Merging the area's nodes into SeenByList (forwarded echomail) -------------------------

// Parses st.ControlBlock into st.SeenByList ("SEEN-BY: ") and, when WritePath is on, into
// st.PathList ("PATH: "); with WritePath off st.PathList is emptied.
void ParseControlBlock(const CommandContext& ctx, MessageState& st);

// One forward pass over the area's first NodeCount nodes with a resume position in
// st.SeenByList: st.SendFlags gets one entry per node, 1 for a node not found (not seen yet).
// Returns the number of such nodes.
int MarkAreaNodes(MessageState& st, const AreaEntry& area);

// Appends the nodes whose send flag is set to st.SeenByList, in node-list order, and sorts the
// list by net, then node, keeping the order of equal entries.
void AppendUnseenNodes(MessageState& st, const AreaEntry& area);

// MarkAreaNodes, then AppendUnseenNodes when it counted any. Returns the count; 0 means
// every node of the area has the message.
int MergeAreaNodes(MessageState& st, const AreaEntry& area);

// ---- Per-area texts (built by the export driver before each area) --------------------------

// st.AreaSeenBy = CR, the SEEN-BY lines of the area's node list (no point filter) and, when
// WritePath is on, "\001PATH: %d/%d\r\n\r\n" with own address 1 in place of the final CR LF.
void BuildAreaSeenBy(const CommandContext& ctx, AreaScanState& st, const AreaEntry& area);

// st.AreaOrigin = "\r\n" TearLine " * Origin: " text " (zone:net/node)" (with BossNet:
// "(zone:BossNet/BossNode.node)"). The text is the area's ORIGIN file's first line (at most 80
// bytes) when that file exists and can be opened, else ctx.kept.OriginText. When the open
// fails and the area has an open packet, the packet with the highest index is finished
// (EndMarker, closed, handle -1) and the open is tried once more.
void BuildAreaOrigin(CommandContext& ctx, const ExportCommandState& command, AreaScanState& st,
                     OutboundCopies& outbound, AreaEntry& area);

// ---- The blocks that the scanner stores and sends ------------------------------------------
// Each writes its block at st.ControlBlock.start (followed by a NUL in the buffer) and sets
// st.ControlBlock.length.

enum class EchoKind { kForwarded, kLocal };

// Copies `block` into st.MessageBuffer at st.ControlBlock.start, grows the buffer for it and
// its NUL, and sets st.ControlBlock.length to block.size().
void PlaceControlBlock(MessageState& st, std::string_view block);

// Forwarded echomail, stored copy: SEEN-BY lines of the merged SeenByList, no point filter;
// with WritePath and a non-empty PathList, its PATH lines. Then, with WritePath, own address 1
// is appended to st.PathList (so call this exactly once per message, before the others).
void BuildForwardedStoredBlock(const CommandContext& ctx, MessageState& st);

// Local echomail, stored copy: when no origin line was found, scan.AreaOrigin is copied to
// 190 + TextLength and becomes st.OriginLine; scan.AreaSeenBy is copied right after the origin
// line and becomes st.ControlBlock.
void UseAreaControlLines(const AreaScanState& scan, MessageState& st);

// The outgoing block for every node but the zone gate. Forwarded: SEEN-BY lines of the area's
// node list (TinySeenBy) or of SeenByList, with the point filter when PointNet is not 0, then
// with WritePath the PATH lines of PathList (which already end with own address 1). Local: CR,
// SEEN-BY lines of the area's node list with the point filter when PointNet is not 0, then
// with WritePath the one-address PATH line of AreaSeenBy. Call again after the zone gate's copy.
void BuildOutgoingBlock(const CommandContext& ctx, MessageState& st, const AreaEntry& area,
                        EchoKind kind);

// The zone gate's block: SEEN-BY lines of ZoneGates without its first address, always with the
// point filter (local: after a CR); then the PATH lines as for BuildOutgoingBlock.
void BuildZoneGateBlock(const CommandContext& ctx, MessageState& st, EchoKind kind);

// True when ZoneGateCount is not 0 and (net, node) is the first address of ZoneGates.
bool IsZoneGate(const AreaTable& areas, int16_t net, int16_t node);

// ---- Rewriting a stored message safely ------------------------------------------------------

// Replaces the existing file at `path` by `contents`: writes them beside it (same name,
// extension ".$$$") and moves that file into its place in one step. Needs one free file handle.
// Returns 0, or -1 when the new file could not be written or moved; the file at `path` is then
// as it was and no partial file is left.
int ReplaceMessageFile(BufferedFiles& io, std::string_view path,
                       std::span<const uint8_t> contents);

// Writes `bytes` at `offset` of the file that is open read-write as `handle` (opened from
// `path` when -1) and closes it (`handle` becomes -1). `original` is the whole file as it was:
// when the write or the close fails, the overwritten bytes are written back from it and the
// file is cut back to its length, so the file is as it was. Returns 0, or -1 after a failure.
int WriteInPlace(BufferedFiles& io, std::string_view path, int& handle, size_t offset,
                 std::span<const uint8_t> bytes, std::span<const uint8_t> original);

// StoredCopy (export/export_state.h) is the stored copy of the current message as it is to be
// written once every copy has gone out. Usually the file keeps its header and text and only the
// origin line and the block are written from offset 190 + TextLength on; a message that gets
// shorter is rewritten whole.

// Fills `copy` from st.OriginLine and st.ControlBlock. When 190 + TextLength + origin + block
// is below st.MessageLength the copy is whole: the header from MessageBuffer, the first
// TextLength text bytes, the origin line and the block. Otherwise it is the origin line and
// the block, to go at 190 + TextLength (the stored header stays as it was).
void BuildStoredCopy(const MessageState& st, StoredCopy& copy);

// Writes `copy` over the message at `path`; `original` is the file as it was read and
// `handle` the message's file, open read-write (or -1); it is closed and set to -1. The tail
// is written in place (WriteInPlace), a whole copy beside the old file and swapped in
// (ReplaceMessageFile); either way a failure keeps the message as it was, prints
// "\n%s Could not write - Disk Full???\n" with an empty name and returns false. True when
// the copy was written.
bool CommitStoredCopy(CommandContext& ctx, std::string_view path, int& handle,
                      const StoredCopy& copy, std::span<const uint8_t> original);

}  // namespace tarkel

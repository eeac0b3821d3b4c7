// The area scanner: finds the messages of one area above its high-water mark, decides how
// each leaves the system (routed netmail, forwarded or local echomail, private reply),
// rewrites its control lines and stored copy, and hands one copy per destination to the
// outbound writer.
#pragma once

#include <cstddef>

#include "config/area_table.h"
#include "export/export_state.h"
#include "run/command_context.h"

namespace tarkel {

// Results of ScanArea.
inline constexpr int kScanDone = 0;          // go on with the next area
inline constexpr int kScanLimitReached = 1;  // OutboundCount reached MaxMessages
inline constexpr int kScanCopyFailed = 2;    // an outbound copy could not be written
// The netmail copy of a private reply could not be created: its line has been printed and
// the command ends at once with Outcome::Fatal(2).
inline constexpr int kScanFatal = -1;

// The message buffer's first room: the 190-byte header and 14336 bytes of text. A longer
// message grows it: a message file is read whole up to kLargestMessageFile bytes (header
// included), and only files longer than that (kTooBigMessage bytes or more) are not exported.
inline constexpr size_t kMessageBufferSize = 14526;
inline constexpr size_t kLargestMessageFile = size_t{4} << 20;  // 4 MiB
inline constexpr size_t kTooBigMessage = kLargestMessageFile + 1;

// Reads the open message file `handle` into st.MessageBuffer from its start, growing the
// buffer as needed (with room for a NUL behind): the whole file, or kTooBigMessage bytes of a
// longer one. Returns the count read (below 0 when the first read fails).
long ReadMessageFile(CommandContext& ctx, MessageState& st, int handle);

// Puts a NUL after the st.MessageLength bytes of st.MessageBuffer, then drops from the end of
// the text every byte that is 0 or whose low seven bits are CR or LF (each replaced by a NUL).
// Sets st.MessageLength to what is left, header included, and returns it.
size_t TrimMessage(MessageState& st);

// Exports one area: reads and updates its high-water mark, examines each new message in
// `message`, counts it in command.ExportedCount and sends its copies through `outbound`, with
// the area's texts in `area_state` (AreaSeenBy and AreaOrigin built before the call). Returns
// one of the results above.
int ScanArea(CommandContext& ctx, ExportCommandState& command, AreaScanState& area_state,
             MessageState& message, OutboundCopies& outbound, AreaEntry& area);

}  // namespace tarkel

// The area scanner: finds the messages of one area above its high-water mark, decides how
// each leaves the system (routed netmail, forwarded or local echomail, private reply),
// rewrites its control lines and stored copy, and hands one copy per destination to the
// outbound writer.
#pragma once

#include <cstddef>

#include "config/area_table.h"
#include "driver/command_context.h"
#include "export/export_state.h"

namespace tarkel {

// Results of ScanArea.
inline constexpr int kScanDone = 0;          // go on with the next area
inline constexpr int kScanLimitReached = 1;  // OutboundCount reached MaxMessages
inline constexpr int kScanCopyFailed = 2;    // an outbound copy could not be written
// The netmail copy of a private reply could not be created: its line has been printed and
// the command ends at once with Outcome::Fatal(2).
inline constexpr int kScanFatal = -1;

// A message file is read in pieces of at most this many bytes: the 190-byte header and 14336
// bytes of text. Files of kTooBigMessage bytes or more are not exported.
inline constexpr size_t kMessageBufferSize = 14526;
inline constexpr size_t kTooBigMessage = 14516;

// Puts a NUL after the st.MessageLength bytes of st.MessageBuffer, then drops from the end of
// the text every byte that is 0 or whose low seven bits are CR or LF (each replaced by a NUL).
// Sets st.MessageLength to what is left, header included, and returns it.
size_t TrimMessage(ExportState& st);

// Exports one area. Returns one of the results above.
int ScanArea(CommandContext& ctx, ExportState& state, AreaEntry& area);

}  // namespace tarkel

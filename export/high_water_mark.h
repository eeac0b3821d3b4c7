// The high-water mark of an area: the number of the last message an export has dealt with,
// kept in one header word of the area's message 1 (the reply-to word, or the next-reply word
// with HighWaterField 1). A missing 1.MSG is created as a NOECHO message that never leaves
// the system.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "config/area_table.h"
#include "export/export_state.h"
#include "msgbase/stored_message.h"
#include "run/command_context.h"

namespace tarkel {

inline constexpr char kHighWaterSubject[] = "Tarkel High Water Mark Stored Here";
inline constexpr char kHighWaterText[] =
    "NOECHO\r\n\r\nIgnore this message!\r\rIt is only used by the Tarkel System.\r\r";

// "<Directory>/1.MSG".
std::string HighWaterPath(const AreaEntry& area);

// The mark of the area: 0 when 1.MSG cannot be opened, 1 when it ends before the selected
// word, else the word (reply-to at offset 184, or next-reply at 188 with HighWaterField 1).
int16_t ReadHighWaterMark(CommandContext& ctx, const AreaEntry& area);

// The 190-byte header of a new high-water-mark message holding `mark` (st.TearLine without
// its final CR LF as from- and to-name, the subject, the weekday date text of st.RunTime,
// node and net words -1, attributes 9).
std::array<uint8_t, StoredMessageHeader::kSize> NewHighWaterHeader(
    const CommandContext& ctx, const ExportCommandState& st, int16_t mark);

// Stores `mark` in the area's 1.MSG. A missing 1.MSG is created (header from
// NewHighWaterHeader, then kHighWaterText without a NUL); when that fails it prints
// "\nCould not store High Water Mark for area '%s'" and returns -1. An existing one keeps
// everything but the mark, its date text (fresh, from st.RunTime) and its two date stamps
// (zeroed); when it cannot be opened for writing nothing changes and -1 is returned silently.
// Only the existing message's header is written, in place; a failed write is taken back, so
// the message stays as it was (-1). Returns 0 when the mark was stored.
int StoreHighWaterMark(CommandContext& ctx, const ExportCommandState& st, int16_t mark,
                       const AreaEntry& area);

}  // namespace tarkel

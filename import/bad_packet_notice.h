// The notice to the system operator about rejected packets: one private netmail message,
// written at the end of an import that kept packets as *.BAD.
#pragma once

#include <string>

#include "import/import_state.h"
#include "run/command_context.h"

namespace tarkel {

// The notice's text: the explanation, the password sentence when a packet failed the
// password check, and the tear line.
std::string BadPacketNoticeText(const std::string& tear_line, bool bad_password_seen);

// Writes the notice as message NetmailLastNumber + 1 of the netmail directory (the number is
// not taken for later messages). A file that cannot be created is reported, not fatal.
void WriteBadPacketNotice(CommandContext& ctx, const ImportState& state);

}  // namespace tarkel

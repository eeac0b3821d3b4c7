// Echomail found in the netmail area: stored messages whose text starts with an "AREA:" line
// and that are addressed to this system are moved into their conference areas. The pass also
// fixes NetmailLastNumber, from which the tosser numbers new netmail.
#pragma once

#include "import/import_state.h"
#include "run/command_context.h"
#include "run/outcome.h"

namespace tarkel {

// Runs the pass over ctx.config.NetmailDir. Fatal only when a message file cannot be read
// to its end or a conference area file cannot be written.
Outcome MoveNetmailAreaEcho(CommandContext& ctx, ImportState& state);

}  // namespace tarkel

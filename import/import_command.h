// The import command (IMPORT, TOSS, FASTTOSS): netmail-area pass, loose packets, inbound
// packets and ARCmail archives, area list, bad-packet notice and summary.
#pragma once

#include <string>
#include <vector>

#include "run/command_context.h"
#include "run/outcome.h"

namespace tarkel {

// `words` holds the command word first. Returns the command's exit status (0 or 1) as a
// non-fatal outcome, or a fatal outcome (status 2) after printing its cause.
Outcome RunImportCommand(CommandContext& ctx, const std::vector<std::string>& words);

}  // namespace tarkel

// The export command (EXPORT, SCAN, FASTSCAN): scans the areas and sends new messages to
// their linked nodes as netmail copies or packets, optionally bundled as ARCmail.
#pragma once

#include <string>
#include <vector>

#include "run/command_context.h"
#include "run/outcome.h"

namespace tarkel {

// `words` holds the command word first. Returns the command's exit status as a non-fatal
// outcome, or a fatal outcome after printing its cause.
Outcome RunExportCommand(CommandContext& ctx, const std::vector<std::string>& words);

}  // namespace tarkel

// tarkmaint: the upkeep of the message base. Purges old messages of the areas (by count, by
// age), never what EXPORT has yet to send, and packs each area (renumbering its messages 2,
// 3, 4, ... with their reply links and the high-water mark following), so that message
// numbers never run out.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tarkel::toolbox {

// Runs tarkmaint over `args` (the process arguments after the program name) in the current
// directory and returns the exit status: 0 when done, 2 after a line naming a fatal failure,
// 4 after the usage text for a bad command line.
int RunTarkmaint(const std::vector<std::string>& args, platform::Platform& os, std::FILE* log);

}  // namespace tarkel::toolbox

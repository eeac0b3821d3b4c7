// The program's run loop: banner, the command word, one command from the process arguments
// or a list of commands from a command file (FILE form), and the program's exit status.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "run/command_context.h"
#include "run/outcome.h"

namespace tarkel {

// One command's entry point: `words` holds the command word first. A non-fatal outcome's
// status is the process status in the normal form; a fatal one ends a command file too.
using CommandEntry = std::function<Outcome(CommandContext&, const std::vector<std::string>&)>;

// The commands the loop dispatches to; main() wires the real ones, tests their fakes.
struct CommandTable {
  CommandEntry Import;  // IMPORT, TOSS, FASTTOSS
  CommandEntry Export;  // EXPORT, SCAN, FASTSCAN
};

// Runs the program over `args`, the process arguments after the program name, printing to
// `log`, and returns the process exit status: the command's status in the normal form; for a
// command file 0 at its end (or at a line without words), the status of a fatal outcome,
// 3 when it cannot be opened; 4 with the general usage text for an unknown or missing
// command word. `log` is flushed before returning.
int RunProgram(const std::vector<std::string>& args, platform::Platform& os, std::FILE* log,
               const CommandTable& commands);

}  // namespace tarkel

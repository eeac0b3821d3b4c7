// What both toolbox programs (tarkmaint, tarkpost) do before their own work, as IMPORT and
// EXPORT do: take the node lock, read the mailer's configuration and the areas file.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "config/areas_file.h"
#include "platform/node_lock.h"
#include "platform/platform.h"
#include "run/command_context.h"
#include "run/outcome.h"

namespace tarkel::toolbox {

// Status of a bad command line (after the usage text), and of a fatal failure (after a line
// naming it).
inline constexpr int kUsageStatus = 4;
inline constexpr int kFatalStatus = 2;

// The areas file used when the command line names none.
inline constexpr char kDefaultAreasFile[] = "AREAS.BBS";

// One program run: the command context over `os`, its buffered files and what a command keeps.
struct ToolboxRun {
  ToolboxRun(platform::Platform& os, std::FILE* log)
      : io(os.files), ctx(kept, os, io, log, false) {}
  KeptBetweenCommands kept;
  BufferedFiles io;
  CommandContext ctx;
  platform::HeldNodeLock lock;
};

// Takes TARKEL.LCK in the current directory, waiting for a run that holds it as IMPORT and
// EXPORT do ("Another Tarkel run is working on this node - waiting", then "- exiting" and a
// fatal end when it is still held).
Outcome TakeToolboxLock(ToolboxRun& run);

// Reads CONFIG.DOG (or MAIL.SYS) and the areas file `areas_file`. Fatal (status 2) after the
// reader's line or "Could not process AREAS file" when either cannot be read.
Outcome LoadNodeConfiguration(ToolboxRun& run, std::string_view areas_file);

// Fatal, with a line saying so, while the journal of an IMPORT that was killed is in the
// current directory: that import must finish its work (on the message numbers it wrote down)
// before the message base changes under it.
Outcome RefuseBeforeUnfinishedImport(ToolboxRun& run);

// The area whose tag is `tag` (compared without regard to case), or nullptr.
const AreaEntry* FindAreaByTag(const CommandContext& ctx, std::string_view tag);

// The word a number option gives: a whole decimal number from 0 to `most`, or -1.
int ReadCount(std::string_view word, int most);

}  // namespace tarkel::toolbox

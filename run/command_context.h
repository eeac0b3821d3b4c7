// What one command reads and changes. A fresh context per command makes the reset of the
// run settings and the area table a constructor; what survives between the commands of a
// command file lives in KeptBetweenCommands.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "config/area_table.h"
#include "config/areas_file.h"
#include "config/kept_between_commands.h"
#include "config/system_config.h"
#include "msgbase/buffered_file.h"
#include "platform/platform.h"
#include "run/run_settings.h"

namespace tarkel {

struct CommandContext {
  CommandContext(KeptBetweenCommands& kept_in, platform::Platform& os_in, BufferedFiles& io_in,
                 std::FILE* log_in, bool command_file_mode)
      : kept(kept_in), os(os_in), io(io_in), log(log_in), CommandFileMode(command_file_mode) {}

  RunSettings settings;
  SystemConfig config;
  AreaTable areas;
  KeptBetweenCommands& kept;
  platform::Platform& os;
  BufferedFiles& io;  // buffers stay attached to handle numbers across commands
  std::FILE* log;     // standard output; a memory stream in tests
  bool CommandFileMode = false;
};

// What the areas file is read with in this command: its files and log, the configuration read
// before, and the settled count of own SEEN-BY entries.
inline AreasFileInput AreasFileInputOf(const CommandContext& ctx) {
  return {ctx.os.files, ctx.log, ctx.config, ctx.settings.OwnSeenByCount};
}

}  // namespace tarkel

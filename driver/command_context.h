// What one command reads and changes. A fresh context per command makes the reset of the
// run settings and the area table a constructor; what survives between the commands of a
// command file lives in KeptBetweenCommands.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "config/area_table.h"
#include "config/system_config.h"
#include "driver/run_settings.h"
#include "msgbase/buffered_file.h"
#include "platform/platform.h"

namespace tarkel {

struct KeptBetweenCommands {
  std::string OutboundDir;  // ends with a separator, or empty
  std::string ArchiveDir;   // ends with a separator, or empty
  std::string OriginText;   // default origin text of the areas file
  std::string SysopName;
};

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

}  // namespace tarkel

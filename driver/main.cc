// Tarkel's entry point: the run loop over this host's services, with standard output as the
// log and the real import and export commands.
#include <cstdio>
#include <string>
#include <vector>

#include "driver/command_loop.h"
#include "export/export_command.h"
#include "import/import_command.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // A toss prints a line per message: gather the log in a large buffer. Whatever starts
  // another program flushes it first, so the two outputs stay in order.
  static char log_buffer[1 << 18];
  std::setvbuf(stdout, log_buffer, _IOFBF, sizeof log_buffer);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const tarkel::CommandTable commands{tarkel::RunImportCommand, tarkel::RunExportCommand};
  return tarkel::RunProgram(args, tarkel::platform::HostPlatform(), stdout, commands);
}

// The one Platform of a running Tarkel: the host's files, programs, clock and process facts.
#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/posix_file_system.h"
#include "platform/posix_host.h"
#include "platform/process_runner.h"

namespace tarkel::platform {

Platform& HostPlatform() {
  static PosixFileSystem files(ProcessHost());
  // The archiver changes directories behind the name cache's back.
  static PosixProcessRunner programs([] { files.ForgetCachedNames(); });
  static HostClock clock;
  static Platform platform{files, programs, clock, ProcessHost()};
  return platform;
}

}  // namespace tarkel::platform

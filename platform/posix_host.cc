// Environment, process ids and the node lock, asked of the system.
#include "platform/posix_host.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/node_lock.h"

namespace tarkel::platform {

std::optional<std::string> PosixHost::Variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int PosixHost::ProcessId() { return static_cast<int>(::getpid()); }

bool PosixHost::ProcessExists(int process_id) {
  // Zero and negative ids name process groups to kill(2), never one process.
  if (process_id <= 0) return false;
  // EPERM: it exists, but belongs to somebody we may not signal.
  return ::kill(static_cast<pid_t>(process_id), 0) == 0 || errno == EPERM;
}

Host& ProcessHost() {
  static PosixHost host;
  return host;
}

bool PosixHost::TakeNodeLock(std::FILE* log, HeldNodeLock& held) {
  return TakeNodeLockFor(log, held);
}

}  // namespace tarkel::platform

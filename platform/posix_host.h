// The host's own answers: the process environment, process ids through the system, and the
// node lock over flock(2).
#pragma once

#include "platform/platform.h"

namespace tarkel::platform {

class PosixHost : public Host {
 public:
  std::optional<std::string> Variable(std::string_view name) override;
  int ProcessId() override;
  bool ProcessExists(int process_id) override;
  bool TakeNodeLock(std::FILE* log, HeldNodeLock& held) override;
};

// The one PosixHost of the program.
Host& ProcessHost();

}  // namespace tarkel::platform

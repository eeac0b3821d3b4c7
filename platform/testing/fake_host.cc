// The host of tests: everything it answers was set by the test.
#include "platform/testing/fake_host.h"

namespace tarkel::platform::testing {

std::optional<std::string> FakeHost::Variable(std::string_view name) {
  const auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

bool FakeHost::TakeNodeLock(std::FILE* log, HeldNodeLock& held) {
  (void)held;  // nothing on the host is locked
  if (!refuse_lock_) return true;
  std::fprintf(log, "Another Tarkel run is working on this node - exiting\n");
  return false;
}

}  // namespace tarkel::platform::testing

// Stands in for the host in tests: a chosen environment and process id, the processes that
// count as running, and a node lock that is granted (holding nothing) or refused.
#pragma once

#include <map>
#include <set>
#include <string>

#include "platform/platform.h"

namespace tarkel::platform::testing {

class FakeHost : public Host {
 public:
  // The id this process reports; it counts as running.
  static constexpr int kOwnId = 2718;

  void SetVariable(const std::string& name, const std::string& value) { variables_[name] = value; }
  void UnsetVariable(const std::string& name) { variables_.erase(name); }
  // Makes `process_id` count as a running process.
  void AddRunning(int process_id) { running_.insert(process_id); }
  // While refused, TakeNodeLock prints the line of a lock held by another run and fails.
  void RefuseNodeLock(bool refuse) { refuse_lock_ = refuse; }

  std::optional<std::string> Variable(std::string_view name) override;
  int ProcessId() override { return kOwnId; }
  bool ProcessExists(int process_id) override { return running_.count(process_id) != 0; }
  bool TakeNodeLock(std::FILE* log, HeldNodeLock& held) override;

 private:
  std::map<std::string, std::string, std::less<>> variables_;
  std::set<int> running_{kOwnId};
  bool refuse_lock_ = false;
};

}  // namespace tarkel::platform::testing

// Stands in for the archiver in tests: records every argument list and answers with a
// chosen status, optionally after doing something (such as making the files an archiver
// would have made).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tarkel::platform::testing {

class FakeProcessRunner : public ProcessRunner {
 public:
  using Action = std::function<int(const std::vector<std::string>& words)>;

  // Every run returns `status`.
  void SetStatus(int status) { status_ = status; }
  // Every run calls `action`, whose result is the run's status.
  void SetAction(Action action) { action_ = std::move(action); }

  int Run(const std::vector<std::string>& words) override;

  // The argument lists of all runs so far, in order.
  const std::vector<std::vector<std::string>>& runs() const { return runs_; }

 private:
  int status_ = 0;
  Action action_;
  std::vector<std::vector<std::string>> runs_;
};

}  // namespace tarkel::platform::testing

// Running another program (the archiver) and waiting for its exit status.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tarkel::platform {

// The program that `word` names: `word` itself when it holds '/', else the first executable
// file along PATH with that name as written, then in lower case. Empty when none.
std::string FindProgram(std::string_view word);

class PosixProcessRunner : public ProcessRunner {
 public:
  // A program that cannot be started is named on standard error, with the reason.
  // `after_run` is called after every program has ended (or failed to start).
  explicit PosixProcessRunner(std::function<void()> after_run = {})
      : after_run_(std::move(after_run)) {}
  int Run(const std::vector<std::string>& words) override;

 private:
  int Spawn(const std::vector<std::string>& words);
  std::function<void()> after_run_;
};

}  // namespace tarkel::platform

// A recording stand-in for running programs.
#include "platform/testing/fake_process_runner.h"

namespace tarkel::platform::testing {

int FakeProcessRunner::Run(const std::vector<std::string>& words) {
  runs_.push_back(words);
  return action_ ? action_(words) : status_;
}

}  // namespace tarkel::platform::testing

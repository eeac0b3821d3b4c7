// How a step ended. A fatal end has already printed its line; it goes up unchanged to the
// command driver, which ends the process (or the command file) with its status.
#pragma once

namespace tarkel {

struct [[nodiscard]] Outcome {
  int status = 0;
  bool fatal = false;
  static Outcome Ok() { return {}; }
  static Outcome Status(int status) { return {status, false}; }
  static Outcome Fatal(int status) { return {status, true}; }
};

}  // namespace tarkel

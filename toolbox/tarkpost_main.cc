// tarkpost's entry point: a new message from standard input over this host's services.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "toolbox/tarkpost.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tarkel::toolbox::RunTarkpost(args, tarkel::platform::HostPlatform(), stdin, stdout);
}

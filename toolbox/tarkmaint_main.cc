// tarkmaint's entry point: the upkeep over this host's services, reporting on standard output.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "toolbox/tarkmaint.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tarkel::toolbox::RunTarkmaint(args, tarkel::platform::HostPlatform(), stdout);
}

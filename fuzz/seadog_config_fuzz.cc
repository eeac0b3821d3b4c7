// Fuzz target: SEAdog's CONFIG.DOG, read from the directory that SEADOG names (written with a
// trailing backslash, as DOS users set it).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "config/mailer_config.h"
#include "fuzz/fuzz_support.h"

namespace tarkel::fuzz {
namespace {

void MakeScene() {
  static bool made = false;
  if (made) return;
  Scene& scene = Scene::Get();
  scene.MakeDir("DOG");
  scene.host().SetVariable("SEADOG", scene.dir() + "/DOG\\");
  made = true;
}

bool HasLowerCase(const std::string& text) {
  for (char c : text) {
    if (c >= 'a' && c <= 'z') return true;
  }
  return false;
}

}  // namespace
}  // namespace tarkel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarkel;
  using namespace tarkel::fuzz;
  const InScene in_scene;
  MakeScene();
  Scene& scene = Scene::Get();
  scene.WriteFile("DOG/CONFIG.DOG", std::span<const uint8_t>(data, size));
  FreshCommand command;
  CommandContext& ctx = command.ctx;
  Check(ReadSeadogConfig(ctx.os, ctx.config, ctx.kept) == 0, "CONFIG.DOG could not be read");
  const SystemConfig& config = ctx.config;
  const size_t count = static_cast<size_t>(config.AddressCount);
  Check(config.AddressCount >= 0, "negative AddressCount");
  Check(config.Zones.size() >= count && config.Nets.size() >= count &&
            config.Nodes.size() >= count && config.Zones.size() >= 20,
        "address columns shorter than AddressCount");
  for (const std::string* dir : {&config.NetmailDir, &config.InboundDir}) {
    // Taken whole at any length, but always one word of the line.
    Check(dir->find_first_of(" \t\r\n\v\f") == std::string::npos, "directory of several words");
    Check(!HasLowerCase(*dir), "directory not upper-cased");
  }
  const std::string dog = scene.dir() + "/DOG/";
  Check(command.kept.OutboundDir == dog && command.kept.ArchiveDir == dog,
        "outbound and archive directories are not SEADOG's");
  return 0;
}

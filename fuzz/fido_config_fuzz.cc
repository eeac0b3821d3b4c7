// Fuzz target: Fido's binary records. The input's first 174 bytes are MAIL.SYS (a shorter
// input is a short MAIL.SYS), the rest is SYSTEM7.BBS, which Fido area number 7 of the areas
// file is looked up in. Paths in the records may name the directories NETMAIL, INBOUND and
// ECHO, also through the drive C:.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "config/mailer_config.h"
#include "fuzz/fuzz_support.h"

namespace tarkel::fuzz {
namespace {

constexpr size_t kMailSysSize = 174;

void MakeScene() {
  static bool made = false;
  if (made) return;
  Scene& scene = Scene::Get();
  for (const char* dir : {"NETMAIL", "INBOUND", "ECHO"}) scene.MakeDir(dir);
  made = true;
}

}  // namespace
}  // namespace tarkel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarkel;
  using namespace tarkel::fuzz;
  const InScene in_scene;
  MakeScene();
  Scene& scene = Scene::Get();
  const size_t mail_sys = std::min(size, kMailSysSize);
  scene.WriteFile("MAIL.SYS", std::span<const uint8_t>(data, mail_sys));
  scene.WriteFile("SYSTEM7.BBS", std::span<const uint8_t>(data + mail_sys, size - mail_sys));

  FreshCommand command;
  CommandContext& ctx = command.ctx;
  const SystemConfig before = ctx.config;
  if (ReadMailSys(ctx.os.files, ctx.log, ctx.config) == 0) {
    Check(size >= kMailSysSize, "a short MAIL.SYS was read");
    Check(ctx.config.AddressCount == 2, "MAIL.SYS gives two own addresses");
    Check(ctx.config.Zones == before.Zones, "MAIL.SYS changed the zones");
    Check(IsDirectory(ctx.os.files, ctx.config.NetmailDir), "netmail directory does not exist");
    Check(ctx.config.NetmailDir.size() < 80 && ctx.config.InboundDir.size() < 80,
          "a path is longer than its field");
  } else {
    Check(ctx.config.AddressCount == before.AddressCount && ctx.config.NetmailDir.empty(),
          "a failed MAIL.SYS read changed the configuration");
  }
  for (bool verbose : {true, false}) {
    std::string word = "7";
    if (ResolveFidoArea(ctx.os.files, ctx.log, word, verbose) == 0) {
      Check(IsDirectory(ctx.os.files, word), "Fido area resolved to a missing directory");
    } else {
      Check(word == "7", "a failed lookup changed the word");
    }
  }
  return 0;
}

// Fuzz target: an inbound packet tossed for real, twice (the second time its echomail meets
// the duplicate rings that the first toss wrote to TARKDUPS.DAT): netmail to the netmail
// directory, echomail to its area, to PASSTHRU, ROUTETHRU or BAD_MSGS. The header's baud
// word, which the import never reads, picks the run settings, so a seed carries its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "config/node_address.h"
#include "fuzz/fuzz_support.h"
#include "import/packet_tosser.h"
#include "msgbase/byte_order.h"

namespace tarkel::fuzz {
namespace {

constexpr char kPacketPath[] = "IN.PKT";
constexpr size_t kBaudAt = 16;

// Bits of the baud word.
enum : uint16_t {
  kDateStyle1 = 0x0001,
  kSecureToss = 0x0002,
  kSmallDupWindow = 0x0004,
  kNoDupWindow = 0x0008,
  kDropEmpty = 0x0010,
  kNoPassThru = 0x0020,
  kNoBadMsgs = 0x0040,
  kArcmailSender = 0x0080,
  kPasswords = 0x0100,
};

constexpr const char* kDirectories[] = {"NETMAIL", "ECHO", "PASS", "ROUTE", "BAD"};

void Toss(uint16_t bits) {
  static const bool made = (Scene::Get().MakeDir("NETMAIL"), true);
  (void)made;
  FreshCommand command;
  CommandContext& ctx = command.ctx;
  RunSettings& settings = ctx.settings;
  settings.DateStyle = (bits & kDateStyle1) ? 1 : 0;
  settings.SecureToss = (bits & kSecureToss) ? 1 : 0;
  settings.DropEmptyMessages = (bits & kDropEmpty) ? 1 : 0;
  settings.NetmailLastNumber = 0;
  ctx.config.NetmailDir = "NETMAIL";
  command.kept.SysopName = "Chief Sysop";
  AddArea(ctx, "ECHO", "ECHO", {{200, 5}, {300, 1}});
  AddArea(ctx, "ECHO", "ALIAS", {{400, 9}});
  if (!(bits & kNoPassThru)) AddArea(ctx, "PASS", "PASSTHRU", {});
  AddArea(ctx, "ROUTE", "ROUTETHRU", {});
  if (!(bits & kNoBadMsgs)) AddArea(ctx, "BAD", "BAD_MSGS", {});
  AreaTable& areas = ctx.areas;
  areas.Areas[1].LastNumber = areas.Areas[0].LastNumber;  // one directory, two tags
  areas.Areas[1].Flags |= kIsAlias;
  areas.Areas[0].Flags |= kHasAliases;
  if (bits & kPasswords) {
    areas.Passwords = {{200, 5, "SECRET"}, {300, 1, ""}};
    areas.PasswordCount = 2;
  }

  ImportState state = FixedImportState();
  state.DupWindow = (bits & kNoDupWindow) ? 0 : (bits & kSmallDupWindow) ? 2 : 1000;
  std::optional<NodeAddress> sending;
  if (bits & kArcmailSender) sending = NodeAddress{1, 300, 1, 0};
  for (int pass = 0; pass < 2; ++pass) {
    PacketResult result = PacketResult::kDone;
    (void)TossPacket(ctx, state, kPacketPath, sending, result);
  }
}

}  // namespace
}  // namespace tarkel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarkel;
  using namespace tarkel::fuzz;
  const InScene in_scene;
  Scene& scene = Scene::Get();
  scene.WriteFile(kPacketPath, std::span<const uint8_t>(data, size));
  Toss(size >= kBaudAt + 2 ? GetLe16(data + kBaudAt) : 0);
  for (const char* dir : kDirectories) scene.EmptyDirectory(dir);
  return 0;
}

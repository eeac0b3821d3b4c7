// Fuzz target: a stored message file n.MSG, through every reader of stored messages. It is
// read with the message reader; exported for real, as message 2 of an area ECHO that is
// scanned (origin line, SEEN-BY and PATH lines, stored copy rewritten, netmail copies for the
// area's nodes, private reply forwarding, the high-water mark); and found as message 2 of the
// netmail area by the import's netmail-area pass (echomail moved to its area or BAD_MSGS).
// The header's Cost word picks the export's run settings, so a seed carries its own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "export/area_scanner.h"
#include "export/control_lines.h"
#include "fuzz/fuzz_support.h"
#include "import/netmail_echo.h"
#include "msgbase/byte_order.h"
#include "msgbase/stored_message.h"

namespace tarkel::fuzz {
namespace {

constexpr char kMessagePath[] = "ECHO/2.MSG";
constexpr size_t kCostAt = 170;  // the header word that picks the settings

// Bits of the Cost word.
enum : uint16_t {
  kKludgeLines = 0x0001,
  kNoPath = 0x0002,
  kTinySeenBy = 0x0004,
  kPointNet = 0x0008,
  kPrivateReplies = 0x0010,
  kNoPrivateEcho = 0x0020,
  kNoForwarding = 0x0040,
  kPassThruArea = 0x0080,
  kRouteThruArea = 0x0100,
  kMailDirArea = 0x0200,
  kBossNode = 0x0400,
  kHighWaterField = 0x0800,
  kAliasTags = 0x1000,
};

void MakeScene() {
  static bool made = false;
  if (made) return;
  Scene& scene = Scene::Get();
  scene.MakeDir("ECHO");
  scene.MakeDir("NETMAIL");
  scene.MakeDir("BAD");
  made = true;
}

void ReadBack(const uint8_t* data, size_t size) {
  StoredMessage message;
  const MessageFileRead read = ReadMessageFile(Scene::Get().io(), kMessagePath, message);
  Check(message.file_size == static_cast<long>(size), "file size misread");
  if (size < StoredMessageHeader::kSize) {
    Check(read == MessageFileRead::kShort, "a short file was not reported short");
    return;
  }
  Check(read == MessageFileRead::kOk, "a whole message could not be read");
  const auto header = std::span<const uint8_t>(data, size).first<StoredMessageHeader::kSize>();
  Check(message.header == StoredMessageHeader::Decode(header), "header misread");
  const auto encoded = message.header.Encode();
  Check(std::equal(header.begin(), header.end(), encoded.begin()),
        "header does not encode back to its bytes");
  const size_t kSize = StoredMessageHeader::kSize;
  const std::string text = MessageTextOf(std::span<const uint8_t>(data + kSize, size - kSize));
  Check(message.text == text, "text misread");
}

void Scan(uint16_t bits) {
  FreshCommand command;
  CommandContext& ctx = command.ctx;
  RunSettings& settings = ctx.settings;
  settings.KludgeLines = (bits & kKludgeLines) != 0;
  settings.WritePath = (bits & kNoPath) == 0;
  settings.TinySeenBy = (bits & kTinySeenBy) != 0;
  settings.PrivateReplies = (bits & kPrivateReplies) != 0;
  settings.NoPrivateEcho = (bits & kNoPrivateEcho) != 0;
  settings.NoForwarding = (bits & kNoForwarding) != 0;
  settings.HighWaterField = (bits & kHighWaterField) != 0;
  settings.NetmailLastNumber = 0;
  ctx.config.NetmailDir = "NETMAIL";
  ctx.areas.PointNet = (bits & kPointNet) ? 300 : 0;
  if (bits & kBossNode) {
    ctx.areas.BossNet = 250;
    ctx.areas.BossNode = 17;
  }
  ctx.areas.ZoneGateNets = {200, 100, 300};
  ctx.areas.ZoneGateNodes = {5, 3, 9};
  ctx.areas.ZoneGateCount = 3;
  command.kept.OriginText = "A Test Board";
  command.kept.SysopName = "Chief Sysop";

  AreaEntry area;
  area.Directory = "ECHO";
  area.Tag = "ECHO";
  area.LastNumber = std::make_shared<int16_t>(-1);
  if (bits & kPassThruArea) area.Flags |= kPassThru;
  if (bits & kRouteThruArea) area.Flags |= kRouteThru;
  if (bits & kMailDirArea) area.Flags |= kMailDir;
  if (bits & kAliasTags) area.Flags |= kHasAliases;
  const int16_t nets[] = {100, 100, 200, 300, 300};
  const int16_t nodes[] = {1, 3, 5, 1, 7};
  for (size_t i = 0; i < 5; ++i) {
    area.Zones.push_back(1);
    area.Nets.push_back(nets[i]);
    area.Nodes.push_back(nodes[i]);
    area.PacketHandles.push_back(-1);
    area.NodeTags.push_back((bits & kAliasTags) && i % 2 ? "OTHER" : "ECHO");
  }
  area.NodeCount = 5;

  ExportCommandState export_command;
  AreaScanState area_state;
  MessageState message;
  OutboundCopies outbound;
  export_command.TearLine = "\r\n--- Tarkel[OS/2] V4.00\r\n";
  export_command.RunTime = {126, 11, 16, 10, 5, 7, 3};
  BuildAreaSeenBy(ctx, area_state, area);
  BuildAreaOrigin(ctx, export_command, area_state, outbound, area);
  (void)ScanArea(ctx, export_command, area_state, message, outbound, area);
  for (int16_t handle : area.PacketHandles) Check(handle == -1, "a packet was left open");
}

void MoveFromNetmailArea(const uint8_t* data, size_t size) {
  Scene::Get().WriteFile("NETMAIL/2.MSG", std::span<const uint8_t>(data, size));
  FreshCommand command;
  CommandContext& ctx = command.ctx;
  ctx.config.NetmailDir = "NETMAIL";
  AddArea(ctx, "ECHO", "ECHO", {{200, 5}, {300, 1}});
  AddArea(ctx, "BAD", "BAD_MSGS", {});
  ImportState state = FixedImportState();
  state.DupWindow = 10;
  (void)MoveNetmailAreaEcho(ctx, state);
  Check(ctx.settings.NetmailLastNumber == 2, "NetmailLastNumber is not the message's");
}

}  // namespace
}  // namespace tarkel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarkel;
  using namespace tarkel::fuzz;
  const InScene in_scene;
  MakeScene();
  Scene& scene = Scene::Get();
  scene.WriteFile(kMessagePath, std::span<const uint8_t>(data, size));
  ReadBack(data, size);
  const uint16_t bits = size >= kCostAt + 2 ? GetLe16(data + kCostAt) : 0;
  Scan(bits);
  scene.EmptyDirectory("ECHO");
  scene.EmptyDirectory("NETMAIL");
  MoveFromNetmailArea(data, size);
  for (const char* dir : {"ECHO", "NETMAIL", "BAD"}) scene.EmptyDirectory(dir);
  return 0;
}

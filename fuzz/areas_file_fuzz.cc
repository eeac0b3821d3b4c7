// Fuzz target: the areas file AREAS.BBS, loaded into the area table with the own addresses
// room that export asks for, then given those addresses as the export driver does, and
// released. Area directories that exist: ECHO, A, MSG/ECHO (also as C:\MSG\ECHO); Fido area
// numbers 0 and 7 resolve through SYSTEM.BBS and SYSTEM7.BBS, 8 has a short record and 9 a
// record naming a missing directory.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "config/areas_file.h"
#include "fuzz/fuzz_support.h"

namespace tarkel::fuzz {
namespace {

// The loader's setting, the expected column length and the number of addresses added later all use
// this one value and must stay equal.
constexpr int16_t kOwnSeenByCount = 2;

// The path starts at byte 4 and the rest stays NUL; "C:\FIDO\AREA1\" fills bytes 4 to 17. A path
// running past the end would lengthen the string, so the result is cut back to the size asked for.
std::string SystemBbsRecord(const std::string& path, size_t size = 206) {
  std::string record(size, '\0');
  record.replace(4, path.size(), path);
  return record.substr(0, size);
}

// The directories and SYSTEM files are made once and serve all later inputs; only AREAS.BBS is
// written anew for each.
void MakeScene() {
  static bool made = false;
  if (made) return;
  Scene& scene = Scene::Get();
  for (const char* dir : {"ECHO", "A", "MSG/ECHO", "FIDO/AREA1"}) scene.MakeDir(dir);
  scene.WriteFile("SYSTEM.BBS", SystemBbsRecord("C:\\FIDO\\AREA1\\"));
  scene.WriteFile("SYSTEM7.BBS", SystemBbsRecord("ECHO\\"));
  scene.WriteFile("SYSTEM8.BBS", SystemBbsRecord("ECHO\\", 100));
  scene.WriteFile("SYSTEM9.BBS", SystemBbsRecord("MISSING\\"));
  made = true;
}

// Looks at ASCII letters only, so bytes above 127 never count as lower-case.
bool HasLowerCase(const std::string& text) {
  for (char c : text) {
    if (c >= 'a' && c <= 'z') return true;
  }
  return false;
}

// Equal neighbours are accepted and zones are not compared. Only the first NodeCount places are
// read, so the spare ones may hold anything; the columns must be at least that long.
bool SortedByNetAndNode(const AreaEntry& entry) {
  for (int i = 1; i < entry.NodeCount; ++i) {
    const size_t k = static_cast<size_t>(i);
    const bool ordered =
        entry.Nets[k - 1] < entry.Nets[k] ||
        (entry.Nets[k - 1] == entry.Nets[k] && entry.Nodes[k - 1] <= entry.Nodes[k]);
    if (!ordered) return false;
  }
  return true;
}

void CheckSpecialArea(const AreaTable& table, int16_t index, uint8_t flag) {
  // A negative index means the areas file named no such area.
  if (index < 0) return;
  Check(index < table.AreaCount, "special area index out of range");
  Check((table.Areas[static_cast<size_t>(index)].Flags & flag) != 0,
        "special area lacks its flag");
}

void CheckTable(const CommandContext& ctx) {
  const AreaTable& table = ctx.areas;
  Check(table.AreaCount == static_cast<int16_t>(table.Areas.size()), "AreaCount is not the size");
  for (size_t a = 0; a < table.Areas.size(); ++a) {
    const AreaEntry& entry = table.Areas[a];
    Check(entry.NodeCount >= 0, "negative NodeCount");
    // The places for our own addresses are included: an entry with three linked nodes has columns
    // of five. A negative NodeCount has to be ruled out first, since the cast could turn it into a
    // huge length.
    const size_t columns = static_cast<size_t>(entry.NodeCount + kOwnSeenByCount);
    Check(entry.Zones.size() == columns && entry.Nets.size() == columns &&
              entry.Nodes.size() == columns && entry.PacketHandles.size() == columns &&
              entry.NodeTags.size() == columns,
          "node columns are not NodeCount + OwnSeenByCount long");
    for (int16_t handle : entry.PacketHandles) Check(handle == -1, "a packet handle is set");
    Check(entry.LastNumber != nullptr, "entry has no LastNumber cell");
    Check(!entry.Tag.empty() && !HasLowerCase(entry.Tag), "tag is empty or not upper-case");
    Check(!entry.Directory.empty(), "entry has no directory");
    Check(SortedByNetAndNode(entry), "node list is not sorted");
    // An alias must point to the very same LastNumber cell as an earlier entry that has aliases
    // and is not an alias itself, so an alias of an alias still leads to the real area.
    if (entry.Flags & kIsAlias) {
      bool shared = false;
      for (size_t b = 0; b < a && !shared; ++b) {
        shared = table.Areas[b].LastNumber == entry.LastNumber &&
                 (table.Areas[b].Flags & kHasAliases) && !(table.Areas[b].Flags & kIsAlias);
      }
      Check(shared, "an alias shares no cell with an earlier entry");
    }
  }
  CheckSpecialArea(table, table.PassThruArea, kPassThru);
  CheckSpecialArea(table, table.RouteThruArea, kRouteThru);
  CheckSpecialArea(table, table.BadMsgsArea, kBadMsgs);
  Check(table.PasswordCount == static_cast<int16_t>(table.Passwords.size()), "PasswordCount");
  for (const NodePassword& password : table.Passwords) {
    Check(password.Password.size() <= 8, "password longer than 8");
    Check(!HasLowerCase(password.Password), "password not upper-case");
    Check(password.Password.empty() ||
              !(password.Password[0] >= '0' && password.Password[0] <= '9'),
          "password starts with a digit");
  }
  const size_t gates = table.ZoneGateNets.size();
  Check(table.ZoneGateCount == static_cast<int16_t>(gates) && table.ZoneGateNodes.size() == gates,
        "zone gate columns");
  // Starting at 2 makes places 1 and 2 the first pair compared; place 0 holds the gate itself and
  // is exempt from the order.
  for (size_t i = 2; i < gates; ++i) {
    const bool ordered = table.ZoneGateNets[i - 1] < table.ZoneGateNets[i] ||
                         (table.ZoneGateNets[i - 1] == table.ZoneGateNets[i] &&
                          table.ZoneGateNodes[i - 1] <= table.ZoneGateNodes[i]);
    Check(ordered, "zone gate list after the gate is not sorted");
  }
  Check(ctx.kept.OriginText.size() <= 126 && ctx.kept.SysopName.size() <= 126,
        "origin text or sysop name longer than 126");
}

// What the export driver does before it scans: the own addresses fill the spare places.
void AddOwnAddresses(CommandContext& ctx) {
  for (AreaEntry& entry : ctx.areas.Areas) {
    for (int16_t i = 0; i < kOwnSeenByCount; ++i) {
      // NodeCount grows with each address, so it always names the next spare place: from 3, places
      // 3 and 4 are filled and the count ends at 5, the full column length.
      const size_t at = static_cast<size_t>(entry.NodeCount);
      entry.Zones[at] = ctx.config.Zones[static_cast<size_t>(i)];
      entry.Nets[at] = ctx.config.Nets[static_cast<size_t>(i)];
      entry.Nodes[at] = ctx.config.Nodes[static_cast<size_t>(i)];
      ++entry.NodeCount;
    }
    // The new addresses stand at the end whatever their net, so the list has to be sorted again.
    SortNodeList(entry);
    Check(SortedByNetAndNode(entry), "node list with own addresses is not sorted");
  }
}

}  // namespace
}  // namespace tarkel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarkel;
  using namespace tarkel::fuzz;
  const InScene in_scene;
  MakeScene();
  Scene::Get().WriteFile("AREAS.BBS", std::span<const uint8_t>(data, size));
  FreshCommand command;
  CommandContext& ctx = command.ctx;
  // Must be set before loading, as the loader takes from it how many spare places to leave in each
  // column.
  ctx.settings.OwnSeenByCount = kOwnSeenByCount;
  command.kept.OriginText = "Default origin";
  command.kept.SysopName = "Default sysop";
  // Loading has to succeed for every input, an empty or garbled file included.
  Check(LoadAreasFile(AreasFileInputOf(ctx), "", ctx.areas, ctx.kept) == 0,
        "AREAS.BBS could not be loaded");
  // Has to come before AddOwnAddresses, which uses up the spare places that the column length
  // check counts on.
  CheckTable(ctx);
  AddOwnAddresses(ctx);
  ReleaseAreaTable(ctx.areas);
  Check(ctx.areas.AreaCount == 0 && ctx.areas.Areas.empty(), "the table was not released");
  return 0;
}

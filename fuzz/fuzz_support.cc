// The per-process scene of the fuzz targets.
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace tarkel::fuzz {
namespace {

// Sets up one scratch directory and one set of platform objects for the whole process. The first
// Scene::Get() makes them and registers the directory's removal; InScene then moves the process
// there for one input, and FreshCommand with AddArea gives that input its own context and areas.
// Files outlive the input that wrote them, until a later one overwrites or removes them.
std::string MakeScratchDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += "/tarkel-fuzz-XXXXXX";
  // mkdtemp replaces the six X characters in place, so afterwards pattern holds the real directory
  // name.
  Check(mkdtemp(pattern.data()) != nullptr, "cannot make the scratch directory");
  return pattern;
}

// Holds its own copy of the path because exit handlers and static destructors run in reverse
// order: Scene finishes construction after the atexit call, so it is already destroyed when
// RemoveScratch runs.
std::string& ScratchToRemove() {
  static std::string dir;
  return dir;
}

void RemoveScratch() {
  std::error_code ignored;
  if (!ScratchToRemove().empty()) std::filesystem::remove_all(ScratchToRemove(), ignored);
}

}  // namespace

Scene& Scene::Get() {
  static Scene scene;
  return scene;
}

Scene::Scene()
    : dir_(MakeScratchDirectory()),
      os_{files_, programs_, platform::HostPlatform().clock, host_},
      io_(os_.files),
      // TARKEL_FUZZ_LOG=1 shows what the code under test prints, to follow a reproducer.
      log_(std::getenv("TARKEL_FUZZ_LOG") ? stderr : std::fopen("/dev/null", "w")) {
  Check(log_ != nullptr, "cannot open /dev/null");
  host_.SetVariable("TARKEL_DRIVE_C", dir_);
  // Must come before atexit: the static string is then constructed first and destroyed only after
  // RemoveScratch has read it.
  ScratchToRemove() = dir_;
  std::atexit(RemoveScratch);
}

std::string Scene::Path(std::string_view path) const {
  std::string full = dir_;
  full += '/';
  full += path;
  return full;
}

void Scene::WriteFile(std::string_view path, std::span<const uint8_t> bytes) {
  platform::FileSystem& files = os_.files;
  const int handle = files.Open(Path(path), platform::OpenMode::kCreate);
  Check(handle >= 0, "cannot create a scratch file");
  // An empty span may have a null data pointer, so Write is skipped and zero bytes count as
  // success.
  const long wrote = bytes.empty() ? 0 : files.Write(handle, bytes.data(), bytes.size());
  Check(wrote == static_cast<long>(bytes.size()), "cannot write a scratch file");
  Check(files.Close(handle) == 0, "cannot close a scratch file");
}

void Scene::WriteFile(std::string_view path, std::string_view bytes) {
  WriteFile(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                           bytes.size()));
}

void Scene::EmptyDirectory(std::string_view path) {
  platform::FileSystem& files = os_.files;
  std::vector<std::string> names;
  platform::FindEntry entry;
  const std::string dir = Path(path);
  const std::string pattern = dir + "/*";
  for (bool found = files.FindFirst(pattern, 0, entry); found; found = files.FindNext(entry)) {
    names.push_back(entry.name);
  }
  files.FindClose();
  // Removal waits until the search is closed, so deleting cannot disturb the listing; a failed
  // removal is ignored.
  for (const std::string& name : names) (void)files.Remove(dir + "/" + name);
}

void Scene::MakeDir(std::string_view path) {
  std::error_code error;
  std::filesystem::create_directories(Path(path), error);
  Check(!error, "cannot make a scratch directory");
}

InScene::InScene() : previous_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  Check(previous_ >= 0, "cannot note the current directory");
  Check(chdir(Scene::Get().dir().c_str()) == 0, "cannot enter the scratch directory");
}

InScene::~InScene() {
  Check(fchdir(previous_) == 0, "cannot go back to the previous directory");
  close(previous_);
}

FreshCommand::FreshCommand()
    : ctx(kept, Scene::Get().os(), Scene::Get().io(), Scene::Get().log(), false) {
  SystemConfig& config = ctx.config;
  config.AddressCount = 2;
  config.Zones[0] = config.Zones[1] = 1;
  config.Nets[0] = config.Nets[1] = 100;
  config.Nodes[0] = 1;
  config.Nodes[1] = 2;
  config.DefaultNet = 100;
}

void AddArea(CommandContext& ctx, const std::string& directory, const std::string& tag,
             std::initializer_list<std::pair<int16_t, int16_t>> nodes) {
  Scene::Get().MakeDir(directory);
  AreaTable& table = ctx.areas;
  AreaEntry entry;
  entry.Directory = Scene::Get().Path(directory);
  entry.Tag = tag;
  for (const auto& [net, node] : nodes) {
    entry.Zones.push_back(1);
    entry.Nets.push_back(net);
    entry.Nodes.push_back(node);
    entry.PacketHandles.push_back(-1);
    entry.NodeTags.push_back(tag);
  }
  entry.NodeCount = static_cast<int16_t>(nodes.size());
  entry.LastNumber = std::make_shared<int16_t>(-1);
  // Taken before push_back, so it is the position the entry will get: BAD_MSGS added to a table of
  // one area gives BadMsgsArea 1 and AreaCount 2.
  const auto index = static_cast<int16_t>(table.Areas.size());
  if (tag == "PASSTHRU") entry.Flags |= kPassThru, table.PassThruArea = index;
  if (tag == "ROUTETHRU") entry.Flags |= kRouteThru, table.RouteThruArea = index;
  if (tag == "BAD_MSGS") entry.Flags |= kBadMsgs, table.BadMsgsArea = index;
  table.Areas.push_back(std::move(entry));
  table.AreaCount = static_cast<int16_t>(table.Areas.size());
}

ImportState FixedImportState() {
  ImportState state;
  state.TearLine = "\r\n--- Tarkel[OS/2] V4.00\r\n";
  state.RunTime = {126, 11, 16, 10, 5, 7, 3};
  state.RunSeconds = 1797415507;
  // Packed as years since 1980, month and day: 46 * 512 + 12 * 32 + 16 = 0x5D90. The time is 10 *
  // 2048 + 5 * 32 + 7 / 2 = 0x50A3; seconds are halved, so it reads back as 10:05:06. RunSeconds
  // is the same moment in UTC, so change all four together.
  state.RunDosDate = 0x5D90;
  state.RunDosTime = 0x50A3;
  return state;
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  // abort runs no exit handlers or destructors, so a failed check leaves the scratch directory in
  // place.
  std::abort();
}

}  // namespace tarkel::fuzz

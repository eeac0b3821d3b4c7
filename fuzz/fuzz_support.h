// What every fuzz target shares: one scratch directory per process, the current directory
// while an input runs (libFuzzer's own relative paths keep working between inputs), the
// host's files seen through an environment of the scene's own, the buffered file layer and a
// log that goes nowhere (to stderr with TARKEL_FUZZ_LOG=1), and a check that stops the process
// (so the fuzzer records the input) when a property of a parser's result does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "import/import_state.h"
#include "msgbase/buffered_file.h"
#include "platform/platform.h"
#include "platform/posix_file_system.h"
#include "platform/process_runner.h"
#include "platform/testing/fake_host.h"
#include "run/command_context.h"

namespace tarkel::fuzz {

class Scene {
 public:
  // The scene of this process, made on first use: a fresh directory under $TMPDIR (or /tmp),
  // removed at exit. TARKEL_DRIVE_C of the scene's environment names it, so "C:\X" is "X"
  // there; SEADOG is unset. Paths given to the members below are relative to it.
  static Scene& Get();

  const std::string& dir() const { return dir_; }
  platform::Platform& os() { return os_; }
  // The environment the code under test sees.
  platform::testing::FakeHost& host() { return host_; }
  BufferedFiles& io() { return io_; }
  std::FILE* log() { return log_; }

  // Writes `bytes` to `path` (relative to the scene) through the platform, so its name cache
  // stays true. Aborts when the file cannot be written: the target would test nothing.
  void WriteFile(std::string_view path, std::span<const uint8_t> bytes);
  void WriteFile(std::string_view path, std::string_view bytes);
  // Removes every plain file in directory `path` (relative to the scene).
  void EmptyDirectory(std::string_view path);
  // Makes directory `path` (relative to the scene) and the ones above it.
  void MakeDir(std::string_view path);
  // The host path of `path`.
  std::string Path(std::string_view path) const;

 private:
  Scene();
  std::string dir_;
  platform::testing::FakeHost host_;
  platform::PosixFileSystem files_{host_};
  // The archiver changes directories behind the name cache's back.
  platform::PosixProcessRunner programs_{[this] { files_.ForgetCachedNames(); }};
  platform::Platform os_;
  BufferedFiles io_;
  std::FILE* log_;
};

// Makes the scene the current directory for its lifetime; one per input.
class InScene {
 public:
  InScene();
  ~InScene();
  InScene(const InScene&) = delete;
  InScene& operator=(const InScene&) = delete;

 private:
  int previous_;
};

// A fresh command context over the scene: own address 1:100/1 (and 1:100/2 as own address
// 1), the default run settings, an empty area table.
struct FreshCommand {
  FreshCommand();
  FreshCommand(const FreshCommand&) = delete;
  FreshCommand& operator=(const FreshCommand&) = delete;
  KeptBetweenCommands kept;
  CommandContext ctx;
};

// Appends an area to ctx.areas as the areas file would (special tags flagged, the node
// columns with no packet open); `directory` is relative to the scene and made there.
void AddArea(CommandContext& ctx, const std::string& directory, const std::string& tag,
             std::initializer_list<std::pair<int16_t, int16_t>> nodes);

// The import command's state for a run on 16 Dec 2026, 10:05:07.
ImportState FixedImportState();

// Stops the process with `what` when `ok` is false.
void Check(bool ok, const char* what);

}  // namespace tarkel::fuzz

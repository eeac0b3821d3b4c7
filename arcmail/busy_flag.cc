// Taking, waiting for and releasing the mailer's busy flag of a node.
#include "arcmail/busy_flag.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace tarkel {
namespace {

using platform::OpenMode;

constexpr char kOurName[] = " tarkel\n";
constexpr auto kPauseBetweenTries = std::chrono::milliseconds(250);
// A stale flag removed and at once made again by somebody else, over and over, must not keep
// us here: after this many removals the flag counts as held.
constexpr int kStaleRemovals = 3;
// Longer flags are not ours; a little more than ours is read to tell.
constexpr size_t kFlagReadSize = 64;

// The flag is written whole under a name of its own and reaches the disk before it gets its
// name, which it cannot take while somebody has the flag. A flag without our text could never
// be told stale again: a power cut must not leave one.
bool CreateFlag(CommandContext& ctx, const std::string& path) {
  platform::FileSystem& files = ctx.os.files;
  const std::string draft = BusyFlagDraftPath(path);
  const int handle = files.Open(draft, OpenMode::kCreate);
  if (handle < 0) return false;
  const std::string text = BusyFlagText(ctx.os.host.ProcessId());
  const bool written = files.Write(handle, text.data(), text.size()) ==
                       static_cast<long>(text.size()) &&
                       files.FlushFile(handle) == 0;
  const bool closed = files.Close(handle) == 0;
  if (written && closed && files.Rename(draft, path) == 0) return true;
  (void)files.Remove(draft);
  return false;
}

// The flag's content; false when it cannot be read (gone, or no handle left).
bool ReadFlag(CommandContext& ctx, const std::string& path, std::string& text) {
  const int handle = ctx.os.files.Open(path, OpenMode::kRead);
  if (handle < 0) return false;
  char buffer[kFlagReadSize];
  const long n = ctx.os.files.Read(handle, buffer, sizeof buffer);
  (void)ctx.os.files.Close(handle);
  if (n < 0) return false;
  text.assign(buffer, static_cast<size_t>(n));
  return true;
}

bool Holds(std::span<const std::string> held, const std::string& path) {
  return std::find(held.begin(), held.end(), path) != held.end();
}

// The process id of a flag in our form, or 0 for any other content.
int OurFlagProcess(std::string_view text) {
  const std::string_view name(kOurName);
  const std::string_view bare = name.substr(0, name.size() - 1);  // without its line end
  size_t digits = 0;
  long id = 0;
  while (digits < text.size() && digits < 9 && text[digits] >= '0' && text[digits] <= '9') {
    id = id * 10 + (text[digits] - '0');
    ++digits;
  }
  const std::string_view rest = text.substr(digits);
  if (digits == 0 || id <= 0 || (rest != name && rest != bare)) return 0;
  return static_cast<int>(id);
}

}  // namespace

std::string BusyFlagPath(std::string_view dir, int16_t net, int16_t node) {
  char name[16];
  // Net and node as 16-bit values, like the node's packet and flow file names.
  std::snprintf(name, sizeof name, "%04x%04x.bsy",
                static_cast<unsigned>(static_cast<uint16_t>(net)),
                static_cast<unsigned>(static_cast<uint16_t>(node)));
  return std::string(dir) + name;
}

std::string BusyFlagDraftPath(std::string_view flag) {
  std::string draft(flag);
  if (!draft.empty()) draft.back() = '$';
  return draft;
}

std::string BusyFlagText(int process_id) { return std::to_string(process_id) + kOurName; }

bool IsStaleBusyFlag(platform::Host& host, const std::string& path, std::string_view text,
                     std::span<const std::string> held) {
  const int id = OurFlagProcess(text);
  if (id == 0) return false;  // the mailer's, or unknown: only its owner removes it
  if (id == host.ProcessId()) return !Holds(held, path);
  return !host.ProcessExists(id);
}

BusyFlagTake TakeBusyFlag(CommandContext& ctx, const std::string& path,
                          std::span<const std::string> held, const BusyFlagWait& wait) {
  if (Holds(held, path)) return BusyFlagTake::kTaken;
  int pauses = 0;
  int removals = 0;
  for (;;) {
    if (CreateFlag(ctx, path)) return BusyFlagTake::kTaken;
    std::string text;
    if (ReadFlag(ctx, path, text)) {
      if (removals < kStaleRemovals && IsStaleBusyFlag(ctx.os.host, path, text, held) &&
          ctx.os.files.Remove(path) == 0) {
        ++removals;
        continue;  // left by a Tarkel run that is over: ours now
      }
    } else if (ctx.os.files.FileSize(path) < 0) {
      // Nobody's flag is there: the holder may have let go just now; otherwise the create
      // failed for a reason of its own.
      if (CreateFlag(ctx, path)) return BusyFlagTake::kTaken;
      if (ctx.os.files.FileSize(path) < 0) return BusyFlagTake::kFailed;
    }
    if (pauses >= wait.Pauses) return BusyFlagTake::kBusy;
    ++pauses;
    if (wait.Pause) {
      wait.Pause();
    } else {
      std::this_thread::sleep_for(kPauseBetweenTries);
    }
  }
}

void RemoveStaleBusyFlags(CommandContext& ctx, const std::string& dir) {
  platform::FileSystem& files = ctx.os.files;
  for (const std::string& draft : files.ListFiles(dir + "*.bs$")) (void)files.Remove(dir + draft);
  for (const std::string& name : files.ListFiles(dir + "*.bsy")) {
    const std::string path = dir + name;
    std::string text;
    if (ReadFlag(ctx, path, text) && IsStaleBusyFlag(ctx.os.host, path, text, {})) {
      (void)files.Remove(path);
    }
  }
}

void ReleaseBusyFlag(CommandContext& ctx, const std::string& path,
                     std::span<const std::string> held) {
  if (Holds(held, path)) return;  // an open packet still needs it
  std::string text;
  if (ReadFlag(ctx, path, text) && text == BusyFlagText(ctx.os.host.ProcessId())) {
    (void)ctx.os.files.Remove(path);
  }
}

}  // namespace tarkel

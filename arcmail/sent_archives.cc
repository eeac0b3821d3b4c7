// Pending ARCmail attach messages and the upkeep of archives the mailer has sent.
#include "arcmail/sent_archives.h"

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "msgbase/message_dir.h"
#include "msgbase/text.h"
#include "platform/failure_report.h"

namespace tarkel {
namespace {

constexpr uint16_t kArcmailAttachBits = kMsgFileAttached | kMsgLocal;
// "0000fffe.MO1": eight hexadecimal digits, a dot and a three-character extension.
constexpr size_t kArchiveNameLength = 12;
constexpr size_t kExtensionAt = 9;

bool IsHexDigit(char c) {
  const char u = UpperAscii(c);
  return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'F');
}

bool IsLetterOrDigit(char c) {
  const char u = UpperAscii(c);
  return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z');
}

// A name the purge may treat as one of our archives. The day code is given by the search
// pattern. Every sequence character the naming can produce (digits, and letters) is taken,
// whatever -B says today: an archive named on a day with letters must still be cleaned up.
bool IsArchiveName(const std::string& name) {
  if (name.size() != kArchiveNameLength) return false;
  if (!IsLetterOrDigit(name[kExtensionAt + 2])) return false;
  for (size_t i = 0; i < 8; ++i) {
    if (!IsHexDigit(name[i])) return false;
  }
  return true;
}

// Reads the 190-byte header of a netmail message; false when it cannot be opened or is short.
bool ReadNetmailHeader(CommandContext& ctx, int number, StoredMessageHeader& out) {
  const std::string path = MessagePath(ctx.config.NetmailDir, number);
  const int handle = ctx.os.files.Open(path, platform::OpenMode::kRead);
  if (handle < 0) return false;
  std::array<uint8_t, StoredMessageHeader::kSize> bytes{};
  const long got = ctx.io.fast_read(handle, bytes.data(), static_cast<long>(bytes.size()));
  (void)ctx.io.fast_close(handle);
  if (got < static_cast<long>(bytes.size())) return false;
  out = StoredMessageHeader::Decode(bytes);
  return true;
}

// Deals with one archive found by the purge walk; true when the file was deleted.
bool PurgeOneArchive(CommandContext& ctx, const PendingAttaches& table, const std::string& name,
                     bool today) {
  const std::string path = ctx.kept.ArchiveDir + name;
  const long size = ctx.os.files.FileSize(path);
  if (size < 0 || !IsArchiveName(name) || size == 0) return false;
  // The name holds our address minus the destination's; undo that to find the destination.
  const int16_t net = static_cast<int16_t>(ctx.config.Nets[0] - ReadHexWord(name.substr(0, 4)));
  const int16_t node =
      static_cast<int16_t>(ctx.config.Nodes[0] - ReadHexWord(name.substr(4, 4)));
  if (table.Find(net, node) != nullptr) return false;
  std::fprintf(ctx.log, "Archive '%s' to %d/%d sent, ", path.c_str(), net, node);
  if (!today) {
    const int removed = ctx.os.files.Remove(path);
    const int error = errno;
    std::fprintf(ctx.log, "deleting\n");
    if (removed != 0) platform::ReportFailure("delete", path, error);
    return true;
  }
  std::fprintf(ctx.log, "zapping\n");
  if (ctx.os.files.Truncate(path) != 0) platform::ReportFailure("empty", path, errno);
  return false;
}

}  // namespace

bool HasDayCode(std::string_view extension, int weekday) {
  if (weekday < 0 || weekday >= static_cast<int>(DayCodes.size())) return false;
  return extension.size() >= 2 && EqualsIgnoreCase(extension.substr(0, 2),
                                                   std::string_view(DayCodes[weekday], 2));
}

int16_t ReadHexWord(std::string_view text) {
  unsigned value = 0;
  for (size_t i = 0; i < text.size() && i < 4 && IsHexDigit(text[i]); ++i) {
    const char u = UpperAscii(text[i]);
    value = value * 16 + static_cast<unsigned>(u <= '9' ? u - '0' : u - 'A' + 10);
  }
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

const PendingAttach* PendingAttaches::Find(int16_t net, int16_t node) const {
  for (const PendingAttach& entry : Entries) {
    if (entry.Net == net && entry.Node == node) return &entry;
  }
  return nullptr;
}

void PendingAttaches::Add(RunSettings& settings, const PendingAttach& entry) {
  Entries.push_back(entry);
  settings.ArchiveAttachCount = static_cast<int16_t>(Entries.size());
}

bool IsPendingArcmailAttach(const StoredMessageHeader& header, const SystemConfig& config) {
  if ((header.Attributes & kArcmailAttachBits) != kArcmailAttachBits) return false;
  if (FieldText(header.ToUser) != "SysOp" || FieldText(header.FromUser) != "ARCmail") {
    return false;
  }
  return !(header.DestNet == config.Nets[0] && header.DestNode == config.Nodes[0]);
}

void LoadPendingAttaches(CommandContext& ctx, PendingAttaches& table) {
  if (ctx.settings.FlowFileAttach != 0 || ctx.settings.ArchiveAttachCount != -1) return;
  table.Entries.clear();
  ctx.settings.ArchiveAttachCount = 0;
  std::fprintf(ctx.log, "Scanning for old ARCmail\n");
  for (int number = 1; number <= ctx.settings.NetmailLastNumber; ++number) {
    StoredMessageHeader header;
    if (!ReadNetmailHeader(ctx, number, header)) continue;
    if (!IsPendingArcmailAttach(header, ctx.config)) continue;
    table.Add(ctx.settings, {header.DestNet, header.DestNode, static_cast<int16_t>(number)});
  }
}

void PurgeSentArchives(CommandContext& ctx, const PendingAttaches& table, int weekday) {
  if (ctx.settings.FlowFileAttach != 0) return;
  std::fprintf(ctx.log, "Zapping sent ARCmail to 0 length\n");
  for (int day = 0; day < static_cast<int>(DayCodes.size()); ++day) {
    std::string pattern = ctx.kept.ArchiveDir + "*." + DayCodes[day];
    pattern.back() = '?';  // any sequence character
    // A deletion may disturb the search, so it starts again after one, passing over the
    // names already dealt with.
    std::set<std::string> seen;
    bool restart = true;
    while (restart) {
      restart = false;
      std::string name;
      for (int more = 0; FindFile(ctx.os.files, pattern, more, name, 0), !name.empty();
           more = 1) {
        if (!seen.insert(name).second) continue;
        if (PurgeOneArchive(ctx, table, name, day == weekday)) {
          ctx.os.files.FindClose();
          restart = true;
          break;
        }
      }
    }
  }
}

}  // namespace tarkel

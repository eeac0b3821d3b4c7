// Bundling waiting packets into ARCmail archives and announcing them to the mailer.
#include "arcmail/arcmail_bundle.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "arcmail/busy_flag.h"
#include "msgbase/dos_date.h"
#include "msgbase/message_dir.h"
#include "msgbase/packet_records.h"
#include "msgbase/text.h"
#include "platform/archive_members.h"
#include "platform/durable_batch.h"
#include "platform/failure_report.h"
#include "platform/whole_file.h"

namespace tarkel {
namespace {

constexpr uint16_t kArcmailAttachAttributes = kMsgPrivate | kMsgFileAttached | kMsgKillSent |
                                              kMsgLocal;  // 0x0191
constexpr int kArchiverFailedToStart = -1;

bool FlowMode(const CommandContext& ctx) { return ctx.settings.FlowFileAttach != 0; }

std::string Hex4(int16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(static_cast<uint16_t>(value)));
  return text;
}

// "%04x%04x.FLO" in ArchiveDir: the destination's own net and node.
std::string FlowFilePath(const CommandContext& ctx, int16_t net, int16_t node) {
  return ctx.kept.ArchiveDir + Hex4(net) + Hex4(node) + ".FLO";
}

// What the announcement names the archive at `path` (`name` in ArchiveDir) by: its name alone
// without -D; else its path, and in a flow line the host path, which the mailer can open.
std::string AttachNameOf(CommandContext& ctx, const std::string& path, const std::string& name) {
  if (ctx.settings.NoArchiveDir != 0) return name;
  return FlowMode(ctx) ? ctx.os.files.HostPath(path) : path;
}

// Whether a flow file of net/node, of any flavour, has a line for `attach_name` (after the
// character that tells the mailer what to do with the file once sent, if any).
bool ListedInFlowFile(CommandContext& ctx, int16_t net, int16_t node,
                      const std::string& attach_name) {
  platform::FileSystem& files = ctx.os.files;
  for (const char* flavour : {"FLO", "CLO", "DLO", "HLO", "ILO"}) {
    const std::string flow = ctx.kept.ArchiveDir + Hex4(net) + Hex4(node) + "." + flavour;
    if (files.FileSize(flow) <= 0) continue;  // none, or an empty one
    std::string text;
    (void)platform::ReadWholeFile(files, flow, text);  // what could be read; none when missing
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && std::string_view("#^~-!@").find(line[0]) != std::string_view::npos) {
        line.erase(0, 1);
      }
      if (line == attach_name) return true;
    }
  }
  return false;
}

Outcome CannotOpenFlowFile(CommandContext& ctx, const std::string& flow) {
  std::fprintf(ctx.log, "Cannot open '%s' - exiting\n", flow.c_str());
  return Outcome::Fatal(2);
}

// The node's busy flag while its archive and flow file change; let go when the scope ends.
// Bundling runs once the export has finished its packets: no other flag of ours is held.
class FlagHeld {
 public:
  FlagHeld(CommandContext& ctx, std::string path) : ctx_(ctx), path_(std::move(path)) {}
  ~FlagHeld() { ReleaseBusyFlag(ctx_, path_, {}); }
  FlagHeld(const FlagHeld&) = delete;
  FlagHeld& operator=(const FlagHeld&) = delete;

 private:
  CommandContext& ctx_;
  std::string path_;
};

// "%02d%02d%02d%02d.PKT" in OutboundDir: day of month, hour, minute and a seconds value
// that may run past 59.
std::string TemporaryPacketPath(const CommandContext& ctx, const platform::LocalTime& now,
                                int second) {
  char name[64];
  std::snprintf(name, sizeof name, "%02d%02d%02d%02d.PKT", now.day, now.hour, now.minute,
                second);
  return ctx.kept.OutboundDir + name;
}

bool PathExists(platform::FileSystem& files, const std::string& path) {
  return files.FileSize(path) >= 0 || files.IsDirectory(path);
}

// A temporary packet name and the time it was formed from.
struct TemporaryName {
  platform::LocalTime now;
  int second = 0;
  std::string path;
};

bool IsMemberName(const std::vector<std::string>& members, const std::string& path) {
  const std::string name = path.substr(path.find_last_of("/\\") + 1);
  for (const std::string& member : members) {
    const std::string base = member.substr(member.find_last_of("/\\") + 1);
    if (EqualsIgnoreCase(base, name)) return true;
  }
  return false;
}

// Renames `from` to the temporary name of `name`'s time with the seconds value counted up
// from name.second: the first that no file has and that is none of `members`. False when the
// rename fails for another reason than a taken name.
bool RenameToTemporary(CommandContext& ctx, const std::string& from, TemporaryName& name,
                       const std::vector<std::string>& members = {}) {
  for (;; ++name.second) {
    name.path = TemporaryPacketPath(ctx, name.now, name.second);
    if (IsMemberName(members, name.path)) continue;
    if (ctx.os.files.Rename(from, name.path) == 0) return true;
    if (!PathExists(ctx.os.files, name.path)) return false;
  }
}

// The archive may hold a member of the packet's name already: a run in the same second, or
// an older archive, named its packet so. Added under that name it would take the member's
// place and the messages in it would be lost, so the packet gets the next free name. False
// when it cannot be renamed.
bool AvoidMemberNames(CommandContext& ctx, const std::string& archive, TemporaryName& name) {
  if (ctx.os.files.FileSize(archive) <= 0) return true;
  const std::vector<std::string> members =
      platform::ArchiveMemberNames(ctx.os.files.HostPath(archive));
  if (!IsMemberName(members, name.path)) return true;
  const std::string from = name.path;
  ++name.second;
  return RenameToTemporary(ctx, from, name, members);
}

// Runs the archiver words with the archive and the packet (as host paths) after them.
int RunArchiver(CommandContext& ctx, const std::string& archive, const std::string& packet) {
  std::vector<std::string> argv = ctx.settings.ArchiverWords;
  if (argv.empty()) argv = {"PKARC", "-OCT", "A"};
  argv.push_back(ctx.os.files.HostPath(archive));
  argv.push_back(ctx.os.files.HostPath(packet));
  std::fflush(ctx.log);  // the archiver's output comes after ours
  return ctx.os.programs.Run(argv);
}

// The deletion of a sent archive and the name that follows it.
void ReplaceSentArchive(ArcmailRun& run, const std::string& path, ArchiveChoice& choice) {
  CommandContext& ctx = run.ctx;
  std::fprintf(ctx.log, "Deleting SENT archive '%s'", path.c_str());
  if (FlowMode(ctx)) {
    std::fprintf(ctx.log, "\n");
  } else {
    std::fprintf(ctx.log, " creating new MAIL:%04d.MSG\n", choice.AttachNumber);
  }
  if (ctx.os.files.Remove(path) != 0) platform::ReportFailure("delete", path, errno);
  const std::string today = DayCodes[static_cast<size_t>(run.RunTime.weekday)];
  if (choice.Extension.size() >= 3 && HasDayCode(choice.Extension, run.RunTime.weekday)) {
    // Another archive went out today under this name: take the next sequence character.
    choice.Extension = today.substr(0, 2) +
                       NextSequenceCharacter(choice.Extension[2], ctx.settings.ArchiveLetters != 0);
  } else {
    choice.Extension = today;
  }
  choice.AddFlowLine = FlowMode(ctx);
}

// A new attach message number, remembered as pending for the rest of the command; 0 when the
// netmail directory has no number left (never one that wrapped round).
int16_t NewAttachNumber(ArcmailRun& run, int16_t net, int16_t node) {
  RunSettings& settings = run.ctx.settings;
  if (NoMessageNumberLeft(settings.NetmailLastNumber)) return 0;
  settings.NetmailLastNumber = static_cast<int16_t>(settings.NetmailLastNumber + 1);
  run.Pending.Add(settings, {net, node, settings.NetmailLastNumber});
  return settings.NetmailLastNumber;
}

// Puts a file back as it was `before` bytes long, or removes it when it was not there.
void CutBack(platform::FileSystem& files, const std::string& path, long before) {
  if (before < 0) {
    (void)files.Remove(path);
    return;
  }
  const int handle = files.Open(path, platform::OpenMode::kReadWrite);
  if (handle < 0) return;
  (void)files.Resize(handle, before);
  (void)files.Close(handle);
}

enum class FlowLineWrite { kOk, kOpenFailed, kWriteFailed };

// Appends "#<attach name>" to the flow file ("#": the mailer cuts the archive to zero length
// once it has been sent). A line that cannot be written whole is taken out again, so that
// the mailer never reads a cut path.
FlowLineWrite AppendFlowLine(platform::FileSystem& files, const std::string& flow,
                             const std::string& attach_name) {
  const long before = files.FileSize(flow);
  const int handle = files.Open(flow, platform::OpenMode::kAppend);
  if (handle < 0) return FlowLineWrite::kOpenFailed;
  const std::string line = "#" + attach_name + "\n";
  const bool written =
      files.Write(handle, line.data(), line.size()) == static_cast<long>(line.size());
  if (files.Close(handle) == 0 && written) return FlowLineWrite::kOk;
  CutBack(files, flow, before);
  return FlowLineWrite::kWriteFailed;
}

// Writes the attach message. One that is there already (an archive that grows) is written
// over in place, never emptied first: on a full disk it keeps announcing what the archive
// held before. A new one that cannot be written whole is removed again.
MessageFileWrite WriteAttachMessage(CommandContext& ctx, const std::string& path,
                                    const StoredMessageHeader& header) {
  platform::FileSystem& files = ctx.os.files;
  const long before = files.FileSize(path);
  if (before < 0) {
    const MessageFileWrite written =
        WriteMessageFile(ctx.io, path, platform::OpenMode::kCreate, header, "", false);
    if (written != MessageFileWrite::kOk && written != MessageFileWrite::kOpenFailed) {
      (void)files.Remove(path);
    }
    return written;
  }
  const MessageFileWrite written =
      WriteMessageFile(ctx.io, path, platform::OpenMode::kCreateKeep, header, "", false);
  const long size = static_cast<long>(StoredMessageHeader::kSize);
  // No text follows an attach message: cut what an older file held after the header.
  if (written == MessageFileWrite::kOk && before > size) CutBack(files, path, size);
  return written;
}

// A packet shorter than its header and end marker holds no message.
constexpr long kLeastPacketSize = static_cast<long>(PacketHeader::kSize + EndMarker::kSize);

// "%04x%04x.FS$" in OutboundDir: where the packet for net/node waits to be bundled.
std::string WaitingPacketPath(const CommandContext& ctx, int16_t net, int16_t node) {
  return ctx.kept.OutboundDir + Hex4(net) + Hex4(node) + ".FS$";
}

// The destination of the packet at `path` from its header; false when it has none whole.
bool ReadPacketDestination(platform::FileSystem& files, const std::string& path, int16_t& net,
                           int16_t& node) {
  const int handle = files.Open(path, platform::OpenMode::kRead);
  if (handle < 0) return false;
  std::array<uint8_t, PacketHeader::kSize> bytes{};
  const long got = files.Read(handle, bytes.data(), bytes.size());
  (void)files.Close(handle);
  if (got != static_cast<long>(bytes.size())) return false;
  const PacketHeader header = PacketHeader::Decode(bytes);
  net = header.DestNet;
  node = header.DestNode;
  return true;
}

bool IsTemporaryPacketName(const std::string& name) {
  constexpr size_t kDigits = 8;
  if (name.size() != kDigits + 4 || !EqualsIgnoreCase(name.substr(kDigits), ".PKT")) return false;
  return std::all_of(name.begin(), name.begin() + kDigits,
                     [](char c) { return c >= '0' && c <= '9'; });
}

// A run that ended between renaming a packet for the archiver and removing it once its archive
// and announcement were on the disk (killed, or the power cut) left it under its temporary
// name, where no run would look for it. It goes back to its node's waiting name and is bundled
// again (its mail may go twice, never not at all); while the node has a waiting packet already,
// it waits for that one to be bundled. An empty one (its bytes never reached the disk) is
// removed; a file too short for a packet is no packet of ours and stays.
void RecoverTemporaryPackets(CommandContext& ctx) {
  platform::FileSystem& files = ctx.os.files;
  for (const std::string& name : files.ListFiles(ctx.kept.OutboundDir + "*.PKT")) {
    if (!IsTemporaryPacketName(name)) continue;
    const std::string path = ctx.kept.OutboundDir + name;
    const long size = files.FileSize(path);
    if (size == 0) (void)files.Remove(path);
    int16_t net = 0, node = 0;
    if (size < kLeastPacketSize || !ReadPacketDestination(files, path, net, node)) continue;
    const std::string waiting = WaitingPacketPath(ctx, net, node);
    if (!PathExists(files, waiting)) (void)files.Rename(path, waiting);
  }
}

// The first packet of `pattern` that does not wait for a busy node; "" when there is none.
std::string NextWaitingPacket(ArcmailRun& run, const std::string& pattern) {
  platform::FileSystem& files = run.ctx.os.files;
  std::string name;
  for (int again = 0;; again = 1) {
    FindFile(files, pattern, again, name, 0);
    if (name.empty()) break;
    if (std::find(run.Waiting.begin(), run.Waiting.end(), name) == run.Waiting.end()) break;
  }
  files.FindClose();
  return name;
}

}  // namespace

char NextSequenceCharacter(char c, bool letters) {
  const char u = UpperAscii(c);
  if (u == '9') return '0';
  if (u == '0') return letters ? 'A' : '1';
  if (u == 'Z') return '1';
  return static_cast<char>(u + 1);
}

std::string ArchiveStem(const SystemConfig& config, int16_t net, int16_t node) {
  // A destination above us gives ffff-style names: the differences are 16-bit values.
  return Hex4(static_cast<int16_t>(config.Nets[0] - net)) +
         Hex4(static_cast<int16_t>(config.Nodes[0] - node));
}

StoredMessageHeader ArcmailAttachHeader(const CommandContext& ctx, int16_t net, int16_t node,
                                        const std::string& attach_name,
                                        const platform::LocalTime& now) {
  StoredMessageHeader header;
  CopyToField(header.FromUser, "ARCmail");
  CopyToField(header.ToUser, "SysOp");
  CopyToField(header.Subject, UpperCased(attach_name));
  // "Mon 14 Dec 26 09:07": the year modulo 100, so the text always fits its field.
  CopyToField(header.DateTime, WeekdayDateText(now));
  header.DestNet = net;
  header.DestNode = node;
  header.OrigNet = ctx.config.Nets[0];
  header.OrigNode = ctx.config.Nodes[0];
  header.Attributes =
      static_cast<uint16_t>(kArcmailAttachAttributes | ctx.settings.OutboundAttributes);
  return header;
}

ArchiveChoice ChooseArchive(ArcmailRun& run, int16_t net, int16_t node) {
  CommandContext& ctx = run.ctx;
  const std::string stem = ArchiveStem(ctx.config, net, node);
  ArchiveChoice choice;
  choice.Extension = DayCodes[static_cast<size_t>(run.RunTime.weekday)];

  std::string found;
  FindFile(ctx.os.files, ctx.kept.ArchiveDir + stem + ".*", 0, found, 0);
  ctx.os.files.FindClose();  // only the first match counts
  if (found.empty()) {
    std::fprintf(ctx.log, "Creating new archive '%s%s.%s'", ctx.kept.ArchiveDir.c_str(),
                 stem.c_str(), choice.Extension.c_str());
    if (FlowMode(ctx)) {
      std::fprintf(ctx.log, "\n");
      choice.AddFlowLine = true;
    } else {
      std::fprintf(ctx.log, "and new MAIL:%04d.MSG\n", ctx.settings.NetmailLastNumber + 1);
      choice.AttachNumber = NewAttachNumber(run, net, node);
    }
    return choice;
  }

  choice.Extension = found.substr(stem.size() + 1);
  const std::string path = ctx.kept.ArchiveDir + found;
  LoadPendingAttaches(ctx, run.Pending);
  if (!FlowMode(ctx)) {
    if (const PendingAttach* pending = run.Pending.Find(net, node)) {
      std::fprintf(ctx.log, "Adding to archive '%s' for node %d/%d (MAIL:%04d.MSG)\n",
                   path.c_str(), net, node, pending->MessageNumber);
      choice.AttachNumber = pending->MessageNumber;
      return choice;
    }
    choice.AttachNumber = NewAttachNumber(run, net, node);
  } else if (ctx.os.files.FileSize(path) > 0) {
    std::fprintf(ctx.log, "Adding to archive '%s' for node %d/%d\n", path.c_str(), net, node);
    // Normally a flow file lists it already. One that does not (its line lost, or naming it
    // where the mailer cannot find it) gets the line, or the archive would never be sent.
    choice.AddFlowLine = !ListedInFlowFile(ctx, net, node, AttachNameOf(ctx, path, found));
    return choice;
  }
  ReplaceSentArchive(run, path, choice);
  return choice;
}

Outcome AttachArchive(ArcmailRun& run, const ArchiveChoice& choice, int16_t net, int16_t node,
                      const std::string& attach_name) {
  CommandContext& ctx = run.ctx;
  if (FlowMode(ctx)) {
    if (!choice.AddFlowLine) return Outcome::Ok();
    const std::string flow = FlowFilePath(ctx, net, node);
    const FlowLineWrite written = AppendFlowLine(ctx.os.files, flow, attach_name);
    if (written == FlowLineWrite::kOpenFailed) platform::ReportFailure("open", flow, errno);
    if (written == FlowLineWrite::kOpenFailed) return CannotOpenFlowFile(ctx, flow);
    if (written != FlowLineWrite::kOk) {
      platform::ReportFailure("write", flow, errno);
      std::fprintf(ctx.log, "Could not write '%s' - exiting\n", flow.c_str());
      return Outcome::Fatal(2);
    }
    return Outcome::Ok();
  }
  if (choice.AttachNumber <= 0) {
    ReportNoMessageNumberLeft(ctx.log, ctx.settings.NetmailLastNumber, ctx.config.NetmailDir);
    return Outcome::Fatal(2);
  }
  const std::string path = MessagePath(ctx.config.NetmailDir, choice.AttachNumber);
  const StoredMessageHeader header =
      ArcmailAttachHeader(ctx, net, node, attach_name, ctx.os.clock.Local(ctx.os.clock.Now()));
  const MessageFileWrite written = WriteAttachMessage(ctx, path, header);
  if (written == MessageFileWrite::kOpenFailed) {
    platform::ReportFailure("create", path, errno);
    std::fprintf(ctx.log, "\n'%s' could not be opened for file attach - exiting\n",
                 path.c_str());
    return Outcome::Fatal(2);
  }
  if (written != MessageFileWrite::kOk) {
    platform::ReportFailure("write", path, errno);
    std::fprintf(ctx.log, "\nCould not write '%s' for file attach - exiting\n", path.c_str());
    return Outcome::Fatal(2);
  }
  return Outcome::Ok();
}

Outcome BundleOnePacket(ArcmailRun& run, const std::string& name, int& archiver_status) {
  CommandContext& ctx = run.ctx;
  const int16_t net = ReadHexWord(name);
  const int16_t node = ReadHexWord(name.size() > 4 ? std::string_view(name).substr(4) : "");
  const std::string waiting = ctx.kept.OutboundDir + name;
  if (ctx.os.files.FileSize(waiting) == 0) {
    // Begun by a run that ended before the packet's first bytes reached the disk: no mail.
    (void)ctx.os.files.Remove(waiting);
    archiver_status = 0;
    return Outcome::Ok();
  }
  TemporaryName temporary;
  temporary.now = ctx.os.clock.Local(ctx.os.clock.Now());
  temporary.second = temporary.now.second;
  if (!RenameToTemporary(ctx, waiting, temporary)) {
    archiver_status = kArchiverFailedToStart;
    return Outcome::Ok();
  }
  std::string packet = temporary.path;
  std::fprintf(ctx.log, "ARCmailing to %d/%d\n", net, node);

  // With flow files the archive and the flow file are the mailer's to send: both change only
  // under the node's busy flag, beside the flow file. While the mailer keeps the flag, the
  // packet waits for the next run under its waiting name, nothing else has changed, and the
  // other nodes' packets go on.
  std::optional<FlagHeld> held;
  if (FlowMode(ctx)) {
    const std::string flag = BusyFlagPath(ctx.kept.ArchiveDir, net, node);
    const BusyFlagTake took = TakeBusyFlag(ctx, flag, {});
    if (took != BusyFlagTake::kTaken) {
      (void)ctx.os.files.Rename(packet, waiting);
      if (took == BusyFlagTake::kFailed) {
        return CannotOpenFlowFile(ctx, FlowFilePath(ctx, net, node));
      }
      std::fprintf(ctx.log, "Node %d/%d is busy - its mail waits for the next run\n", net, node);
      run.Waiting.push_back(name);
      return Outcome::Ok();
    }
    held.emplace(ctx, flag);
  }

  const ArchiveChoice choice = ChooseArchive(run, net, node);
  const std::string stem = ArchiveStem(ctx.config, net, node);
  const std::string archive = ctx.kept.ArchiveDir + stem + "." + choice.Extension;
  const bool new_archive = ctx.os.files.FileSize(archive) < 0;
  if (!AvoidMemberNames(ctx, archive, temporary)) {
    (void)ctx.os.files.Rename(packet, waiting);
    archiver_status = kArchiverFailedToStart;
    return Outcome::Ok();
  }
  packet = temporary.path;
  archiver_status = RunArchiver(ctx, archive, packet);
  if (archiver_status != 0) {
    // The packet waits for the next run; the archive and any attach message stay as they are.
    (void)ctx.os.files.Rename(packet, waiting);
    return Outcome::Ok();
  }
  const std::string attach_name = AttachNameOf(ctx, archive, stem + "." + choice.Extension);
  if (Outcome o = AttachArchive(run, choice, net, node, attach_name); o.fatal) {
    // Nothing announces what the archiver just did. An archive begun for this packet would
    // pass for a sent one next time and be deleted with the packet in it: it goes now, and
    // the packet waits under its waiting name for the next run.
    if (new_archive) (void)ctx.os.files.Remove(archive);
    (void)ctx.os.files.Rename(packet, waiting);
    return o;
  }
  // The packet goes only once the archive and what announces it are on the disk: a power cut
  // may then send its mail twice, never lose it.
  platform::DurableBatch sent(ctx.os.files);
  sent.Created(archive);
  sent.Created(FlowMode(ctx) ? FlowFilePath(ctx, net, node)
                             : MessagePath(ctx.config.NetmailDir, choice.AttachNumber));
  if (sent.Flush() != 0) {
    platform::ReportFailure("flush", sent.failed_path(), errno);
    (void)ctx.os.files.Rename(packet, waiting);
    archiver_status = kArchiverFailedToStart;
    return Outcome::Ok();
  }
  (void)ctx.os.files.Remove(packet);
  return Outcome::Ok();
}

Outcome BundleOutboundPackets(CommandContext& ctx, const platform::LocalTime& run_time) {
  ArcmailRun run(ctx, run_time);
  const std::string pattern = ctx.kept.OutboundDir + "*.FS$";
  RecoverTemporaryPackets(ctx);
  if (FlowMode(ctx)) RemoveStaleBusyFlags(ctx, ctx.kept.ArchiveDir);
  std::string name = NextWaitingPacket(run, pattern);
  LoadPendingAttaches(ctx, run.Pending);
  PurgeSentArchives(ctx, run.Pending, run.RunTime.weekday);
  if (name.empty()) {
    std::fprintf(ctx.log, "No packets generated\n");
    return Outcome::Ok();
  }
  while (!name.empty()) {
    int status = 0;
    if (Outcome o = BundleOnePacket(run, name, status); o.fatal) return o;
    if (status != 0) {
      std::fprintf(ctx.log, "Errorlevel %d for ARCmail of '%s' - exiting\n", status,
                   name.c_str());
      return Outcome::Fatal(3);
    }
    // Each packet done has left the pattern, so the first match that does not wait for its
    // node is the next one. A recovered packet whose node had one waiting can follow now.
    RecoverTemporaryPackets(ctx);
    name = NextWaitingPacket(run, pattern);
  }
  return Outcome::Ok();
}

}  // namespace tarkel

// The export command: options, own addresses joined to every area, the area loop with packets
// handed on from area to area, ARCmail bundling and the summary.
#include "export/export_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "arcmail/arcmail_bundle.h"
#include "config/areas_file.h"
#include "config/config_text.h"
#include "config/mailer_config.h"
#include "export/area_scanner.h"
#include "export/control_lines.h"
#include "export/export_state.h"
#include "export/held_copies.h"
#include "export/outbound_packets.h"
#include "msgbase/message_dir.h"
#include "msgbase/packet_records.h"
#include "msgbase/stored_message.h"
#include "msgbase/text.h"
#include "platform/archive_tool.h"
#include "platform/failure_report.h"
#include "platform/whole_file.h"

namespace tarkel {
namespace {

constexpr char kDefaultAreasFile[] = "AREAS.BBS";
constexpr size_t kNumberListSize = 2048;
// One read of the area selection file takes at most this many characters.
constexpr size_t kSelectionPieceLength = 199;
constexpr uint8_t kProductCode = 1;

// What the command line gives besides the run settings.
struct ExportArguments {
  std::string AreasFile = kDefaultAreasFile;
  std::string SelectionFile;  // -F; empty: every area
  bool ArchiverGiven = false;
};

void PrintUsage(std::FILE* log) {
  std::fprintf(log,
               "Usage: TK2 EXPORT file -c/h -k -t -d dir -p dir -m max# -n[p/f] -s # -a "
               "arccmd\n");
}

// A directory argument as a path prefix: a separator is added unless it ends in one.
std::string DirectoryPrefix(const std::string& word) {
  if (!word.empty() && (word.back() == '\\' || word.back() == '/')) return word;
  return word + '/';
}

// Whether `path` names a place relative to the current directory: it starts with no separator
// and no drive letter.
bool IsRelativePath(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return !drive;
}

// Reads the options from words[first] on into ctx.settings, ctx.kept and `args`.
Outcome ReadOptions(CommandContext& ctx, const std::vector<std::string>& words, size_t first,
                    ExportArguments& args) {
  RunSettings& s = ctx.settings;
  size_t i = first;
  for (; i < words.size() && !words[i].empty() && words[i][0] == '-'; ++i) {
    const std::string& word = words[i];
    const char letter = word.size() > 1 ? UpperAscii(word[1]) : '\0';
    const bool takes_argument = letter == 'D' || letter == 'F' || letter == 'M' ||
                                letter == 'O' || letter == 'P' || letter == 'S';
    if (takes_argument && i + 1 >= words.size()) {
      // Nothing follows that could be the argument.
      PrintUsage(ctx.log);
      return Outcome::Fatal(2);
    }
    switch (letter) {
      case '!': s.ArcmailOnly = 1; break;
      case 'A':
        s.ExportAsNetmail = 0;
        args.ArchiverGiven = true;
        // Every word after -A belongs to the archiver command, whatever it begins with.
        s.ArchiverWords.assign(words.begin() + static_cast<long>(i) + 1, words.end());
        if (s.ArchiverWords.empty()) s.ArchiverWords = {"PKARC", "-OCT", "A"};
        s.ArchiverWordCount = static_cast<int16_t>(s.ArchiverWords.size());
        i = words.size() - 1;
        break;
      case 'B': s.ArchiveLetters = 0; break;
      case 'C': s.OutboundAttributes = static_cast<int16_t>(s.OutboundAttributes | 0x0002); break;
      case 'D':
        ctx.kept.ArchiveDir = DirectoryPrefix(words[++i]);
        s.NoArchiveDir = 0;
        break;
      case 'F': args.SelectionFile = words[++i]; break;
      case 'G': s.WritePath = 0; break;
      case 'H': s.OutboundAttributes = static_cast<int16_t>(s.OutboundAttributes | 0x0200); break;
      case 'I': s.FlowFileAttach = 1; break;
      case 'K': s.KludgeLines = 1; break;
      case 'M': s.MaxMessages = ToInt16(ReadAtoi(words[++i])); break;
      case 'N': {
        const char which = word.size() > 2 ? UpperAscii(word[2]) : '\0';
        if (which == 'P') s.NoPrivateEcho = 1;
        if (which == 'F') s.NoForwarding = 1;
        break;
      }
      case 'O':
        s.ExportAsNetmail = 0;
        s.DirectOutbound = 1;
        ctx.kept.OutboundDir = DirectoryPrefix(words[++i]);
        ctx.kept.ArchiveDir = ctx.kept.OutboundDir;
        break;
      case 'P': ctx.kept.OutboundDir = DirectoryPrefix(words[++i]); break;
      case 'Q': s.ShowProgress = 0; break;
      case 'R': s.PrivateReplies = 1; break;
      case 'S': s.OwnSeenByCount = ToInt16(ReadAtoi(words[++i]) + 1); break;
      case 'T': s.TinySeenBy = 1; break;
      case '0': s.HighWaterField = 0; break;
      case '1': s.HighWaterField = 1; break;
      default:
        std::fprintf(ctx.log, "Don't understand '%s'\n", word.c_str());
        PrintUsage(ctx.log);
        return Outcome::Fatal(2);
    }
  }
  if (i < words.size()) {
    PrintUsage(ctx.log);
    return Outcome::Fatal(2);
  }
  return Outcome::Ok();
}

// The areas file name (the first argument unless it is an option), then the options.
Outcome ReadArguments(CommandContext& ctx, const std::vector<std::string>& words,
                      ExportArguments& args) {
  size_t first = 1;
  if (words.size() > 1 && (words[1].empty() || words[1][0] != '-')) {
    args.AreasFile = words[1];
    first = 2;
  } else {
    std::fprintf(ctx.log, "No AREAS file specified, using AREAS.BBS as default\n");
  }
  if (Outcome o = ReadOptions(ctx, words, first, args); o.fatal) return o;
  if (ctx.settings.FlowFileAttach != 0 && !args.ArchiverGiven) {
    std::fprintf(ctx.log, "Cannot use -I without -A - exiting\n");
    return Outcome::Fatal(2);
  }
  // Flow lines name the archives for a mailer that runs in a folder of its own: a folder
  // given with -D relative to ours is made absolute, so that the lines name it absolutely.
  if (ctx.settings.FlowFileAttach != 0 && ctx.settings.NoArchiveDir == 0 &&
      IsRelativePath(ctx.kept.ArchiveDir)) {
    ctx.kept.ArchiveDir = platform::AbsolutePath(ctx.kept.ArchiveDir);
  }
  return Outcome::Ok();
}

void RemoveOwnAddress(SystemConfig& config, size_t at) {
  // The columns keep their length, so a zone no input gave still reads as 0.
  for (auto* column : {&config.Zones, &config.Nets, &config.Nodes}) {
    column->erase(column->begin() + static_cast<long>(at));
    column->push_back(0);
  }
  --config.AddressCount;
}

// Each own address loses the first later copy with its net and node (zones not compared).
void CleanOwnAddresses(SystemConfig& config) {
  for (size_t i = 0; i < static_cast<size_t>(std::max<int>(config.AddressCount, 0)); ++i) {
    for (size_t j = i + 1; j < static_cast<size_t>(config.AddressCount); ++j) {
      if (config.Nets[j] == config.Nets[i] && config.Nodes[j] == config.Nodes[i]) {
        RemoveOwnAddress(config, j);
        break;
      }
    }
  }
}

// The pieces of the selection file as a line reader with a 200-byte buffer hands them out.
std::vector<std::string> SelectionLines(const std::string& contents) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < contents.size()) {
    size_t length = 0;
    while (pos + length < contents.size() && length < kSelectionPieceLength) {
      if (contents[pos + length++] == '\n') break;
    }
    lines.push_back(contents.substr(pos, length));
    pos += length;
  }
  return lines;
}

// -F: an area is selected when a line of the file begins with its tag, in any letter case.
Outcome SelectAreas(CommandContext& ctx, ExportCommandState& command, const std::string& file) {
  std::string contents;
  // A read that fails on the way leaves the lines before it.
  if (platform::ReadWholeFile(ctx.os.files, file, contents) ==
      platform::WholeFileRead::kCannotOpen) {
    platform::ReportFailure("open", file, errno);
    std::fprintf(ctx.log, "Cannot open '%s' for input - exiting\n", file.c_str());
    return Outcome::Fatal(2);
  }
  command.AreaSelection = SelectionLines(contents);
  for (AreaEntry& area : ctx.areas.Areas) {
    const bool selected = std::any_of(
        command.AreaSelection.begin(), command.AreaSelection.end(), [&](const std::string& line) {
          return line.size() >= area.Tag.size() &&
                 EqualsIgnoreCase(std::string_view(line).substr(0, area.Tag.size()), area.Tag);
        });
    if (selected) {
      area.Flags = static_cast<uint8_t>(area.Flags & ~kNotSelected);
    } else {
      area.Flags = static_cast<uint8_t>(area.Flags | kNotSelected);
    }
  }
  return Outcome::Ok();
}

// Our first OwnSeenByCount addresses join every area's node list, which is sorted again.
void AddOwnAddresses(CommandContext& ctx) {
  const SystemConfig& config = ctx.config;
  const size_t own = static_cast<size_t>(std::max<int>(ctx.settings.OwnSeenByCount, 0));
  for (AreaEntry& area : ctx.areas.Areas) {
    const size_t count = static_cast<size_t>(std::max<int>(area.NodeCount, 0));
    area.Zones.resize(count);
    area.Nets.resize(count);
    area.Nodes.resize(count);
    area.PacketHandles.resize(count, -1);
    area.NodeTags.resize(count, area.Tag);
    for (size_t i = 0; i < own; ++i) {
      area.Zones.push_back(config.Zones[i]);
      area.Nets.push_back(config.Nets[i]);
      area.Nodes.push_back(config.Nodes[i]);
      area.PacketHandles.push_back(-1);
      area.NodeTags.push_back(area.Tag);
    }
    area.NodeCount = static_cast<int16_t>(count + own);
    SortNodeList(area);
  }
}

// "4.00" from "$Revision: 4.00 $".
std::string VersionText() {
  char keyword[sizeof kRevisionText] = "";
  char version[sizeof kRevisionText] = "";
  if (std::sscanf(kRevisionText, "$%s %s", keyword, version) != 2) return kVersionText;
  return version;
}

void FillPacketTemplates(const CommandContext& ctx, const std::string& version,
                         const ExportCommandState& command, OutboundCopies& outbound) {
  const platform::LocalTime& t = command.RunTime;
  PacketHeader& header = outbound.PacketHeaderTemplate;
  header = PacketHeader();
  header.OrigNode = ctx.config.Nodes[0];
  header.OrigNet = ctx.config.Nets[0];
  // The full year: what other FidoNet software reads in this word.
  header.Year = static_cast<uint16_t>(t.year + 1900);
  header.Month = static_cast<uint16_t>(t.month);
  header.Day = static_cast<uint16_t>(t.day);
  header.Hour = static_cast<uint16_t>(t.hour);
  header.Minute = static_cast<uint16_t>(t.minute);
  header.Second = static_cast<uint16_t>(t.second);
  header.Baud = 0;
  header.PacketType = PacketHeader::kPacketType;
  header.ProductCode = kProductCode;
  // "4.00": revision 40 (first digit and the one after the point), then the last digit's code.
  const auto digit = [&](size_t at) { return at < version.size() ? version[at] - '0' : 0; };
  header.Revision = static_cast<uint8_t>(digit(0) * 10 + digit(2));
  header.ProductData1 = static_cast<uint16_t>(version.empty() ? 0 : version.back());

  PackedMessageHeader& packed = outbound.PackedHeaderTemplate;
  packed = PackedMessageHeader();
  packed.OrigNode = ctx.config.Nodes[0];
  packed.OrigNet = ctx.config.Nets[0];
  packed.Cost = 0;
}

// After an area: each open packet goes to the next area when that area lists the same net
// and node, so one packet serves a run of consecutive areas; the others are finished.
void PassOnPackets(CommandContext& ctx, OutboundCopies& outbound, size_t index, int scan_status) {
  std::vector<AreaEntry>& areas = ctx.areas.Areas;
  AreaEntry& area = areas[index];
  const bool last = index + 1 >= areas.size();
  const size_t count = std::min<size_t>(static_cast<size_t>(std::max<int>(area.NodeCount, 0)),
                                        area.PacketHandles.size());
  for (size_t j = 0; j < count; ++j) {
    const int16_t handle = area.PacketHandles[j];
    if (handle <= 0) continue;
    if (last || scan_status != 0) {
      FinishPacket(ctx, outbound, area, static_cast<int>(j));
      continue;
    }
    AreaEntry& next = areas[index + 1];
    const size_t next_count = std::min<size_t>(
        static_cast<size_t>(std::max<int>(next.NodeCount, 0)), next.PacketHandles.size());
    size_t k = 0;
    while (k < next_count && !(next.Nets[k] == area.Nets[j] && next.Nodes[k] == area.Nodes[j])) {
      ++k;
    }
    // A packet that nodes of several zones share (one name) goes on once: the others let go.
    if (k < next_count && next.PacketHandles[k] == handle) {
      area.PacketHandles[j] = -1;
      continue;
    }
    // A node listed twice here would hand two packets to one entry: the second is finished.
    if (k < next_count && next.PacketHandles[k] <= 0) {
      next.PacketHandles[k] = handle;
      area.PacketHandles[j] = -1;
    } else {
      FinishPacket(ctx, outbound, area, static_cast<int>(j));
    }
  }
}

// The areas in table order. `scan_status` is the result of the last area scanned.
Outcome RunAreaLoop(CommandContext& ctx, ExportCommandState& command, AreaScanState& area_state,
                    MessageState& message, OutboundCopies& outbound, int& scan_status) {
  const bool packet_mode = ctx.settings.ExportAsNetmail == 0;
  scan_status = kScanDone;
  for (size_t index = 0; index < ctx.areas.Areas.size(); ++index) {
    AreaEntry& area = ctx.areas.Areas[index];
    if (area.NodeCount == ctx.settings.OwnSeenByCount &&
        (area.Flags & (kRouteThru | kMailDir)) == 0) {
      continue;  // nobody to send to
    }
    // An alias area is scanned again: it finds nothing above the mark its first area moved.
    bool scan = (area.Flags & kNotSelected) == 0;
    if ((area.Flags & kMailDir) != 0 && !packet_mode) {
      std::fprintf(ctx.log, "Area MAIL_DIR not going to ARCmail - not processed\n");
      scan = false;
    }
    if (scan) {
      BuildAreaSeenBy(ctx, area_state, area);
      BuildAreaOrigin(ctx, command, area_state, outbound, area);
      scan_status = ScanArea(ctx, command, area_state, message, outbound, area);
      if (scan_status == kScanFatal) return Outcome::Fatal(2);
    }
    if (packet_mode) PassOnPackets(ctx, outbound, index, scan_status);
    if (scan_status >= 1) break;
  }
  return Outcome::Ok();
}

// Whole hours, minutes and seconds of an elapsed time.
struct Elapsed {
  long hours, minutes, seconds;
};
Elapsed ElapsedOf(int64_t seconds) {
  return {static_cast<long>(seconds / 3600), static_cast<long>(seconds % 3600 / 60),
          static_cast<long>(seconds % 3600 % 60)};
}

// The message buffer and the number list. Asking for their room without throwing first lets a
// lack of memory end the command with its own line before any work is done.
Outcome ReserveScanSpace(CommandContext& ctx, AreaScanState& area_state, MessageState& message) {
  std::unique_ptr<uint8_t[]> message_room(new (std::nothrow) uint8_t[kMessageBufferSize]);
  if (!message_room) {
    std::fprintf(ctx.log, "Could not malloc() message space, aborting\n");
    return Outcome::Fatal(2);
  }
  std::unique_ptr<int16_t[]> numbers(new (std::nothrow) int16_t[kNumberListSize]);
  if (!numbers) {
    std::fprintf(ctx.log, "Could not malloc() message number space, aborting\n");
    return Outcome::Fatal(2);
  }
  message_room.reset();
  numbers.reset();
  message.MessageBuffer.assign(kMessageBufferSize, 0);
  area_state.MessageNumbers.reserve(kNumberListSize);
  return Outcome::Ok();
}

}  // namespace

Outcome RunExportCommand(CommandContext& ctx, const std::vector<std::string>& words) {
  ExportCommandState command;
  AreaScanState area_state;
  MessageState message;
  OutboundCopies outbound;
  outbound.Durable = std::make_shared<platform::DurableBatch>(ctx.os.files);
  command.Durable = outbound.Durable.get();
  std::fprintf(ctx.log, "Exporting Messages from Tarkel System:\n\n");
  ctx.settings.OwnSeenByCount = 2;
  if (Outcome o = ReserveScanSpace(ctx, area_state, message); o.fatal) return o;
  if (ReadMailerConfig(ctx.os, ctx.log, ctx.config, ctx.kept) != 0) return Outcome::Fatal(2);
  command.ExportedCount = 0;

  ExportArguments args;
  if (Outcome o = ReadArguments(ctx, words, args); o.fatal) return o;

  char sysop[64];
  std::snprintf(sysop, sizeof sysop, "Sysop of %d/%d", ctx.config.Nets[0], ctx.config.Nodes[0]);
  ctx.kept.SysopName = sysop;
  ctx.kept.OriginText = "Unknown Board - Node";

  CleanOwnAddresses(ctx.config);
  ctx.settings.OwnSeenByCount = static_cast<int16_t>(
      std::clamp<int>(ctx.settings.OwnSeenByCount, 0, std::max<int>(ctx.config.AddressCount, 0)));

  if (LoadAreasFile(AreasFileInputOf(ctx), args.AreasFile, ctx.areas, ctx.kept) != 0) {
    std::fprintf(ctx.log, "Could not process AREAS file\n");
    return Outcome::Fatal(2);
  }
  if (!args.SelectionFile.empty()) {
    if (Outcome o = SelectAreas(ctx, command, args.SelectionFile); o.fatal) return o;
  }
  AddOwnAddresses(ctx);

  const std::string version = VersionText();
  command.TearLine = BuildTearLine(version);
  command.RunSeconds = ctx.os.clock.Now();
  command.RunTime = ctx.os.clock.Local(command.RunSeconds);
  if (ctx.settings.ExportAsNetmail == 0) {
    FillPacketTemplates(ctx, version, command, outbound);
    RecoverNodesOfDeadRuns(ctx, outbound);
    DeliverWaitingPackets(ctx, outbound, BusyFlagWait());
  }

  int16_t highest = 0;
  HighestMessageNumber(ctx.os.files, ctx.config.NetmailDir, highest);
  ctx.settings.NetmailLastNumber = highest;
  std::fprintf(ctx.log, "MAIL area '%s' has highest message %d\n", ctx.config.NetmailDir.c_str(),
               highest);

  int scan_status = kScanDone;
  if (ctx.settings.ArcmailOnly == 0) {
    if (Outcome o = RunAreaLoop(ctx, command, area_state, message, outbound, scan_status);
        o.fatal) {
      return o;
    }
  }
  message.MessageBuffer.clear();
  area_state.MessageNumbers.clear();
  // The marks and stored copies reach the disk before the packets go into archives: after a
  // power cut there, the next run must not send everything again.
  (void)FlushSentCopies(ctx, outbound);
  const int64_t t1 = ctx.os.clock.Now();

  const bool packet_mode = ctx.settings.ExportAsNetmail == 0;
  // Copies that waited for a busy node go now if the mailer has let go of it meanwhile.
  if (packet_mode) DeliverWaitingPackets(ctx, outbound, BusyFlagWait{.Pauses = 0, .Pause = {}});
  if (packet_mode && (ctx.settings.DirectOutbound == 0 || ctx.settings.FlowFileAttach != 0)) {
    if (Outcome o = BundleOutboundPackets(ctx, command.RunTime); o.fatal) return o;
  }
  const int64_t t2 = ctx.os.clock.Now();

  const Elapsed scan = ElapsedOf(t1 - command.RunSeconds);
  std::fprintf(ctx.log, "\nExporting %d messages created %d outbound messages and took %02ld:",
               command.ExportedCount, ctx.settings.OutboundCount, scan.hours);
  std::fprintf(ctx.log, "%02ld:", scan.minutes);
  std::fprintf(ctx.log, "%02ld\n", scan.seconds);
  if (packet_mode && ctx.settings.DirectOutbound == 0) {
    const Elapsed arcmail = ElapsedOf(t2 - t1);
    std::fprintf(ctx.log, "ARCmailing the packets took %02ld:", arcmail.hours);
    std::fprintf(ctx.log, "%02ld:", arcmail.minutes);
    std::fprintf(ctx.log, "%02ld\n", arcmail.seconds);
  }
  if (ctx.CommandFileMode) ReleaseAreaTable(ctx.areas);
  return Outcome::Status(scan_status);
}

}  // namespace tarkel

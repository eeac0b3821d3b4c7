// The import command: options, configuration and areas file, then the passes in their fixed
// order (netmail area, loose packets, inbound packets, ARCmail), the area list, the
// bad-packet notice and the timing summary.
#include "import/import_command.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/areas_file.h"
#include "config/mailer_config.h"
#include "import/bad_packet_notice.h"
#include "import/dup_database.h"
#include "import/import_state.h"
#include "import/inbound_passes.h"
#include "import/netmail_echo.h"
#include "import/toss_journal.h"
#include "import/toss_recovery.h"
#include "msgbase/dos_date.h"
#include "msgbase/stored_message.h"
#include "msgbase/text.h"
#include "platform/durable_batch.h"
#include "platform/failure_report.h"

namespace tarkel {
namespace {

constexpr char kDefaultAreasFile[] = "AREAS.BBS";
constexpr char kDefaultArchiver[] = "PKXARC";

Outcome Usage(CommandContext& ctx) {
  std::fprintf(ctx.log, "Usage: TK IMPORT file [-O/N] [-D dups] [-F filename] [-A arc_cmd]\n");
  return Outcome::Fatal(2);
}

// A number read the way atoi reads it: leading blanks, an optional sign, digits up to the
// first other character; no digits give 0.
int ReadNumber(const std::string& word) {
  const long value = std::strtol(word.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Reads the options from words[first] on. -D and -F without their value are usage errors.
Outcome ReadOptions(CommandContext& ctx, ImportState& state, const std::vector<std::string>& words,
                    size_t first) {
  RunSettings& s = ctx.settings;
  for (size_t i = first; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.empty() || word[0] != '-') return Usage(ctx);
    const char letter = word.size() > 1 ? UpperAscii(word[1]) : '\0';
    switch (letter) {
      case 'A':
        // Everything after -A is the archiver's command line.
        s.ArchiverWords.assign(words.begin() + static_cast<long>(i) + 1, words.end());
        if (s.ArchiverWords.empty()) s.ArchiverWords.push_back(kDefaultArchiver);
        s.ArchiverWordCount = static_cast<int16_t>(s.ArchiverWords.size());
        return Outcome::Ok();
      case 'D':
        if (i + 1 >= words.size()) return Usage(ctx);
        state.DupWindow = ReadNumber(words[++i]);
        break;
      case 'F':
        if (i + 1 >= words.size()) return Usage(ctx);
        s.WriteAreaList = 1;
        state.AreaListFile = words[++i];
        break;
      case 'K':
        s.DropEmptyMessages = 1;
        break;
      case 'M':
        s.SkipNetmailScan = 1;
        break;
      case 'N':
        s.DateStyle = 1;
        break;
      case 'O':
        s.DateStyle = 2;
        break;
      case 'S':
        s.SecureToss = 1;
        break;
      default:
        std::fprintf(ctx.log, "Don't understand '%s'\n", word.c_str());
        return Usage(ctx);
    }
  }
  return Outcome::Ok();
}

void TakeRunTime(CommandContext& ctx, ImportState& state) {
  state.RunSeconds = ctx.os.clock.Now();
  state.RunTime = ctx.os.clock.Local(state.RunSeconds);
  const DosStamp stamp = DosStampOf(state.RunTime);
  state.RunDosDate = stamp.Date;
  state.RunDosTime = stamp.Time;
}

// The tags of the areas that received mail (their directory was counted), one per line.
Outcome WriteAreaList(CommandContext& ctx, const ImportState& state) {
  (void)ctx.os.files.Remove(state.AreaListFile);
  std::string lines;
  for (const AreaEntry& area : ctx.areas.Areas) {
    if (area.LastNumber && *area.LastNumber != -1) lines += area.Tag + "\r\n";
  }
  if (lines.empty()) return Outcome::Ok();
  const int handle = ctx.os.files.Open(state.AreaListFile, platform::OpenMode::kCreate);
  if (handle < 0) {
    platform::ReportFailure("create", state.AreaListFile, errno);
    std::fprintf(ctx.log, "Could not open output file name '%s' - exiting\n",
                 state.AreaListFile.c_str());
    return Outcome::Fatal(2);
  }
  const bool written =
      ctx.io.fast_write(handle, lines.data(), static_cast<long>(lines.size())) ==
      static_cast<long>(lines.size());
  if (!written) platform::ReportFailure("write", state.AreaListFile, errno);
  if (ctx.io.fast_close(handle) != 0 && written) {
    platform::ReportFailure("write", state.AreaListFile, errno);
  }
  return Outcome::Ok();
}

// The packet passes: loose packets, inbound packets, ARCmail.
Outcome TossPackets(CommandContext& ctx, ImportState& state) {
  bool any_done = false;  // not needed here: no archive waits for these packets
  if (Outcome o = TossDirectory(ctx, state, ".", std::nullopt, any_done); o.fatal) return o;
  if (Outcome o = TossDirectory(ctx, state, ctx.config.InboundDir, std::nullopt, any_done);
      o.fatal) {
    return o;
  }
  if (ctx.settings.ArchiverWordCount > 0) {
    if (Outcome o = UnpackArcmail(ctx, state); o.fatal) return o;
  }
  return Outcome::Ok();
}

// The passes that bring mail in, in their fixed order: netmail numbering is known before the
// first packet, and loose packets are tossed before archives are unpacked beside them. Work
// that a killed run left half done is finished first, so that none of it is begun again; the
// journal then follows this run's work. The packets share their duplicate rings, which are
// written once at the end: each packet's new keys are in the journal until then.
//
// No packet goes before the messages stored from it, the rings and the journal are on the
// disk: each directory of packets ends with a flush point before its packets are removed, and
// the rings are flushed before the journal that holds their keys goes.
Outcome TossEverything(CommandContext& ctx, ImportState& state) {
  TossJournal journal(ctx.os.files);
  platform::DurableBatch durable(ctx.os.files);
  state.Journal = &journal;
  state.Durable = &durable;
  Outcome o = FinishInterruptedToss(ctx, state);
  if (!o.fatal) o = MoveNetmailAreaEcho(ctx, state);
  if (!o.fatal) {
    DupDatabase dups(ctx.io, state.DupWindow);
    state.Dups = &dups;
    o = TossPackets(ctx, state);
    state.Dups = nullptr;
    dups.SaveAndUnload();
    FlushThenRemove(ctx, state);
    // A fatal end leaves the journal, for the next run to finish the work.
    if (!o.fatal) journal.WorkFinished();
  }
  state.Durable = nullptr;
  state.Journal = &NoJournal();
  return o;
}

void PrintSummary(CommandContext& ctx, const ImportState& state) {
  const long elapsed = static_cast<long>(ctx.os.clock.Now() - state.RunSeconds);
  std::fprintf(ctx.log, "\nImporting %d messages with %d dups took %02ld:", state.ImportedCount,
               ctx.settings.DuplicateCount, elapsed / 3600);
  std::fprintf(ctx.log, "%02ld:", elapsed % 3600 / 60);
  std::fprintf(ctx.log, "%02ld\n", elapsed % 60);
}

// 2 when a packet or archive was left where it lies for the operator, 3 when the archiver
// failed on an archive (the mail that was tossed still wants EXPORT), else 1 when echomail
// was stored in a conference area.
int ImportStatus(const CommandContext& ctx, const ImportState& state) {
  if (state.LeftAlone) return 2;
  if (state.ArchiverFailed) return 3;
  return ctx.settings.MessagesStored == 1 ? 1 : 0;
}

}  // namespace

Outcome RunImportCommand(CommandContext& ctx, const std::vector<std::string>& words) {
  ImportState state;
  std::fprintf(ctx.log, "Importing Messages to Tarkel System:\n\n");
  state.TearLine = BuildTearLine(kVersionText);
  state.DupWindow = 1000;
  if (ReadMailerConfig(ctx.os, ctx.log, ctx.config, ctx.kept) != 0) return Outcome::Fatal(2);
  if (RequireInboundDir(ctx.os.files, ctx.log, ctx.config) != 0) return Outcome::Fatal(2);

  std::string areas_file = kDefaultAreasFile;
  size_t options_at = 1;
  if (words.size() > 1 && (words[1].empty() || words[1][0] != '-')) {
    areas_file = words[1];
    options_at = 2;
  } else {
    std::fprintf(ctx.log, "No AREAS file specified, using AREAS.BBS as default\n");
  }
  if (Outcome o = ReadOptions(ctx, state, words, options_at); o.fatal) return o;
  if (LoadAreasFile(AreasFileInputOf(ctx), areas_file, ctx.areas, ctx.kept) != 0) {
    std::fprintf(ctx.log, "Could not process AREAS file\n");
    return Outcome::Fatal(2);
  }

  TakeRunTime(ctx, state);
  state.ImportedCount = 0;
  if (Outcome o = TossEverything(ctx, state); o.fatal) return o;
  if (ctx.settings.WriteAreaList == 1) {
    if (Outcome o = WriteAreaList(ctx, state); o.fatal) return o;
  }
  if (ctx.settings.BadPacketSeen == 1) WriteBadPacketNotice(ctx, state);
  PrintSummary(ctx, state);

  if (ctx.CommandFileMode) ReleaseAreaTable(ctx.areas);
  return Outcome::Status(ImportStatus(ctx, state));
}

}  // namespace tarkel

// tarkmaint: options, the folders to keep, and the purge and pack of each one.
#include "toolbox/tarkmaint.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include "config/mailer_config.h"
#include "msgbase/message_dir.h"
#include "msgbase/text.h"
#include "toolbox/area_messages.h"
#include "toolbox/area_pack.h"
#include "toolbox/message_age.h"
#include "toolbox/toolbox_start.h"

namespace tarkel::toolbox {
namespace {

constexpr int kMostDays = 100000;
constexpr char kNetmailTag[] = "NETMAIL";

struct MaintOptions {
  std::string AreasFile = kDefaultAreasFile;
  int KeepCount = -1;
  int KeepDays = -1;
  std::vector<std::string> Tags;  // -a; empty: every area
  bool Netmail = false;           // -N
  bool Pack = false;              // -p
  bool DryRun = false;            // -n
  int MarkField = 0;              // -0, -1
};

// One folder to keep: an area of the areas file, or the netmail folder.
struct Folder {
  std::string Label;      // the area's tag, or NETMAIL
  std::string Directory;
  bool Netmail = false;   // the netmail folder of CONFIG.DOG
  bool Scanned = false;   // an area of the areas file: EXPORT keeps a mark in its 1.MSG
};

struct Totals {
  int Folders = 0, Before = 0, Removed = 0, Kept = 0;
};

int Usage(std::FILE* log) {
  std::fprintf(log,
               "Usage: tarkmaint [areas-file] [-k count] [-d days] [-a tag]... [-N] [-p] [-n] "
               "[-0|-1]\n"
               "  -k count  keep the newest count messages of each area\n"
               "  -d days   keep the messages written in the last days days\n"
               "  -a tag    only this area (may be repeated; NETMAIL is the netmail folder)\n"
               "  -N        the netmail folder too: messages marked sent or received may go\n"
               "  -p        pack: renumber the messages that stay 2, 3, 4, ...\n"
               "  -n        report what would be done, change nothing\n"
               "  -0, -1    the high-water mark is in the reply-to (-0, default) or next-reply "
               "(-1) word of 1.MSG, as for EXPORT\n");
  return kUsageStatus;
}

// Reads the command line; false for anything it does not understand (the caller prints the
// usage text).
bool ReadOptions(const std::vector<std::string>& args, MaintOptions& o, std::FILE* log) {
  size_t i = 0;
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') o.AreasFile = args[i++];
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    const bool has_value = i + 1 < args.size();
    if (word == "-k" && has_value) {
      if ((o.KeepCount = ReadCount(args[++i], kLastMessageNumber)) < 0) return false;
    } else if (word == "-d" && has_value) {
      if ((o.KeepDays = ReadCount(args[++i], kMostDays)) < 0) return false;
    } else if (word == "-a" && has_value) {
      o.Tags.push_back(args[++i]);
    } else if (word == "-N") {
      o.Netmail = true;
    } else if (word == "-p") {
      o.Pack = true;
    } else if (word == "-n") {
      o.DryRun = true;
    } else if (word == "-0" || word == "-1") {
      o.MarkField = word == "-1" ? 1 : 0;
    } else {
      std::fprintf(log, "Don't understand '%s'\n", word.c_str());
      return false;
    }
  }
  return true;
}

bool Wanted(const MaintOptions& o, std::string_view tag) {
  return o.Tags.empty() || std::any_of(o.Tags.begin(), o.Tags.end(), [&](const std::string& t) {
           return EqualsIgnoreCase(t, tag);
         });
}

// The folders of the run, in areas-file order, each once (entries sharing a directory are
// one folder); the netmail folder only with -N, last when no area names it.
std::vector<Folder> FoldersToKeep(CommandContext& ctx, const MaintOptions& o) {
  platform::FileSystem& files = ctx.os.files;
  const std::string netmail = files.HostPath(ctx.config.NetmailDir);
  std::vector<Folder> folders;
  std::vector<std::string> seen;
  bool netmail_listed = false;
  for (const AreaEntry& area : ctx.areas.Areas) {
    const std::string host = files.HostPath(area.Directory);
    if (std::find(seen.begin(), seen.end(), host) != seen.end()) continue;
    seen.push_back(host);
    const bool is_netmail = host == netmail;
    netmail_listed = netmail_listed || is_netmail;
    if (is_netmail && !o.Netmail) continue;
    if (!Wanted(o, area.Tag) && !(is_netmail && Wanted(o, kNetmailTag))) continue;
    folders.push_back({area.Tag, area.Directory, is_netmail, true});
  }
  if (o.Netmail && !netmail_listed && Wanted(o, kNetmailTag)) {
    folders.push_back({kNetmailTag, ctx.config.NetmailDir, true, false});
  }
  return folders;
}

// Tags of -a that name no area: a line and false.
bool CheckTags(CommandContext& ctx, const MaintOptions& o) {
  for (const std::string& tag : o.Tags) {
    if (EqualsIgnoreCase(tag, kNetmailTag) || FindAreaByTag(ctx, tag) != nullptr) continue;
    std::fprintf(ctx.log, "Unknown area tag '%s' - exiting\n", tag.c_str());
    return false;
  }
  return true;
}

void ReportFolder(std::FILE* log, const Folder& f, int before, int removed,
                  const std::vector<int16_t>& kept_numbers) {
  const int kept = static_cast<int>(kept_numbers.size());
  if (kept == 0) {
    std::fprintf(log, "%s: %d messages, %d removed, 0 kept\n", f.Label.c_str(), before, removed);
  } else {
    std::fprintf(log, "%s: %d messages, %d removed, %d kept, numbers %d-%d\n", f.Label.c_str(),
                 before, removed, kept, kept_numbers.front(), kept_numbers.back());
  }
}

// Removes the planned messages; one that cannot be removed stays (and is said so).
void RemoveMessages(CommandContext& ctx, const Folder& f, const std::vector<AreaMessage>& messages,
                    std::vector<bool>& removed) {
  const std::unique_ptr<platform::FolderFiles> folder = ctx.os.files.OpenFolder(f.Directory);
  // Most of the folder goes: listing the rest again costs less than following each removal.
  const size_t going = static_cast<size_t>(std::count(removed.begin(), removed.end(), true));
  if (going > messages.size() / 2) folder->ForgetNames();
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!removed[i]) continue;
    if (folder->Remove(messages[i].Name) != 0) {
      std::fprintf(ctx.log, "Could not remove %s/%s - left as it is\n", f.Directory.c_str(),
                   messages[i].Name.c_str());
      removed[i] = false;
    }
  }
}

// Packs the folder (or, with -n, only plans it) and gives the numbers the kept messages end
// with. Fatal when a step of the pack fails.
Outcome PackFolder(CommandContext& ctx, const MaintOptions& o, const Folder& f,
                   const std::vector<AreaMessage>& kept, int16_t mark,
                   std::vector<int16_t>& numbers_out) {
  const bool has_mark_message = !kept.empty() && kept.front().Number == 1;
  const int field = f.Scanned && has_mark_message ? o.MarkField : kNoMarkField;
  const PackPlan plan = PlanPack(kept, field, mark);
  numbers_out.clear();
  for (const PackEntry& e : plan.Entries) {
    if (e.Old != 1) numbers_out.push_back(e.New);
  }
  if (o.DryRun || !plan.ChangesAnything()) return Outcome::Ok();
  if (CarryOutPack(ctx.os.files, f.Directory, plan, ctx.log) != 0) {
    return Outcome::Fatal(kFatalStatus);
  }
  return Outcome::Ok();
}

// Says which of the messages read cannot be read whole; false when there is one.
bool ReportUnreadable(CommandContext& ctx, const Folder& f, const std::vector<AreaMessage>& messages) {
  bool all_whole = true;
  for (const AreaMessage& m : messages) {
    if (!m.HeaderRead || m.Whole) continue;
    all_whole = false;
    std::fprintf(ctx.log, "%s/%s cannot be read whole - left alone\n", f.Directory.c_str(),
                 m.Name.c_str());
  }
  return all_whole;
}

// Decides which messages of the folder go and (unless -n) removes them; gives one flag per
// message. Only messages that may go are looked at, and only when a rule needs their header:
// a purge by count alone (no -d, not the netmail folder) removes the oldest messages by their
// numbers, without opening them.
std::vector<bool> PurgeFolder(CommandContext& ctx, const MaintOptions& o, const Folder& f,
                              const PurgeRules& rules, std::vector<AreaMessage>& messages) {
  std::vector<bool> removed = KeptByNumber(messages, rules);
  removed.flip();
  if (rules.KeepDays >= 0 || rules.Netmail) {
    ReadHeaders(ctx.os.files, f.Directory, messages, removed);
    removed = PlanRemovals(messages, rules);
  }
  if (!o.DryRun) RemoveMessages(ctx, f, messages, removed);
  return removed;
}

// Packs the kept messages when every one of them can be read whole and has its plain name;
// otherwise says why the folder stays as it is.
Outcome PackIfWhole(CommandContext& ctx, const MaintOptions& o, const Folder& f,
                    std::vector<AreaMessage>& kept, int16_t mark,
                    std::vector<int16_t>& numbers_out) {
  // A pack rewrites the links of every message that stays.
  ReadHeaders(ctx.os.files, f.Directory, kept, std::vector<bool>(kept.size(), true));
  const bool all_whole = ReportUnreadable(ctx, f, kept);
  if (all_whole && HasPlainNames(kept)) return PackFolder(ctx, o, f, kept, mark, numbers_out);
  std::fprintf(ctx.log, "%s: not packed - %s\n", f.Label.c_str(),
               all_whole ? "message names other than n.MSG, or a number twice"
                         : "a message cannot be read whole");
  return Outcome::Ok();
}

// Purges and packs one folder, adding its figures to `totals`.
Outcome KeepFolder(CommandContext& ctx, const MaintOptions& o, int64_t now, const Folder& f,
                   Totals& totals) {
  platform::FileSystem& files = ctx.os.files;
  if (!IsDirectory(files, f.Directory)) {
    std::fprintf(ctx.log, "%s: folder %s not found - skipped\n", f.Label.c_str(),
                 f.Directory.c_str());
    return Outcome::Ok();
  }
  if (o.DryRun && HasPackJournal(files, f.Directory)) {
    std::fprintf(ctx.log, "%s: a pack that was cut short waits to be finished - skipped (-n)\n",
                 f.Label.c_str());
    return Outcome::Ok();
  }
  int16_t mark = 0;
  std::vector<AreaMessage> messages = ListAreaMessages(files, f.Directory, o.MarkField, mark);
  const PurgeRules rules{o.KeepCount, o.KeepDays, now, f.Scanned, mark, f.Netmail};
  const std::vector<bool> removed = PurgeFolder(ctx, o, f, rules, messages);

  std::vector<AreaMessage> kept;
  std::vector<int16_t> kept_numbers;
  int before = 0, removed_count = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].Number != 1) ++before;
    if (removed[i]) {
      ++removed_count;
      continue;
    }
    kept.push_back(messages[i]);
    if (messages[i].Number != 1) kept_numbers.push_back(messages[i].Number);
  }
  if (o.Pack) {
    if (Outcome out = PackIfWhole(ctx, o, f, kept, mark, kept_numbers); out.fatal) return out;
  } else {
    ReportUnreadable(ctx, f, messages);
  }
  ReportFolder(ctx.log, f, before, removed_count, kept_numbers);
  ++totals.Folders;
  totals.Before += before;
  totals.Removed += removed_count;
  totals.Kept += static_cast<int>(kept_numbers.size());
  return Outcome::Ok();
}

// A pack that a killed run left is finished first in every folder, whatever this run was asked
// to keep, so that no area stays half renumbered (not with -n, which changes nothing).
Outcome FinishEveryInterruptedPack(CommandContext& ctx, const MaintOptions& o) {
  if (o.DryRun) return Outcome::Ok();
  MaintOptions every;
  every.Netmail = true;
  for (const Folder& f : FoldersToKeep(ctx, every)) {
    const JournalState state = FinishInterruptedPack(ctx.os.files, f.Directory, ctx.log);
    if (state == JournalState::kFailed) return Outcome::Fatal(kFatalStatus);
    if (state == JournalState::kFinished) {
      std::fprintf(ctx.log, "%s: finished the pack that a killed run had begun\n",
                   f.Label.c_str());
    }
  }
  return Outcome::Ok();
}

Outcome RunMaintenance(ToolboxRun& run, const MaintOptions& o) {
  CommandContext& ctx = run.ctx;
  if (Outcome out = TakeToolboxLock(run); out.fatal) return out;
  if (Outcome out = RefuseBeforeUnfinishedImport(run); out.fatal) return out;
  if (Outcome out = LoadNodeConfiguration(run, o.AreasFile); out.fatal) return out;
  if (!CheckTags(ctx, o)) return Outcome::Fatal(kFatalStatus);
  if (Outcome out = FinishEveryInterruptedPack(ctx, o); out.fatal) return out;
  const int64_t now = CalendarSeconds(ctx.os.clock.Local(ctx.os.clock.Now()));
  Totals totals;
  for (const Folder& f : FoldersToKeep(ctx, o)) {
    if (Outcome out = KeepFolder(ctx, o, now, f, totals); out.fatal) return out;
  }
  std::fprintf(ctx.log, "Total: %d messages, %d removed, %d kept in %d areas\n", totals.Before,
               totals.Removed, totals.Kept, totals.Folders);
  return Outcome::Ok();
}

}  // namespace

int RunTarkmaint(const std::vector<std::string>& args, platform::Platform& os, std::FILE* log) {
  // A leading --no-flush, as for tarkel: no flush points, for the old speed.
  if (!args.empty() && args[0] == platform::kNoFlushWord) {
    os.files.SetFlushing(false);
    return RunTarkmaint(std::vector<std::string>(args.begin() + 1, args.end()), os, log);
  }
  MaintOptions options;
  if (!ReadOptions(args, options, log)) {
    const int status = Usage(log);
    std::fflush(log);
    return status;
  }
  ToolboxRun run(os, log);
  const Outcome out = RunMaintenance(run, options);
  std::fflush(log);
  return out.fatal ? out.status : 0;
}

}  // namespace tarkel::toolbox

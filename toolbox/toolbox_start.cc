// The start both toolbox programs share: node lock, mailer configuration, areas file.
#include "toolbox/toolbox_start.h"

#include <charconv>

#include "config/mailer_config.h"
#include "import/toss_journal.h"
#include "msgbase/text.h"

namespace tarkel::toolbox {

// Prepares a run in steps that each return an Outcome, so a caller can stop at the first fatal
// one, and looks up areas and counts. The steps share one ToolboxRun, whose context carries the
// log, configuration and areas between them.
Outcome TakeToolboxLock(ToolboxRun& run) {
  return run.ctx.os.host.TakeNodeLock(run.ctx.log, run.lock) ? Outcome::Ok()
                                                               : Outcome::Fatal(kFatalStatus);
}

Outcome LoadNodeConfiguration(ToolboxRun& run, std::string_view areas_file) {
  CommandContext& ctx = run.ctx;
  if (ReadMailerConfig(ctx.os, ctx.log, ctx.config, ctx.kept) != 0) {
    return Outcome::Fatal(kFatalStatus);
  }
  if (LoadAreasFile(AreasFileInputOf(ctx), areas_file, ctx.areas, ctx.kept) != 0) {
    std::fprintf(ctx.log, "Could not process AREAS file\n");
    return Outcome::Fatal(kFatalStatus);
  }
  return Outcome::Ok();
}

Outcome RefuseBeforeUnfinishedImport(ToolboxRun& run) {
  // A negative size means there is no journal; an empty one, of size 0, still stops the run.
  if (run.ctx.os.files.FileSize(kTossJournalName) < 0) return Outcome::Ok();
  std::fprintf(run.ctx.log,
               "An IMPORT was cut short (%s is there): run IMPORT first - exiting\n",
               kTossJournalName);
  return Outcome::Fatal(kFatalStatus);
}

const AreaEntry* FindAreaByTag(const CommandContext& ctx, std::string_view tag) {
  for (const AreaEntry& area : ctx.areas.Areas) {
    if (EqualsIgnoreCase(area.Tag, tag)) return &area;
  }
  return nullptr;
}

int ReadCount(std::string_view word, int most) {
  int value = -1;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Parsing stops at the first character that is no digit, so "12x" fails the end check, and a
  // number too large for int sets the error. "-5" parses and falls to the range check.
  if (error != std::errc() || end != word.data() + word.size() || word.empty()) return -1;
  return value >= 0 && value <= most ? value : -1;
}

}  // namespace tarkel::toolbox

// ARCmail bundling: every packet waiting in the outbound directory (.FS$) becomes a member of
// its destination's archive, added by the external archiver, and the archive is announced to
// the mailer by a file-attach message or a line in the destination's flow file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arcmail/sent_archives.h"
#include "platform/platform.h"
#include "run/command_context.h"
#include "run/outcome.h"

namespace tarkel {

// The state of one bundling run.
struct ArcmailRun {
  ArcmailRun(CommandContext& ctx_in, const platform::LocalTime& run_time)
      : ctx(ctx_in), RunTime(run_time) {}
  CommandContext& ctx;
  platform::LocalTime RunTime;  // the command's time; its weekday picks the day code
  PendingAttaches Pending;
  // Waiting packets (names) left for the next run because the mailer keeps their node busy.
  std::vector<std::string> Waiting;
};

// Which archive a packet goes into, and how it is announced.
struct ArchiveChoice {
  std::string Extension;     // "MO1"
  int16_t AttachNumber = 0;  // attach mode: the netmail message that announces the archive
  bool AddFlowLine = false;  // flow-file mode: a "#" line must be added to the flow file
};

// Archives every waiting packet. A fatal outcome: 3 when the archiver fails (the packet keeps
// its .FS$ name), 2 when an attach message or flow file cannot be opened.
Outcome BundleOutboundPackets(CommandContext& ctx, const platform::LocalTime& run_time);

// Renames the waiting packet `name` (in OutboundDir) to a unique ddhhmmss.PKT name and adds it
// to its destination's archive. `archiver_status` is the archiver's exit status (0: done and
// announced); -1 also when the packet could not be renamed. The outcome is fatal only when
// the announcement could not be written (an archive begun for this packet is then removed
// again). With flow files, while the mailer keeps the node's busy flag (arcmail/busy_flag.h)
// through the wait, the packet keeps its waiting name and is noted in run.Waiting: it goes
// with the next run, and the other nodes' packets go on.
Outcome BundleOnePacket(ArcmailRun& run, const std::string& name, int& archiver_status);

// Picks the destination's archive: the one in use, or a new name when there is none or the
// one found was sent (which is then deleted).
ArchiveChoice ChooseArchive(ArcmailRun& run, int16_t net, int16_t node);

// Writes the announcement of the archive named `attach_name` for net/node. Fatal (2) when it
// cannot be written whole; nothing of it is left then, except an attach message that was
// there before, which is written over in place and never emptied first.
Outcome AttachArchive(ArcmailRun& run, const ArchiveChoice& choice, int16_t net, int16_t node,
                      const std::string& attach_name);

// The sequence character after `c`: 1-9, 0, then A-Z when `letters`, then 1 again.
char NextSequenceCharacter(char c, bool letters);

// "%04x%04x" of our primary net and node minus the destination's, as 16-bit values.
std::string ArchiveStem(const SystemConfig& config, int16_t net, int16_t node);

// The file-attach message that announces `attach_name` to net/node, dated `now`.
StoredMessageHeader ArcmailAttachHeader(const CommandContext& ctx, int16_t net, int16_t node,
                                        const std::string& attach_name,
                                        const platform::LocalTime& now);

}  // namespace tarkel

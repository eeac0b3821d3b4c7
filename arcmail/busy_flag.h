// The mailer's busy flag of a node: a file "NNNNnnnn.bsy" beside the node's outbound files.
// A mailer such as binkd creates it (exclusively, with its process id in it) while it works
// on the node and leaves the node alone while somebody else's flag is there. Tarkel holds the
// same flag while it writes a file the mailer sends: a .OUT packet, or a flow file with its
// archive, so the mailer never sends a half-written file.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "run/command_context.h"

namespace tarkel {

// "<dir><net %04x><node %04x>.bsy", in lower case: the name binkd makes and looks for.
std::string BusyFlagPath(std::string_view dir, int16_t net, int16_t node);

// Where a flag of ours is written before it takes its name: "NNNNnnnn.bs$". One that a run
// left behind (killed, or the power cut) is no flag, and goes with the node's next flag.
std::string BusyFlagDraftPath(std::string_view flag);

// What our flags hold: our process id first, as binkd writes it ("4711\n"), then our name, so
// that a flag left by a Tarkel run that died can be told from the mailer's.
std::string BusyFlagText(int process_id);

// How long a flag that somebody else holds is waited for: a few seconds, so that a mailer
// finishing a session is waited out but a run never hangs on a node that stays busy.
struct BusyFlagWait {
  int Pauses = 20;              // tries after the first one
  std::function<void()> Pause;  // between two tries; empty: 250 ms
};

enum class BusyFlagTake {
  kTaken,   // created with our text, or already held by this command
  kBusy,    // somebody else held it through the whole wait
  kFailed,  // it could not be created though nobody holds it (normally no file handle left)
};

// `held`: the flags this command holds for the files it keeps open (the export's open
// packets), one entry per file. Such a flag is the command's own: taken already, never stale,
// and kept while a file needs it. Empty when the command keeps no such file open.

// Takes the flag at `path`. A flag that a Tarkel run left behind is stale and replaced: its
// process has ended, or it is this process but not in `held`.
BusyFlagTake TakeBusyFlag(CommandContext& ctx, const std::string& path,
                          std::span<const std::string> held,
                          const BusyFlagWait& wait = BusyFlagWait());

// True when `text`, the content of a flag, was written by a Tarkel run that holds it no more.
bool IsStaleBusyFlag(platform::Host& host, const std::string& path, std::string_view text,
                     std::span<const std::string> held);

// Removes from folder `dir` (a prefix ending in a separator) the flags and flag drafts that
// Tarkel runs which are over left there (killed, or the power cut), so that they keep no
// node from the mailer. The mailer's flags stay.
void RemoveStaleBusyFlags(CommandContext& ctx, const std::string& dir);

// Removes the flag at `path` when it holds our text and is not in `held`. Somebody else's flag
// is never removed.
void ReleaseBusyFlag(CommandContext& ctx, const std::string& path,
                     std::span<const std::string> held);

}  // namespace tarkel

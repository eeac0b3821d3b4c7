// What the mailer has done with our archives: the ARCmail attach messages still waiting in the
// netmail directory (PendingAttaches), and the upkeep of archives whose attach message is gone.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "config/system_config.h"
#include "msgbase/stored_message.h"
#include "platform/platform.h"
#include "run/command_context.h"

namespace tarkel {

// Archive extensions by day of the week (0 = Sunday). The first two characters are the day
// code, the third is the sequence character.
inline constexpr std::array<const char*, 7> DayCodes = {"SU1", "MO1", "TU1", "WE1",
                                                        "TH1", "FR1", "SA1"};

// True when the first two characters of `extension` are the day code of `weekday`, in
// either letter case (names found by a search may come in any case).
bool HasDayCode(std::string_view extension, int weekday);

// Reads up to four hexadecimal digits (either case) as a 16-bit value: "ffff" is -1. Reading
// stops at the first character that is no hexadecimal digit.
int16_t ReadHexWord(std::string_view text);

struct PendingAttach {
  int16_t Net = 0;
  int16_t Node = 0;
  int16_t MessageNumber = 0;
};

// The ARCmail attach messages of this command that the mailer has not yet sent. The count
// is kept in RunSettings.ArchiveAttachCount as well, which is -1 until the table is built.
struct PendingAttaches {
  std::vector<PendingAttach> Entries;

  // The first entry for the destination, or nullptr.
  const PendingAttach* Find(int16_t net, int16_t node) const;
  void Add(RunSettings& settings, const PendingAttach& entry);
};

// A message header that announces one of our archives still waiting to be sent: file
// attached and local, from exactly "ARCmail" to exactly "SysOp", and not addressed to our
// primary address.
bool IsPendingArcmailAttach(const StoredMessageHeader& header, const SystemConfig& config);

// Builds `table` from the netmail messages 1..NetmailLastNumber, once per command, in
// attach mode only; prints "Scanning for old ARCmail".
void LoadPendingAttaches(CommandContext& ctx, PendingAttaches& table);

// Attach mode only: every non-empty archive of ArchiveDir whose destination has no pending
// attach message was sent. One of another day is deleted; one of today (`weekday`) is cut to
// zero length so that its name stays taken for the rest of the day.
void PurgeSentArchives(CommandContext& ctx, const PendingAttaches& table, int weekday);

}  // namespace tarkel

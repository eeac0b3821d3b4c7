// The messages of one area folder as the upkeep sees them: every n.MSG file with its number,
// its name on disk and the few header words the upkeep decides on, and which of them go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tarkel::toolbox {

struct AreaMessage {
  int16_t Number = 0;
  std::string Name;        // as it is on disk
  bool HeaderRead = false; // the file was read: Whole and the words below tell
  bool Whole = false;      // its 190-byte header is there
  int16_t ReplyTo = 0;
  int16_t NextReply = 0;
  uint16_t Attributes = 0;
  std::optional<int64_t> WrittenAt;  // calendar seconds (message_age.h); none: unreadable date
};

// The message files of `directory` (names n.MSG with n from 1 to 32767, in any letter case),
// ascending by number; only the header of 1.MSG is read. `mark_field` (0: reply-to, 1:
// next-reply) selects the word of 1.MSG that `mark_out` gets: 0 without a 1.MSG, 1 when 1.MSG
// ends before that word, as EXPORT reads it.
std::vector<AreaMessage> ListAreaMessages(platform::FileSystem& files, std::string_view directory,
                                          int mark_field, int16_t& mark_out);

// Reads the headers of the messages whose flag in `which` is set (Whole, links, attributes,
// date).
void ReadHeaders(platform::FileSystem& files, std::string_view directory,
                 std::vector<AreaMessage>& messages, const std::vector<bool>& which);

// What decides which messages of an area go.
struct PurgeRules {
  int KeepCount = -1;     // keep the newest (highest-numbered) this many; -1: not asked
  int KeepDays = -1;      // keep what was written in the last this many days; -1: not asked
  int64_t Now = 0;        // calendar seconds of the run
  bool MarkApplies = false;  // EXPORT scans the folder: nothing above `Mark` goes
  int16_t Mark = 0;
  bool Netmail = false;   // the netmail folder: only messages marked sent or received go
};

// One flag per message of `messages` (their headers read where KeptByNumber does not keep
// them): true for those that go.
// Never 1.MSG, a message that is not whole, a message above the mark where it applies, or
// in the netmail folder one that is neither sent nor received; without KeepCount and KeepDays
// nothing goes. A message stays when either rule keeps it; an unreadable date keeps it.
std::vector<bool> PlanRemovals(const std::vector<AreaMessage>& messages, const PurgeRules& rules);

// One flag per message: true for those that stay whatever their headers hold (1.MSG, above
// the mark where it applies, among the newest KeepCount, or every one when no rule is given).
// PlanRemovals needs the headers of the others only.
std::vector<bool> KeptByNumber(const std::vector<AreaMessage>& messages, const PurgeRules& rules);

// True when every message file of the list has its plain name ("<n>.MSG" in any letter case:
// no leading zeros, nothing after the digits) and no number comes twice, so that the folder
// can be renumbered by numbers alone.
bool HasPlainNames(const std::vector<AreaMessage>& messages);

}  // namespace tarkel::toolbox

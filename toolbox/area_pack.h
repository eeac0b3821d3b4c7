// Renumbering an area folder 2, 3, 4, ... without a moment at which a kill loses or doubles a
// message. The whole renumbering is planned first and written as a journal, TARKPACK.$$$ in
// the folder (made under TARKPACK.NEW and renamed, so it is there whole or not at all); only
// then does anything change, and every step can be done again with the same result: the
// journal holds each kept message's old and new number and its reply links as they were
// before the pack, so the links written are always computed from the originals. The
// high-water mark moves first (down, never up: an EXPORT that ran before the pack was
// finished could send a message twice, never miss one); then, in ascending order, each
// message gets its new links and moves down to its new number, which is always free by
// then. The journal goes last. A run that finds a journal finishes that pack first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "toolbox/area_messages.h"

namespace tarkel::toolbox {

inline constexpr char kPackJournalName[] = "TARKPACK.$$$";
inline constexpr char kPackJournalDraftName[] = "TARKPACK.NEW";

// No word of 1.MSG holds a high-water mark (the folder is not scanned by EXPORT).
inline constexpr int kNoMarkField = -1;

struct PackEntry {
  int16_t Old = 0, New = 0;
  int16_t ReplyTo = 0, NextReply = 0;  // before the pack
};

struct PackPlan {
  int MarkField = kNoMarkField;  // 0: reply-to word of 1.MSG, 1: next-reply word
  int16_t NewMark = 0;
  std::vector<PackEntry> Entries;  // ascending by Old; 1.MSG first when the folder has one

  // The new number of message `old`: 0 for a number the plan does not keep (and for 0).
  int16_t NewNumberOf(int16_t old) const;
  // Whether carrying out the plan changes anything at all.
  bool ChangesAnything() const;
};

// The renumbering of the messages that stay (`kept`: whole messages with plain names,
// ascending, 1.MSG included when present): 1.MSG keeps its number, the others become 2, 3,
// ... in their order. With a mark (`mark_field` 0 or 1, `mark` as read) the mark becomes the
// new number of the message it named or, when that one is gone, of the highest kept message
// below it (1 when there is none); marks 0 and 1 stay.
PackPlan PlanPack(const std::vector<AreaMessage>& kept, int mark_field, int16_t mark);

// The journal's bytes, and a plan read back from them (false for bytes that are no journal).
std::string EncodePackJournal(const PackPlan& plan);
bool DecodePackJournal(std::string_view bytes, PackPlan& plan);

// Writes the journal of `plan` into `directory`, carries the plan out and removes the journal.
// 0 when done; -1 after printing a line naming what failed (the journal, when it was written,
// stays for the next run to finish).
int CarryOutPack(platform::FileSystem& files, std::string_view directory, const PackPlan& plan,
                 std::FILE* log);

enum class JournalState { kNone, kFinished, kFailed };
// Finishes the pack whose journal is in `directory`, if there is one, and removes a draft a
// killed run left. kFailed after printing why (a damaged journal is left for the operator).
JournalState FinishInterruptedPack(platform::FileSystem& files, std::string_view directory,
                                   std::FILE* log);

// True when the folder holds the journal of an unfinished pack.
bool HasPackJournal(platform::FileSystem& files, std::string_view directory);

}  // namespace tarkel::toolbox

// Renumbering an area folder through a journal that a later run can finish.
#include "toolbox/area_pack.h"

#include <algorithm>
#include <array>
#include <memory>

#include "msgbase/byte_order.h"
#include "msgbase/message_dir.h"
#include "msgbase/stored_message.h"
#include "platform/durable_batch.h"
#include "platform/whole_file.h"

namespace tarkel::toolbox {
namespace {

constexpr char kJournalMagic[] = "TKPK";
constexpr size_t kMagicSize = 4;
constexpr size_t kMarkFieldAt = 4, kNewMarkAt = 6, kCountAt = 8, kEntriesAt = 12;
constexpr size_t kEntrySize = 8;
constexpr uint16_t kNoMarkWord = 0xFFFF;
constexpr long kReplyToAt = 184, kNextReplyAt = 188;
constexpr size_t kNumberSlots = static_cast<size_t>(kLastMessageNumber) + 1;

std::string Le16(int value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

int16_t Le16At(std::string_view bytes, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) |
                              static_cast<uint8_t>(bytes[at + 1]) << 8);
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  return std::string(directory) + "/" + std::string(name);
}

// The name of message `number` in its folder.
std::string MessageName(int number) { return std::to_string(number) + ".MSG"; }

// Writes the two link words of message `name` of `folder` in place (the attribute word between
// them stays as it is). Overwriting bytes a file already has needs no room on the disk.
int WriteLinks(platform::FileSystem& files, platform::FolderFiles& folder, const std::string& name,
               int16_t reply_to, int16_t next_reply) {
  const int handle = folder.Open(name, platform::OpenMode::kReadWrite);
  if (handle < 0) return -1;
  uint8_t reply[2], next[2];
  PutLe16(reply, static_cast<uint16_t>(reply_to));
  PutLe16(next, static_cast<uint16_t>(next_reply));
  const bool written = files.WriteAt(handle, reply, 2, kReplyToAt) == 2 &&
                       files.WriteAt(handle, next, 2, kNextReplyAt) == 2;
  const bool closed = files.Close(handle) == 0;
  return written && closed ? 0 : -1;
}

// Carries out `plan` over the folder, or (`resuming`) over the folder as a killed run may have
// left it: each message is then found at its new number (moved already) or at its old one.
// Each message gets the links the plan gives it and moves; every step leaves the same result
// when it is done again. What changed is noted in `changed`, to reach the disk before the
// journal goes.
int ApplyPlan(platform::FileSystem& files, std::string_view directory, const PackPlan& plan,
              bool resuming, std::FILE* log, platform::DurableBatch& changed) {
  std::vector<int16_t> new_number(kNumberSlots, 0);
  for (const PackEntry& e : plan.Entries) {
    if (e.Old > 0) new_number[static_cast<size_t>(e.Old)] = e.New;
  }
  auto link = [&](int16_t old) { return old > 0 ? new_number[static_cast<size_t>(old)] : int16_t{0}; };
  const std::unique_ptr<platform::FolderFiles> folder = files.OpenFolder(directory);
  for (const PackEntry& e : plan.Entries) {
    int16_t reply_to = link(e.ReplyTo), next_reply = link(e.NextReply);
    if (e.Old == 1 && plan.MarkField == 0) reply_to = plan.NewMark;
    if (e.Old == 1 && plan.MarkField == 1) next_reply = plan.NewMark;
    const std::string old_name = MessageName(e.Old);
    const std::string new_name = MessageName(e.New);
    const bool moved = resuming && e.Old != e.New && folder->FileSize(new_name) >= 0;
    const std::string& name = moved ? new_name : old_name;
    if (resuming && !moved && folder->FileSize(old_name) < 0) {
      std::fprintf(log, "%s is missing - left out of the pack\n",
                   MessagePath(directory, e.Old).c_str());
      continue;
    }
    const bool relink = reply_to != e.ReplyTo || next_reply != e.NextReply;
    if (relink && WriteLinks(files, *folder, name, reply_to, next_reply) != 0) {
      std::fprintf(log, "Could not write the reply links of %s - exiting\n",
                   JoinPath(directory, name).c_str());
      return -1;
    }
    if (e.Old != e.New && !moved && folder->Rename(old_name, new_name) != 0) {
      std::fprintf(log, "Could not rename %s to %s - exiting\n",
                   MessagePath(directory, e.Old).c_str(), MessagePath(directory, e.New).c_str());
      return -1;
    }
    if (relink) changed.Wrote(JoinPath(directory, new_name));
    if (e.Old != e.New) changed.Named(JoinPath(directory, new_name));
  }
  return 0;
}

// Writes the journal under its draft name and renames it into place: it is there whole or
// not at all, on the disk as well (its bytes before its name, its name before any message
// moves), so that a power cut at any later moment leaves the pack for the next run to finish.
// 0, or -1 with the draft removed.
int WriteJournal(platform::FileSystem& files, std::string_view directory, const PackPlan& plan) {
  const std::string draft = JoinPath(directory, kPackJournalDraftName);
  const std::string bytes = EncodePackJournal(plan);
  const int handle = files.Open(draft, platform::OpenMode::kCreate);
  if (handle < 0) return -1;
  const bool written = files.Write(handle, bytes.data(), bytes.size()) ==
                           static_cast<long>(bytes.size()) &&
                       files.FlushFile(handle) == 0;
  const bool closed = files.Close(handle) == 0;
  if (!written || !closed || files.Rename(draft, JoinPath(directory, kPackJournalName)) != 0 ||
      files.FlushPath(directory) != 0) {
    (void)files.Remove(draft);
    return -1;
  }
  return 0;
}

// Removes the journal once the messages' new names and links are on the disk, and makes its
// going durable too: a journal that came back after later runs would move the mark down
// again. 0, or -1 after printing what failed.
int RemoveJournal(platform::FileSystem& files, std::string_view directory,
                  platform::DurableBatch& changed, std::FILE* log) {
  const std::string journal = JoinPath(directory, kPackJournalName);
  if (changed.Flush() != 0) {
    std::fprintf(log, "Could not write %s to the disk - exiting\n", changed.failed_path().c_str());
    return -1;
  }
  if (files.Remove(journal) != 0) {
    std::fprintf(log, "Could not remove %s - exiting\n", journal.c_str());
    return -1;
  }
  (void)files.FlushPath(directory);
  return 0;
}

}  // namespace

int16_t PackPlan::NewNumberOf(int16_t old) const {
  const auto at = std::lower_bound(Entries.begin(), Entries.end(), old,
                                   [](const PackEntry& e, int16_t n) { return e.Old < n; });
  return at != Entries.end() && at->Old == old && old > 0 ? at->New : int16_t{0};
}

bool PackPlan::ChangesAnything() const {
  for (const PackEntry& e : Entries) {
    if (e.Old != e.New) return true;
    int16_t reply_to = NewNumberOf(e.ReplyTo), next_reply = NewNumberOf(e.NextReply);
    if (e.Old == 1 && MarkField == 0) reply_to = NewMark;
    if (e.Old == 1 && MarkField == 1) next_reply = NewMark;
    if (reply_to != e.ReplyTo || next_reply != e.NextReply) return true;
  }
  return false;
}

PackPlan PlanPack(const std::vector<AreaMessage>& kept, int mark_field, int16_t mark) {
  PackPlan plan;
  plan.MarkField = mark_field;
  int16_t next = 2;
  for (const AreaMessage& m : kept) {
    const int16_t number = m.Number == 1 ? int16_t{1} : next++;
    plan.Entries.push_back({m.Number, number, m.ReplyTo, m.NextReply});
  }
  plan.NewMark = mark;
  if (mark_field != kNoMarkField && mark > 1) {
    plan.NewMark = 1;  // nothing kept below the mark: every kept message is new
    for (const PackEntry& e : plan.Entries) {
      if (e.Old != 1 && e.Old <= mark) plan.NewMark = e.New;
    }
  }
  return plan;
}

std::string EncodePackJournal(const PackPlan& plan) {
  std::string out(kJournalMagic, kMagicSize);
  out += Le16(plan.MarkField == kNoMarkField ? kNoMarkWord : plan.MarkField);
  out += Le16(plan.NewMark);
  const uint32_t count = static_cast<uint32_t>(plan.Entries.size());
  out += Le16(static_cast<int>(count & 0xFFFF)) + Le16(static_cast<int>(count >> 16));
  for (const PackEntry& e : plan.Entries) {
    out += Le16(e.Old) + Le16(e.New) + Le16(e.ReplyTo) + Le16(e.NextReply);
  }
  return out;
}

bool DecodePackJournal(std::string_view bytes, PackPlan& plan) {
  if (bytes.size() < kEntriesAt || bytes.substr(0, kMagicSize) != kJournalMagic) return false;
  const uint16_t field = static_cast<uint16_t>(Le16At(bytes, kMarkFieldAt));
  const uint32_t count = static_cast<uint16_t>(Le16At(bytes, kCountAt)) |
                         static_cast<uint32_t>(static_cast<uint16_t>(Le16At(bytes, kCountAt + 2))) << 16;
  if ((field != 0 && field != 1 && field != kNoMarkWord) ||
      bytes.size() != kEntriesAt + static_cast<size_t>(count) * kEntrySize) {
    return false;
  }
  plan.MarkField = field == kNoMarkWord ? kNoMarkField : field;
  plan.NewMark = Le16At(bytes, kNewMarkAt);
  plan.Entries.clear();
  for (size_t at = kEntriesAt; at < bytes.size(); at += kEntrySize) {
    const PackEntry e{Le16At(bytes, at), Le16At(bytes, at + 2), Le16At(bytes, at + 4),
                      Le16At(bytes, at + 6)};
    // Numbers out of range, or moves upward (which could overwrite), are no journal of ours.
    if (e.Old <= 0 || e.New <= 0 || e.New > e.Old) return false;
    if (!plan.Entries.empty() && plan.Entries.back().Old >= e.Old) return false;
    plan.Entries.push_back(e);
  }
  return true;
}

int CarryOutPack(platform::FileSystem& files, std::string_view directory, const PackPlan& plan,
                 std::FILE* log) {
  const std::string journal = JoinPath(directory, kPackJournalName);
  if (WriteJournal(files, directory, plan) != 0) {
    std::fprintf(log, "Could not write %s - disk full? Nothing was renumbered, exiting\n",
                 journal.c_str());
    return -1;
  }
  platform::DurableBatch changed(files);
  if (ApplyPlan(files, directory, plan, false, log, changed) != 0) return -1;
  return RemoveJournal(files, directory, changed, log);
}

JournalState FinishInterruptedPack(platform::FileSystem& files, std::string_view directory,
                                   std::FILE* log) {
  (void)files.Remove(JoinPath(directory, kPackJournalDraftName));
  const std::string journal = JoinPath(directory, kPackJournalName);
  if (files.FileSize(journal) < 0) return JournalState::kNone;
  std::string bytes;
  PackPlan plan;
  if (platform::ReadWholeFile(files, journal, bytes) != platform::WholeFileRead::kRead ||
      !DecodePackJournal(bytes, plan)) {
    std::fprintf(log, "%s cannot be read or is damaged - exiting\n", journal.c_str());
    return JournalState::kFailed;
  }
  platform::DurableBatch changed(files);
  if (ApplyPlan(files, directory, plan, true, log, changed) != 0) return JournalState::kFailed;
  if (RemoveJournal(files, directory, changed, log) != 0) return JournalState::kFailed;
  return JournalState::kFinished;
}

bool HasPackJournal(platform::FileSystem& files, std::string_view directory) {
  return files.FileSize(JoinPath(directory, kPackJournalName)) >= 0;
}

}  // namespace tarkel::toolbox

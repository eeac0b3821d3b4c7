// Reading an area folder for the upkeep and deciding which messages go.
#include "toolbox/area_messages.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "msgbase/byte_order.h"
#include "msgbase/message_dir.h"
#include "msgbase/stored_message.h"
#include "msgbase/text.h"
#include "toolbox/message_age.h"

namespace tarkel::toolbox {
namespace {

// Lists the message files of a folder in number order, reads headers through one shared helper,
// and turns purge rules into one flag per message. The flag vectors run parallel to the message
// list, so the list must keep its order and size between the calls. KeptByNumber settles what it
// can without headers. The rest should pass through ReadHeaders before PlanRemovals, which keeps a
// message with an unread header because it does not count as whole.
constexpr size_t kHeaderSize = StoredMessageHeader::kSize;
constexpr size_t kReplyToAt = 184, kNextReplyAt = 188;
constexpr int64_t kSecondsPerDay = 86400;
constexpr char kMessagePattern[] = "*.MSG";

// Reads the header of one message of `folder`; `got_out` says how many header bytes the file
// has.
void ReadHeader(platform::FileSystem& files, platform::FolderFiles& folder, AreaMessage& m,
                std::array<uint8_t, kHeaderSize>& bytes, long& got_out) {
  got_out = -1;
  // Set before the open, so a file that cannot be opened counts as read too and ReadHeaders does
  // not try it again.
  m.HeaderRead = true;
  m.Whole = false;
  const int handle = folder.Open(m.Name, platform::OpenMode::kRead);
  if (handle < 0) return;
  got_out = files.ReadAt(handle, bytes.data(), bytes.size(), 0);
  files.Close(handle);
  // A short file keeps its default links and attributes, but got_out still carries the length,
  // which the mark lookup needs.
  if (got_out != static_cast<long>(kHeaderSize)) return;
  const StoredMessageHeader header = StoredMessageHeader::Decode(bytes);
  m.Whole = true;
  m.ReplyTo = header.ReplyTo;
  m.NextReply = header.NextReply;
  m.Attributes = header.Attributes;
  m.WrittenAt = MessageWrittenAt(header);
}

}  // namespace

std::vector<AreaMessage> ListAreaMessages(platform::FileSystem& files, std::string_view directory,
                                          int mark_field, int16_t& mark_out) {
  const std::unique_ptr<platform::FolderFiles> folder = files.OpenFolder(directory);
  std::vector<std::string> names = folder->ListFiles(kMessagePattern);
  // Sorted as (number, place in the listing) pairs, which keeps the listing's order among
  // equal numbers without moving whole messages about.
  std::vector<std::pair<int16_t, uint32_t>> order;
  order.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const int16_t number = MessageNumberOfName(names[i]);
    if (number > 0) order.emplace_back(number, static_cast<uint32_t>(i));
  }
  std::sort(order.begin(), order.end());
  std::vector<AreaMessage> messages(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    messages[i].Number = order[i].first;
    messages[i].Name = std::move(names[order[i].second]);
  }
  mark_out = 0;
  // With positive numbers in ascending order, 1.MSG can only be at the front.
  if (!messages.empty() && messages.front().Number == 1) {
    std::array<uint8_t, kHeaderSize> bytes{};
    long got = -1;
    ReadHeader(files, *folder, messages.front(), bytes, got);
    const size_t mark_at = mark_field == 1 ? kNextReplyAt : kReplyToAt;
    // The word needs both its bytes: a 186-byte file still yields the reply-to word at 184, but
    // gives 1 for the next-reply word at 188. A failed open or read leaves the mark at 0.
    if (got >= 0) mark_out = got < static_cast<long>(mark_at + 2) ? 1 : GetLeInt16(&bytes[mark_at]);
  }
  return messages;
}

void ReadHeaders(platform::FileSystem& files, std::string_view directory,
                 std::vector<AreaMessage>& messages, const std::vector<bool>& which) {
  const std::unique_ptr<platform::FolderFiles> folder = files.OpenFolder(directory);
  std::array<uint8_t, kHeaderSize> bytes{};
  for (size_t i = 0; i < messages.size(); ++i) {
    long got = -1;
    if (which[i] && !messages[i].HeaderRead) ReadHeader(files, *folder, messages[i], bytes, got);
  }
}

std::vector<bool> KeptByNumber(const std::vector<AreaMessage>& messages, const PurgeRules& rules) {
  std::vector<bool> kept(messages.size(), true);
  if (rules.KeepCount < 0 && rules.KeepDays < 0) return kept;
  int newer = 0;
  for (size_t i = messages.size(); i-- > 0;) {
    const AreaMessage& m = messages[i];
    if (m.Number == 1) continue;
    // The counter starts at 0 for the highest number, so KeepCount 3 keeps the messages that see
    // 0, 1 and 2. PlanRemovals counts the same way, and the two must stay in step.
    const bool kept_by_count = rules.KeepCount >= 0 && newer++ < rules.KeepCount;
    kept[i] = kept_by_count || (rules.MarkApplies && m.Number > rules.Mark);
  }
  return kept;
}

std::vector<bool> PlanRemovals(const std::vector<AreaMessage>& messages, const PurgeRules& rules) {
  std::vector<bool> removed(messages.size(), false);
  if (rules.KeepCount < 0 && rules.KeepDays < 0) return removed;
  // Two days back from day 1000 gives day 998, and a message written exactly then stays. Without
  // KeepDays the value goes unused.
  const int64_t oldest_kept = rules.Now - static_cast<int64_t>(rules.KeepDays) * kSecondsPerDay;
  int newer = 0;  // messages (other than 1.MSG) above the one looked at
  for (size_t i = messages.size(); i-- > 0;) {
    const AreaMessage& m = messages[i];
    if (m.Number == 1) continue;
    // Counted before protection is looked at, so a message that is not whole still takes one of
    // the KeepCount places.
    const bool kept_by_count = rules.KeepCount >= 0 && newer++ < rules.KeepCount;
    const bool kept_by_age =
        rules.KeepDays >= 0 && (!m.WrittenAt || *m.WrittenAt >= oldest_kept);
    const bool protected_ = !m.Whole || (rules.MarkApplies && m.Number > rules.Mark) ||
                            (rules.Netmail && (m.Attributes & (kMsgSent | kMsgReceived)) == 0);
    removed[i] = !protected_ && !kept_by_count && !kept_by_age;
  }
  return removed;
}

bool HasPlainNames(const std::vector<AreaMessage>& messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    const AreaMessage& m = messages[i];
    if (!EqualsIgnoreCase(m.Name, std::to_string(m.Number) + ".MSG")) return false;
    // Comparing neighbours is enough only because the list is ascending. 3.MSG and 3.msg can both
    // exist where file names are case-sensitive.
    if (i > 0 && messages[i - 1].Number == m.Number) return false;
  }
  return true;
}

}  // namespace tarkel::toolbox

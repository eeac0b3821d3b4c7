// Which messages of an area the upkeep removes, and reading an area folder.
#include "toolbox/area_messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "msgbase/stored_message.h"
#include "platform/testing/temp_dir.h"

namespace tarkel::toolbox {
namespace {

// Checks the removal rules on message lists built in memory, then the folder reading on real files
// in a temporary directory. Area makes the lists and Removed turns the flags into a string of
// numbers, so a failed expectation shows which messages differ.
constexpr int64_t kDay = 86400;

// Messages 1..n, whole, written (n - number) days before `now`, attributes 0.
std::vector<AreaMessage> Area(int n, int64_t now) {
  std::vector<AreaMessage> out;
  for (int16_t i = 1; i <= n; ++i) {
    AreaMessage m;
    m.Number = i;
    m.Name = std::to_string(i) + ".MSG";
    m.Whole = true;
    // Message n is written at now and each lower one a day earlier: in an area of ten, message 8
    // is exactly two days old.
    m.WrittenAt = now - (n - i) * kDay;
    out.push_back(m);
  }
  return out;
}

std::string Removed(const std::vector<AreaMessage>& area, const std::vector<bool>& removed) {
  std::string out;
  for (size_t i = 0; i < area.size(); ++i) {
    if (removed[i]) out += (out.empty() ? "" : " ") + std::to_string(area[i].Number);
  }
  return out;
}

TEST(PlanRemovalsTest, KeepsByCountOrAgeAndNeverWhatMustStay) {
  // The rules are filled in field order: KeepCount, KeepDays, Now, MarkApplies, Mark. With mark 6,
  // message 7 stays although it is not among the newest three. With two days, message 8 stays
  // because the age limit is inclusive.
  const int64_t now = 1000 * kDay;
  const struct {
    PurgeRules rules;
    const char* removed;
    const char* why;
  } cases[] = {
      {{3, -1, now, true, 10}, "2 3 4 5 6 7", "the newest three stay"},
      {{3, -1, now, true, 6}, "2 3 4 5 6", "above the mark stays"},
      {{3, -1, now, true, 0}, "", "no 1.MSG (mark 0): all wait for EXPORT"},
      {{-1, 2, now, false, 0}, "2 3 4 5 6 7", "written in the last two days stay"},
      {{1, 2, now, false, 0}, "2 3 4 5 6 7", "either rule keeps"},
      {{0, -1, now, false, 0}, "2 3 4 5 6 7 8 9 10", "-k 0: all but 1.MSG"},
      {{-1, -1, now, false, 0}, "", "no rule: nothing goes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto area = Area(10, now);
    EXPECT_EQ(c.removed, Removed(area, PlanRemovals(area, c.rules)));
  }
}

TEST(PlanRemovalsTest, UnreadableDatesWholeFilesAndNetmailAttributes) {
  const int64_t now = 1000 * kDay;
  auto area = Area(6, now);
  area[1].WrittenAt.reset();  // 2: no readable date
  area[2].Whole = false;      // 3: cut short
  // One day keeps 5 and 6, the missing date keeps 2, the short file keeps 3, and 1.MSG is exempt,
  // which leaves 4.
  EXPECT_EQ("4", Removed(area, PlanRemovals(area, {-1, 1, now, false, 0})));
  // In the netmail folder only sent (4) or received (5) messages go.
  area[3].Attributes = kMsgSent;
  area[4].Attributes = kMsgReceived;
  area[5].Attributes = kMsgLocal;
  // KeepCount 0 keeps nothing by itself, so the attributes decide: 2 has none and 6 is only local,
  // so both stay, while 3 is still cut short.
  EXPECT_EQ("4 5", Removed(area, PlanRemovals(area, {0, -1, now, false, 0, true})));
}

TEST(AreaMessagesTest, ReadsTheFolderAndTheMarkAsExportDoes) {
  platform::testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) { dir.Write(name, bytes); };
  std::string header(StoredMessageHeader::kSize, '\0');
  header[184] = 7;  // reply-to
  header[188] = 9;  // next-reply
  write("1.MSG", header);
  write("3.msg", header + "text");
  // Ten bytes are too few for a header, so the file is listed as number 12 but is not whole.
  write("012.MSG", std::string(10, 'x'));
  write("ABC.MSG", header);
  int16_t mark = -1;
  auto messages = ListAreaMessages(platform::HostPlatform().files, dir.path(), 1, mark);
  // The flag of 1.MSG can be false because the listing has already read its header.
  ReadHeaders(platform::HostPlatform().files, dir.path(), messages, {false, true, true});
  ASSERT_EQ(3u, messages.size());
  EXPECT_EQ(9, mark);
  EXPECT_EQ("3.msg", messages[1].Name);
  EXPECT_TRUE(messages[1].Whole);
  EXPECT_EQ(7, messages[1].ReplyTo);
  EXPECT_EQ(12, messages[2].Number);
  EXPECT_FALSE(messages[2].Whole);
  EXPECT_FALSE(HasPlainNames(messages));  // 012.MSG
  // A gap in the numbers and a lower-case extension still count as plain.
  EXPECT_TRUE(HasPlainNames({messages[0], messages[1]}));

  write("1.MSG", std::string(186, '\0'));
  ListAreaMessages(platform::HostPlatform().files, dir.path(), 1, mark);
  EXPECT_EQ(1, mark);  // ends before the next-reply word
  std::filesystem::remove(dir.path() + "/1.MSG");
  ListAreaMessages(platform::HostPlatform().files, dir.path(), 0, mark);
  EXPECT_EQ(0, mark);
}

}  // namespace
}  // namespace tarkel::toolbox

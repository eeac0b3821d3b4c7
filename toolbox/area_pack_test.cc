// The renumbering plan, its journal, and finishing a pack that a killed run left half done.
#include "toolbox/area_pack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "msgbase/stored_message.h"
#include "platform/testing/temp_dir.h"

namespace tarkel::toolbox {
namespace {

// Checks the plans PlanPack makes from messages in memory, then the journal's bytes in both
// directions, then FinishInterruptedPack on a temporary folder laid out like a half-done pack.
// Kept builds messages as PlanPack expects them, whole and plainly named, and the caller lists
// them in ascending order. The folder test writes its journal with EncodePackJournal, so it relies
// on the format that the byte test pins down.
AreaMessage Kept(int16_t number, int16_t reply_to = 0, int16_t next_reply = 0) {
  AreaMessage m;
  m.Number = number;
  m.Name = std::to_string(number) + ".MSG";
  m.Whole = true;
  m.ReplyTo = reply_to;
  m.NextReply = next_reply;
  return m;
}

TEST(PlanPackTest, RenumbersFromTwoAndMovesTheMarkDown) {
  // Numbers 1, 4, 7, 9 become 1, 2, 3, 4. Mark 8 falls back to 7 and so becomes 3; mark 3 has only
  // 1.MSG below it, which does not count, and becomes 1.
  const std::vector<AreaMessage> kept = {Kept(1), Kept(4), Kept(7, 4), Kept(9, 0, 7)};
  const struct {
    int field;
    int16_t mark, want;
    const char* why;
  } cases[] = {
      {0, 7, 3, "a kept message"},          {1, 8, 3, "a gone one: the kept one below"},
      {0, 3, 1, "nothing kept below"},      {0, 30, 4, "above everything"},
      {0, 1, 1, "1 stays"},                 {0, 0, 0, "0 stays"},
      {kNoMarkField, 7, 7, "no mark: left"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const PackPlan plan = PlanPack(kept, c.field, c.mark);
    EXPECT_EQ(c.want, plan.NewMark);
    ASSERT_EQ(4u, plan.Entries.size());
    EXPECT_EQ(1, plan.Entries[0].New);
    EXPECT_EQ(4, plan.Entries[3].New);
    EXPECT_EQ(3, plan.NewNumberOf(7));
    EXPECT_EQ(0, plan.NewNumberOf(5));
  }
  EXPECT_FALSE(PlanPack({Kept(1, 3), Kept(2, 1), Kept(3, 0, 2)}, 0, 3).ChangesAnything());
  EXPECT_TRUE(PlanPack({Kept(1), Kept(2, 5)}, 0, 2).ChangesAnything());  // a link to a gone one
}

TEST(PackJournalTest, GoldenBytesAndDamage) {
  PackPlan plan;
  plan.MarkField = 1;
  plan.NewMark = 3;
  // Decoding checks the range of Old and New only, so a link of -1 passes through unchanged.
  plan.Entries = {{1, 1, 0, 9}, {9, 2, -1, 300}};
  // The lengths are given because the bytes contain zeros, which would otherwise end the strings
  // early.
  const std::string want = std::string("TKPK\x01\x00\x03\x00\x02\x00\x00\x00", 12) +
                           std::string("\x01\x00\x01\x00\x00\x00\x09\x00", 8) +
                           std::string("\x09\x00\x02\x00\xff\xff\x2c\x01", 8);
  EXPECT_EQ(want, EncodePackJournal(plan));
  PackPlan back;
  ASSERT_TRUE(DecodePackJournal(want, back));
  EXPECT_EQ(1, back.MarkField);
  EXPECT_EQ(3, back.NewMark);
  ASSERT_EQ(2u, back.Entries.size());
  EXPECT_EQ(300, back.Entries[1].NextReply);
  EXPECT_FALSE(DecodePackJournal(want.substr(0, want.size() - 1), back));  // cut short
  std::string upward = want;
  // Byte 22 is the low byte of the second entry's New: 12 bytes of journal header, 8 of the first
  // entry, 2 of Old.
  upward[22] = 10;  // 9 moving to 10 could overwrite
  EXPECT_FALSE(DecodePackJournal(upward, back));
  EXPECT_FALSE(DecodePackJournal("TKPX" + want.substr(4), back));
}

// The subject is repeated in the text after the header, so a renamed file can be recognised and
// its text compared. The subject must fit the header field.
std::string MessageBytes(const std::string& subject, int reply_to, int next_reply) {
  StoredMessageHeader h;
  std::copy(subject.begin(), subject.end(), h.Subject.begin());
  h.ReplyTo = static_cast<int16_t>(reply_to);
  h.NextReply = static_cast<int16_t>(next_reply);
  const auto bytes = h.Encode();
  return std::string(bytes.begin(), bytes.end()) + "text of " + subject;
}

TEST(FinishInterruptedPackTest, FinishesWhereAKilledRunStoppedAndDoesItOnlyOnce) {
  platform::testing::TempDir dir;
  PackPlan plan;
  plan.MarkField = 0;
  plan.NewMark = 3;
  // The links are those from before the pack: 8 replied to 5 and was followed by 9, which become 2
  // and 4.
  plan.Entries = {{1, 1, 0, 0}, {5, 2, 0, 8}, {8, 3, 5, 9}, {9, 4, 8, 0}};
  // The killed run had moved 5 to 2 with its new links, written 8's links and stopped.
  dir.Write("1.MSG", MessageBytes("mark", 3, 0));
  dir.Write("2.MSG", MessageBytes("five", 0, 3));
  // There is no 3.MSG yet, so 8 counts as not moved and its links are written again from the
  // journal. Mapping the 2 already in the file would give 0, as the plan has no old message 2.
  dir.Write("8.MSG", MessageBytes("eight", 2, 4));
  dir.Write("9.MSG", MessageBytes("nine", 8, 0));
  dir.Write(kPackJournalName, EncodePackJournal(plan));
  dir.Write(kPackJournalDraftName, "half");
  std::FILE* log = std::tmpfile();
  platform::FileSystem& files = platform::HostPlatform().files;
  EXPECT_EQ(JournalState::kFinished, FinishInterruptedPack(files, dir.path(), log));
  EXPECT_EQ((std::vector<std::string>{"1.MSG", "2.MSG", "3.MSG", "4.MSG"}), dir.List());
  EXPECT_EQ(MessageBytes("mark", 3, 0), dir.Read("1.MSG"));
  EXPECT_EQ(MessageBytes("five", 0, 3), dir.Read("2.MSG"));
  EXPECT_EQ(MessageBytes("eight", 2, 4), dir.Read("3.MSG"));
  EXPECT_EQ(MessageBytes("nine", 3, 0), dir.Read("4.MSG"));
  // The first call removed the journal, so the second finds nothing to do.
  EXPECT_EQ(JournalState::kNone, FinishInterruptedPack(files, dir.path(), log));

  // Exactly 12 bytes with the right magic, so it passes the length and magic checks and is refused
  // for its mark field.
  dir.Write(kPackJournalName, "TKPK damaged");
  EXPECT_EQ(JournalState::kFailed, FinishInterruptedPack(files, dir.path(), log));
  EXPECT_TRUE(dir.Exists(kPackJournalName));  // left for the operator
  std::fclose(log);
}

}  // namespace
}  // namespace tarkel::toolbox

#include "import/dup_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "import/testing/import_fixture.h"
#include "platform/testing/failing_file_system.h"
#include "msgbase/text.h"

namespace tarkel {
namespace {

using testing::Le16;
using testing::Le32;

StoredMessageHeader Message(const std::string& from, const std::string& to,
                            const std::string& subject, const std::string& date) {
  StoredMessageHeader h;
  CopyToField(h.FromUser, from);
  CopyToField(h.ToUser, to);
  CopyToField(h.Subject, subject);
  CopyToField(h.DateTime, date);
  return h;
}

std::string KeyBytes(const DupKey& key) { return std::string(key.Bytes.begin(), key.Bytes.end()); }

TEST(DupTextHashTest, IsCrc16XmodemOfTheUpperCasedFirst41Characters) {
  EXPECT_EQ(0x31C3, DupTextHash("123456789"));  // the CRC's check value
  EXPECT_EQ(0, DupTextHash(""));
  EXPECT_EQ(DupTextHash("JOE USER"), DupTextHash("joe user"));
  EXPECT_NE(DupTextHash("Joe User"), DupTextHash("Joe Users"));
  const std::string prefix(41, 'a');
  EXPECT_EQ(DupTextHash(prefix + "one"), DupTextHash(prefix + "TWO"));
  EXPECT_NE(DupTextHash(prefix.substr(1) + "1"), DupTextHash(prefix.substr(1) + "2"));
}

TEST(DupDateKeyTest, FromTheTextOrTheStamp) {
  StoredMessageHeader h = Message("a", "b", "c", "05 Mar 88 14:07:30");
  // ((88 - 80) * 365 + 5 + 59) * 86400 + 7 * 60 + 14 * 3600; seconds play no part.
  EXPECT_EQ(257868420, DupDateKey(h));
  CopyToField(h.DateTime, "Sat 05 Mar 88 14:07");
  EXPECT_EQ(257868420, DupDateKey(h));
  CopyToField(h.DateTime, "05 Xyz 88 14:07:30");
  EXPECT_EQ(kNoDateKey, DupDateKey(h));
  CopyToField(h.DateTime, "junk");
  EXPECT_EQ(kNoDateKey, DupDateKey(h));

  // With the marker the stamp counts: its year is counted from 1980 as it stands, so
  // (8 - 80) days of years wrap the 32-bit key.
  h.SetDateMarker(0xFF);
  h.DateWritten = {0x1065, 0x70EF};
  EXPECT_EQ(static_cast<int32_t>(((8 - 80) * 365 + 5 + 59) * 86400LL + 420 + 50400), DupDateKey(h));
  h.DateWritten = {0x1005, 0x70EF};  // month field 0 names no month
  EXPECT_EQ(kNoDateKey, DupDateKey(h));
}

TEST(MakeDupKeyTest, ReplyPrefixAndLetterCaseDoNotMatter) {
  const std::string date = "05 Mar 88 14:07:30";
  const DupKey key = MakeDupKey(Message("Joe", "All", "Hello", date));
  EXPECT_EQ(KeyBytes(key), KeyBytes(MakeDupKey(Message("JOE", "all", "Re: Hello", date))));
  EXPECT_EQ(KeyBytes(key), KeyBytes(MakeDupKey(Message("Joe", "All", "rE: hello", date))));
  EXPECT_NE(KeyBytes(key), KeyBytes(MakeDupKey(Message("Joe", "All", "Re:Hello", date))));
  EXPECT_EQ(Le32(257868420) + Le16(DupTextHash("Joe")) + Le16(DupTextHash("All")) +
                Le16(DupTextHash("Hello")),
            KeyBytes(key));
}

class DupDatabaseTest : public testing::ImportFixture {
 protected:
  DupKey Key(int n) {
    return MakeDupKey(Message("From" + std::to_string(n), "To", "Subject", "05 Mar 88 14:07:30"));
  }
  std::string KeyFile(const std::vector<int>& keys, int slot) {
    std::string bytes = Le16(slot) + Le16(0xABCD);
    for (int k : keys) bytes += KeyBytes(Key(k));
    return bytes;
  }
};

TEST_F(DupDatabaseTest, RingOfThreeForgetsTheOldestKey) {
  const int area = AddArea("ECHO", "ECHO");
  {
    DupDatabase dups(io_, 3);
    dups.LoadDupsForArea(area, ctx().areas.Areas[0]);
    EXPECT_FALSE(dups.CheckAndRecordDup(Key(1)));
    EXPECT_FALSE(dups.CheckAndRecordDup(Key(2)));
    EXPECT_TRUE(dups.CheckAndRecordDup(Key(1)));
    EXPECT_FALSE(dups.CheckAndRecordDup(Key(3)));
    EXPECT_FALSE(dups.CheckAndRecordDup(Key(4)));  // overwrites slot 0
    EXPECT_EQ(1, dups.next_slot());
    dups.SaveChangedRings();
  }
  EXPECT_EQ(KeyFile({4, 2, 3}, 1), ReadFile("ECHO/TARKDUPS.DAT"));

  DupDatabase later(io_, 3);  // a later run
  later.LoadDupsForArea(area, ctx().areas.Areas[0]);
  EXPECT_TRUE(later.CheckAndRecordDup(Key(2)));
  EXPECT_FALSE(later.CheckAndRecordDup(Key(1)));

  // A key without a date is never a duplicate and never recorded.
  const DupKey undated = MakeDupKey(Message("x", "y", "z", "no date"));
  EXPECT_FALSE(later.CheckAndRecordDup(undated));
  EXPECT_FALSE(later.CheckAndRecordDup(undated));
  EXPECT_EQ(2, later.next_slot());
}

// A run that finishes a killed one's work puts back the keys of what that run stored: each goes
// in once, into the ring its directory names (however the directory is spelt), and the loaded
// area stays.
TEST_F(DupDatabaseTest, RestoredKeysGoInOnce) {
  const int other = AddArea("OTHER", "OTHER");
  AddArea("ECHO", "ECHO");
  WriteFile("ECHO/TARKDUPS.DAT", KeyFile({1}, 1));
  DupDatabase dups(io_, 3);
  dups.LoadDupsForArea(other, ctx().areas.Areas[0]);
  dups.RestoreKey("ECHO", Key(1));    // held already
  dups.RestoreKey("./echo/", Key(2));
  dups.RestoreKey("ECHO", Key(2));
  EXPECT_EQ(other, dups.loaded_area());
  EXPECT_FALSE(dups.LastCheckRecorded());
  dups.SaveChangedRings();
  EXPECT_EQ(KeyFile({1, 2}, 2) + std::string(10, '\0'), ReadFile("ECHO/TARKDUPS.DAT"));
}

TEST_F(DupDatabaseTest, FileWrittenWithAnotherWindow) {
  const int area = AddArea("ECHO", "ECHO");
  WriteFile("ECHO/TARKDUPS.DAT", KeyFile({1, 2, 3, 4}, 3));
  {
    DupDatabase smaller(io_, 2);
    smaller.LoadDupsForArea(area, ctx().areas.Areas[0]);
    EXPECT_EQ(KeyFile({1, 2}, 0).substr(4),
              std::string(smaller.table().begin(), smaller.table().end()));
    EXPECT_EQ(0, smaller.next_slot());  // 3 does not fit a ring of two
  }
  DupDatabase larger(io_, 6);
  larger.LoadDupsForArea(area, ctx().areas.Areas[0]);
  EXPECT_EQ(KeyFile({1, 2, 3, 4}, 0).substr(4) + std::string(20, '\0'),
            std::string(larger.table().begin(), larger.table().end()));
  EXPECT_EQ(3, larger.next_slot());
  EXPECT_TRUE(larger.CheckAndRecordDup(Key(4)));
}

TEST_F(DupDatabaseTest, DamagedFilesStartAnEmptyRing) {
  const int area = AddArea("ECHO", "ECHO");
  for (const std::string& bytes :
       {std::string("\x01"), Le16(1) + Le16(0x1234) + KeyBytes(Key(1)), Le16(1) + "\xCD"}) {
    WriteFile("ECHO/TARKDUPS.DAT", bytes);
    DupDatabase dups(io_, 3);
    dups.LoadDupsForArea(area, ctx().areas.Areas[0]);
    EXPECT_EQ(0, dups.next_slot());
    EXPECT_FALSE(dups.CheckAndRecordDup(Key(1)));
  }
}

TEST_F(DupDatabaseTest, RingsOfInterleavedAreasAreWrittenOnceAtTheEnd) {
  const int a = AddArea("A", "A");
  const int b = AddArea("./A/", "B");  // the same directory, other tag: one file, one ring
  const int c = AddArea("C", "C");
  const int pass = AddArea("P", "PASSTHRU");
  platform::testing::FailingFileSystem files(platform::HostPlatform().files);
  BufferedFiles io(files);
  DupDatabase dups(io, 2);
  dups.LoadDupsForArea(a, ctx().areas.Areas[0]);
  EXPECT_FALSE(dups.CheckAndRecordDup(Key(1)));
  dups.LoadDupsForArea(b, ctx().areas.Areas[1]);
  EXPECT_TRUE(dups.CheckAndRecordDup(Key(1)));
  dups.LoadDupsForArea(c, ctx().areas.Areas[2]);
  EXPECT_FALSE(dups.CheckAndRecordDup(Key(2)));
  dups.LoadDupsForArea(a, ctx().areas.Areas[0]);
  EXPECT_FALSE(dups.CheckAndRecordDup(Key(2)));
  EXPECT_FALSE(dups.CheckAndRecordDup(Key(3)));  // the ring of two wraps
  dups.LoadDupsForArea(pass, ctx().areas.Areas[3]);
  EXPECT_EQ(DupDatabase::kNoArea, dups.loaded_area());
  EXPECT_FALSE(dups.CheckAndRecordDup(Key(3)));
  EXPECT_EQ(2u, dups.held_rings());
  EXPECT_EQ(2, files.Calls(platform::testing::Call::kOpen));  // one read of each missing file
  EXPECT_FALSE(Exists("A/TARKDUPS.DAT"));

  dups.SaveChangedRings();
  EXPECT_EQ(KeyFile({3, 2}, 1), ReadFile("A/TARKDUPS.DAT"));
  EXPECT_EQ(KeyFile({2}, 1) + std::string(10, '\0'), ReadFile("C/TARKDUPS.DAT"));
  EXPECT_FALSE(Exists("P/TARKDUPS.DAT"));
  // Unchanged rings are not written again.
  dups.SaveChangedRings();
  EXPECT_EQ(4, files.Calls(platform::testing::Call::kOpen));
}

TEST_F(DupDatabaseTest, OnlyRingsWhoseFileDiffersAreWritten) {
  const int whole = AddArea("W", "WHOLE");
  const int shorter = AddArea("S", "SHORT");
  const int missing = AddArea("M", "MISSING");
  WriteFile("W/TARKDUPS.DAT", KeyFile({1, 2}, 1));
  WriteFile("S/TARKDUPS.DAT", KeyFile({1}, 1));  // a ring of one read with a window of two
  platform::testing::FailingFileSystem files(platform::HostPlatform().files);
  BufferedFiles io(files);
  DupDatabase dups(io, 2);
  for (int area : {whole, shorter, missing}) {
    dups.LoadDupsForArea(area, ctx().areas.Areas[static_cast<size_t>(area)]);
    EXPECT_TRUE(dups.CheckAndRecordDup(Key(1)) == (area != missing));
  }
  dups.SaveAndUnload();
  EXPECT_EQ(3 + 2, files.Calls(platform::testing::Call::kOpen));  // WHOLE is not written
  EXPECT_EQ(0u, dups.held_rings());
  EXPECT_EQ(KeyFile({1, 2}, 1), ReadFile("W/TARKDUPS.DAT"));
  // Written whole, as every save writes a ring: the missing slot as zeros.
  EXPECT_EQ(KeyFile({1}, 1) + std::string(10, '\0'), ReadFile("S/TARKDUPS.DAT"));
  EXPECT_EQ(KeyFile({1}, 1) + std::string(10, '\0'), ReadFile("M/TARKDUPS.DAT"));
}

TEST_F(DupDatabaseTest, ChangedSlotsAreWrittenInPlace) {
  const int area = AddArea("ECHO", "ECHO");
  const struct {
    std::vector<int> before;
    int slot;
    std::vector<int> add;
    std::vector<int> after;
    int slot_after;
    size_t bytes;  // what a save may write at most
  } cases[] = {
      {{1, 2, 3, 4}, 2, {5}, {1, 2, 5, 4}, 3, 2 + 10},       // the index and one slot
      {{1, 2, 3, 4}, 3, {5, 6}, {6, 2, 3, 5}, 1, 4 + 40},    // wrapped: from the start
      {{1, 2, 3, 4}, 0, {2, 3}, {1, 2, 3, 4}, 0, 0},         // duplicates change nothing
  };
  for (const auto& c : cases) {
    WriteFile("ECHO/TARKDUPS.DAT", KeyFile(c.before, c.slot));
    platform::testing::FailingFileSystem files(platform::HostPlatform().files);
    BufferedFiles io(files);
    DupDatabase dups(io, 4);
    dups.LoadDupsForArea(area, ctx().areas.Areas[0]);
    for (int k : c.add) dups.CheckAndRecordDup(Key(k));
    files.FailWritesAfter(c.bytes);  // a whole write of 44 bytes would stop short
    dups.SaveChangedRings();
    EXPECT_EQ(KeyFile(c.after, c.slot_after), ReadFile("ECHO/TARKDUPS.DAT"));
  }

  // A file gone since it was read is written whole again.
  WriteFile("ECHO/TARKDUPS.DAT", KeyFile({1, 2, 3, 4}, 0));
  DupDatabase dups(io_, 4);
  dups.LoadDupsForArea(area, ctx().areas.Areas[0]);
  dups.CheckAndRecordDup(Key(5));
  std::remove("ECHO/TARKDUPS.DAT");
  dups.SaveChangedRings();
  EXPECT_EQ(KeyFile({5, 2, 3, 4}, 1), ReadFile("ECHO/TARKDUPS.DAT"));
}

TEST_F(DupDatabaseTest, LeastRecentlyUsedRingMakesRoomAndIsReadAgain) {
  const int a = AddArea("A", "A");
  const int b = AddArea("B", "B");
  const int c = AddArea("C", "C");
  DupDatabase dups(io_, 2, 2 * DupDatabase::RingBytes(2));  // room for two rings of two
  dups.LoadDupsForArea(a, ctx().areas.Areas[0]);
  EXPECT_FALSE(dups.CheckAndRecordDup(Key(1)));
  dups.LoadDupsForArea(b, ctx().areas.Areas[1]);
  EXPECT_FALSE(dups.CheckAndRecordDup(Key(2)));
  dups.LoadDupsForArea(a, ctx().areas.Areas[0]);  // B is now the older one
  dups.LoadDupsForArea(c, ctx().areas.Areas[2]);
  EXPECT_EQ(2u, dups.held_rings());
  EXPECT_EQ(KeyFile({2}, 1) + std::string(10, '\0'), ReadFile("B/TARKDUPS.DAT"));
  EXPECT_FALSE(Exists("A/TARKDUPS.DAT"));
  dups.LoadDupsForArea(b, ctx().areas.Areas[1]);  // read back: A goes out now
  EXPECT_TRUE(dups.CheckAndRecordDup(Key(2)));
  EXPECT_EQ(KeyFile({1}, 1) + std::string(10, '\0'), ReadFile("A/TARKDUPS.DAT"));
}

// The ring answers as a look at every slot would: keys coming again inside and outside the
// window, taken back, a ring read from a file that holds a key twice and empty slots, and
// keys whose bytes are all zero.
TEST_F(DupDatabaseTest, RingAnswersAsAScanOfEverySlot) {
  const int area = AddArea("ECHO", "ECHO");
  constexpr int kWindow = 50;
  // Slots 0-3 from the file (key 7 twice), the rest empty; the next slot is 4.
  WriteFile("ECHO/TARKDUPS.DAT", KeyFile({7, 8, 7, 9}, 4));
  std::vector<std::string> slots(kWindow, std::string(DupKey::kSize, '\0'));
  for (const int i : {0, 1, 2, 3}) slots[static_cast<size_t>(i)] = KeyBytes(Key(i == 1 ? 8 : i == 3 ? 9 : 7));
  size_t next = 4;
  DupKey zero;  // all zero bytes, as an empty slot
  DupDatabase dups(io_, kWindow);
  dups.LoadDupsForArea(area, ctx().areas.Areas[0]);
  uint32_t seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    seed = seed * 1103515245u + 12345u;
    const int pick = static_cast<int>((seed >> 8) % 180);
    const DupKey key = pick == 0 ? zero : Key(pick);
    const std::string bytes = KeyBytes(key);
    const bool held = std::find(slots.begin(), slots.end(), bytes) != slots.end();
    SCOPED_TRACE("round " + std::to_string(round) + " key " + std::to_string(pick));
    ASSERT_EQ(held, dups.CheckAndRecordDup(key));
    if (held) continue;
    const std::string previous = slots[next];
    slots[next] = bytes;
    if ((seed >> 4) % 7 == 0) {  // its message could not be stored
      dups.ForgetLastKey();
      slots[next] = previous;
      continue;
    }
    next = (next + 1) % kWindow;
  }
  dups.SaveAndUnload();
  std::string table;
  for (const std::string& slot : slots) table += slot;
  EXPECT_EQ(Le16(static_cast<int>(next)) + Le16(0xABCD) + table, ReadFile("ECHO/TARKDUPS.DAT"));
}

TEST_F(DupDatabaseTest, WindowOfZeroOrLessKeepsNoRing) {
  const int area = AddArea("ECHO", "ECHO");
  WriteFile("ECHO/TARKDUPS.DAT", KeyFile({1}, 1));
  for (int window : {0, -5}) {
    DupDatabase dups(io_, window);
    dups.LoadDupsForArea(area, ctx().areas.Areas[0]);
    EXPECT_FALSE(dups.CheckAndRecordDup(Key(1)));
    EXPECT_FALSE(dups.CheckAndRecordDup(Key(1)));
    dups.SaveAndUnload();
  }
  EXPECT_EQ(KeyFile({1}, 1), ReadFile("ECHO/TARKDUPS.DAT"));  // left as it was
}

}  // namespace
}  // namespace tarkel

/*
 * Tests the directory search twice: on an in-memory file system, whose entries and counters the
 * test sets and reads, and on the host's real files in a temporary directory. The pure functions
 * for patterns, names and the last number come first, without any file system. The in-memory tests
 * can see which patterns were asked for and how often a search was closed; the host tests show
 * what real matching does with letter case, subdirectories and missing directories.
 */
#include "msgbase/message_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "msgbase/testing/memory_file_system.h"
#include "platform/testing/temp_dir.h"

namespace tarkel {
namespace {

TEST(MessageDirTest, PatternAddsOneSeparator) {
  EXPECT_EQ("MSG/ECHO/*.MSG", MessageSearchPattern("MSG/ECHO"));
  EXPECT_EQ("MSG/ECHO/*.MSG", MessageSearchPattern("MSG/ECHO/"));
  EXPECT_EQ("C:\\MSG\\ECHO\\*.MSG", MessageSearchPattern("C:\\MSG\\ECHO\\"));
}

TEST(MessageDirTest, NumberIsTheDecimalNumberAtTheStartOfTheName) {
  // The table covers both ends of the range and one past it. For 99999999 the digits stop being
  // added once the value has passed 32767, so it ends at 99999 and gives 0 without overflowing.
  const struct {
    const char* name;
    int16_t want;
  } cases[] = {{"1.MSG", 1},         {"0012.MSG", 12},  {"12A.MSG", 12},  {"12.msg", 12},
               {"ABC.MSG", 0},       {"0.MSG", 0},      {"-5.MSG", 0},    {"+5.MSG", 5},
               {"32767.MSG", 32767}, {"32768.MSG", 0},  {"99999999.MSG", 0}, {".MSG", 0},
               {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, MessageNumberOfName(c.name));
  }
}

// The last number is taken by a message; the one before it still has a successor. Only a
// directory with no number left says so, and the line names the number and the directory.
TEST(MessageDirTest, NoNumberFollowsTheLastMessageNumber) {
  const struct {
    int last;
    bool out;
  } cases[] = {{0, false}, {1, false}, {32766, false}, {32767, true}, {40000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    char* text = nullptr;
    size_t size = 0;
    // The stream writes to memory that grows as needed. Its pointer and size can be relied on only
    // after a flush or close, so the log is closed before the text is read, and the buffer is then
    // freed here.
    std::FILE* log = open_memstream(&text, &size);
    ASSERT_NE(nullptr, log);
    EXPECT_EQ(c.out, NoMessageNumberLeft(c.last));
    EXPECT_EQ(c.out, OutOfMessageNumbers(log, c.last, "MSG\\ECHO"));
    std::fclose(log);
    const std::string said(text, size);
    std::free(text);
    EXPECT_EQ(c.out ? "No message number left after " + std::to_string(c.last) +
                          " in 'MSG\\ECHO' - exiting\n"
                    : std::string(),
              said);
  }
}

class MessageDirFakeTest : public ::testing::Test {
 protected:
  // Replaces whatever the fake directory held. FindFile hands the entries back in the order given
  // here, unsorted.
  void Entries(std::initializer_list<const char*> names) {
    fs.find_entries.clear();
    for (const char* n : names) fs.find_entries.push_back({n, platform::kAttrArchive, 190});
  }
  testing::MemoryFileSystem fs;
};

TEST_F(MessageDirFakeTest, FindFileReportsEachEntryThenEmptyAndCloses) {
  Entries({"B.PKT", "A.PKT"});
  // A leftover name shows that FindFile overwrites the output on success and empties it at the
  // end.
  std::string name = "stale";
  EXPECT_EQ(platform::kAttrArchive, FindFile(fs, "IN/*.PKT", 0, name, 0));
  EXPECT_EQ("B.PKT", name);
  // A continued search takes no pattern: the empty one is not passed on, and find_patterns holds
  // just the first.
  EXPECT_EQ(platform::kAttrArchive, FindFile(fs, "", 1, name, 0));
  EXPECT_EQ("A.PKT", name);
  // The search stays open while entries come back; the call that finds nothing more closes it.
  EXPECT_EQ(0, fs.find_closes);
  EXPECT_EQ(0, FindFile(fs, "", 1, name, 0));
  EXPECT_EQ("", name);
  EXPECT_EQ(1, fs.find_closes);
  EXPECT_EQ(std::vector<std::string>{"IN/*.PKT"}, fs.find_patterns);
}

TEST_F(MessageDirFakeTest, ListIsSortedKeepsDuplicatesAndSkipsNonNumbers) {
  Entries({"20.MSG", "ABC.MSG", "3.MSG", "007.MSG", "1.MSG", "7.MSG", "0.MSG"});
  // Old contents must be gone after the call. Of the seven names, ABC.MSG and 0.MSG give 0 and are
  // dropped, while 007.MSG and 7.MSG both count as 7.
  std::vector<int16_t> list = {99, 99};
  int16_t count = -1;
  ListMessageNumbers(fs, "AREA", list, count);
  EXPECT_EQ(5, count);
  EXPECT_EQ((std::vector<int16_t>{1, 3, 7, 7, 20}), list);
  int16_t highest = -1;
  HighestMessageNumber(fs, "AREA/", highest);
  EXPECT_EQ(20, highest);
  // "AREA" and "AREA/" lead to the same pattern, one search for each of the two calls.
  EXPECT_EQ((std::vector<std::string>{"AREA/*.MSG", "AREA/*.MSG"}), fs.find_patterns);
  EXPECT_EQ(2, fs.find_closes);
}

TEST_F(MessageDirFakeTest, NothingFoundGivesZeroes) {
  Entries({"ABC.MSG"});
  std::vector<int16_t> list = {5, 6, 7};
  int16_t count = -1, highest = -1;
  ListMessageNumbers(fs, "AREA", list, count);
  HighestMessageNumber(fs, "AREA", highest);
  EXPECT_EQ(0, count);
  // The list holds a single 0 although the count is 0, so a caller must go by the count and not by
  // the list's size.
  EXPECT_EQ(std::vector<int16_t>{0}, list);
  EXPECT_EQ(0, highest);
}

// The same searches on the real file system of this host.
class MessageDirHostTest : public ::testing::Test {
 protected:
  struct Listing {
    std::vector<int16_t> list;
    // Starting at -1, a value no search gives, makes an output that was left unset show up.
    int16_t count = -1;
    int16_t highest = -1;
  };
  // Runs both functions on the same directory, so each test can compare the list with the highest
  // number.
  Listing List(const std::string& dir) {
    Listing l;
    ListMessageNumbers(files_, dir, l.list, l.count);
    HighestMessageNumber(files_, dir, l.highest);
    return l;
  }
  void Touch(const std::string& name) { tmp_.Write(name, "x"); }

  platform::FileSystem& files_ = platform::HostPlatform().files;
  platform::testing::TempDir tmp_;
};

TEST_F(MessageDirHostTest, ListsNumberedMessageFilesOnly) {
  // 4.msg is expected in the list because the host search ignores letter case. 2.TXT fails the
  // pattern, and ABC.MSG and 0.MSG match it but carry no usable number.
  for (const char* name : {"1.MSG", "3.MSG", "20.MSG", "ABC.MSG", "2.TXT", "4.msg", "0.MSG"})
    Touch(std::string("ECHO/") + name);
  tmp_.MakeDir("ECHO/5.MSG");  // a directory is never a message
  const std::string dir = tmp_.Path("ECHO");
  for (const std::string& d : {dir, dir + "/"}) {
    SCOPED_TRACE(d);
    const Listing l = List(d);
    EXPECT_EQ(4, l.count);
    EXPECT_EQ((std::vector<int16_t>{1, 3, 4, 20}), l.list);
    EXPECT_EQ(20, l.highest);
  }
}

TEST_F(MessageDirHostTest, EmptyOrMissingDirectoryGivesZeroes) {
  tmp_.MakeDir("EMPTY");
  // The missing directory is never created, and must look just like an empty one.
  for (const std::string& d : {tmp_.Path("EMPTY"), tmp_.Path("MISSING")}) {
    SCOPED_TRACE(d);
    const Listing l = List(d);
    EXPECT_EQ(0, l.count);
    EXPECT_EQ(std::vector<int16_t>{0}, l.list);
    EXPECT_EQ(0, l.highest);
  }
}

TEST_F(MessageDirHostTest, SameNumberTwiceGivesTwoEntries) {
  // Two different file names with one number: both entries stay in the list.
  Touch("DUP/7.MSG");
  Touch("DUP/007.MSG");
  const Listing l = List(tmp_.Path("DUP"));
  EXPECT_EQ(2, l.count);
  EXPECT_EQ((std::vector<int16_t>{7, 7}), l.list);
  EXPECT_EQ(7, l.highest);
}

TEST_F(MessageDirHostTest, ListsThousandsOfMessagesAndSeesNewOnes) {
  std::vector<int16_t> want;
  for (int n = 5000; n >= 1; --n) {  // 2, 4, ..., 10000, created out of order
    Touch("BIG/" + std::to_string(2 * n) + ".MSG");
    // The numbers come in descending order, so inserting at the front keeps the expected list
    // ascending.
    want.insert(want.begin(), static_cast<int16_t>(2 * n));
  }
  const std::string dir = tmp_.Path("BIG");
  Listing l = List(dir);
  EXPECT_EQ(5000, l.count);
  EXPECT_EQ(want, l.list);
  EXPECT_EQ(10000, l.highest);

  // A message stored through the file system is found by the next search.
  const int h = files_.Open(dir + "/10001.MSG", platform::OpenMode::kCreate);
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, files_.Close(h));
  l = List(dir);
  EXPECT_EQ(5001, l.count);
  EXPECT_EQ(10001, l.highest);
}

TEST_F(MessageDirHostTest, FindFileWalksAPatternAndCanIncludeDirectories) {
  Touch("IN/b.pkt");
  Touch("IN/A.PKT");
  Touch("IN/C.TXT");
  tmp_.MakeDir("IN/D.PKT");
  const std::string pattern = tmp_.Path("IN") + "/*.PKT";
  auto walk = [&](uint8_t attributes) {
    std::string seen, name;
    // The first pass starts the search with 0, and later passes continue it with 1.
    for (int more = 0;; more = 1) {
      const uint8_t attr = FindFile(files_, pattern, more, name, attributes);
      // The empty name ends the walk, not the attribute byte, since an entry with no attribute
      // bits set would also return 0.
      if (name.empty()) {
        EXPECT_EQ(0, attr);
        break;
      }
      seen += name + ((attr & platform::kAttrDirectory) ? "(dir) " : " ");
    }
    return seen;
  };
  // b.pkt was created first but is expected after A.PKT, so these texts also fix the order in
  // which the host search reports entries.
  EXPECT_EQ("A.PKT b.pkt ", walk(0));
  EXPECT_EQ("A.PKT b.pkt D.PKT(dir) ", walk(platform::kAttrDirectory));
}

}  // namespace
}  // namespace tarkel

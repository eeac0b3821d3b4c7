// The POSIX file system on real temporary directories: case-blind names, drive letters,
// the sorted wildcard search, rename without overwrite, and the name cache.
#include "platform/posix_file_system.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/find_file.h"
#include "platform/testing/temp_dir.h"

namespace tarkel::platform {
namespace {

class PosixFileSystemTest : public ::testing::Test {
 protected:
  std::string P(std::string_view name) const { return dir_.Path(name); }

  // The whole content of `path` read through the file system; "<none>" when it won't open.
  std::string ReadAll(std::string_view path) {
    const int fd = fs_.Open(path, OpenMode::kRead);
    if (fd < 0) return "<none>";
    std::string text;
    char buffer[256];
    long n;
    while ((n = fs_.Read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    fs_.Close(fd);
    return text;
  }

  int WriteAll(std::string_view path, OpenMode mode, std::string_view bytes) {
    const int fd = fs_.Open(path, mode);
    if (fd < 0) return -1;
    const long n = fs_.Write(fd, bytes.data(), bytes.size());
    fs_.Close(fd);
    return n == long(bytes.size()) ? 0 : -1;
  }

  // "name/attributes/size" of every entry a search returns.
  std::vector<std::string> Search(std::string_view pattern, uint8_t attributes) {
    std::vector<std::string> found;
    FindEntry e;
    for (bool more = fs_.FindFirst(pattern, attributes, e); more; more = fs_.FindNext(e)) {
      found.push_back(e.name + "/" + std::to_string(e.attributes) + "/" + std::to_string(e.size));
    }
    return found;
  }

  testing::TempDir dir_;
  PosixFileSystem fs_;
};

TEST_F(PosixFileSystemTest, OpensAndCreatesExistingNamesInAnyCase) {
  dir_.Write("msgs/1.msg", "one");
  EXPECT_EQ("one", ReadAll(P("MSGS/1.MSG")));
  EXPECT_EQ("one", ReadAll(P("Msgs\\1.Msg")));

  // Creating 1.MSG writes into 1.msg: one message, not two files.
  ASSERT_EQ(0, WriteAll(P("MSGS/1.MSG"), OpenMode::kCreate, "new"));
  EXPECT_EQ(std::vector<std::string>{"1.msg"}, dir_.List("msgs"));
  EXPECT_EQ("new", dir_.Read("msgs/1.msg"));
  EXPECT_EQ(-1, fs_.Open(P("msgs/1.MSG"), OpenMode::kCreateNew));

  // A new name is made exactly as written.
  ASSERT_EQ(0, WriteAll(P("MSGS/2.MSG"), OpenMode::kCreateNew, "two"));
  EXPECT_EQ((std::vector<std::string>{"1.msg", "2.MSG"}), dir_.List("msgs"));
  EXPECT_EQ("two", ReadAll(P("msgs/2.msg")));
}

TEST_F(PosixFileSystemTest, ExactSpellingWinsThenFirstInByteOrder) {
  dir_.Write("a.txt", "lower");
  dir_.Write("A.TXT", "upper");
  dir_.Write("a.TXT", "mixed");
  EXPECT_EQ("lower", ReadAll(P("a.txt")));
  EXPECT_EQ("mixed", ReadAll(P("a.TXT")));
  EXPECT_EQ("upper", ReadAll(P("A.txt")));  // "A.TXT" sorts first bytewise
  EXPECT_EQ(P("A.TXT"), fs_.HostPath(P("A.tXt")));
}

TEST_F(PosixFileSystemTest, OpenModes) {
  dir_.Write("f", "abc");
  ASSERT_EQ(0, WriteAll(P("F"), OpenMode::kAppend, "de"));
  EXPECT_EQ("abcde", dir_.Read("f"));
  ASSERT_EQ(0, WriteAll(P("F"), OpenMode::kCreateKeep, "X"));
  EXPECT_EQ("Xbcde", dir_.Read("f"));
  ASSERT_EQ(0, WriteAll(P("F"), OpenMode::kCreate, "Y"));
  EXPECT_EQ("Y", dir_.Read("f"));

  const int fd = fs_.Open(P("F"), OpenMode::kReadWrite);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(1, fs_.Seek(fd, 0, kSeekEnd));
  EXPECT_EQ(2, fs_.Write(fd, "zz", 2));
  EXPECT_EQ(1, fs_.Seek(fd, -2, kSeekCur));
  char c = 0;
  EXPECT_EQ(1, fs_.Read(fd, &c, 1));
  EXPECT_EQ('z', c);
  EXPECT_EQ(0, fs_.Close(fd));

  EXPECT_EQ(-1, fs_.Open(P("missing"), OpenMode::kRead));
  EXPECT_EQ(-1, fs_.Open(P("missing"), OpenMode::kReadWrite));
  EXPECT_EQ(-1, fs_.Open(P("nodir/x"), OpenMode::kCreate));
  dir_.MakeDir("sub");
  EXPECT_EQ(-1, fs_.Open(P("SUB"), OpenMode::kRead));  // a directory is not a file

  const int rw = fs_.Open(P("new.rw"), OpenMode::kReadWriteCreate);
  ASSERT_GE(rw, 0);
  fs_.Close(rw);
  EXPECT_TRUE(dir_.Exists("new.rw"));
}

TEST_F(PosixFileSystemTest, NewFilesTakeTheUmask) {
  const mode_t old = umask(027);
  ASSERT_EQ(0, WriteAll(P("perm"), OpenMode::kCreate, "x"));
  umask(old);
  struct stat st;
  ASSERT_EQ(0, stat(P("perm").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
}

TEST_F(PosixFileSystemTest, SearchMatchesIgnoringCaseInCaseBlindOrder) {
  dir_.Write("b.PKT", "bb");
  dir_.Write("22222500.pkt", "p");
  dir_.Write("A.pkt", "aaa");
  dir_.Write("C.Pkt", "");
  dir_.Write("a.txt", "");
  dir_.MakeDir("sub.pkt");
  EXPECT_EQ((std::vector<std::string>{"22222500.pkt/32/1", "A.pkt/32/3", "b.PKT/32/2",
                                      "C.Pkt/32/0"}),
            Search(P("*.PKT"), kAttrNormal));
  EXPECT_EQ((std::vector<std::string>{"22222500.pkt/32/1", "A.pkt/32/3", "b.PKT/32/2",
                                      "C.Pkt/32/0", "sub.pkt/16/0"}),
            Search(P("*.PKT"), kAttrDirectory));
  // "." and ".." never come, even when directories are asked for.
  EXPECT_EQ(6u, Search(P("*"), kAttrDirectory).size());
  EXPECT_EQ(std::vector<std::string>{"a.txt/32/0"}, Search(dir_.path() + "\\A.?XT", 0));
  EXPECT_TRUE(Search(P("*.none"), 0).empty());
  EXPECT_TRUE(Search(P("nodir/*.PKT"), 0).empty());
  EXPECT_TRUE(Search(P("SUB.PKT/*"), 0).empty());
}

TEST_F(PosixFileSystemTest, SearchResolvesDirectoriesAndEndsCleanly) {
  dir_.Write("In/0000FFFE.MO1", "");
  dir_.Write("In/0000fffe.tu2", "");
  EXPECT_EQ((std::vector<std::string>{"0000FFFE.MO1/32/0", "0000fffe.tu2/32/0"}),
            Search(P("IN\\0000fffe.*"), 0));

  FindEntry e;
  ASSERT_TRUE(fs_.FindFirst(P("in/*"), 0, e));
  EXPECT_EQ("0000FFFE.MO1", e.name);
  // A file removed during the search is passed over; the end clears the entry.
  ASSERT_EQ(0, fs_.Remove(P("in/0000fffe.TU2")));
  EXPECT_FALSE(fs_.FindNext(e));
  EXPECT_EQ("", e.name);
  EXPECT_FALSE(fs_.FindNext(e));

  // A new search replaces the previous one.
  ASSERT_TRUE(fs_.FindFirst(P("in/*"), 0, e));
  dir_.Write("other.x", "");
  ASSERT_TRUE(fs_.FindFirst(P("*.x"), 0, e));
  EXPECT_EQ("other.x", e.name);
  EXPECT_FALSE(fs_.FindNext(e));
}

TEST_F(PosixFileSystemTest, RenameNeverOverwrites) {
  dir_.Write("a.pkt", "A");
  dir_.Write("B.PKT", "B");
  EXPECT_EQ(-1, fs_.Rename(P("A.PKT"), P("b.pkt")));
  EXPECT_EQ(-1, fs_.Rename(P("A.PKT"), P("a.PKT")));  // the same file in another case
  EXPECT_EQ((std::vector<std::string>{"B.PKT", "a.pkt"}), dir_.List());
  EXPECT_EQ("A", dir_.Read("a.pkt"));
  EXPECT_EQ("B", dir_.Read("B.PKT"));

  EXPECT_EQ(-1, fs_.Rename(P("missing"), P("c.pkt")));
  dir_.MakeDir("Out");
  ASSERT_EQ(0, fs_.Rename(P("A.PKT"), P("OUT/00000001.BAD")));
  EXPECT_EQ((std::vector<std::string>{"00000001.BAD"}), dir_.List("Out"));
  EXPECT_EQ("A", ReadAll(P("out/00000001.bad")));
  EXPECT_EQ("<none>", ReadAll(P("a.pkt")));
}

TEST_F(PosixFileSystemTest, SizeTruncateRemoveAndDirectoryTest) {
  dir_.Write("Arc.MO1", "12345");
  dir_.MakeDir("Area");
  EXPECT_EQ(5, fs_.FileSize(P("arc.mo1")));
  EXPECT_EQ(-1, fs_.FileSize(P("none")));
  EXPECT_EQ(-1, fs_.FileSize(P("area")));
  EXPECT_EQ(0, fs_.Truncate(P("ARC.MO1")));
  EXPECT_EQ(0, fs_.FileSize(P("arc.mo1")));
  EXPECT_EQ(-1, fs_.Truncate(P("none")));

  EXPECT_TRUE(fs_.IsDirectory(P("AREA")));
  EXPECT_TRUE(fs_.IsDirectory(P("AREA/")));
  EXPECT_FALSE(fs_.IsDirectory(P("arc.mo1")));
  EXPECT_FALSE(fs_.IsDirectory(P("none")));
  EXPECT_FALSE(fs_.IsDirectory(""));

  EXPECT_EQ(0, fs_.Remove(P("ARC.mo1")));
  EXPECT_FALSE(dir_.Exists("Arc.MO1"));
  EXPECT_EQ(-1, fs_.Remove(P("ARC.mo1")));
  EXPECT_EQ(-1, fs_.Remove(P("Area")));
  EXPECT_TRUE(dir_.Exists("Area"));
}

TEST_F(PosixFileSystemTest, DriveLettersMapThroughTheEnvironment) {
  dir_.Write("Msg/Echo/1.MSG", "m");
  setenv("TARKEL_DRIVE_X", dir_.path().c_str(), 1);
  EXPECT_EQ("m", ReadAll("x:\\MSG\\ECHO\\1.msg"));
  EXPECT_EQ("m", ReadAll("X:/msg/echo/1.MSG"));
  EXPECT_EQ("m", ReadAll("X:msg\\echo\\1.MSG"));
  EXPECT_EQ("m", ReadAll("X:\\..\\msg\\echo\\1.MSG"));  // never above the drive's root
  EXPECT_TRUE(fs_.IsDirectory("X:\\"));
  EXPECT_EQ(P("Msg/Echo/2.MSG"), fs_.HostPath("X:\\MSG\\ECHO\\2.MSG"));
  EXPECT_EQ(std::vector<std::string>{"1.MSG/32/1"}, Search("X:\\MSG\\ECHO\\*.MSG", 0));
  unsetenv("TARKEL_DRIVE_X");

  unsetenv("TARKEL_DRIVE_Q");
  EXPECT_EQ("<none>", ReadAll("Q:\\MSG\\ECHO\\1.MSG"));
  EXPECT_EQ(-1, fs_.Open("Q:\\NEW", OpenMode::kCreate));
  EXPECT_FALSE(fs_.IsDirectory("Q:\\"));
  EXPECT_EQ(-1, fs_.FileSize("q:\\x"));
  EXPECT_TRUE(Search("Q:\\*.*", kAttrDirectory).empty());
}

TEST_F(PosixFileSystemTest, RelativePathsStartAtTheCurrentDirectory) {
  char here[4096];
  ASSERT_NE(nullptr, getcwd(here, sizeof here));
  dir_.Write("Sub/Name.Txt", "rel");
  ASSERT_EQ(0, chdir(dir_.path().c_str()));
  EXPECT_EQ("rel", ReadAll("SUB\\NAME.TXT"));
  EXPECT_EQ("rel", ReadAll("./sub/../Sub/name.txt"));
  EXPECT_EQ(std::vector<std::string>{"Sub/16/0"}, Search("*", kAttrDirectory));
  EXPECT_EQ(P("Sub/Name.Txt"), fs_.HostPath("sub/name.txt"));
  ASSERT_EQ(0, chdir("Sub"));
  EXPECT_EQ("rel", ReadAll("..\\SUB\\NAME.TXT"));
  EXPECT_EQ(dir_.path(), fs_.HostPath(".."));
  ASSERT_EQ(0, chdir(here));
}

TEST_F(PosixFileSystemTest, CacheStaysTrueThroughOwnAndOtherChanges) {
  ASSERT_EQ(0, WriteAll(P("A.MSG"), OpenMode::kCreate, "a"));
  EXPECT_EQ("a", ReadAll(P("a.msg")));
  ASSERT_EQ(0, fs_.Rename(P("a.msg"), P("B.MSG")));
  EXPECT_EQ("<none>", ReadAll(P("a.msg")));
  EXPECT_EQ("a", ReadAll(P("b.msg")));
  ASSERT_EQ(0, fs_.Remove(P("b.MSG")));
  EXPECT_EQ("<none>", ReadAll(P("B.MSG")));
  ASSERT_EQ(0, WriteAll(P("b.msg"), OpenMode::kCreateNew, "again"));
  EXPECT_EQ(std::vector<std::string>{"b.msg"}, dir_.List());

  // Names made by another program: in the exact spelling, and in another case (the
  // directory's time tells; set it apart so a coarse clock can't hide the change).
  dir_.Write("EXACT.TXT", "e");
  EXPECT_EQ("e", ReadAll(P("EXACT.TXT")));
  dir_.Write("other.txt", "o");
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, dir_.path().c_str(), times, 0));
  EXPECT_EQ("o", ReadAll(P("OTHER.TXT")));
  // Removed by another program: the stale name is dropped and creation makes a new file.
  unlink(P("other.txt").c_str());
  ASSERT_EQ(0, WriteAll(P("OTHER.TXT"), OpenMode::kCreateNew, "n"));
  EXPECT_EQ((std::vector<std::string>{"EXACT.TXT", "OTHER.TXT", "b.msg"}), dir_.List());

  // A renamed directory takes its cached names along.
  dir_.Write("d1/x.txt", "x");
  EXPECT_EQ("x", ReadAll(P("D1/X.TXT")));
  ASSERT_EQ(0, fs_.Rename(P("D1"), P("D2")));
  EXPECT_EQ("x", ReadAll(P("d2/x.txt")));
  EXPECT_EQ("<none>", ReadAll(P("d1/x.txt")));
}

TEST(WildcardMatchTest, StarsQuestionMarksAndCase) {
  const struct { const char* pattern; const char* name; bool want; } cases[] = {
      {"*.PKT", "22222500.pkt", true},   {"*.PKT", "22222500.pkt.x", false},
      {"0000fffe.*", "0000FFFE.MO1", true}, {"*.MO?", "0000fffe.mo1", true},
      {"*.MO?", "0000fffe.mo", false},   {"*.MO?", "0000fffe.mo12", false},
      {"*", "", true},                   {"*.*", "noext", false},
      {"a*b*c", "aXbYbZc", true},        {"a*b*c", "aXbYcZ", false},
      {"*.FS$", "1234abcd.fs$", true},   {"?", "", false},
      {"1.MSG", "1.msg", true},          {"**x", "abx", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    EXPECT_EQ(c.want, WildcardMatch(c.pattern, c.name));
  }
}

}  // namespace
}  // namespace tarkel::platform

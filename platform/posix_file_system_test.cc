// The POSIX file system on real temporary directories: case-blind names, drive letters,
// the sorted wildcard search, rename without overwrite, and the name cache.
#include "platform/posix_file_system.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/find_file.h"
#include "platform/testing/fake_host.h"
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

  // "name/attributes" of every entry a search returns.
  std::vector<std::string> Search(std::string_view pattern, uint8_t attributes) {
    std::vector<std::string> found;
    FindEntry e;
    for (bool more = fs_.FindFirst(pattern, attributes, e); more; more = fs_.FindNext(e)) {
      found.push_back(e.name + "/" + std::to_string(e.attributes));
    }
    return found;
  }

  testing::TempDir dir_;
  testing::FakeHost host_;  // the environment: no drive is mapped until a test maps one
  PosixFileSystem fs_{host_};
};

// What keeps a user from removing a file, judged from its folder: asked as a user without
// root's rights ("nobody" when the test runs as root, which passes every folder's bits).
TEST_F(PosixFileSystemTest, WhyCannotRemoveJudgesTheFolderAsThisUser) {
  const bool root = ::geteuid() == 0;
  const passwd* nobody = root ? ::getpwnam("nobody") : nullptr;
  if (root && nobody == nullptr) GTEST_SKIP() << "no user nobody to ask as";
  ::chmod(dir_.path().c_str(), 0755);
  const struct {
    const char* folder;
    mode_t mode;
    const char* file;
    bool users_file;  // the file belongs to the asking user (else to root)
    RemoveBlock want;
    bool needs_root;
  } cases[] = {
      {"open", 0777, "f.pkt", true, RemoveBlock::kNone, false},
      {"closed", 0555, "f.pkt", true, RemoveBlock::kFolderNotWritable, false},
      {"blind", 0666, "f.pkt", true, RemoveBlock::kFolderNotSearchable, false},
      {"open", 0777, "new.pkt", false, RemoveBlock::kNone, false},  // no such file yet
      {"sticky", 01777, "root.pkt", false, RemoveBlock::kStickyNotOwner, true},
      {"sticky", 01777, "mine.pkt", true, RemoveBlock::kNone, true},
      {"gone", 0777, "f.pkt", true, RemoveBlock::kNone, false},  // no folder: nothing to judge
  };
  const uid_t uid = root ? nobody->pw_uid : ::geteuid();
  const gid_t gid = root ? nobody->pw_gid : ::getegid();
  for (const auto& c : cases) {
    if (std::string(c.folder) == "gone" || std::string(c.file) == "new.pkt") continue;
    dir_.Write(std::string(c.folder) + "/" + c.file, "packet");
    const std::string file = P(std::string(c.folder) + "/" + c.file);
    if (root) {
      ASSERT_EQ(0, ::lchown(file.c_str(), c.users_file ? uid : 0, c.users_file ? gid : 0));
    }
  }
  for (const auto& c : cases) {
    if (std::string(c.folder) != "gone") {
      ASSERT_EQ(0, ::chmod(P(c.folder).c_str(), c.mode));
    }
  }
  // The answers are asked in a child that has become the other user.
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(1);
    }
    PosixFileSystem fs;
    std::string answers;
    for (const auto& c : cases) {
      const RemoveBlock got = fs.WhyCannotRemove(P(std::string(c.folder) + "/" + c.file));
      answers += static_cast<char>('0' + static_cast<int>(got));
    }
    const bool written = ::write(fds[1], answers.data(), answers.size()) ==
                         static_cast<ssize_t>(answers.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  char answers[sizeof cases / sizeof cases[0]] = {};
  const ssize_t got = ::read(fds[0], answers, sizeof answers);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (const auto& c : cases) ::chmod(P(c.folder).c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(static_cast<ssize_t>(sizeof answers), got);
  for (size_t i = 0; i < sizeof answers; ++i) {
    const auto& c = cases[i];
    if (c.needs_root && !root) continue;  // another user's file needs root to make
    SCOPED_TRACE(std::string(c.folder) + "/" + c.file);
    EXPECT_EQ(static_cast<int>(c.want), answers[i] - '0');
  }
}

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
  // Positional calls: past the end a write extends the file; a read there gives what is left.
  EXPECT_EQ(3, fs_.WriteAt(fd, "123", 3, 4));
  EXPECT_EQ(1, fs_.WriteAt(fd, "-", 1, 0));
  char tail[8] = {};
  EXPECT_EQ(3, fs_.ReadAt(fd, tail, sizeof tail, 4));
  EXPECT_EQ("123", std::string(tail, 3));
  EXPECT_EQ(0, fs_.ReadAt(fd, tail, sizeof tail, 99));
  EXPECT_EQ(-1, fs_.WriteAt(fd, "x", 1, -1));
  EXPECT_EQ(0, fs_.Close(fd));
  EXPECT_EQ(std::string("-zz") + '\0' + "123", dir_.Read("f"));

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
  EXPECT_EQ((std::vector<std::string>{"22222500.pkt/32", "A.pkt/32", "b.PKT/32",
                                      "C.Pkt/32"}),
            Search(P("*.PKT"), kAttrNormal));
  EXPECT_EQ((std::vector<std::string>{"22222500.pkt/32", "A.pkt/32", "b.PKT/32",
                                      "C.Pkt/32", "sub.pkt/16"}),
            Search(P("*.PKT"), kAttrDirectory));
  // "." and ".." never come, even when directories are asked for.
  EXPECT_EQ(6u, Search(P("*"), kAttrDirectory).size());
  EXPECT_EQ(std::vector<std::string>{"a.txt/32"}, Search(dir_.path() + "\\A.?XT", 0));
  EXPECT_TRUE(Search(P("*.none"), 0).empty());
  EXPECT_TRUE(Search(P("nodir/*.PKT"), 0).empty());
  EXPECT_TRUE(Search(P("SUB.PKT/*"), 0).empty());
}

// Letters count as lower case ('B' comes after '_' and '[' before 'Z'), a name before its
// longer forms, and two spellings of one name in byte order.
TEST_F(PosixFileSystemTest, SearchOrderFoldsCaseThenTakesBytes) {
  for (const char* name : {"aB.x", "a_.x", "a.x", "A.X", "a.xy", "Z.x", "[.x"}) {
    dir_.Write(name, "");
  }
  EXPECT_EQ((std::vector<std::string>{"[.x/32", "A.X/32", "a.x/32", "a.xy/32", "a_.x/32",
                                      "aB.x/32", "Z.x/32"}),
            Search(P("*"), 0));
}

// The whole list at once: what a search finds of normal files, in any order.
TEST_F(PosixFileSystemTest, ListFilesGivesWhatASearchFinds) {
  dir_.Write("b.MSG", "");
  dir_.Write("12.msg", "");
  dir_.Write("3.Msg", "");
  dir_.Write("3.txt", "");
  dir_.MakeDir("4.MSG");
  for (const std::string& pattern : {P("*.MSG"), P("*.msg"), P("?.*"), P("none/*.MSG")}) {
    SCOPED_TRACE(pattern);
    std::vector<std::string> listed = fs_.ListFiles(pattern);
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> searched;
    for (const std::string& found : Search(pattern, kAttrNormal)) {
      searched.push_back(found.substr(0, found.find('/')));
    }
    std::sort(searched.begin(), searched.end());
    EXPECT_EQ(searched, listed);
  }
  std::vector<std::string> listed = fs_.ListFiles(P("*.MSG"));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ((std::vector<std::string>{"12.msg", "3.Msg", "b.MSG"}), listed);
}

TEST_F(PosixFileSystemTest, SearchResolvesDirectoriesAndEndsCleanly) {
  dir_.Write("In/0000FFFE.MO1", "");
  dir_.Write("In/0000fffe.tu2", "");
  EXPECT_EQ((std::vector<std::string>{"0000FFFE.MO1/32", "0000fffe.tu2/32"}),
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

TEST_F(PosixFileSystemTest, ReplaceTakesThePlaceOfTheTargetInAnyCase) {
  dir_.Write("7.msg", "old");
  dir_.Write("7.$$$", "new");
  ASSERT_EQ(0, fs_.Replace(P("7.$$$"), P("7.MSG")));
  EXPECT_EQ(std::vector<std::string>{"7.msg"}, dir_.List());
  EXPECT_EQ("new", ReadAll(P("7.MSG")));
  EXPECT_EQ(0, fs_.Replace(P("7.msg"), P("7.MSG")));  // the same file: nothing to do
  EXPECT_EQ("new", ReadAll(P("7.Msg")));
  ASSERT_EQ(0, fs_.Replace(P("7.MSG"), P("8.MSG")));  // no target: a plain rename
  EXPECT_EQ(std::vector<std::string>{"8.MSG"}, dir_.List());
  EXPECT_EQ(-1, fs_.Replace(P("missing"), P("8.MSG")));
  EXPECT_EQ("new", ReadAll(P("8.msg")));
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
  host_.SetVariable("TARKEL_DRIVE_X", dir_.path());
  EXPECT_EQ("m", ReadAll("x:\\MSG\\ECHO\\1.msg"));
  EXPECT_EQ("m", ReadAll("X:/msg/echo/1.MSG"));
  EXPECT_EQ("m", ReadAll("X:msg\\echo\\1.MSG"));
  EXPECT_EQ("m", ReadAll("X:\\..\\msg\\echo\\1.MSG"));  // never above the drive's root
  EXPECT_TRUE(fs_.IsDirectory("X:\\"));
  EXPECT_EQ(P("Msg/Echo/2.MSG"), fs_.HostPath("X:\\MSG\\ECHO\\2.MSG"));
  EXPECT_EQ(std::vector<std::string>{"1.MSG/32"}, Search("X:\\MSG\\ECHO\\*.MSG", 0));

  // A drive without its variable, or with an empty one, stands for no directory at all.
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    if (empty) host_.SetVariable("TARKEL_DRIVE_Q", "");
    EXPECT_EQ("<none>", ReadAll("Q:\\MSG\\ECHO\\1.MSG"));
    EXPECT_EQ(-1, fs_.Open("Q:\\NEW", OpenMode::kCreate));
    EXPECT_FALSE(fs_.IsDirectory("Q:\\"));
    EXPECT_EQ(-1, fs_.FileSize("q:\\x"));
    EXPECT_TRUE(Search("Q:\\*.*", kAttrDirectory).empty());
  }
}

TEST_F(PosixFileSystemTest, RelativePathsStartAtTheCurrentDirectory) {
  char here[4096];
  ASSERT_NE(nullptr, getcwd(here, sizeof here));
  dir_.Write("Sub/Name.Txt", "rel");
  ASSERT_EQ(0, chdir(dir_.path().c_str()));
  EXPECT_EQ("rel", ReadAll("SUB\\NAME.TXT"));
  EXPECT_EQ("rel", ReadAll("./sub/../Sub/name.txt"));
  EXPECT_EQ(std::vector<std::string>{"Sub/16"}, Search("*", kAttrDirectory));
  EXPECT_EQ(P("Sub/Name.Txt"), fs_.HostPath("sub/name.txt"));
  ASSERT_EQ(0, chdir("Sub"));
  EXPECT_EQ("rel", ReadAll("..\\SUB\\NAME.TXT"));
  EXPECT_EQ(dir_.path(), fs_.HostPath(".."));
  ASSERT_EQ(0, chdir(here));
}

TEST_F(PosixFileSystemTest, RelativePathsFollowTheCurrentDirectoryWithoutBeingTold) {
  // Two directories of the same shape whose names differ in case; the layer learns one, then
  // the process moves to the other behind its back.
  testing::TempDir other;
  dir_.Write("Net/Mail.Txt", "first");
  dir_.Write("Net/Keep.Txt", "k1");
  other.Write("NET/mail.txt", "second");
  other.Write("NET/KEEP.TXT", "k2");
  other.Write("NET/Only.Txt", "o2");
  char here[4096];
  ASSERT_NE(nullptr, getcwd(here, sizeof here));

  ASSERT_EQ(0, chdir(dir_.path().c_str()));
  EXPECT_EQ("first", ReadAll("net\\mail.txt"));
  EXPECT_EQ("k1", ReadAll("NET/KEEP.TXT"));
  ASSERT_EQ(0, chdir(other.path().c_str()));
  // Names the cache spelled for the first directory are not there: the layer notices.
  EXPECT_EQ("second", ReadAll("net\\mail.txt"));
  EXPECT_EQ("k2", ReadAll("NET/KEEP.TXT"));
  EXPECT_EQ(other.Path("NET/Only.Txt"), fs_.HostPath("net/only.txt"));
  ASSERT_EQ(0, chdir(dir_.path().c_str()));
  EXPECT_EQ((std::vector<std::string>{"Keep.Txt/32", "Mail.Txt/32"}), Search("NET/*.TXT", 0));
  ASSERT_EQ(0, WriteAll("net/NEW.TXT", OpenMode::kCreateNew, "n"));
  ASSERT_EQ(0, chdir(here));
  EXPECT_EQ((std::vector<std::string>{"Keep.Txt", "Mail.Txt", "NEW.TXT"}), dir_.List("Net"));
  EXPECT_EQ((std::vector<std::string>{"KEEP.TXT", "Only.Txt", "mail.txt"}), other.List("NET"));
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

  // Names made by another program: one in the exact spelling is still opened; one in
  // another case is known once the cache was told to forget (as after the archiver ran).
  dir_.Write("EXACT.TXT", "e");
  EXPECT_EQ("e", ReadAll(P("EXACT.TXT")));
  EXPECT_EQ(0, fs_.Remove(P("EXACT.TXT")));
  dir_.Write("other.txt", "o");
  fs_.ForgetCachedNames();
  EXPECT_EQ("o", ReadAll(P("OTHER.TXT")));
  // Removed by another program: the stale name is dropped and creation makes a new file.
  unlink(P("other.txt").c_str());
  ASSERT_EQ(0, WriteAll(P("OTHER.TXT"), OpenMode::kCreateNew, "n"));
  EXPECT_EQ((std::vector<std::string>{"OTHER.TXT", "b.msg"}), dir_.List());
  // A name the cache knows but the system lost is not in the way of a rename either.
  dir_.Write("gone.txt", "g");
  fs_.ForgetCachedNames();
  EXPECT_EQ(1, fs_.FileSize(P("GONE.TXT")));
  unlink(P("gone.txt").c_str());
  ASSERT_EQ(0, fs_.Rename(P("b.msg"), P("Gone.Txt")));
  EXPECT_EQ((std::vector<std::string>{"Gone.Txt", "OTHER.TXT"}), dir_.List());

  // A renamed directory takes its cached names along.
  dir_.Write("d1/x.txt", "x");
  fs_.ForgetCachedNames();
  EXPECT_EQ("x", ReadAll(P("D1/X.TXT")));
  ASSERT_EQ(0, fs_.Rename(P("D1"), P("D2")));
  EXPECT_EQ("x", ReadAll(P("d2/x.txt")));
  EXPECT_EQ("<none>", ReadAll(P("d1/x.txt")));
}

TEST_F(PosixFileSystemTest, NamesOthersMadeAreFoundWhereLookingCostsLittle) {
  dir_.Write("In/a.pkt", "a");
  EXPECT_EQ("a", ReadAll(P("IN/A.PKT")));
  // A directory someone else made under a listed one (its parent gained a link).
  dir_.Write("New/b.pkt", "b");
  EXPECT_EQ("b", ReadAll(P("NEW/B.PKT")));
  EXPECT_EQ(std::vector<std::string>{"b.pkt/32"}, Search(P("new/*.*"), 0));
  // A file someone else made in another case, in a directory we have not changed: a read
  // that finds nothing looks again (the directory's time set apart, as a coarse clock could
  // hide the change).
  dir_.Write("In/c.pkt", "c");
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, P("In").c_str(), times, 0));
  EXPECT_EQ(1, fs_.FileSize(P("in/C.PKT")));
  EXPECT_EQ("c", ReadAll(P("IN/C.PKT")));
}

// The files of one folder through its handle mean what the path operations mean: names in any
// case, no rename over a name taken in any case, and the name cache kept true for paths.
TEST_F(PosixFileSystemTest, FolderFilesActAsThePathOperationsDo) {
  dir_.Write("Area/5.msg", "five");
  dir_.Write("Area/6.MSG", "six!!");
  dir_.MakeDir("Area/Sub");
  const std::unique_ptr<FolderFiles> folder = fs_.OpenFolder(P("AREA"));
  EXPECT_EQ(4, folder->FileSize("5.MSG"));
  EXPECT_EQ(-1, folder->FileSize("7.MSG"));
  EXPECT_EQ(-1, folder->FileSize("sub"));
  EXPECT_EQ(-1, folder->Open("SUB", OpenMode::kRead));

  const int fd = folder->Open("6.msg", OpenMode::kRead);
  ASSERT_GE(fd, 0);
  char bytes[8] = {};
  EXPECT_EQ(5, fs_.ReadAt(fd, bytes, sizeof bytes, 0));
  EXPECT_EQ(0, fs_.Close(fd));
  EXPECT_EQ("six!!", std::string(bytes));

  EXPECT_EQ(-1, folder->Rename("5.MSG", "6.msg"));  // taken, in another case
  EXPECT_EQ(-1, folder->Rename("9.MSG", "10.MSG"));  // no such message
  ASSERT_EQ(0, folder->Rename("5.MSG", "2.MSG"));
  EXPECT_EQ(0, folder->Remove("6.MSG"));
  EXPECT_EQ(-1, folder->Remove("6.MSG"));
  EXPECT_EQ((std::vector<std::string>{"2.MSG", "Sub"}), dir_.List("Area"));
  // The path operations see the same folder afterwards.
  EXPECT_EQ("five", ReadAll(P("area/2.msg")));
  EXPECT_EQ("<none>", ReadAll(P("area/5.msg")));
  EXPECT_EQ(-1, fs_.FileSize(P("area/6.msg")));
  EXPECT_EQ(0, WriteAll(P("area/5.MSG"), OpenMode::kCreateNew, "new"));
  EXPECT_EQ(3, folder->FileSize("5.msg"));

  // A name made behind the cache's back is still found, as by the path operations.
  dir_.Write("Area/8.MSG", "8");
  EXPECT_EQ(1, folder->FileSize("8.MSG"));
  EXPECT_EQ(0, folder->Remove("8.MSG"));

  EXPECT_EQ(-1, fs_.OpenFolder(P("none"))->FileSize("1.MSG"));
}

// Flushes find their file or folder in any letter case and pass the system's refusal on;
// turned off, each succeeds without asking the system (even for what is not there).
TEST_F(PosixFileSystemTest, FlushesFollowTheSwitch) {
  dir_.Write("Area/5.MSG", "five");
  const int fd = fs_.Open(P("area/5.msg"), OpenMode::kReadWrite);
  ASSERT_GE(fd, 0);
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "flushing on" : "flushing off");
    fs_.SetFlushing(on);
    EXPECT_EQ(0, fs_.FlushFile(fd));
    EXPECT_EQ(0, fs_.FlushPath(P("AREA/5.msg")));
    EXPECT_EQ(0, fs_.FlushPath(P("area")));      // a folder's names
    EXPECT_EQ(0, fs_.FlushPath(P("area/.")));
    EXPECT_EQ(0, fs_.FlushFileSystem(P("AREA")));
    EXPECT_TRUE(fs_.WholeFlushGroup(P("area")).has_value());  // not FUSE: one request does
    EXPECT_EQ(on ? std::nullopt : std::optional<uint64_t>(0), fs_.WholeFlushGroup(P("none")));
    EXPECT_EQ(on ? -1 : 0, fs_.FlushFileSystem(P("none")));
    errno = 0;
    EXPECT_EQ(on ? -1 : 0, fs_.FlushPath(P("area/6.MSG")));
    EXPECT_EQ(on ? ENOENT : 0, errno);
    errno = 0;
    EXPECT_EQ(on ? -1 : 0, fs_.FlushFile(-1));
    EXPECT_EQ(on ? EBADF : 0, errno);
    EXPECT_EQ(on ? -1 : 0, fs_.FlushPath("Q:/x"));  // a drive without its variable
  }
  EXPECT_EQ(0, fs_.Close(fd));
  // A name made behind the cache's back is still found.
  fs_.SetFlushing(true);
  EXPECT_EQ(0, fs_.FlushPath(P("area")));
  dir_.Write("Area/7.MSG", "seven");
  EXPECT_EQ(0, fs_.FlushPath(P("AREA/7.msg")));
}

// A folder's listing through its handle is the path listing: after our own changes through
// it, with a name someone else made since (the folder listed again), directories left out.
TEST_F(PosixFileSystemTest, FolderListingIsThePathListing) {
  dir_.Write("Area/5.msg", "five");
  dir_.Write("Area/6.MSG", "six");
  dir_.Write("Area/notes.txt", "n");
  dir_.MakeDir("Area/7.MSG");
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::unique_ptr<FolderFiles> folder = fs_.OpenFolder(P("AREA"));
  EXPECT_EQ((std::vector<std::string>{"5.msg", "6.MSG"}), sorted(folder->ListFiles("*.MSG")));
  ASSERT_EQ(0, folder->Rename("5.MSG", "2.MSG"));
  ASSERT_EQ(0, folder->Remove("6.MSG"));
  EXPECT_EQ(std::vector<std::string>{"2.MSG"}, sorted(folder->ListFiles("*.msg")));

  const std::unique_ptr<FolderFiles> again = fs_.OpenFolder(P("area"));
  dir_.Write("Area/8.MSG", "8");
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, P("Area").c_str(), times, 0));
  const std::vector<std::string> want = {"2.MSG", "8.MSG"};
  EXPECT_EQ(want, sorted(again->ListFiles("*.MSG")));
  EXPECT_EQ(want, sorted(fs_.ListFiles(P("area/*.msg"))));
  EXPECT_EQ((std::vector<std::string>{"2.MSG", "8.MSG", "notes.txt"}), sorted(again->ListFiles("*")));
}

TEST(NameSetTest, ExactSpellingWinsThenFirstInByteOrder) {
  NameSet names;
  for (const char* n : {"b.MSG", "a.txt", "A.TXT", "a.TXT", "Sub"}) {
    names.Insert(n, EntryKind::kFile);
  }
  names.Insert("Sub", EntryKind::kDirectory);  // already there: unchanged
  EXPECT_EQ(5u, names.size());
  const struct { const char* asked; const char* found; } cases[] = {
      {"a.txt", "a.txt"}, {"a.TXT", "a.TXT"}, {"A.txt", "A.TXT"}, {"B.msg", "b.MSG"},
      {"sub", "Sub"},     {"c", ""},          {"a.tx", ""},       {"a.txt.", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(c.found, names.Find(c.asked).name);
  }
  EXPECT_EQ(EntryKind::kFile, names.Find("SUB").kind);
  names.Erase("A.TXT");
  names.Erase("a.tXt");  // not this spelling: nothing happens
  EXPECT_EQ("a.TXT", names.Find("A.txt").name);
  names.Erase("a.TXT");
  names.Erase("a.txt");
  EXPECT_EQ("", names.Find("A.txt").name);
  EXPECT_EQ(2u, names.size());
}

TEST(NameSetTest, StaysCompactThroughManyChanges) {
  // The churn of a scan that rewrites each message through temporary names, then a toss that
  // adds many: every name stays findable in any case, and the memory stays near the names.
  NameSet names;
  const int kMessages = 20000;
  for (int i = 1; i <= kMessages; ++i) names.Insert(std::to_string(i) + ".MSG", EntryKind::kFile);
  for (int i = 1; i <= kMessages; ++i) {
    const std::string n = std::to_string(i);
    names.Insert(n + ".$$$", EntryKind::kFile);
    names.Erase(n + ".MSG");
    names.Insert(n + ".$$O", EntryKind::kFile);
    names.Erase(n + ".$$$");
    names.Insert(n + ".MSG", EntryKind::kFile);
    names.Erase(n + ".$$O");
  }
  EXPECT_EQ(size_t(kMessages), names.size());
  for (int i = 1; i <= kMessages; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(n + ".MSG", names.Find(n + ".msg").name);
    ASSERT_EQ("", names.Find(n + ".$$o").name);
  }
  EXPECT_GT(size_t(kMessages) * 64, names.BytesHeld());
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

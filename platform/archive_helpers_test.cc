// pkxarc and pkarc run as programs over Debian's arc, zip and unzip: round trips, archives
// of either format, and members whose names try to leave the current directory.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/archive_tool.h"
#include "platform/process_runner.h"
#include "platform/testing/temp_dir.h"

namespace tarkel::platform {
namespace {

// Where pkxarc and pkarc were built: $TARKEL_BIN, else beside this test program.
std::string BinDir() {
  if (const char* bin = std::getenv("TARKEL_BIN"); bin != nullptr && *bin != '\0') return bin;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// Skips a test that needs `tool`, except in CI, where a missing tool is a failure.
#define REQUIRE_TOOL(tool)                                                      \
  do {                                                                          \
    if (FindProgram(tool).empty()) {                                            \
      if (std::getenv("CI") != nullptr) FAIL() << tool << " is not installed";  \
      GTEST_SKIP() << tool << " is not installed";                              \
    }                                                                           \
  } while (0)

// Every path below `root`, relative to it, with a trailing '/' on directories.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(e.path(), root).string();
    if (e.is_directory() && !e.is_symlink()) rel += '/';
    paths.insert(rel);
  }
  return paths;
}

uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

std::string Le16(uint32_t v) { return {char(v), char(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(v) + Le16(v >> 16); }

struct ZipMember {
  std::string name;
  std::string data;
  bool symlink = false;  // a Unix symbolic link whose target is `data`
};

// A ZIP archive of stored members with exactly the names given, whatever they are.
std::string MakeZip(const std::vector<ZipMember>& members) {
  std::string local, central;
  for (const ZipMember& m : members) {
    const std::string common = Le16(0) + Le16(0) + Le16(0) + Le16(0x21) + Le32(Crc32(m.data)) +
                               Le32(uint32_t(m.data.size())) + Le32(uint32_t(m.data.size())) +
                               Le16(uint32_t(m.name.size())) + Le16(0);
    const uint32_t offset = uint32_t(local.size());
    local += "PK\3\4" + Le16(20) + common + m.name + m.data;
    const uint32_t made_by = m.symlink ? (3u << 8 | 20) : 20;  // Unix or DOS
    const uint32_t attributes = m.symlink ? 0120777u << 16 : 0;
    central += "PK\1\2" + Le16(made_by) + Le16(20) + common + Le16(0) + Le16(0) + Le16(0) +
               Le32(attributes) + Le32(offset) + m.name;
  }
  const uint32_t n = uint32_t(members.size());
  return local + central + "PK\5\6" + Le16(0) + Le16(0) + Le16(n) + Le16(n) +
         Le32(uint32_t(central.size())) + Le32(uint32_t(local.size())) + Le16(0);
}

class ArchiveHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_mask_ = umask(022);
    // Packet-like contents: NULs, CR LF and the ARC mark inside.
    dir_.Write("src/22222500.pkt", std::string("\x22\x22\0\0\x1a\r\nmsg\0", 11) + std::string(3000, 'x'));
    dir_.Write("src/0000FFFE.PKT", std::string("second\r\n\0\x1a", 10));
    dir_.Write("src/readme.txt", "not a packet");
    dir_.MakeDir("out");
  }
  void TearDown() override { umask(old_mask_); }

  int Run(const std::string& program, std::vector<std::string> args, const std::string& cwd) {
    args.insert(args.begin(), BinDir() + "/" + program);
    return RunTool(args, cwd);
  }
  mode_t Mode(const std::string& name) {
    struct stat st;
    return stat(dir_.Path(name).c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  testing::TempDir dir_;
  mode_t old_mask_ = 0;
};

TEST_F(ArchiveHelpersTest, ArcRoundTrip) {
  REQUIRE_TOOL("arc");
  // The archive is new: made as ARC; then added to, named in another case.
  EXPECT_EQ(0, Run("pkarc", {"A", "OUT.MO1", dir_.Path("src/22222500.pkt")}, dir_.path()));
  EXPECT_EQ(0, Run("pkarc", {"-m", "a", "out.mo1", "SRC/0000fffe.pkt", "src\\readme.txt"},
                   dir_.path()));
  EXPECT_EQ(std::string(1, '\x1a'), dir_.Read("OUT.MO1").substr(0, 1));
  EXPECT_EQ(0644u, Mode("OUT.MO1"));

  dir_.Write("out/22222500.PKT", "stale");  // replaced, not doubled in another case
  EXPECT_EQ(0, Run("pkxarc", {"-r", "-x", "../out.MO1", "*.PKT"}, dir_.Path("out")));
  EXPECT_EQ((std::set<std::string>{"0000FFFE.PKT", "22222500.PKT"}), Tree(dir_.Path("out")));
  EXPECT_EQ(dir_.Read("src/22222500.pkt"), dir_.Read("out/22222500.PKT"));
  EXPECT_EQ(dir_.Read("src/0000FFFE.PKT"), dir_.Read("out/0000FFFE.PKT"));

  EXPECT_NE(0, Run("pkxarc", {"../OUT.MO1", "*.NONE"}, dir_.Path("out")));
  EXPECT_EQ(2u, Tree(dir_.Path("out")).size());
}

TEST_F(ArchiveHelpersTest, ZipArchivesKeepTheirFormat) {
  REQUIRE_TOOL("zip");
  REQUIRE_TOOL("unzip");
  ASSERT_EQ(0, RunTool({"zip", "-q", "t.zip", "src/readme.txt", "src/0000FFFE.PKT"}, dir_.path()));
  EXPECT_EQ(0, Run("pkarc", {"A", "T.ZIP", "src/22222500.pkt"}, dir_.path()));
  std::string listing;
  ASSERT_EQ(0, RunTool({"unzip", "-Z1", dir_.Path("t.zip")}, "", &listing));
  EXPECT_EQ("src/readme.txt\nsrc/0000FFFE.PKT\n22222500.pkt\n", listing);

  // Members in a sub-directory come out as plain files here.
  EXPECT_EQ(0, Run("pkxarc", {dir_.Path("t.zip"), "*.pkt"}, dir_.Path("out")));
  EXPECT_EQ((std::set<std::string>{"0000FFFE.PKT", "22222500.pkt"}), Tree(dir_.Path("out")));
  EXPECT_EQ(dir_.Read("src/22222500.pkt"), dir_.Read("out/22222500.pkt"));
  EXPECT_EQ(dir_.Read("src/0000FFFE.PKT"), dir_.Read("out/0000FFFE.PKT"));
}

TEST_F(ArchiveHelpersTest, MemberNamesNeverLeaveTheCurrentDirectory) {
  REQUIRE_TOOL("unzip");
  dir_.Write("evil.zip", MakeZip({{"sub/x.pkt", "x"},
                                  {"../evil.pkt", "e1"},
                                  {dir_.Path("evil2.pkt"), "e2"},  // absolute
                                  {"sub/../../evil3.pkt", "e3"},
                                  {"dos\\win.pkt", "w"},
                                  {"link.pkt", "../src/readme.txt", true}}));
  dir_.MakeDir("out/deeper");
  const std::set<std::string> before = Tree(dir_.path());
  EXPECT_NE(0, Run("pkxarc", {"../../evil.zip", "*.pkt"}, dir_.Path("out/deeper")));

  std::set<std::string> after = Tree(dir_.path());
  std::set<std::string> added;
  for (const std::string& p : after) {
    if (!before.count(p)) added.insert(p);
  }
  // Only plain files, only in the current directory; the link is refused.
  EXPECT_EQ((std::set<std::string>{"out/deeper/evil.pkt", "out/deeper/evil2.pkt",
                                   "out/deeper/evil3.pkt", "out/deeper/win.pkt",
                                   "out/deeper/x.pkt"}),
            added);
  for (const std::string& p : added) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir_.Path(p))))
        << p;
  }
  EXPECT_EQ("e1", dir_.Read("out/deeper/evil.pkt"));
}

TEST_F(ArchiveHelpersTest, ArcMemberWithAPathIsRefused) {
  REQUIRE_TOOL("arc");
  ASSERT_EQ(0, Run("pkarc", {"A", "bad.arc", "src/22222500.pkt"}, dir_.path()));
  std::string bytes = dir_.Read("bad.arc");
  bytes.replace(2, 12, std::string("../EVIL.PKT\0", 12));
  dir_.Write("bad.arc", bytes);
  dir_.MakeDir("out/deeper");
  const std::set<std::string> before = Tree(dir_.path());
  EXPECT_NE(0, Run("pkxarc", {"../../bad.arc", "*.PKT"}, dir_.Path("out/deeper")));
  EXPECT_EQ(before, Tree(dir_.path()));
}

// A stand-in for the archiver `tool` in `bin`: it adds to an archive the way `how` says
// (as the real one does on a full disk, or worse) and passes every other call to the real
// one.
void WriteFakeArchiver(const testing::TempDir& bin, const std::string& tool,
                       const std::string& how) {
  const std::string real = "'" + FindProgram(tool) + "'";
  const std::map<std::string, std::string> bodies = {
      {"", "exec " + real + " \"$@\""},
      {"empty", ": > \"$archive\"; exit 0"},
      {"cut", real + " \"$@\" >/dev/null || exit 9; truncate -s -40 \"$archive\"; exit 0"},
      {"alone", "rm -f \"$archive\"; exec " + real + " \"$@\""},
      // The last byte but two changes.
      {"flip", real + " \"$@\" >/dev/null || exit 9\n"
               "at=$(($(wc -c < \"$archive\") - 3))\n"
               "b=$(od -An -tu1 -j \"$at\" -N1 \"$archive\")\n"
               "printf \"\\$(printf %o $((255 - b)))\" |"
               " dd of=\"$archive\" bs=1 seek=\"$at\" conv=notrunc 2>/dev/null; exit 0"},
      {"fail", "rm -f \"$archive\"; exit 1"},
  };
  // pkarc runs "arc a ARCHIVE FILE" and "zip -j -q ARCHIVE FILE".
  const std::string adding =
      tool == "arc" ? "[ \"$1\" = a ] || exec " + real + " \"$@\"\narchive=$2\n"
                    : "[ \"$1\" = -j ] || exec " + real + " \"$@\"\narchive=$3\n";
  bin.Write(tool, "#!/bin/sh\n" + adding + bodies.at(how) + "\n");
  chmod(bin.Path(tool).c_str(), 0755);
}

// The archivers report success with the archive empty or cut short when the disk is full,
// and arc removes the archive before it puts the new one in its place: pkarc must not be
// fooled, and must leave the archive as it was.
TEST_F(ArchiveHelpersTest, ArchiverThatBreaksTheArchiveChangesNothing) {
  REQUIRE_TOOL("arc");
  REQUIRE_TOOL("zip");
  REQUIRE_TOOL("unzip");
  ASSERT_EQ(0, Run("pkarc", {"A", "OUT.MO1", "src/22222500.pkt"}, dir_.path()));
  ASSERT_EQ(0, RunTool({"zip", "-q", "-j", "t.zip", "src/readme.txt"}, dir_.path()));
  const std::string arc_before = dir_.Read("OUT.MO1"), zip_before = dir_.Read("t.zip");
  const std::set<std::string> before = Tree(dir_.path());
  testing::TempDir bin;
  const std::string path = "PATH=" + bin.path() + ":" + std::getenv("PATH");
  const auto add = [&](const std::string& archive) {
    return RunTool({"env", path, BinDir() + "/pkarc", "A", archive, "src/0000FFFE.PKT"},
                   dir_.path());
  };
  const struct { const char* tool; const char* how; } cases[] = {
      {"arc", "empty"}, {"arc", "cut"}, {"arc", "alone"}, {"arc", "flip"}, {"arc", "fail"},
      {"zip", "empty"}, {"zip", "cut"}, {"zip", "alone"}, {"zip", "flip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.how);
    WriteFakeArchiver(bin, c.tool, c.how);
    EXPECT_NE(0, add(c.tool == std::string("arc") ? "OUT.MO1" : "T.ZIP"));
    EXPECT_EQ(before, Tree(dir_.path()));
    EXPECT_EQ(arc_before, dir_.Read("OUT.MO1"));
    EXPECT_EQ(zip_before, dir_.Read("t.zip"));
  }
  // With stand-ins that only pass the calls on, pkarc succeeds: the failures above were theirs.
  WriteFakeArchiver(bin, "arc", "");
  WriteFakeArchiver(bin, "zip", "");
  EXPECT_EQ(0, add("OUT.MO1"));
  EXPECT_EQ(0, add("T.ZIP"));
  EXPECT_EQ(before, Tree(dir_.path()));
  EXPECT_EQ(0, Run("pkxarc", {"../OUT.MO1", "0000FFFE.PKT"}, dir_.Path("out")));
  EXPECT_EQ(dir_.Read("src/0000FFFE.PKT"), dir_.Read("out/0000FFFE.PKT"));
}

TEST_F(ArchiveHelpersTest, FailuresGiveANonZeroStatusAndChangeNothing) {
  dir_.Write("text.mo1", "not an archive");
  // arc would ask, and ask again, before it cut the name.
  dir_.Write("src/123456789.PKT", "long name");
  const std::set<std::string> before = Tree(dir_.path());
  const struct { const char* program; std::vector<std::string> args; } cases[] = {
      {"pkxarc", {"missing.mo1", "*.PKT"}},
      {"pkxarc", {"text.mo1", "*.PKT"}},
      {"pkxarc", {"text.mo1"}},
      {"pkarc", {"A", "new.mo1", "src/missing.pkt"}},
      {"pkarc", {"A", "new.mo1", "src/123456789.PKT"}},
      {"pkarc", {"A", "text.mo1", "src/22222500.pkt"}},
      {"pkarc", {"X", "new.mo1", "src/22222500.pkt"}},
      {"pkarc", {"A", "new.mo1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
    EXPECT_NE(0, Run(c.program, c.args, dir_.path()));
    EXPECT_EQ(before, Tree(dir_.path()));
  }
}

// arc refuses long paths, so with archive, files and current directory below a folder whose
// path is longer than 200 characters the helpers must still pack and unpack, in both formats.
TEST_F(ArchiveHelpersTest, ArchivesBelowDeepFoldersWork) {
  REQUIRE_TOOL("arc");
  REQUIRE_TOOL("zip");
  REQUIRE_TOOL("unzip");
  const std::string deep_rel = std::string(70, 'd') + "/" + std::string(70, 'e') + "/" +
                               std::string(70, 'f');
  dir_.MakeDir(deep_rel + "/out");
  const std::string deep = dir_.Path(deep_rel);
  ASSERT_GT(deep.size(), 200u);
  const std::string packet = dir_.Read("src/22222500.pkt");
  dir_.Write(deep_rel + "/22222500.PKT", packet);
  dir_.Write(deep_rel + "/0000FFFE.PKT", dir_.Read("src/0000FFFE.PKT"));
  ASSERT_EQ(0, RunTool({"zip", "-q", "-j", deep + "/T.ZIP", dir_.Path("src/readme.txt")}, ""));

  const struct {
    std::string archive;
    char mark;
  } cases[] = {{deep + "/0000FFFF.MO1", '\x1a'}, {deep + "/T.ZIP", 'P'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    // Run from elsewhere, with every path absolute: new (or existing) and then added to.
    EXPECT_EQ(0, Run("pkarc", {"A", c.archive, deep + "/22222500.PKT"}, dir_.path()));
    EXPECT_EQ(0, Run("pkarc", {"-m", "A", c.archive, deep + "/0000FFFE.PKT"}, dir_.path()));
    EXPECT_EQ(c.mark, dir_.Read(c.archive.substr(dir_.path().size() + 1))[0]);
    // Unpacked in the deep folder itself.
    EXPECT_EQ(0, Run("pkxarc", {c.archive, "*.pkt"}, deep + "/out"));
    EXPECT_EQ((std::set<std::string>{"0000FFFE.PKT", "22222500.PKT"}), Tree(deep + "/out"));
    EXPECT_EQ(packet, dir_.Read(deep_rel + "/out/22222500.PKT"));
    std::filesystem::remove_all(deep + "/out");
    dir_.MakeDir(deep_rel + "/out");
  }
  // Nothing of the work is left beside the archives.
  EXPECT_EQ((std::set<std::string>{"0000FFFE.PKT", "0000FFFF.MO1", "22222500.PKT", "T.ZIP",
                                   "out/"}),
            Tree(deep));
}

// An archiver that is not installed is named on standard error, with its Debian package.
TEST_F(ArchiveHelpersTest, MissingArchiverIsNamedWithItsPackage) {
  testing::TempDir empty_bin;
  ASSERT_EQ(0, RunTool({"zip", "-q", "-j", "t.zip", "src/readme.txt"}, dir_.path()));
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"pkarc", {"A", "new.mo1", "src/22222500.pkt"},
       "pkarc: cannot run 'arc': No such file or directory (Debian package arc)\n"},
      {"pkarc", {"A", "t.zip", "src/22222500.pkt"},
       "pkarc: cannot run 'unzip': No such file or directory (Debian package unzip)\n"},
      {"pkxarc", {"t.zip", "*"},
       "pkxarc: cannot run 'unzip': No such file or directory (Debian package unzip)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> words = {"env", "PATH=" + empty_bin.path(), "/bin/sh", "-c",
                                      "exec \"$0\" \"$@\" 2>&1", BinDir() + "/" + c.program};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::string said;
    EXPECT_NE(0, RunTool(words, dir_.path(), &said));
    EXPECT_NE(std::string::npos, said.find(c.line)) << said;
  }
}

}  // namespace
}  // namespace tarkel::platform

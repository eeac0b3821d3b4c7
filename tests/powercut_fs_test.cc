// The power-cut simulator (tests/powercut/): what the disk holds after a cut is exactly what was
// flushed (file contents by fsync of the file, names by fsync of their directory), early name
// commits leave files empty, and the calls that Tarkel makes work through the mount.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"
#include "tests/powercut/powercut_harness.h"

namespace tarkel::powercut {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Everything below `root`: each file's bytes by its relative path, each directory as "path/".
Tree ReadTree(const std::string& root) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      tree[relative + "/"] = "";
    } else {
      tree[relative] = e2e::ReadFile(it->path().string()).value_or("<unreadable>");
    }
  }
  return tree;
}

void WriteTree(const std::string& root, const Tree& tree) {
  for (const auto& [path, bytes] : tree) {
    if (path.ends_with("/")) {
      fs::create_directories(root + "/" + path);
    } else {
      e2e::WriteFile(root + "/" + path, bytes);
    }
  }
}

// System calls on the mounted node, each failure failing the test.
class Calls {
 public:
  explicit Calls(std::string root) : root_(std::move(root)) {}
  std::string At(const std::string& name) const { return root_ + "/" + name; }

  // Writes `bytes` at `offset` through a descriptor opened with `flags`, then closes it.
  void Write(const std::string& name, std::string_view bytes, off_t offset = 0,
             int flags = O_WRONLY | O_CREAT) {
    const int fd = Open(name, flags);
    Check(::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size()),
          "write", name);
    ::close(fd);
  }
  void Append(const std::string& name, std::string_view bytes) {
    const int fd = Open(name, O_WRONLY | O_APPEND);
    Check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "append",
          name);
    ::close(fd);
  }
  void SyncFile(const std::string& name) { Sync(name, O_RDONLY); }
  void SyncDir(const std::string& name) { Sync(name, O_RDONLY | O_DIRECTORY); }
  void Truncate(const std::string& name, off_t size) {
    Check(::truncate(At(name).c_str(), size) == 0, "truncate", name);
  }
  void Rename(const std::string& from, const std::string& to) {
    Check(::rename(At(from).c_str(), At(to).c_str()) == 0, "rename", from);
  }
  void Remove(const std::string& name) { Check(::unlink(At(name).c_str()) == 0, "unlink", name); }
  void MakeDir(const std::string& name) {
    Check(::mkdir(At(name).c_str(), 0777) == 0, "mkdir", name);
  }
  int Open(const std::string& name, int flags) {
    const int fd = ::open(At(name).c_str(), flags | O_CLOEXEC, 0666);
    Check(fd >= 0, "open", name);
    return fd;
  }
  static void Check(bool ok, const char* what, const std::string& name) {
    if (!ok) ADD_FAILURE() << what << " " << name << ": " << std::strerror(errno);
  }

 private:
  void Sync(const std::string& name, int flags) {
    const int fd = Open(name, flags);
    Check(::fsync(fd) == 0, "fsync", name);
    ::close(fd);
  }

  std::string root_;
};

TEST(PowerCutFsTest, KeepsExactlyWhatWasFlushed) {
  TARKEL_REQUIRE_POWERCUT();
  using Steps = std::function<void(Calls&, PowerCutDisk&)>;
  const Tree ten = {{"a", "0123456789"}};
  const Tree moves = {{"d1/", ""}, {"d1/a", "x"}, {"d2/", ""}};
  const auto move = [](Calls& c) { c.Rename("d1/a", "d2/a"); };
  const struct {
    const char* why;
    Tree before;
    unsigned early_names;
    Steps steps;
    Tree after;
  } cases[] = {
      {"a new file never flushed is lost", {}, 0,
       [](Calls& c, PowerCutDisk&) { c.Write("a", "new"); }, {}},
      {"a flushed file has no name until its directory is flushed", {}, 0,
       [](Calls& c, PowerCutDisk&) { c.Write("a", "new"), c.SyncFile("a"); }, {}},
      {"file and directory flushed: whole", {}, 0,
       [](Calls& c, PowerCutDisk&) { c.Write("a", "new"), c.SyncFile("a"), c.SyncDir(""); },
       {{"a", "new"}}},
      {"a flushed name without flushed contents is empty", {}, 0,
       [](Calls& c, PowerCutDisk&) { c.Write("a", "new"), c.SyncDir(""); }, {{"a", ""}}},
      {"early name commits keep a name ahead of its contents", {}, 100,
       [](Calls& c, PowerCutDisk&) { c.Write("a", "new"); }, {{"a", ""}}},
      {"early name commits keep a removal", ten, 100,
       [](Calls& c, PowerCutDisk&) { c.Remove("a"); }, {}},
      {"an unflushed overwrite is undone", ten, 0,
       [](Calls& c, PowerCutDisk&) { c.Write("a", "XY", 2, O_WRONLY); }, ten},
      {"an overwrite flushed, the next one not", ten, 0,
       [](Calls& c, PowerCutDisk&) {
         c.Write("a", "XY", 2, O_WRONLY), c.SyncFile("a"), c.Write("a", "Z", 0, O_WRONLY);
       },
       {{"a", "01XY456789"}}},
      {"cut short, then grown again: zeros, not the old bytes", ten, 0,
       [](Calls& c, PowerCutDisk&) {
         c.Truncate("a", 4), c.Write("a", "xy", 8, O_WRONLY), c.SyncFile("a");
       },
       {{"a", std::string("0123\0\0\0\0xy", 10)}}},
      {"an unflushed truncation is undone", ten, 0,
       [](Calls& c, PowerCutDisk&) { c.Write("a", "", 0, O_WRONLY | O_TRUNC); }, ten},
      {"an append flushed, the next one not", {{"a", "abc"}}, 0,
       [](Calls& c, PowerCutDisk&) {
         c.Append("a", "def"), c.SyncFile("a"), c.Append("a", "ghi");
       },
       {{"a", "abcdef"}}},
      {"a rename without its directory flushed is undone", {{"a", "x"}}, 0,
       [](Calls& c, PowerCutDisk&) { c.Rename("a", "b"); }, {{"a", "x"}}},
      {"a rename with its directory flushed stays", {{"a", "x"}}, 0,
       [](Calls& c, PowerCutDisk&) { c.Rename("a", "b"), c.SyncDir(""); }, {{"b", "x"}}},
      {"a rename over a file, unflushed", {{"a", "new"}, {"b", "old"}}, 0,
       [](Calls& c, PowerCutDisk&) { c.Rename("a", "b"); }, {{"a", "new"}, {"b", "old"}}},
      {"a rename over a file, flushed", {{"a", "new"}, {"b", "old"}}, 0,
       [](Calls& c, PowerCutDisk&) { c.Rename("a", "b"), c.SyncDir(""); }, {{"b", "new"}}},
      {"a move with only its target flushed: under both names", moves, 0,
       [&](Calls& c, PowerCutDisk&) { move(c), c.SyncDir("d2"); },
       {{"d1/", ""}, {"d1/a", "x"}, {"d2/", ""}, {"d2/a", "x"}}},
      {"a move with only its source flushed: lost", moves, 0,
       [&](Calls& c, PowerCutDisk&) { move(c), c.SyncDir("d1"); }, {{"d1/", ""}, {"d2/", ""}}},
      {"a move with both directories flushed", moves, 0,
       [&](Calls& c, PowerCutDisk&) { move(c), c.SyncDir("d1"), c.SyncDir("d2"); },
       {{"d1/", ""}, {"d2/", ""}, {"d2/a", "x"}}},
      {"a removal without its directory flushed is undone", {{"a", "x"}}, 0,
       [](Calls& c, PowerCutDisk&) { c.Remove("a"); }, {{"a", "x"}}},
      {"a removal with its directory flushed stays", {{"a", "x"}}, 0,
       [](Calls& c, PowerCutDisk&) { c.Remove("a"), c.SyncDir(""); }, {}},
      {"a new directory needs its parent flushed", {}, 0,
       [](Calls& c, PowerCutDisk&) {
         c.MakeDir("d"), c.Write("d/f", "f"), c.SyncFile("d/f"), c.SyncDir("d");
       },
       {}},
      {"a new directory with its parent flushed", {}, 0,
       [](Calls& c, PowerCutDisk&) {
         c.MakeDir("d"), c.Write("d/f", "f"), c.SyncFile("d/f"), c.SyncDir("d"), c.SyncDir("");
       },
       {{"d/", ""}, {"d/f", "f"}}},
      {"a file removed while open, flushed through its descriptor", {{"a", "old"}}, 0,
       [](Calls& c, PowerCutDisk&) {
         const int fd = c.Open("a", O_WRONLY);
         c.Remove("a");
         Calls::Check(::pwrite(fd, "new", 3, 0) == 3 && ::fsync(fd) == 0, "write", "a");
         ::close(fd);
       },
       {{"a", "new"}}},
      {"flush all does what sync(2) would", {}, 0,
       [](Calls& c, PowerCutDisk& disk) {
         c.MakeDir("d"), c.Write("d/f", "f");
         EXPECT_TRUE(disk.FlushAll());
         c.Write("d/f", "g");
       },
       {{"d/", ""}, {"d/f", "f"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PowerCutDisk disk;
    WriteTree(disk.disk(), c.before);
    ASSERT_TRUE(disk.Mount({.early_names = c.early_names}));
    Calls calls(disk.node());
    c.steps(calls, disk);
    ASSERT_TRUE(disk.Cut());
    EXPECT_EQ(c.after, ReadTree(disk.disk()));
  }
}

// A shared mapping reaches the disk at msync or fsync; what is stored after that only when
// flushed again (the pages written back at munmap are not flushed).
TEST(PowerCutFsTest, MappedWritesBecomeDurableWhenFlushed) {
  TARKEL_REQUIRE_POWERCUT();
  constexpr size_t kLength = 8192;
  for (const bool by_msync : {true, false}) {
    SCOPED_TRACE(by_msync ? "msync" : "fsync");
    PowerCutDisk disk;
    WriteTree(disk.disk(), {{"j", ""}});
    ASSERT_TRUE(disk.Mount());
    const int fd = ::open((disk.node() + "/j").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::posix_fallocate(fd, 0, kLength));
    void* at = ::mmap(nullptr, kLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(MAP_FAILED, at);
    std::memcpy(at, "mapped", 6);
    EXPECT_EQ(0, by_msync ? ::msync(at, kLength, MS_SYNC) : ::fsync(fd));
    std::memcpy(static_cast<char*>(at) + 6, "later", 5);
    ::munmap(at, kLength);
    ::close(fd);
    EXPECT_EQ(std::string("mappedlater"), e2e::ReadFile(disk.node() + "/j")->substr(0, 11));
    ASSERT_TRUE(disk.Cut());
    std::string want(kLength, '\0');
    want.replace(0, 6, "mapped");
    EXPECT_TRUE(e2e::SameBytes(want, e2e::ReadFile(disk.disk() + "/j").value_or("")));
  }
}

// Cut after each changing request of create, write, fsync, fsync of the directory: the file
// is on the disk whole only once both flushes were served, and never in part.
TEST(PowerCutFsTest, CutAfterEachChangeOfASequence) {
  TARKEL_REQUIRE_POWERCUT();
  const auto sequence = [](const std::string& node) {
    Calls calls(node);
    const int fd = calls.Open("a", O_WRONLY | O_CREAT);
    Calls::Check(::write(fd, "whole", 5) == 5 && ::fsync(fd) == 0, "write", "a");
    ::close(fd);
    calls.SyncDir("");
  };
  uint64_t changes = 0;
  {
    PowerCutDisk dry;
    ASSERT_TRUE(dry.Mount());
    sequence(dry.node());
    changes = dry.Changes();
    ASSERT_TRUE(dry.Unmount());
    EXPECT_EQ((Tree{{"a", "whole"}}), ReadTree(dry.disk()));  // no cut: as the program saw it
  }
  EXPECT_EQ(4u, changes);  // create, write, fsync, fsync of the directory
  for (uint64_t cut_after = 0; cut_after <= changes; ++cut_after) {
    SCOPED_TRACE(cut_after);
    PowerCutDisk disk;
    ASSERT_TRUE(disk.Mount({.cut_after = static_cast<long>(cut_after)}));
    sequence(disk.node());
    EXPECT_EQ(changes, disk.Changes());  // the program goes on after the cut; its work is lost
    ASSERT_TRUE(disk.Cut());
    const Tree want = cut_after == changes ? Tree{{"a", "whole"}} : Tree{};
    EXPECT_EQ(want, ReadTree(disk.disk()));
  }
}

// Early name commits take every name change so far, in order, at moments the seed picks: a
// cut after creating a, b, c leaves a prefix of them (empty, their contents never flushed),
// the same one for the same seed.
TEST(PowerCutFsTest, EarlyNameCommitsKeepAPrefixOfTheNameChanges) {
  TARKEL_REQUIRE_POWERCUT();
  const Tree prefixes[] = {
      {}, {{"a", ""}}, {{"a", ""}, {"b", ""}}, {{"a", ""}, {"b", ""}, {"c", ""}}};
  const auto run = [](uint64_t seed) {
    PowerCutDisk disk;
    EXPECT_TRUE(disk.Mount({.seed = seed, .early_names = 50}));
    Calls calls(disk.node());
    for (const char* name : {"a", "b", "c"}) calls.Write(name, "x");
    EXPECT_TRUE(disk.Cut());
    return ReadTree(disk.disk());
  };
  std::set<Tree> seen;
  for (uint64_t seed = 0; seed < 8; ++seed) {
    SCOPED_TRACE(seed);
    const Tree got = run(seed);
    EXPECT_NE(std::end(prefixes), std::find(std::begin(prefixes), std::end(prefixes), got));
    EXPECT_EQ(got, run(seed));
    seen.insert(got);
  }
  EXPECT_GT(seen.size(), 1u);  // the seeds do pick different moments
}

TEST(PowerCutFsTest, RenameRefusesAnExistingTargetAndOtherFlags) {
  TARKEL_REQUIRE_POWERCUT();
  PowerCutDisk disk;
  WriteTree(disk.disk(), {{"a", "a"}, {"b", "b"}});
  ASSERT_TRUE(disk.Mount());
  const std::string a = disk.node() + "/a", b = disk.node() + "/b", c = disk.node() + "/c";
  EXPECT_EQ(-1, ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ(-1, ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(0, ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, c.c_str(), RENAME_NOREPLACE));
  EXPECT_EQ((Tree{{"b", "b"}, {"c", "a"}}), ReadTree(disk.node()));
  ASSERT_TRUE(disk.Unmount());
}

// The other calls Tarkel and its archivers make pass through to the backing folder.
TEST(PowerCutFsTest, PassesCallsThrough) {
  TARKEL_REQUIRE_POWERCUT();
  PowerCutDisk disk;
  WriteTree(disk.disk(), {{"a", "abc"}});
  ASSERT_TRUE(disk.Mount());
  Calls calls(disk.node());
  const std::string a = calls.At("a");
  EXPECT_EQ(0, ::chmod(a.c_str(), 0600));
  const timespec times[2] = {{1000, 0}, {2000, 0}};
  EXPECT_EQ(0, ::utimensat(AT_FDCWD, a.c_str(), times, 0));
  struct stat st {};
  ASSERT_EQ(0, ::stat(a.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(2000, st.st_mtim.tv_sec);
  struct statvfs vfs {};
  EXPECT_EQ(0, ::statvfs(disk.node().c_str(), &vfs));
  EXPECT_GT(vfs.f_blocks, 0u);
  EXPECT_EQ(0, ::link(a.c_str(), calls.At("l").c_str()));
  EXPECT_EQ(-1, ::symlink("a", calls.At("s").c_str()));
  calls.MakeDir("d");
  EXPECT_EQ(0, ::rmdir(calls.At("d").c_str()));
  const int fd = calls.Open("a", O_WRONLY | O_APPEND);
  EXPECT_EQ(0, ::posix_fallocate(fd, 0, 100));
  EXPECT_EQ(0, ::ftruncate(fd, 3));
  EXPECT_EQ(1, ::write(fd, "d", 1));
  ::close(fd);
  EXPECT_EQ((Tree{{"a", "abcd"}, {"l", "abcd"}}), ReadTree(disk.node()));
  ASSERT_TRUE(disk.Unmount());
  EXPECT_EQ((Tree{{"a", "abcd"}, {"l", "abcd"}}), ReadTree(disk.disk()));
}

// A real program through the mount: cp, then syncfs(2) (sync -f), which the file system never
// hears of; only the flush-all request stands in for it. The disk then mounts again as it was left.
TEST(PowerCutFsTest, RunsAProgramAndMountsAgain) {
  TARKEL_REQUIRE_POWERCUT();
  const std::string sh = e2e::FindOnPath("sh");
  for (const bool flush_all : {false, true}) {
    SCOPED_TRACE(flush_all ? "with flush all" : "syncfs(2) alone");
    PowerCutDisk disk;
    WriteTree(disk.disk(), {{"src", "packet bytes"}});
    ASSERT_TRUE(disk.Mount());
    const e2e::RunResult copied = e2e::RunIn(disk.node(), {sh, "-c", "cp src dst && sync -f dst"},
                                             e2e::RunEnvironment(disk.node(), {}));
    EXPECT_EQ(0, copied.status) << copied.err;
    if (flush_all) {
      EXPECT_TRUE(disk.FlushAll());
    }
    ASSERT_TRUE(disk.Cut());
    const Tree want = flush_all ? Tree{{"dst", "packet bytes"}, {"src", "packet bytes"}}
                                : Tree{{"src", "packet bytes"}};
    EXPECT_EQ(want, ReadTree(disk.disk()));
    ASSERT_TRUE(disk.Mount());
    EXPECT_EQ(want, ReadTree(disk.node()));
    ASSERT_TRUE(disk.Unmount());
  }
}

// Tarkel itself through the mount (its journal is a shared mapping, its renames refuse to
// replace, its node lock is flock(2)): end-to-end cases give the same output and files there.
TEST(PowerCutFsTest, TarkelRunsThroughTheMount) {
  TARKEL_REQUIRE_POWERCUT();
  TARKEL_E2E_REQUIRE_FAKETIME();
  for (const char* name : {"import/toss_areas", "export/packet_out"}) {
    SCOPED_TRACE(name);
    const std::string dir = e2e::SourceDir() + "/tests/cases/" + name;
    PowerCutDisk disk;
    e2e::CopyTree(dir + "/setup", disk.disk());
    ASSERT_TRUE(disk.Mount());
    e2e::RunOptions options;
    options.args = e2e::ReadLines(dir + "/args");
    const e2e::RunResult run = e2e::RunTarkel(disk.node(), options);
    ASSERT_TRUE(disk.Unmount());
    const std::string want_out = e2e::ReadFile(dir + "/stdout").value_or("");
    EXPECT_TRUE(e2e::SameBytes(e2e::ReplaceAll(want_out, "{dir}", disk.node()), run.out))
        << run.err;
    EXPECT_EQ(std::atoi(e2e::ReadLines(dir + "/status").at(0).c_str()), run.status);
    EXPECT_TRUE(e2e::FilesMatch(dir + "/after", disk.disk()));
    EXPECT_TRUE(e2e::NoneExist(disk.disk(), e2e::ReadLines(dir + "/absent")));
  }
}

// "0\n1\n..." up to `count` lines.
std::string NumberedLines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += std::to_string(i) + "\n";
  return lines;
}

// A program killed at random moments in time, spread over the length of a clean run: whatever
// the moment, the disk holds a state the program had flushed (whole lines, numbered from 0
// without a gap), and the program goes on from there.
TEST(PowerCutFsTest, KilledAtRandomMomentsLeavesAFlushedState) {
  TARKEL_REQUIRE_POWERCUT();
  // Appends as many numbered lines as its argument says, flushing each (coreutils' sync with a
  // file fsyncs it); the name is flushed after the first line.
  const std::vector<std::string> append = {
      e2e::FindOnPath("sh"), "-c",
      "i=0; [ -f lines ] && i=$(wc -l < lines); end=$((i + $1))\n"
      "while [ $i -lt $end ]; do\n"
      "  echo $i >> lines; sync lines; [ $i = 0 ] && sync .; i=$((i + 1))\n"
      "done\n",
      "sh"};
  const auto with_count = [&](int lines) {
    std::vector<std::string> argv = append;
    argv.push_back(std::to_string(lines));
    return argv;
  };
  constexpr int kLines = 100, kMoreLines = 10, kTrials = 3;
  std::chrono::microseconds clean_run{};
  {
    PowerCutDisk disk;
    const auto start = std::chrono::steady_clock::now();
    const e2e::RunResult run =
        RunThenCut(disk, with_count(kLines), e2e::RunEnvironment(disk.node(), {}), {});
    clean_run = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_TRUE(e2e::SameBytes(NumberedLines(kLines),
                               e2e::ReadFile(disk.disk() + "/lines").value_or("")));
  }
  std::mt19937_64 random(TrialSeed());
  for (int trial = 0; trial < kTrials; ++trial) {
    const auto delay = std::chrono::microseconds(random() % (clean_run.count() + 1));
    SCOPED_TRACE(testing::Message() << "killed after " << delay.count() << " us");
    PowerCutDisk disk;
    const std::vector<std::string> env = e2e::RunEnvironment(disk.node(), {});
    RunKilledThenCut(disk, with_count(kLines), env, {}, delay);
    const std::string killed = e2e::ReadFile(disk.disk() + "/lines").value_or("");
    const int whole = static_cast<int>(std::count(killed.begin(), killed.end(), '\n'));
    EXPECT_TRUE(e2e::SameBytes(NumberedLines(whole), killed));
    const e2e::RunResult resumed = RunThenCut(disk, with_count(kMoreLines), env, {});
    EXPECT_EQ(0, resumed.status) << resumed.err;
    EXPECT_TRUE(e2e::SameBytes(NumberedLines(whole + kMoreLines),
                               e2e::ReadFile(disk.disk() + "/lines").value_or("")));
  }
}

}  // namespace
}  // namespace tarkel::powercut

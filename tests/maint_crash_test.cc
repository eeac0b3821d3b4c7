// tarkmaint killed with SIGKILL at chosen moments of a purge and pack of 1,500 messages, and
// run on a disk that fills up, then run again: the area ends exactly as after a
// clean run (every kept message once and whole under its new number, reply links and the mark
// following), and no journal is left behind. The kill moments are the program's own system
// calls (tests/process_kill.h), or times where tracing is not allowed.
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"
#include "tests/process_kill.h"
#include "tests/small_disk.h"
#include "msgbase/stored_message.h"

namespace tarkel::e2e {
namespace {

constexpr size_t kHeaderSize = StoredMessageHeader::kSize;
constexpr int kTrials = 50;
constexpr int kMessages = 1500;   // at 2, 4, 6, ...
constexpr int kKeep = 1200;       // -k: the 300 oldest go
constexpr int kMark = 2400;       // messages above it wait for EXPORT

std::string Word(int v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }

// Message n: subject "m<n>", a reply link to n - 6 on every third and a next-reply link to
// n + 4 on every fifth, a text of its own length.
std::string Message(int n) {
  std::string h(kHeaderSize, '\0');
  const std::string subject = "m" + std::to_string(n);
  h.replace(0, 3, "Ann");
  h.replace(36, 3, "All");
  h.replace(72, subject.size(), subject);
  h.replace(144, 18, "14 Dec 26 08:00:00");
  h.replace(172, 2, Word(100));
  if (n % 3 == 0) h.replace(184, 2, Word(n - 6));
  if (n % 5 == 0) h.replace(188, 2, Word(n + 4));
  return h + "Text of " + subject + "\r" + std::string(static_cast<size_t>(n % 700), 'x') + "\r";
}

void WriteNode(const std::string& dir) {
  WriteFile(dir + "/CONFIG.DOG", "NET 100\r\nNODE 1:100/1\r\nMAIL NETMAIL\r\nFILES INBOUND\r\n");
  WriteFile(dir + "/AREAS.BBS", "Crash Test Board ! Test Sysop\r\nECHO ECHO 100/2\r\n");
  fs::create_directories(dir + "/NETMAIL");
  fs::create_directories(dir + "/INBOUND");
  std::string mark(kHeaderSize, '\0');
  mark.replace(72, 4, "Mark");
  mark.replace(184, 2, Word(kMark));
  mark.replace(186, 2, Word(9));
  WriteFile(dir + "/ECHO/1.MSG", mark + "NOECHO\r\n");
  for (int i = 1; i <= kMessages; ++i) WriteFile(dir + "/ECHO/" + std::to_string(2 * i) + ".MSG", Message(2 * i));
}

// Every file of the node's ECHO folder, by name.
std::map<std::string, std::string> Folder(const std::string& node) {
  std::map<std::string, std::string> out;
  for (const std::string& name : ListFiles(node + "/ECHO")) out[name] = ReadFile(node + "/ECHO/" + name).value_or("");
  return out;
}

// What a clean run must leave: the newest kKeep messages as 2, 3, ..., each whole, links
// following (0 for a removed target), the mark on the new number of message kMark.
std::string CheckClean(const std::map<std::string, std::string>& folder) {
  std::string c;
  const int first_kept = 2 * (kMessages - kKeep + 1);
  auto new_number = [&](int old) {
    return old >= first_kept && old <= 2 * kMessages && old % 2 == 0 ? (old - first_kept) / 2 + 2 : 0;
  };
  if (folder.size() != static_cast<size_t>(kKeep) + 1) c += "files: " + std::to_string(folder.size()) + "\n";
  for (int old = first_kept; old <= 2 * kMessages; old += 2) {
    const auto it = folder.find(std::to_string(new_number(old)) + ".MSG");
    if (it == folder.end()) {
      c += "missing m" + std::to_string(old) + "\n";
      continue;
    }
    std::string want = Message(old);
    want.replace(184, 2, Word(old % 3 == 0 ? new_number(old - 6) : 0));
    want.replace(188, 2, Word(old % 5 == 0 ? new_number(old + 4) : 0));
    if (it->second != want) c += it->first + " is not m" + std::to_string(old) + " as it should be\n";
  }
  const std::string mark = folder.count("1.MSG") ? folder.at("1.MSG") : "";
  if (mark.size() < kHeaderSize || mark.substr(184, 2) != Word(new_number(kMark))) c += "wrong mark\n";
  return c;
}

const std::vector<std::string> kArgs = {"AREAS.BBS", "-k", std::to_string(kKeep), "-p"};

std::string Tarkmaint() { return BinaryDir() + "/tarkmaint"; }

TEST(MaintCrashTest, KilledAnywhereInAPurgeAndPackThenRunAgainEndsAsACleanRun) {
  TempDir source, reference, logs;
  WriteNode(source.path());
  CopyTree(source.path(), reference.path());
  std::vector<std::string> argv = {Tarkmaint()};
  argv.insert(argv.end(), kArgs.begin(), kArgs.end());
  const auto clean_start = std::chrono::steady_clock::now();
  const RunResult clean = RunIn(reference.path(), argv, RunEnvironment(reference.path(), {}));
  const long clean_us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - clean_start).count());
  ASSERT_EQ(0, clean.status) << clean.out;
  const auto want = Folder(reference.path());
  ASSERT_EQ("", CheckClean(want));

  TempDir counted;
  CopyTree(source.path(), counted.path());
  const Traced whole = RunTraced(counted.path(), kArgs, 0, logs.Join("count.log"), Tarkmaint());
  const bool timed = whole.refused || !EnvOr("TARKEL_CRASH_BY_TIME", "").empty();
  if (!timed) {
    ASSERT_GT(whole.stops, 1000);
  }
  std::mt19937 random(20261216);
  std::uniform_int_distribution<long> stop(1, timed ? std::max(clean_us, 1000L) : whole.stops);
  int kills = 0, left_journal = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempDir node;
    CopyTree(source.path(), node.path());
    std::string logged;
    // Every fourth trial also kills the run that finishes the killed one's work.
    for (int round = 0; round < (trial % 4 == 3 ? 2 : 1); ++round) {
      const long at = stop(random);
      const std::string log = logs.Join("trial" + std::to_string(trial) + "-" + std::to_string(round) + ".log");
      const bool killed = timed ? RunTimed(node.path(), kArgs, at, log, Tarkmaint())
                                : RunTraced(node.path(), kArgs, at, log, Tarkmaint()).killed;
      kills += killed ? 1 : 0;
      if (fs::exists(node.Join("ECHO/TARKPACK.$$$"))) ++left_journal;
      logged += "-- killed at " + std::to_string(at) + ":\n" + ReadFile(log).value_or("");
    }
    const RunResult rerun = RunIn(node.path(), argv, RunEnvironment(node.path(), {}));
    EXPECT_EQ(0, rerun.status) << logged << rerun.out;
    const auto got = Folder(node.path());
    EXPECT_TRUE(got == want) << CheckClean(got) << logged << "-- run again:\n" << rerun.out;
    if (HasFailure()) break;
  }
  // The kills must have hit packs in the middle, or the trials proved little.
  EXPECT_GT(left_journal, kTrials / 10);
  std::printf("%d trials over %ld %s: %d kills, %d of them in the middle of a pack\n", kTrials,
              timed ? clean_us : whole.stops, timed ? "microseconds" : "system call stops", kills,
              left_journal);
}

TEST(MaintCrashTest, AFullDiskEndsWithALineAndStatus2AndLosesNothing) {
  SmallDisk disk("24m");
  TARKEL_REQUIRE_SMALL_DISK(disk);
  TempDir source, reference;
  WriteNode(source.path());
  CopyTree(source.path(), reference.path());
  // Nothing to purge: the journal needs room that no removal makes.
  const std::vector<std::string> args = {"AREAS.BBS", "-p"};
  std::vector<std::string> argv = {Tarkmaint()};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(0, RunIn(reference.path(), argv, RunEnvironment(reference.path(), {})).status);
  const auto want = Folder(reference.path());
  int failed = 0;
  for (long pages = 0; pages <= 8; ++pages) {
    SCOPED_TRACE("pages free: " + std::to_string(pages));
    disk.Clear();
    const std::string node = disk.Join("node");
    CopyTree(source.path(), node);
    disk.FillLeaving(pages);
    const RunResult full = RunIn(node, argv, RunEnvironment(node, {}));
    if (full.status == 2) {
      ++failed;
      EXPECT_NE(std::string::npos, full.out.find("disk full? Nothing was renumbered, exiting")) << full.out;
      EXPECT_TRUE(NoneExist(node + "/ECHO", {"TARKPACK.NEW", "TARKPACK.$$$"}));
      EXPECT_TRUE(Folder(node) == Folder(source.path()));
    } else {
      EXPECT_EQ(0, full.status) << full.out;
    }
    disk.Unfill();
    const RunResult again = RunIn(node, argv, RunEnvironment(node, {}));
    EXPECT_EQ(0, again.status) << again.out;
    EXPECT_TRUE(Folder(node) == want);
  }
  EXPECT_GT(failed, 0);

  // tarkpost on a full disk: a line, status 2, and neither a message nor its draft.
  disk.Clear();
  const std::string node = disk.Join("node");
  CopyTree(source.path(), node);
  WriteFile(node + "/text", std::string(20000, 'x'));
  disk.FillLeaving(0);
  const RunResult post =
      RunIn(node, {BinaryDir() + "/tarkpost", "-s", "Big", "-i", "text", "ECHO"}, RunEnvironment(node, {}));
  EXPECT_EQ(2, post.status);
  EXPECT_NE(std::string::npos, post.out.find("disk full? Nothing was stored, exiting")) << post.out;
  EXPECT_TRUE(Folder(node) == Folder(source.path()));
  disk.Unfill();
}

}  // namespace
}  // namespace tarkel::e2e

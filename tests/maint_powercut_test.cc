// tarkmaint purging and packing an area with the power cut at random moments
// (tests/powercut/), the node then as the disk holds it, and tarkmaint run again: the area
// ends exactly as after a clean run, every kept message once and whole under its new number,
// reply links and the mark following, and no journal left.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"
#include "tests/powercut/powercut_harness.h"
#include "msgbase/stored_message.h"

namespace tarkel::powercut {
namespace {

constexpr size_t kHeaderSize = StoredMessageHeader::kSize;
constexpr int kTrials = 30;
constexpr int kMessages = 40;  // at 2, 4, 6, ...
constexpr int kKeep = 30;      // -k: the 10 oldest go
constexpr int kMark = 60;      // messages above it wait for EXPORT
constexpr unsigned kEarlyNames = 25;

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
  return h + "Text of " + subject + "\r" + std::string(static_cast<size_t>(n * 37 % 900), 'x') + "\r";
}

void WriteNode(const std::string& dir) {
  e2e::WriteFile(dir + "/CONFIG.DOG", "NET 100\r\nNODE 1:100/1\r\nMAIL NETMAIL\r\nFILES INBOUND\r\n");
  e2e::WriteFile(dir + "/AREAS.BBS", "Power Cut Board ! Test Sysop\r\nECHO ECHO 100/2\r\n");
  std::filesystem::create_directories(dir + "/NETMAIL");
  std::filesystem::create_directories(dir + "/INBOUND");
  std::string mark(kHeaderSize, '\0');
  mark.replace(72, 4, "Mark");
  mark.replace(184, 2, Word(kMark));
  mark.replace(186, 2, Word(9));
  e2e::WriteFile(dir + "/ECHO/1.MSG", mark + "NOECHO\r\n");
  for (int i = 1; i <= kMessages; ++i) {
    e2e::WriteFile(dir + "/ECHO/" + std::to_string(2 * i) + ".MSG", Message(2 * i));
  }
}

// Every file of the area folder, by name.
std::map<std::string, std::string> Folder(const std::string& disk) {
  std::map<std::string, std::string> out;
  for (const std::string& name : e2e::ListFiles(disk + "/ECHO")) {
    out[name] = e2e::ReadFile(disk + "/ECHO/" + name).value_or("");
  }
  return out;
}

// What a clean run leaves: the newest kKeep messages as 2, 3, ..., each whole, links following
// (0 for a removed target), the mark on the new number of message kMark; nothing else.
std::map<std::string, std::string> CleanFolder(const std::string& source) {
  std::map<std::string, std::string> want;
  const int first_kept = 2 * (kMessages - kKeep + 1);
  auto new_number = [&](int old) {
    return old >= first_kept && old <= 2 * kMessages && old % 2 == 0 ? (old - first_kept) / 2 + 2 : 0;
  };
  for (int old = first_kept; old <= 2 * kMessages; old += 2) {
    std::string m = Message(old);
    m.replace(184, 2, Word(old % 3 == 0 ? new_number(old - 6) : 0));
    m.replace(188, 2, Word(old % 5 == 0 ? new_number(old + 4) : 0));
    want[std::to_string(new_number(old)) + ".MSG"] = m;
  }
  std::string mark = e2e::ReadFile(source + "/ECHO/1.MSG").value_or("");
  mark.replace(184, 2, Word(new_number(kMark)));
  want["1.MSG"] = mark;
  return want;
}

// The differences between two folders, one line per file.
std::string Differences(const std::map<std::string, std::string>& want,
                        const std::map<std::string, std::string>& got) {
  std::string faults;
  for (const auto& [name, bytes] : want) {
    const auto it = got.find(name);
    if (it == got.end()) {
      faults += name + ": missing\n";
    } else if (it->second != bytes) {
      faults += name + ": " + std::to_string(it->second.size()) + " bytes, not as it should be\n";
    }
  }
  for (const auto& [name, bytes] : got) {
    if (!want.count(name)) faults += name + ": should not be there\n";
  }
  return faults;
}

TEST(MaintPowerCutTest, CutAnywhereInAPurgeAndPackThenRunAgainEndsAsACleanRun) {
  TARKEL_REQUIRE_POWERCUT();
  e2e::TempDir source;
  WriteNode(source.path());
  const std::vector<std::string> argv = {e2e::BinaryDir() + "/tarkmaint", "AREAS.BBS", "-k",
                                         std::to_string(kKeep), "-p"};
  const auto want = CleanFolder(source.path());

  PowerCutDisk clean;
  e2e::CopyTree(source.path(), clean.disk());
  ASSERT_TRUE(clean.Mount());
  const e2e::RunResult clean_run = e2e::RunIn(clean.node(), argv, e2e::RunEnvironment(clean.node(), {}));
  const uint64_t changes = clean.Changes();
  ASSERT_TRUE(clean.Unmount());
  ASSERT_EQ(0, clean_run.status) << clean_run.out << clean_run.err;
  ASSERT_EQ("", Differences(want, Folder(clean.disk())));

  std::mt19937_64 random(TrialSeed());
  int failed = 0, left_journal = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const long moment = static_cast<long>(random() % (changes + 1));
    const uint64_t seed = random();
    SCOPED_TRACE(testing::Message() << "trial " << trial << ": cut after " << moment << " of "
                                    << changes << " changes, seed " << seed);
    PowerCutDisk disk;
    e2e::CopyTree(source.path(), disk.disk());
    const e2e::RunResult cut = RunThenCut(disk, argv, e2e::RunEnvironment(disk.node(), {}),
                                          {.seed = seed, .early_names = kEarlyNames, .cut_after = moment});
    if (e2e::ExistsIgnoringCase(disk.disk(), "ECHO/TARKPACK.$$$")) ++left_journal;
    ASSERT_TRUE(disk.Mount());
    const e2e::RunResult again = e2e::RunIn(disk.node(), argv, e2e::RunEnvironment(disk.node(), {}));
    ASSERT_TRUE(disk.Unmount());
    std::string faults = Differences(want, Folder(disk.disk()));
    if (again.status != 0) faults += "second run ended with status " + std::to_string(again.status) + "\n";
    EXPECT_EQ("", faults) << "cut run:\n" << cut.out << cut.err << "second run:\n" << again.out << again.err;
    if (!faults.empty() && ++failed >= 3) break;  // enough to see what goes wrong
  }
  // The cuts must have hit packs in the middle, or the trials proved little.
  EXPECT_GT(left_journal, 0);
  std::printf("%d trials over %llu changes; %d cut in the middle of a pack\n", kTrials,
              static_cast<unsigned long long>(changes), left_journal);
}

}  // namespace
}  // namespace tarkel::powercut

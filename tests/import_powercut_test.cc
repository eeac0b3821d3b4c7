// IMPORT cut off by a power cut at chosen moments of a toss over several packets, a loose
// packet and echomail in the netmail area: the node is then
// remounted as the disk would hold it (names may have reached it ahead of the bytes) and IMPORT
// run again. Every message of the input must be stored whole, or still wait in its packet (and
// then be stored by that run), no message file may be left empty or cut short, and at most
// one extra copy may appear per cut. The moments are the simulator's changing requests, spread
// over a clean run's.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"
#include "tests/import_workload.h"
#include "tests/powercut/powercut_harness.h"

namespace tarkel::e2e {
namespace {

using namespace workload;

constexpr int kTrials = 120;
constexpr unsigned kEarlyNamesPercent = 30;

// A run of tarkel with `args`, on the real clock.
RunOptions Plain(const std::vector<std::string>& args) {
  RunOptions run;
  run.args = args;
  run.fake_time = false;
  return run;
}

// Runs IMPORT on the node that `disk` holds now, without a cut.
RunResult ImportCleanly(powercut::PowerCutDisk& disk, const Input& in) {
  RunResult result;
  if (::testing::AssertionResult mounted = disk.Mount(); !mounted) {
    ADD_FAILURE() << mounted.message();
    return result;
  }
  result = RunIn(disk.node(), powercut::TarkelArgv(disk.node(), Plain(in.args)),
                 RunEnvironment(disk.node(), {}));
  EXPECT_TRUE(disk.Unmount());
  return result;
}

class ImportPowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the archive: the archiver fails on the simulator's mount.
    in_ = WriteInput(source_.path(), /*with_archive=*/false);
  }

  // How many changing requests a clean run makes, and the files it leaves besides messages.
  uint64_t CleanRun(std::vector<std::string>& other_files) {
    powercut::PowerCutDisk disk;
    CopyTree(source_.path(), disk.disk());
    EXPECT_TRUE(disk.Mount());
    const RunResult clean =
        RunIn(disk.node(), powercut::TarkelArgv(disk.node(), Plain(in_.args)),
              RunEnvironment(disk.node(), {}));
    const uint64_t changes = disk.Changes();
    EXPECT_TRUE(disk.Unmount());
    EXPECT_EQ(1, clean.status) << clean.out;
    for (const std::string& name : ListFiles(disk.disk())) {
      if (name.size() < 4 || name.substr(name.size() - 4) != ".MSG") other_files.push_back(name);
    }
    int extra = 0;
    EXPECT_EQ("", CheckNode(disk.disk(), in_, 0, other_files, extra)) << clean.out;
    return changes;
  }

  // Cuts at `trials` moments; returns a summary of what the runs met, failing on the first
  // node that is not as it must be.
  void CutAtRandomMoments(int trials, bool flushing, int& failed) {
    std::vector<std::string> other_files;
    const uint64_t changes = CleanRun(other_files);
    ASSERT_GT(changes, 100u);
    std::mt19937_64 random(powercut::TrialSeed());
    std::uniform_int_distribution<uint64_t> moment(1, changes);
    failed = 0;
    for (int trial = 0; trial < trials; ++trial) {
      const long at = static_cast<long>(moment(random));
      SCOPED_TRACE("trial " + std::to_string(trial) + ", cut after change " + std::to_string(at));
      powercut::PowerCutDisk disk;
      CopyTree(source_.path(), disk.disk());
      RunOptions run = Plain(in_.args);
      if (!flushing) run.args.insert(run.args.begin(), "--no-flush");
      const RunResult cut = powercut::RunTarkelThenCut(
          disk, run,
          {.seed = powercut::TrialSeed() + static_cast<uint64_t>(trial),
           .early_names = kEarlyNamesPercent,
           .cut_after = at});
      const RunResult again = ImportCleanly(disk, in_);
      int extra = 0;
      const std::string wrong =
          CheckNode(disk.disk(), in_, 1, other_files, extra, /*gaps_allowed=*/true);
      if (!flushing) {
        failed += wrong.empty() ? 0 : 1;
        continue;
      }
      EXPECT_TRUE(again.status == 0 || again.status == 1) << again.out;
      EXPECT_EQ("", wrong) << "-- the cut run:\n" << cut.out << "-- run again:\n" << again.out;
      if (HasFailure()) return;
    }
  }

  TempDir source_;
  Input in_;
};

TEST_F(ImportPowerCutTest, EveryMessageStoredWholeOrStillInItsPacket) {
  TARKEL_REQUIRE_POWERCUT();
  int failed = 0;
  CutAtRandomMoments(kTrials, /*flushing=*/true, failed);
}

// The same trials with the flushes turned off lose or empty messages: the trial sees the fault.
TEST_F(ImportPowerCutTest, WithoutFlushesTheTrialsFail) {
  TARKEL_REQUIRE_POWERCUT();
  int failed = 0;
  CutAtRandomMoments(kTrials / 4, /*flushing=*/false, failed);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace tarkel::e2e

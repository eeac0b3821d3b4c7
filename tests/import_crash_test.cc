// IMPORT killed with SIGKILL (it and the archiver it runs) at chosen moments of a toss over
// several packets, a loose packet, echomail lying in the netmail area and an ARCmail archive,
// then run again: every message of the input ends up stored with its whole text, at most one
// extra copy per kill appears, nothing is left behind (no packet, no journal), and the
// duplicate rings know every stored message. The moments are the program's own system calls:
// it runs under ptrace, stopping at each one, and a seeded generator picks the stop at which
// it is killed, spread over the whole of a clean run. Where tracing is not allowed (a container
// without the capability), the moments are times instead, spread over a clean run's duration.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"
#include "tests/import_workload.h"
#include "tests/process_kill.h"

namespace tarkel::e2e {
namespace {

using namespace workload;

constexpr int kTrials = 50;
constexpr char kJournal[] = "TARKTOSS.$$$";

TEST(ImportCrashTest, EveryMessageStoredOnceWholeAfterAKillAtAnyMoment) {
  const bool with_archive = !FindOnPath("arc").empty();
  if (!with_archive && InCi()) FAIL() << "arc is not installed";
  TempDir source, reference, logs;
  const Input in = WriteInput(source.path(), with_archive);
  std::vector<std::string> argv = {TarkelPath()};
  argv.insert(argv.end(), in.args.begin(), in.args.end());
  CopyTree(source.path(), reference.path());
  const auto clean_start = std::chrono::steady_clock::now();
  const RunResult clean = RunIn(reference.path(), argv, RunEnvironment(reference.path(), {}));
  const long clean_us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - clean_start)
                                              .count());
  ASSERT_EQ(1, clean.status) << clean.out;
  std::vector<std::string> other_files;
  for (const std::string& name : ListFiles(reference.path())) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".MSG") other_files.push_back(name);
  }
  int extra = 0;
  ASSERT_EQ("", CheckNode(reference.path(), in, 0, other_files, extra)) << clean.out;

  // A traced clean run: how many stops a whole run makes.
  TempDir counted;
  CopyTree(source.path(), counted.path());
  const Traced whole = RunTraced(counted.path(), in.args, 0, logs.Join("count.log"));
  // TARKEL_CRASH_BY_TIME=1 picks times even where tracing works (to try that way here).
  const bool timed = whole.refused || !EnvOr("TARKEL_CRASH_BY_TIME", "").empty();
  if (timed) {
    std::printf("killing at random times within %ld microseconds (no tracing)\n", clean_us);
  } else {
    ASSERT_GT(whole.stops, 100);
  }

  std::mt19937 random(20261214);
  std::uniform_int_distribution<long> stop(1, timed ? std::max(clean_us, 1000L) : whole.stops);
  int kills = 0, killed_in_toss = 0, extra_total = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempDir node;
    CopyTree(source.path(), node.path());
    // Every fourth trial also kills the run that finishes the killed one's work.
    int trial_kills = 0;
    std::string logged;
    for (int round = 0; round < (trial % 4 == 3 ? 2 : 1); ++round) {
      const long at = stop(random);
      const std::string log = logs.Join("trial" + std::to_string(trial) + "-" +
                                        std::to_string(round) + ".log");
      const bool killed = timed ? RunTimed(node.path(), in.args, at, log)
                                : RunTraced(node.path(), in.args, at, log).killed;
      trial_kills += killed ? 1 : 0;
      logged += std::string("-- killed at ") + (timed ? "microsecond " : "stop ") +
                std::to_string(at) + ":\n" + ReadFile(log).value_or("");
      if (fs::exists(node.Join(kJournal))) ++killed_in_toss;
    }
    const RunResult rerun = RunIn(node.path(), argv, RunEnvironment(node.path(), {}));
    EXPECT_TRUE(rerun.status == 0 || rerun.status == 1) << rerun.out;
    EXPECT_EQ("", CheckNode(node.path(), in, trial_kills, other_files, extra))
        << logged << "-- run again:\n"
        << rerun.out;
    kills += trial_kills;
    extra_total += extra;

    // The rings know every stored echomail message: the same input again stores none of it.
    CopyTree(source.Join("INBOUND"), node.Join("INBOUND"));
    fs::copy_file(source.Join("00000200.PKT"), node.Join("00000200.PKT"));
    const RunResult again = RunIn(node.path(), argv, RunEnvironment(node.path(), {}));
    EXPECT_EQ(0, again.status) << again.out;
    EXPECT_EQ(std::string::npos, again.out.find("-=> ECHO")) << again.out;
    if (HasFailure()) break;
  }
  std::printf("%d trials over %ld %s: %d kills, %d of them leaving work to finish; %d extra "
              "copies\n",
              kTrials, timed ? clean_us : whole.stops, timed ? "microseconds" : "system call stops",
              kills, killed_in_toss, extra_total);
}

}  // namespace
}  // namespace tarkel::e2e

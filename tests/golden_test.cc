// What tarkel leaves behind on a mid-sized generated node, byte for byte: stored messages,
// TARKDUPS.DAT, outbound packets, high-water marks, netmail copies, exit statuses and output,
// against the manifests in tests/golden/, recorded from the straightforward version of the
// program. tests/golden/make-golden makes the workload, runs the scenarios and writes the
// manifests; it says when and how to renew them.
#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"

namespace tarkel::e2e {
namespace {

// Differences listed per manifest before the rest is only counted.
constexpr size_t kShown = 40;

// A manifest line by line: its first word (a path or a <name>) -> the rest of the line.
using Manifest = std::map<std::string, std::string>;

std::optional<Manifest> ReadManifest(const std::string& path) {
  const std::optional<std::string> text = ReadFile(path);
  if (!text) return std::nullopt;
  Manifest manifest;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    manifest[key] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return manifest;
}

// The names of the *.manifest files in `dir`, sorted.
std::vector<std::string> ManifestNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& relative : ListFiles(dir)) {
    if (relative.find('/') == std::string::npos && fs::path(relative).extension() == ".manifest") {
      names.push_back(relative);
    }
  }
  return names;
}

// Success when both manifests have the same lines; otherwise every key that is missing, new
// or different, in key order.
::testing::AssertionResult SameManifest(const Manifest& want, const Manifest& got) {
  std::ostringstream why;
  size_t differing = 0;
  auto note = [&](const std::string& key, const std::string& what) {
    if (++differing <= kShown) why << "  " << key << ": " << what << "\n";
  };
  auto w = want.begin();
  auto g = got.begin();
  while (w != want.end() || g != got.end()) {
    if (g == got.end() || (w != want.end() && w->first < g->first)) {
      note(w->first, "missing (recorded " + w->second + ")");
      ++w;
    } else if (w == want.end() || g->first < w->first) {
      note(g->first, "not recorded (now " + g->second + ")");
      ++g;
    } else {
      if (w->second != g->second) note(w->first, "recorded " + w->second + ", now " + g->second);
      ++w;
      ++g;
    }
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  if (differing > kShown) why << "  ... and " << differing - kShown << " more\n";
  return ::testing::AssertionFailure() << "lines that differ: " << differing << "\n" << why.str();
}

TEST(GoldenTest, EveryScenarioLeavesTheRecordedFilesAndOutput) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  const std::string python = FindOnPath("python3");
  if (python.empty()) {
    if (InCi()) FAIL() << "python3 is not installed";
    GTEST_SKIP() << "python3 is not installed";
  }
  const std::string recorded = SourceDir() + "/tests/golden";
  TempDir dir;
  const std::string now = dir.Join("now");
  const RunResult made = RunIn(dir.path(),
                               {python, recorded + "/make-golden", TarkelPath(), "--out", now,
                                "--workdir", dir.Join("work")},
                               RunEnvironment(dir.path(), {}));
  ASSERT_EQ(0, made.status) << made.out << made.err;

  const std::vector<std::string> names = ManifestNames(recorded);
  ASSERT_FALSE(names.empty()) << "no manifests in " << recorded;
  EXPECT_EQ(names, ManifestNames(now)) << "make-golden and the recorded manifests disagree "
                                          "on the scenarios";
  // The generated input first: when it changed, the scenarios differ because of it.
  auto is_workload = [](const std::string& name) { return name.rfind("workload-", 0) == 0; };
  std::vector<std::string> ordered = names;
  std::stable_partition(ordered.begin(), ordered.end(), is_workload);
  const std::string logs = dir.Join("work/run/<scenario>.log");
  for (const std::string& name : ordered) {
    const std::optional<Manifest> want = ReadManifest(recorded + "/" + name);
    const std::optional<Manifest> got = ReadManifest(now + "/" + name);
    ASSERT_TRUE(want.has_value()) << name;
    if (!got) continue;  // reported above
    EXPECT_TRUE(SameManifest(*want, *got))
        << name
        << (is_workload(name) ? ": the generated workload is not the recorded one "
                                "(bench/genpkts.py or the options in make-golden changed)"
                              : ": tarkel's files or output changed (output of the runs in " +
                                    logs + ", kept with TARKEL_KEEP_TEMP=1)");
  }
}

}  // namespace
}  // namespace tarkel::e2e

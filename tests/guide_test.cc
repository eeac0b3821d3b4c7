// Runs scripts/check-guide: the README's install and node set-up, followed step by step with
// `make install` into a temporary prefix, using this build directory. binkd and arc steps skip
// themselves when those programs are missing (under CI they fail instead).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"

namespace tarkel::e2e {
namespace {

TEST(GuideTest, ReadmeNodeSetUpWorksAsWritten) {
  for (const char* tool : {"make", "cmake", "python3", "flock"}) {
    if (FindOnPath(tool).empty()) {
      if (InCi()) FAIL() << tool << " is not installed";
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  std::vector<std::string> argv = {SourceDir() + "/scripts/check-guide", "--build", BinaryDir()};
  if (!EnvOr("TARKEL_KEEP_TEMP", "").empty()) argv.push_back("--keep");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);

  const RunResult run = RunIn(SourceDir(), argv, env);

  EXPECT_EQ(0, run.status) << run.out << run.err;
}

}  // namespace
}  // namespace tarkel::e2e

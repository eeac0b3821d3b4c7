// Runs build/tarkel on every case directory below tests/cases/<command>/<case>/:
//   setup/   files copied into a fresh directory, where the program runs
//   args     the arguments, one per line
//   env      optional KEY=VALUE lines added to the environment
//   time     optional moment the clock shows (default 2026-12-14 09:07:00, a Monday)
//   stdout   the expected standard output, byte for byte
//   status   the expected exit status
//   after/   files expected afterwards, byte for byte (other files are not looked at)
//   absent   optional list of paths that must not exist afterwards (in any letter case)
// "{dir}" in args, env values, stdout and after/ files stands for the directory the program
// runs in.
// Empty directories are kept in the repository by a `.keep` file, which is not copied.
// Every case runs twice: in a fresh temporary directory, and (as <name>_deep) in a folder
// below it whose absolute path is longer than 200 characters, where a node may well lie and
// where the archivers must work as well.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"

namespace tarkel::e2e {
namespace {

struct CaseDir {
  std::string name;      // <command>_<case>, usable as a test name
  std::string relative;  // <command>/<case>
  std::string path;
  bool deep = false;     // run below a deep folder
};

void PrintTo(const CaseDir& c, std::ostream* os) {
  *os << c.relative << (c.deep ? " (deep)" : "");
}

// Below the temporary directory: three folders of 70 characters.
std::string DeepFolder() {
  return std::string(70, 'd') + "/" + std::string(70, 'e') + "/" + std::string(70, 'p');
}

std::string TestName(const std::string& command, const std::string& name) {
  std::string out = command + "_" + name;
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

std::vector<CaseDir> ListCases() {
  std::vector<CaseDir> cases;
  const fs::path root = fs::path(SourceDir()) / "tests" / "cases";
  std::error_code ec;
  for (const auto& command : fs::directory_iterator(root, ec)) {
    if (!command.is_directory()) continue;
    for (const auto& one : fs::directory_iterator(command.path(), ec)) {
      if (!one.is_directory()) continue;
      const std::string command_name = command.path().filename().string();
      const std::string case_name = one.path().filename().string();
      for (const bool deep : {false, true}) {
        cases.push_back({TestName(command_name, case_name) + (deep ? "_deep" : ""),
                         command_name + "/" + case_name, one.path().string(), deep});
      }
    }
  }
  std::sort(cases.begin(), cases.end(),
            [](const CaseDir& a, const CaseDir& b) { return a.name < b.name; });
  return cases;
}

std::vector<std::pair<std::string, std::string>> ReadEnvFile(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> env;
  for (const std::string& line : ReadLines(path)) {
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    env.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return env;
}

class CaseTest : public ::testing::TestWithParam<CaseDir> {};

TEST_P(CaseTest, OutputStatusAndFilesAsExpected) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  const std::string dir = GetParam().path;
  const std::optional<std::string> want_out = ReadFile(dir + "/stdout");
  const std::vector<std::string> status_lines = ReadLines(dir + "/status");
  ASSERT_TRUE(want_out.has_value()) << dir << ": no stdout file";
  ASSERT_FALSE(status_lines.empty()) << dir << ": no status file";

  TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string node = GetParam().deep ? temp.Join(DeepFolder()) : temp.path();
  if (GetParam().deep) {
    ASSERT_TRUE(fs::create_directories(node));
    ASSERT_GT(node.size(), 200u);
  }
  if (fs::is_directory(dir + "/setup")) CopyTree(dir + "/setup", node);
  RunOptions options;
  options.args = ReadLines(dir + "/args");
  options.env = ReadEnvFile(dir + "/env");
  if (const std::vector<std::string> time = ReadLines(dir + "/time"); !time.empty()) {
    options.fake_time_text = time[0];
  }
  const RunResult run = RunTarkel(node, options);

  EXPECT_TRUE(SameBytes(ReplaceAll(*want_out, "{dir}", node), run.out))
      << "standard error:\n" << run.err;
  EXPECT_EQ(std::atoi(status_lines[0].c_str()), run.status) << "standard error:\n" << run.err;
  EXPECT_FALSE(run.signaled);
  if (fs::is_directory(dir + "/after")) {
    EXPECT_TRUE(FilesMatch(dir + "/after", node, node));
  }
  EXPECT_TRUE(NoneExist(node, ReadLines(dir + "/absent")));
}

INSTANTIATE_TEST_SUITE_P(Cases, CaseTest, ::testing::ValuesIn(ListCases()),
                         [](const ::testing::TestParamInfo<CaseDir>& p) {
                           return p.param.name;
                         });

}  // namespace
}  // namespace tarkel::e2e

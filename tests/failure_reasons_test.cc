// What the operator is told when a file or a program fails: the log line on standard output
// as ever, and on standard error the system's reason and what it concerned. Failures that
// root meets too are used (CI runs as root, for whom permission bits do not count); a
// "Permission denied" is met by running as the unprivileged user nobody.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"

namespace tarkel::e2e {
namespace {

constexpr char kBanner[] = "Tarkel - Revision: 4.00\n\n";

// A fresh node from the setup of an end-to-end case.
void CopyCase(const TempDir& node, const std::string& relative) {
  CopyTree(SourceDir() + "/tests/cases/" + relative + "/setup", node.path());
}

// The node's directory cannot be written: no lock file can be made there, so no command runs.
TEST(FailureReasonsTest, NodeWhereTheLockCannotBeMadeIsRefused) {
  TempDir temp;
  const std::string node = temp.Join("node");
  fs::create_directories(node);
  std::vector<std::string> argv = {TarkelPath(), "IMPORT", "AREAS.BBS"};
  if (::geteuid() == 0) {
    // nobody must reach the node to find it closed.
    ASSERT_EQ(0, ::chmod(temp.path().c_str(), 0755));
    const std::string setpriv = FindOnPath("setpriv").empty() ? "/usr/bin/setpriv"
                                                               : FindOnPath("setpriv");
    argv.insert(argv.begin(), {setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  }
  ASSERT_EQ(0, ::chmod(node.c_str(), 0555));
  for (const std::string command : {"IMPORT", "EXPORT"}) {
    SCOPED_TRACE(command);
    argv[argv.size() - 2] = command;
    const RunResult run = RunIn(node, argv, RunEnvironment(node, {}));
    EXPECT_EQ(std::string(kBanner) + "Cannot lock this node with 'TARKEL.LCK' - exiting\n",
              run.out);
    EXPECT_EQ("tarkel: cannot lock 'TARKEL.LCK': Permission denied\n", run.err);
    EXPECT_EQ(2, run.status);
  }
  // The toolbox takes the same lock and is refused the same way, before it writes anything.
  for (const std::string tool : {"tarkmaint", "tarkpost"}) {
    SCOPED_TRACE(tool);
    std::vector<std::string> tool_argv(argv.begin(), argv.end() - 3);
    tool_argv.insert(tool_argv.end(), {BinaryDir() + "/" + tool, "-s", "Hello", "ECHO"});
    if (tool == "tarkmaint") tool_argv.resize(tool_argv.size() - 3);
    const RunResult run = RunIn(node, tool_argv, RunEnvironment(node, {}));
    EXPECT_EQ("Cannot lock this node with 'TARKEL.LCK' - exiting\n", run.out);
    EXPECT_EQ("tarkel: cannot lock 'TARKEL.LCK': Permission denied\n", run.err);
    EXPECT_EQ(2, run.status);
  }
  EXPECT_TRUE(ListFiles(node).empty());
}

// Each failure: its line on standard output (unchanged), the reason on standard error.
TEST(FailureReasonsTest, FailuresNameTheirReasonOnStandardError) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  const struct {
    const char* why;
    const char* setup;  // an end-to-end case whose setup is the node
    void (*change)(const TempDir&);
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string line;  // in standard output
    std::string err;   // all of standard error
  } cases[] = {
      {"the area list's name is taken by a folder", "import/toss_areas",
       [](const TempDir& node) {
         fs::remove(node.Join("AREAS.LST"));
         fs::create_directories(node.Join("AREAS.LST"));
       },
       {"IMPORT", "AREAS.BBS", "-F", "AREAS.LST"}, {},
       "\nCould not open output file name 'AREAS.LST' - exiting\n",
       "tarkel: cannot create 'AREAS.LST': Is a directory\n"},
      {"a rejected packet's *.BAD name is taken", "import/bad_password", nullptr,
       {"IMPORT", "AREAS.BBS", "-N"}, {},
       "Problem with packet 'INBOUND/00000002.PKT' rename failed - continuing\n",
       "tarkel: cannot rename 'INBOUND/00000002.PKT' to 'INBOUND/00000002.BAD': File exists\n"},
      {"a folder stands where a message is to be stored", "import/damaged_packets", nullptr,
       {"IMPORT", "AREAS.BBS"}, {},
       "Cannot open file 'MSG/ROUTE/2.MSG' for message.  Message lost\n",
       "tarkel: cannot create 'MSG/ROUTE/2.MSG': Is a directory\n"},
      {"the command file is a folder", "import/toss_areas",
       [](const TempDir& node) { fs::create_directories(node.Join("CMDS")); },
       {"FILE", "CMDS"}, {}, "Cannot open input file 'CMDS' - aborting\n",
       "tarkel: cannot open 'CMDS': Is a directory\n"},
      {"the archiver for unpacking is not installed", "import/arc_error", nullptr,
       {"IMPORT", "AREAS.BBS", "-A", "NOTHERE"}, {},
       "\nError while attempting to unARC ",
       "tarkel: cannot run 'NOTHERE': No such file or directory\n"},
      {"pkarc finds no arc", "export/arcmail_archiver_fails", nullptr,
       {"EXPORT", "AREAS.BBS", "-K", "-C", "-P", "OUT", "-A"},
       {{"PATH", BinaryDir()}},
       "Errorlevel 1 for ARCmail of '00fa000a.FS$' - exiting\n",
       "pkarc: cannot run 'arc': No such file or directory (Debian package arc)\n"
       "pkarc: arc ended with status -1 adding '14090700.PKT'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir node;
    CopyCase(node, c.setup);
    if (c.change != nullptr) c.change(node);
    RunOptions options;
    options.args = c.args;
    options.env = c.env;
    const RunResult run = RunTarkel(node.path(), options);
    EXPECT_NE(std::string::npos, run.out.find(c.line)) << run.out;
    EXPECT_EQ(c.err, run.err);
  }
}

}  // namespace
}  // namespace tarkel::e2e

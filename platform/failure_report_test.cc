// The reports of failed file operations and programs on standard error.
#include "platform/failure_report.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace tarkel::platform {
namespace {

// Compares each report, newline included, with the text captured from standard error, and the
// package lookup with a table of words. The reasons come from strerror, so the expected texts hold
// only where the C library words them this way.
TEST(FailureReportTest, SaysWhatFailedOnWhatAndWhy) {
  const struct {
    // Lambdas without captures convert to plain function pointers, so one table can hold calls to
    // different functions with different arguments.
    void (*report)();
    std::string want;
  } cases[] = {
      {[] { ReportFailure("open", "MSG/NET/7.MSG", EACCES); },
       "tarkel: cannot open 'MSG/NET/7.MSG': Permission denied\n"},
      {[] { ReportFailure("write", "OUT/00640002.OUT", ENOSPC, "pkarc"); },
       "pkarc: cannot write 'OUT/00640002.OUT': No space left on device\n"},
      {[] { ReportRenameFailure("IN/1.PKT", "IN/1.BAD", EEXIST); },
       "tarkel: cannot rename 'IN/1.PKT' to 'IN/1.BAD': File exists\n"},
      {[] { ReportRunFailure("zip", ENOENT, "pkarc"); },
       "pkarc: cannot run 'zip': No such file or directory (Debian package zip)\n"},
      {[] { ReportRunFailure("PKXARC", ENOENT); },
       "tarkel: cannot run 'PKXARC': No such file or directory\n"},
      // No reason known: nothing to add to the log's line.
      {[] { ReportFailure("open", "X", 0); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ::testing::internal::CaptureStderr();
    // The capture begins and ends within each case, so a report cannot spill into the next
    // comparison.
    c.report();
    EXPECT_EQ(c.want, ::testing::internal::GetCapturedStderr());
  }
}

TEST(FailureReportTest, NamesTheDebianPackageOfDebiansArchiversOnly) {
  const struct {
    const char* word;
    // "" expects no match: "/opt/arc/bin/x" gives it because a folder called arc does not count.
    const char* package;
  } cases[] = {{"arc", "arc"},        {"ARC", "arc"},   {"/usr/bin/unzip", "unzip"},
               {"Zip", "zip"},        {"pkarc", ""},    {"PKXARC", ""},
               {"/opt/arc/bin/x", ""}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(c.package, DebianPackageOf(c.word));
  }
}

}  // namespace
}  // namespace tarkel::platform

// The host's answers: its environment as the process has it, and which processes exist.
#include "platform/posix_host.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace tarkel::platform {
namespace {

TEST(PosixHostTest, VariablesAreTheProcessEnvironment) {
  PosixHost host;
  const char* path = std::getenv("PATH");
  ASSERT_NE(nullptr, path);
  EXPECT_EQ(std::optional<std::string>(path), host.Variable("PATH"));
  EXPECT_EQ(std::nullopt, host.Variable("TARKEL_NO_SUCH_VARIABLE"));
}

TEST(PosixHostTest, ProcessesThatExist) {
  PosixHost host;
  EXPECT_EQ(static_cast<int>(::getpid()), host.ProcessId());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
  const struct {
    int id;
    bool exists;
    const char* why;
  } cases[] = {
      {host.ProcessId(), true, "this process"},
      {1, true, "init, another user's to most callers"},
      {static_cast<int>(child), false, "ended and reaped"},
      // To the system these name process groups (ours, every process): never one process.
      {0, false, "zero"},
      {-1, false, "negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.exists, host.ProcessExists(c.id));
  }
}

}  // namespace
}  // namespace tarkel::platform

// The node lock excludes a second holder, waits for a holder that lets go, and never outlives
// the process that took it.
#include "platform/node_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace tarkel::platform {
namespace {

using testing::TempDir;

TEST(NodeLockTest, SecondTakerFindsTheNodeBusyUntilTheFirstLetsGo) {
  TempDir dir;
  const std::string path = dir.Path(kNodeLockName);
  const int first = TryLockNode(path);
  ASSERT_GE(first, 0);
  EXPECT_TRUE(dir.Exists(kNodeLockName));
  // Every open of the file is a taker of its own, within one process too.
  EXPECT_EQ(kNodeBusy, TryLockNode(path));
  EXPECT_EQ(kNodeBusy, LockNode(path, 0));
  UnlockNode(first);
  const int second = TryLockNode(path);
  EXPECT_GE(second, 0);
  UnlockNode(second);
  EXPECT_TRUE(dir.Exists(kNodeLockName));  // the file stays for the next run
}

TEST(NodeLockTest, WaitingTakerGetsTheLockWhenTheHolderLetsGo) {
  TempDir dir;
  const std::string path = dir.Path(kNodeLockName);
  const int holder = TryLockNode(path);
  ASSERT_GE(holder, 0);
  // The holder lets go while the waiter is (most likely) waiting; the wait is far longer
  // than that, so the outcome does not depend on when exactly it happens.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    UnlockNode(holder);
  });
  const int waiter = LockNode(path, 60);
  release.join();
  EXPECT_GE(waiter, 0);
  UnlockNode(waiter);
}

TEST(NodeLockTest, WaitEndsBusyWhileTheHolderKeepsTheLock) {
  TempDir dir;
  const std::string path = dir.Path(kNodeLockName);
  const int holder = TryLockNode(path);
  ASSERT_GE(holder, 0);
  EXPECT_EQ(kNodeBusy, LockNode(path, 1));
  UnlockNode(holder);
}

TEST(NodeLockTest, LockDiesWithItsProcess) {
  TempDir dir;
  const std::string path = dir.Path(kNodeLockName);
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char taken = TryLockNode(path) >= 0 ? 'y' : 'n';
    (void)::write(ready[1], &taken, 1);
    for (;;) ::pause();  // killed, never unlocks
  }
  ::close(ready[1]);
  char taken = 0;
  ASSERT_EQ(1, ::read(ready[0], &taken, 1));
  ::close(ready[0]);
  EXPECT_EQ('y', taken);
  EXPECT_EQ(kNodeBusy, TryLockNode(path));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  const int after = TryLockNode(path);
  EXPECT_GE(after, 0);
  UnlockNode(after);
}

TEST(NodeLockTest, ProgramsStartedByTheHolderDoNotInheritTheLock) {
  TempDir dir;
  const int held = TryLockNode(dir.Path(kNodeLockName));
  ASSERT_GE(held, 0);
  EXPECT_NE(0, ::fcntl(held, F_GETFD) & FD_CLOEXEC);
  UnlockNode(held);
}

TEST(NodeLockTest, UnopenableFileIsUnavailableNotBusy) {
  TempDir dir;
  EXPECT_EQ(kNodeLockUnavailable, TryLockNode(dir.Path("missing/TARKEL.LCK")));
  EXPECT_EQ(kNodeLockUnavailable, LockNode(dir.Path("missing/TARKEL.LCK"), 5));
}

TEST(NodeLockTest, HeldLockGoesAtTheEndOfItsScope) {
  TempDir dir;
  const std::string path = dir.Path(kNodeLockName);
  {
    HeldNodeLock held;
    held.Hold(TryLockNode(path));
    EXPECT_EQ(kNodeBusy, TryLockNode(path));
  }
  const int again = TryLockNode(path);
  EXPECT_GE(again, 0);
  UnlockNode(again);
}

}  // namespace
}  // namespace tarkel::platform

// The node lock over flock(2): an exclusive lock on an open file of the node's directory.
#include "platform/node_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "platform/failure_report.h"

namespace tarkel::platform {
namespace {

// How often a waiting run looks again.
constexpr long kRetryNanoseconds = 100'000'000;

// The lock file, created when missing. A file that another user made (a cron job running as
// root, say) may be locked through a read-only descriptor too. Close-on-exec, so that the
// archiver the command runs never holds the node after the command has ended.
// On failure errno tells why the file could not be made.
int OpenLockFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  const int create_error = errno;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // A file that is not there says nothing about why it could not be made.
  if (fd < 0 && errno == ENOENT) errno = create_error;
  return fd;
}

enum class Flock {
  kTaken,        // `fd` now holds the lock
  kBusy,         // another run holds it
  kUnavailable,  // the file cannot be locked; errno tells why
};

Flock TryFlock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Flock::kTaken;
    if (errno == EWOULDBLOCK) return Flock::kBusy;
    if (errno != EINTR) return Flock::kUnavailable;
  }
}

int OpenAndLock(const std::string& path, int wait_seconds) {
  const int fd = OpenLockFile(path);
  if (fd < 0) return kNodeLockUnavailable;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  for (;;) {
    const Flock taken = TryFlock(fd);
    if (taken == Flock::kTaken) return fd;
    if (taken == Flock::kUnavailable || std::chrono::steady_clock::now() >= deadline) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return taken == Flock::kBusy ? kNodeBusy : kNodeLockUnavailable;
    }
    const timespec pause{0, kRetryNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

int TryLockNode(const std::string& path) { return OpenAndLock(path, 0); }

int LockNode(const std::string& path, int wait_seconds) {
  return OpenAndLock(path, wait_seconds < 0 ? 0 : wait_seconds);
}

void UnlockNode(int handle) {
  if (handle < 0) return;
  // Closing the only descriptor of the open file releases the lock.
  ::close(handle);
}

bool TakeNodeLockFor(std::FILE* log, HeldNodeLock& held) {
  int handle = TryLockNode(kNodeLockName);
  if (handle == kNodeBusy) {
    std::fprintf(log, "Another Tarkel run is working on this node - waiting\n");
    std::fflush(log);  // the operator sees why nothing happens
    handle = LockNode(kNodeLockName, kNodeLockWaitSeconds);
  }
  if (handle == kNodeBusy) {
    std::fprintf(log, "Another Tarkel run is working on this node - exiting\n");
    return false;
  }
  if (handle < 0) {
    const int error = errno;
    std::fprintf(log, "Cannot lock this node with '%s' - exiting\n", kNodeLockName);
    ReportFailure("lock", kNodeLockName, error);
    return false;
  }
  held.Hold(handle);
  return true;
}

}  // namespace tarkel::platform

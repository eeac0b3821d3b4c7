// The node lock: one Tarkel command at a time works on a node. Two runs started together (a
// cron job and a manual run, or the mailer's hook) would otherwise toss the same packets and
// give two messages one number. The lock is an flock(2) on a file in the node's directory;
// the system drops it when its holder ends in any way, so a crash never leaves it behind.
#pragma once

#include <cstdio>
#include <string>

namespace tarkel::platform {

// The lock file, in the current directory of the run. No command takes it for a packet,
// a message or an archive.
inline constexpr char kNodeLockName[] = "TARKEL.LCK";
// How long a command waits for the run that holds the lock: long enough for a manual run
// to outlast a short overlap, short enough that a cron job stuck behind a long toss gives
// up and leaves the work to its next start.
inline constexpr int kNodeLockWaitSeconds = 60;

// TryLockNode and LockNode give a handle >= 0 that holds the lock, or one of these.
inline constexpr int kNodeBusy = -1;             // another run holds it
inline constexpr int kNodeLockUnavailable = -2;  // the file cannot be opened or locked;
                                                 // errno tells why

// Takes the lock on `path` (the file is created when missing) without waiting.
int TryLockNode(const std::string& path);
// Takes the lock on `path`, trying again until `wait_seconds` have passed; kNodeBusy when
// another run held it all that time.
int LockNode(const std::string& path, int wait_seconds);
// Lets go of a lock taken by TryLockNode or LockNode; a negative handle is ignored. The
// file stays: removing it could let a third run lock a new file while a second one waits
// on the old one.
void UnlockNode(int handle);

// Holds a lock handle and lets go of it at the end of its scope.
class HeldNodeLock {
 public:
  HeldNodeLock() = default;
  ~HeldNodeLock() { UnlockNode(handle_); }
  HeldNodeLock(const HeldNodeLock&) = delete;
  HeldNodeLock& operator=(const HeldNodeLock&) = delete;

  void Hold(int handle) {
    UnlockNode(handle_);
    handle_ = handle;
  }

 private:
  int handle_ = -1;
};

// Takes the node lock for one command into `held`, waiting for a run that holds it and telling
// the operator so on `log`. False when it cannot be had: the run that holds it kept it for the
// whole wait, or the lock file cannot be made or locked here (a run would go unguarded); the
// line printed on `log` says which, and the system's reason goes to standard error.
bool TakeNodeLockFor(std::FILE* log, HeldNodeLock& held);

}  // namespace tarkel::platform

// The requests a test sends to a mounted power-cut file system: ioctl(2) calls on any open
// directory of the mount (its root, as a rule). Shared by the file system and the test harness.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

namespace tarkel::powercut {

// Everything the processes see becomes what the disk holds, as sync(2) would make it (the
// file system never hears of sync(2) or syncfs(2) themselves).
inline constexpr unsigned long kFlushAll = _IO('P', 1);
// The power goes: from now on nothing more becomes durable, and when the file system is
// unmounted the backing folder is made to hold exactly what the disk held at this moment.
inline constexpr unsigned long kCut = _IO('P', 2);
// The number of changing requests served so far (writes, name changes, size and attribute
// changes, flushes), as a uint64_t: the moments at which --cut-after can cut.
inline constexpr unsigned long kChanges = _IOR('P', 3, uint64_t);

}  // namespace tarkel::powercut

// The file system of a POSIX host seen as a DOS volume: '\' or '/' separators, drive
// letters mapped through TARKEL_DRIVE_<letter>, and names found without regard to case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/name_cache.h"
#include "platform/platform.h"

namespace tarkel::platform {

// Where a Tarkel path lands on the host.
struct HostLocation {
  bool valid = false;          // false: a drive letter without its TARKEL_DRIVE_ variable
  std::string host;            // the whole host path (absolute)
  std::string dir;             // host directory holding the last component
  std::string written;         // the last component as the caller wrote it ("" for a root)
  std::string name;            // the last component as it is on disk, else as written
  bool found = false;          // the last component exists
  bool dir_found = false;      // every directory on the way exists
};

class PosixFileSystem : public FileSystem {
 public:
  int Open(std::string_view path, OpenMode mode) override;
  long Read(int handle, void* buffer, size_t count) override;
  long Write(int handle, const void* data, size_t count) override;
  long Seek(int handle, long offset, int whence) override;
  int Close(int handle) override;
  int Remove(std::string_view path) override;
  int Rename(std::string_view from, std::string_view to) override;
  long FileSize(std::string_view path) override;
  int Truncate(std::string_view path) override;
  bool IsDirectory(std::string_view path) override;
  bool FindFirst(std::string_view pattern, uint8_t attributes, FindEntry& out) override;
  bool FindNext(FindEntry& out) override;
  void FindClose() override;
  std::string HostPath(std::string_view path) override;

  // Resolves `path`; with `look_up_last` false the last component is only taken apart, not
  // searched (for a search pattern).
  HostLocation Locate(std::string_view path, bool look_up_last = true);

  // Forgets every cached directory listing; called after another program ran, since it may
  // have changed any directory.
  void ForgetCachedNames() { names_.ForgetAll(); }
  const NameCache& names() const { return names_; }

 private:
  struct Search {
    bool active = false;
    bool with_directories = false;
    std::string dir;
    std::vector<std::string> names;  // matching names, in search order
    size_t next = 0;
  };

  int OpenLocated(const HostLocation& where, OpenMode mode);

  NameCache names_;
  Search search_;
};

}  // namespace tarkel::platform

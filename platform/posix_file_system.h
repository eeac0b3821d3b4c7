// The file system of a POSIX host seen as a DOS volume: '\' or '/' separators, drive
// letters mapped through TARKEL_DRIVE_<letter>, and names found without regard to case.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/name_cache.h"
#include "platform/platform.h"

namespace tarkel::platform {

// Where a Tarkel path lands on the host.
struct HostLocation {
  bool valid = false;          // false: a drive letter without its TARKEL_DRIVE_ variable
  bool relative = false;       // resolved from the current directory
  std::string host;            // the whole host path (absolute)
  std::string path;            // the same for system calls: relative when `relative`
  std::string dir;             // host directory holding the last component (absolute)
  std::string dir_path;        // the same for system calls ("." for the current directory)
  std::string written;         // the last component as the caller wrote it ("" for a root)
  std::string name;            // the last component as it is on disk, else as written
  bool found = false;          // the last component exists
  bool dir_found = false;      // every directory on the way exists
  EntryKind kind = EntryKind::kUnknown;  // of the last component, when found
};

// Relative paths go to the system relative, so they always mean the current directory. The
// name cache keys directories by absolute path; the current directory that those keys start
// from is read once and checked again only where it costs little (a search, listing a
// directory, an operation the cache led astray, HostPath()), never for every operation. A
// program that changes its current directory and then creates names there that may exist in
// another letter case first calls ForgetCachedNames().
class PosixFileSystem : public FileSystem {
 public:
  // The drive variables are read from `host` (by default this process's environment) each
  // time a path with a drive letter is resolved.
  PosixFileSystem();
  explicit PosixFileSystem(Host& host) : host_(host) {}

  int Open(std::string_view path, OpenMode mode) override;
  long Read(int handle, void* buffer, size_t count) override;
  long Write(int handle, const void* data, size_t count) override;
  long Seek(int handle, long offset, int whence) override;
  long ReadAt(int handle, void* buffer, size_t count, long offset) override;
  long WriteAt(int handle, const void* data, size_t count, long offset) override;
  int Close(int handle) override;
  int Remove(std::string_view path) override;
  int Rename(std::string_view from, std::string_view to) override;
  int Replace(std::string_view from, std::string_view to) override;
  long FileSize(std::string_view path) override;
  int Truncate(std::string_view path) override;
  int Resize(int handle, long length) override;
  void* MapForWriting(int handle, long offset, size_t length) override;
  void UnmapFile(void* at, size_t length) override;
  RemoveBlock WhyCannotRemove(std::string_view path) override;
  bool IsDirectory(std::string_view path) override;
  bool FindFirst(std::string_view pattern, uint8_t attributes, FindEntry& out) override;
  bool FindNext(FindEntry& out) override;
  void FindClose() override;
  std::vector<std::string> ListFiles(std::string_view pattern) override;
  std::string HostPath(std::string_view path) override;
  int FlushFile(int handle) override;
  int FlushPath(std::string_view path) override;
  std::optional<uint64_t> WholeFlushGroup(std::string_view path) override;
  int FlushFileSystem(std::string_view path) override;
  void SetFlushing(bool on) override { flushing_ = on; }
  bool Flushing() const override { return flushing_; }
  // The folder through a handle on it: each operation looks its name up in the name cache
  // and calls the system with the plain name, without walking the folder's path again.
  std::unique_ptr<FolderFiles> OpenFolder(std::string_view directory) override;

  // Resolves `path`; with `look_up_last` false the last component is only taken apart, not
  // searched (for a search pattern).
  HostLocation Locate(std::string_view path, bool look_up_last = true);

  // Forgets every cached directory listing and the current directory; called after another
  // program ran, since it may have changed any directory.
  void ForgetCachedNames() {
    names_.ForgetAll();
    cwd_.clear();
  }
  const NameCache& names() const { return names_; }

 private:
  class HostFolder;

  // Lists the directory of `pattern` (refreshing the name cache) for the entries matching its
  // last component, directories among them only `with_directories`. False when there is no
  // such directory or it cannot be listed; `where` is then still set.
  bool ListMatches(std::string_view pattern, bool with_directories, HostLocation& where,
                   std::vector<std::pair<std::string, EntryKind>>& matches);

  struct Search {
    bool active = false;
    bool with_directories = false;
    std::string dir;                 // for system calls
    std::string key;                 // the same as the name cache knows it
    std::vector<std::string> names;  // matching names, in search order
    size_t next = 0;
  };
  // Where resolution starts: the cache key and the system-call path of the root directory.
  struct Root {
    std::string key;
    std::string path;       // "" for the current directory
    bool relative = false;  // `key` was built from cwd_
    bool climbable = false; // ".." may leave it (the current directory)
    std::string_view rest;
  };

  bool SplitRoot(std::string_view path, Root& root);
  // False when listing a directory showed that the current directory moved; cwd_ then holds
  // the new one and resolution starts again.
  bool TryLocate(std::string_view path, bool look_up_last, HostLocation& where);
  NameCache::Answer LookUp(const std::string& dir, bool relative, std::string_view name,
                           std::string& on_disk, EntryKind* kind);
  const std::string& CurrentDirectory();
  // Reads the current directory again (once per resolution); false, with cwd_ updated, when
  // it moved.
  bool SameCurrentDirectory();
  bool ReadCurrentDirectory();
  // After a system call did not find what `where` named: true when the cache had it wrong and
  // resolving the path again is worth it. `missing_too`: also when the cache did not know the
  // name, look whether the directory changed behind our back.
  bool Recheck(const HostLocation& where, bool missing_too);
  int OpenLocated(const HostLocation& where, OpenMode mode);
  // The kind of entry `name` of the search's directory now, from the name cache where it
  // knows the directory, else from the system; false when the entry has gone.
  bool SearchEntryKind(const std::string& name, EntryKind& kind);

  NameCache names_;
  Host& host_;
  std::string cwd_;          // absolute; "" until needed
  bool cwd_fresh_ = false;   // cwd_ was read during the current resolution
  Search search_;
  bool flushing_ = true;
};

}  // namespace tarkel::platform

// What each host directory holds, kept in memory so that a name given in any letter case is
// found without listing the directory for every file.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarkel::platform {

class NameCache {
 public:
  // Finds `name` in host directory `dir` (no trailing '/', except for "/" itself): the exact
  // name wins, otherwise the first name equal to it ignoring case, in byte order. Sets
  // `on_disk` and returns true when found. Lists the directory the first time it is asked
  // about; on a miss, lists it again when its modification time moved, so that names other
  // programs made since are found. False also when `dir` cannot be listed.
  bool Find(const std::string& dir, std::string_view name, std::string& on_disk);

  // Replaces what is known of `dir` with `names` (a fresh listing); `changed` is the
  // directory's modification time taken before the listing.
  void Fill(const std::string& dir, const std::vector<std::string>& names,
            const struct timespec& changed);

  // Keep the cache true after this process made or removed `name` in `dir`.
  void Added(const std::string& dir, std::string_view name);
  void Removed(const std::string& dir, std::string_view name);

  // Drops `dir` and every directory below it.
  void ForgetTree(const std::string& dir);
  // Drops everything, e.g. after another program ran.
  void ForgetAll() { dirs_.clear(); }

  // How many directories are cached (for tests).
  size_t CachedDirectories() const { return dirs_.size(); }

 private:
  struct Directory {
    // Lower-cased name -> the names on disk with that spelling, in byte order.
    std::unordered_map<std::string, std::vector<std::string>> by_lower;
    struct timespec changed {};
  };

  Directory* Load(const std::string& dir);
  static bool Lookup(const Directory& d, std::string_view name, std::string& on_disk);
  static void Insert(Directory& d, std::string_view name);
  void NoteChange(const std::string& dir, Directory& d);

  std::unordered_map<std::string, Directory> dirs_;
};

}  // namespace tarkel::platform

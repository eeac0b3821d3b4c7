// What each host directory holds, kept in memory so that a name given in any letter case is
// found without listing the directory for every file. Other programs do not change the
// directories while we run (the archiver aside, after which everything is forgotten), so a
// directory is listed once and then kept true by our own creates, renames and removes.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarkel::platform {

// What a directory entry is, as far as its listing (or our own creating it) told: kFile is a
// plain file; links, devices and entries of file systems that do not say are kUnknown.
enum class EntryKind : char { kUnknown = '?', kFile = 'f', kDirectory = 'd' };

// The names of one directory, compactly: all names in one text, and an open-addressed table
// of where each starts, hashed without regard to case. About 10 bytes plus the name per entry.
class NameSet {
 public:
  struct Match {
    std::string_view name;  // empty: none; valid until the set changes
    EntryKind kind = EntryKind::kUnknown;
  };

  // The exact spelling of `name` when present, else the first name equal to it ignoring the
  // case of ASCII letters, in byte order.
  Match Find(std::string_view name) const;
  // Adds `name` unless it is there in exactly this spelling.
  void Insert(std::string_view name, EntryKind kind);
  // Takes out `name` in exactly this spelling.
  void Erase(std::string_view name);
  // Makes room for `count` names of `text_bytes` bytes in all, so that inserting them costs no
  // rebuild on the way.
  void ReserveFor(size_t count, size_t text_bytes);

  // Calls `each(name, kind)` for every name of the set, in no particular order.
  template <typename Each>
  void ForEach(Each&& each) const {
    for (const uint32_t slot : slots_) {
      if (slot != 0 && slot != kErased) each(NameAt(slot - 1), static_cast<EntryKind>(text_[slot - 1]));
    }
  }

  size_t size() const { return live_; }
  size_t BytesHeld() const { return text_.capacity() + slots_.capacity() * sizeof(uint32_t); }

 private:
  // A slot is 0 when empty, kErased after an erase, else 1 + the offset in text_ of a name.
  static constexpr uint32_t kErased = ~uint32_t{0};

  // Whether the name at `offset` equals `name` ignoring case; `exact` tells whether in every byte.
  bool SameName(uint32_t offset, std::string_view name, bool& exact) const;
  std::string_view NameAt(uint32_t offset) const;
  // Makes room for one more name, rebuilding the table (and the text, when much of it is dead).
  void Reserve();
  void Rebuild(size_t size);

  std::string text_;             // per name: its kind byte, the name, a NUL
  std::vector<uint32_t> slots_;  // size 0 or a power of two
  size_t live_ = 0;
  size_t erased_ = 0;      // kErased slots
  size_t dead_bytes_ = 0;  // text_ of erased names
};

// What shows that a directory changed: its identity, link count and size, and its modification
// time (which moves only once per clock tick, so a new subdirectory shows in the link count
// sooner).
struct DirectoryStamp {
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  off_t size = 0;
  struct timespec modified {};

  static DirectoryStamp Of(const struct stat& st);
  bool operator==(const DirectoryStamp& o) const;
};

class NameCache {
 public:
  enum class Answer { kFound, kMissing, kNotListed };

  // Looks `name` up in host directory `dir` (an absolute path without a trailing '/', except
  // for "/" itself): the exact name wins, otherwise the first name equal to it ignoring case,
  // in byte order. kNotListed when `dir` is not cached.
  Answer Find(std::string_view dir, std::string_view name, std::string& on_disk,
              EntryKind* kind = nullptr) const;

  // Lists `dir` and keeps what it holds; false, keeping nothing, when it cannot be listed.
  bool Load(const std::string& dir);
  // Keeps `names` (a fresh listing) as what `dir` holds; `stamp` was taken before the listing.
  void Keep(std::string_view dir, NameSet names, const DirectoryStamp& stamp);
  // For the rare moment a name we looked for was not there: lists `dir` again when its stamp
  // moved since it was listed, so names that someone else made meanwhile are found. True when
  // it did (or `dir` is gone). Unless `even_after_ours`, a directory we changed since the
  // listing is left alone: its stamp moved because of us, and looking again each time would
  // list it for every new file.
  bool Refresh(const std::string& dir, bool even_after_ours);

  // Calls `each(name, kind)` for every name `dir` holds as far as the cache knows; false,
  // calling nothing, when `dir` is not cached.
  template <typename Each>
  bool ForEachName(std::string_view dir, Each&& each) const {
    const auto it = dirs_.find(dir);
    if (it == dirs_.end()) return false;
    it->second.names.ForEach(each);
    return true;
  }

  // How many names the cache holds for `dir` (0 when it is not cached).
  size_t CountOf(std::string_view dir) const;

  // Keep the cache true after this process made or removed `name` in `dir`.
  void Added(std::string_view dir, std::string_view name, EntryKind kind);
  void Removed(std::string_view dir, std::string_view name);
  // Adds `name`, found in `dir` though it was not listed there (someone else made it).
  void Noticed(std::string_view dir, std::string_view name, EntryKind kind);

  // Drops `dir` and every directory below it.
  void ForgetTree(std::string_view dir);
  // Drops everything, e.g. after another program ran.
  void ForgetAll() { dirs_.clear(); }

  // How many directories are cached, and the bytes their names take (for tests).
  size_t CachedDirectories() const { return dirs_.size(); }
  size_t BytesHeld() const;

  // Calls `each(name, kind)` for every name of host directory `dir` read from the system, and
  // sets `stamp` to the directory's from before; false when it cannot be listed. `.` and `..`
  // are left out.
  static bool ListDirectory(const char* dir, DirectoryStamp& stamp,
                            const std::function<void(const char*, EntryKind)>& each);
  // ListDirectory into `names`, made the right size once for all the entries; every entry
  // also goes to `entries` when given.
  static bool ListInto(const char* dir, DirectoryStamp& stamp, NameSet& names,
                       std::vector<std::pair<std::string, EntryKind>>* entries = nullptr);

 private:
  struct Listing {
    NameSet names;
    DirectoryStamp stamp;
    bool changed_by_us = false;  // since the listing
  };

  std::map<std::string, Listing, std::less<>> dirs_;
};

}  // namespace tarkel::platform

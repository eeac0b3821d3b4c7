// The durable state of the power-cut file system: what the disk would hold after a power cut,
// kept in memory beside the backing folder that holds the live state (what processes see).
// Files and directories are followed by identity (the backing folder's inode), not by name.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarkel::powercut {

using ObjectId = uint64_t;

// The end of a range that reaches past the end of the file, whatever its size.
inline constexpr off_t kToEnd = std::numeric_limits<off_t>::max();
// Past this many separate ranges a file's list is sorted and merged.
inline constexpr size_t kRangesBeforeMerge = 4096;

// The byte ranges [begin, end) of a file changed since its last flush.
class DirtyRanges {
 public:
  void Add(off_t begin, off_t end) {
    if (end <= begin) return;
    if (!ranges_.empty()) {
      auto& last = ranges_.back();
      if (begin <= last.second && end >= last.first) {  // the usual run of writes one after another
        last = {std::min(begin, last.first), std::max(end, last.second)};
        return;
      }
    }
    ranges_.emplace_back(begin, end);
    if (ranges_.size() > kRangesBeforeMerge) Merge();
  }

  // The ranges, merged and cut to a file of `size` bytes.
  std::vector<std::pair<off_t, off_t>> Within(off_t size) {
    Merge();
    std::vector<std::pair<off_t, off_t>> out;
    for (const auto& [begin, end] : ranges_) {
      if (begin < size) out.emplace_back(begin, std::min(end, size));
    }
    return out;
  }

  void Clear() { ranges_.clear(); }

 private:
  void Merge() {
    std::sort(ranges_.begin(), ranges_.end());
    std::vector<std::pair<off_t, off_t>> merged;
    for (const auto& range : ranges_) {
      if (!merged.empty() && range.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, range.second);
      } else {
        merged.push_back(range);
      }
    }
    ranges_ = std::move(merged);
  }

  std::vector<std::pair<off_t, off_t>> ranges_;
};

// A file or a directory, under whatever names it has. Its durable side is what the disk holds.
struct Object {
  bool directory = false;
  std::string data;                         // a file's durable bytes
  std::map<std::string, ObjectId> entries;  // a directory's durable names
  mode_t mode = 0;                          // durable permission bits
  timespec times[2]{};                      // durable access and modification times
  DirtyRanges dirty;                        // a file's bytes changed since its last flush
};

class DurableState {
 public:
  explicit DurableState(std::string backing) : backing_(std::move(backing)) {}

  // Takes the backing folder as it is for durable. False, with the reason printed, when it
  // holds something other than files and directories or cannot be read.
  bool Scan();

  // The object of a file or directory just made in the backing folder: nothing of it is
  // durable yet.
  ObjectId Made(const struct stat& st);
  // The object of an existing file or directory (a new one if it was never seen).
  ObjectId Known(const struct stat& st);
  // The same by backing path; 0 when there is nothing there.
  ObjectId OfPath(const std::string& real);

  // Bytes [begin, end) of the file changed in the live state.
  void Changed(ObjectId id, off_t begin, off_t end);
  // The file's bytes, size and attributes as they are now become durable.
  void FlushFile(ObjectId id, int fd);
  // The directory's names as they are now become durable (not the contents behind them).
  void FlushNames(ObjectId id, int dir_fd);
  // Every directory's names, and with `contents` every file's bytes, become durable.
  void FlushTree(bool contents);

  // The backing folder made to hold the durable state, and only it (after the unmount).
  bool WriteBack();

 private:
  static void KeepAttributes(Object& object, const struct stat& st);
  void CommitData(Object& object, int fd);
  void CommitNames(Object& object, int fd);
  void CommitBelow(int dir_fd, bool contents);
  bool ScanDirectory(const std::string& path, Object& dir);
  static bool ReadWhole(const std::string& path, std::string& data);
  bool WriteEntries(const Object& dir, const std::string& at,
                    std::map<ObjectId, std::string>& written);
  static bool WriteFile(const Object& object, const std::string& path);
  static bool Failed(const char* what, const std::string& path);

  std::string backing_;
  ObjectId root_ = 0;
  ObjectId next_id_ = 1;
  std::map<ObjectId, Object> objects_;
  std::unordered_map<ino_t, ObjectId> live_;  // the backing folder's inodes
};

}  // namespace tarkel::powercut

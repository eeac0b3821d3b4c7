// An in-memory FileSystem for unit tests of the message base: files are byte vectors, every
// system call is recorded as a line ("write 3 8192 -> 8192"), and chosen calls can be made to
// fail. Directory searches return a list the test sets up.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tarkel::testing {

// Open hands out slots of open_, and a slot stores a path and a position rather than the bytes.
// The handle calls look the path up in `files` each time, so a change made by Put or through
// another handle is seen at once. Successful opens and the calls that take a handle add a line to
// `calls`; the calls that take only a path add none.
class MemoryFileSystem : public platform::FileSystem {
 public:
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::vector<uint8_t>, std::less<>> files;
  std::vector<std::string> calls;  // one line per system call
  // Store puts it back to -1 after one write, so a test sets it anew for each short write.
  long write_limit = -1;           // >= 0: the next write moves at most this many bytes
  // Unlike write_limit, it stays in force until the test clears it.
  bool fail_close = false;
  // What FindFirst/FindNext hand out, and the patterns asked for.
  std::vector<platform::FindEntry> find_entries;
  std::vector<std::string> find_patterns;
  int find_closes = 0;

  int Open(std::string_view path, platform::OpenMode mode) override {
    using platform::OpenMode;
    auto it = files.find(path);
    const bool exists = it != files.end();
    // Refused opens return before the line is recorded and before a file entry is created.
    if (!exists && (mode == OpenMode::kRead || mode == OpenMode::kReadWrite)) return -1;
    if (exists && mode == OpenMode::kCreateNew) return -1;
    // Creates an empty entry for a missing file; an existing one keeps its bytes unless the mode
    // is kCreate.
    std::vector<uint8_t>& data = files[std::string(path)];
    if (mode == OpenMode::kCreate) data.clear();
    // Numbers start at 3, as 0 to 2 are the standard streams, and the lowest closed slot is
    // reused. Tests that attach a buffer to a handle number rely on getting that number again.
    int handle = 3;
    while (handle < static_cast<int>(open_.size()) && open_[static_cast<size_t>(handle)].open)
      ++handle;
    if (handle >= static_cast<int>(open_.size())) open_.resize(static_cast<size_t>(handle) + 1);
    open_[static_cast<size_t>(handle)] = {std::string(path), 0, true, mode == OpenMode::kAppend};
    calls.push_back("open " + std::string(path) + " -> " + std::to_string(handle));
    return handle;
  }
  long Read(int handle, void* buffer, size_t count) override {
    OpenFile* f = Get(handle);
    long result = -1;
    if (f) {
      const std::vector<uint8_t>& data = files[f->path];
      // The position can lie past the end after a Seek or a shrinking Resize; without the clamp
      // the unsigned subtraction below would wrap to a huge count.
      const size_t pos = std::min(f->pos, data.size());
      const size_t n = std::min(count, data.size() - pos);
      // An empty vector may have a null data pointer, which memcpy must not get even for zero
      // bytes.
      if (n > 0) std::memcpy(buffer, data.data() + pos, n);
      f->pos = pos + n;
      result = static_cast<long>(n);
    }
    calls.push_back(Line("read", handle, static_cast<long>(count), result));
    return result;
  }
  long Write(int handle, const void* data, size_t count) override {
    OpenFile* f = Get(handle);
    long result = -1;
    if (f) {
      // In append mode each write goes to the current end, wherever a Seek has left the position.
      if (f->append) f->pos = files[f->path].size();
      result = Store(*f, f->pos, data, count);
      f->pos += static_cast<size_t>(result);
    }
    calls.push_back(Line("write", handle, static_cast<long>(count), result));
    return result;
  }
  // Leaves the handle's position alone, so it can be mixed with Read; the recorded line is told
  // apart by its " at <offset>" ending.
  long ReadAt(int handle, void* buffer, size_t count, long offset) override {
    OpenFile* f = Get(handle);
    long result = -1;
    if (f && offset >= 0) {
      const std::vector<uint8_t>& data = files[f->path];
      const size_t pos = std::min(static_cast<size_t>(offset), data.size());
      const size_t n = std::min(count, data.size() - pos);
      if (n > 0) std::memcpy(buffer, data.data() + pos, n);
      result = static_cast<long>(n);
    }
    calls.push_back(Line("read", handle, static_cast<long>(count), result) + " at " +
                    std::to_string(offset));
    return result;
  }
  long WriteAt(int handle, const void* data, size_t count, long offset) override {
    OpenFile* f = Get(handle);
    long result = -1;
    // Goes straight to the offset, without regard to append mode and without moving the position.
    if (f && offset >= 0) result = Store(*f, static_cast<size_t>(offset), data, count);
    calls.push_back(Line("write", handle, static_cast<long>(count), result) + " at " +
                    std::to_string(offset));
    return result;
  }
  long Seek(int handle, long offset, int whence) override {
    OpenFile* f = Get(handle);
    long result = -1;
    if (f) {
      long base = whence == platform::kSeekSet   ? 0
                  : whence == platform::kSeekCur ? static_cast<long>(f->pos)
                                                 : static_cast<long>(files[f->path].size());
      // A target past the end is allowed, and a later write there fills the gap with zeros. A
      // negative one fails and leaves the position as it was.
      if (base + offset >= 0) {
        f->pos = static_cast<size_t>(base + offset);
        result = base + offset;
      }
    }
    calls.push_back("seek " + std::to_string(handle) + " " + std::to_string(offset) + " " +
                    std::to_string(whence) + " -> " + std::to_string(result));
    return result;
  }
  int Close(int handle) override {
    OpenFile* f = Get(handle);
    int result = f && !fail_close ? 0 : -1;
    // The slot is freed even when fail_close makes the result -1, so the number can be given out
    // again.
    if (f) f->open = false;
    calls.push_back("close " + std::to_string(handle) + " -> " + std::to_string(result));
    return result;
  }
  int Remove(std::string_view path) override {
    auto it = files.find(path);
    if (it == files.end()) return -1;
    files.erase(it);
    return 0;
  }
  int Rename(std::string_view from, std::string_view to) override {
    auto it = files.find(from);
    // An existing target is never overwritten, so renaming a file to its own name fails as well.
    if (it == files.end() || files.count(std::string(to))) return -1;
    // Inserting into a std::map leaves iterators valid, so `it` can still be read here.
    files[std::string(to)] = it->second;
    files.erase(std::string(from));
    return 0;
  }
  long FileSize(std::string_view path) override {
    auto it = files.find(path);
    return it == files.end() ? -1 : static_cast<long>(it->second.size());
  }
  int Truncate(std::string_view path) override {
    auto it = files.find(path);
    if (it == files.end()) return -1;
    it->second.clear();
    return 0;
  }
  int Resize(int handle, long length) override {
    OpenFile* f = Get(handle);
    int result = f && length >= 0 ? 0 : -1;
    // Growing adds zero bytes; the position of the handle is not moved.
    if (result == 0) files[f->path].resize(static_cast<size_t>(length));
    calls.push_back("resize " + std::to_string(handle) + " " + std::to_string(length) + " -> " +
                    std::to_string(result));
    return result;
  }
  bool IsDirectory(std::string_view) override { return false; }
  bool FindFirst(std::string_view pattern, uint8_t, platform::FindEntry& out) override {
    find_patterns.emplace_back(pattern);
    // Each search starts the list over. The pattern is only recorded, not matched, so a test lists
    // just the entries it wants found.
    find_next_ = 0;
    return FindNext(out);
  }
  bool FindNext(platform::FindEntry& out) override {
    if (find_next_ >= find_entries.size()) return false;
    out = find_entries[find_next_++];
    return true;
  }
  void FindClose() override { ++find_closes; }
  std::string HostPath(std::string_view path) override { return std::string(path); }

  // The bytes of a file as a string, for whole-value comparisons.
  std::string Contents(std::string_view path) const {
    auto it = files.find(path);
    // A missing file and an empty one both give "", so use FileSize to tell them apart.
    return it == files.end() ? std::string() : std::string(it->second.begin(), it->second.end());
  }
  void Put(std::string_view path, std::string_view bytes) {
    // Replaces the whole contents without a handle, so write_limit is not used up and nothing is
    // recorded.
    files[std::string(path)] = std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  // The recorded calls since the last TakeCalls, joined by "; ".
  std::string TakeCalls() {
    std::string joined;
    for (const std::string& c : calls) joined += (joined.empty() ? "" : "; ") + c;
    calls.clear();
    return joined;
  }

 private:
  struct OpenFile {
    std::string path;
    size_t pos = 0;
    bool open = false;
    bool append = false;
  };
  // The pointer goes into open_ and is good only until an Open enlarges that vector. Null stands
  // for a number out of range or already closed.
  OpenFile* Get(int handle) {
    if (handle < 0 || handle >= static_cast<int>(open_.size())) return nullptr;
    OpenFile& f = open_[static_cast<size_t>(handle)];
    return f.open ? &f : nullptr;
  }
  // Writes up to `count` bytes at `pos` (fewer under write_limit); the number written.
  long Store(const OpenFile& f, size_t pos, const void* data, size_t count) {
    size_t n = count;
    if (write_limit >= 0) {
      n = std::min(n, static_cast<size_t>(write_limit));
      // Used up by this one write: with a limit of 10, a 190-byte write stores 10 bytes and the
      // next is unlimited.
      write_limit = -1;
    }
    std::vector<uint8_t>& bytes = files[f.path];
    // Grows the file only when the write passes its end; a write inside it keeps the bytes that
    // follow.
    if (bytes.size() < pos + n) bytes.resize(pos + n);
    if (n > 0) std::memcpy(bytes.data() + pos, data, n);
    return static_cast<long>(n);
  }
  static std::string Line(const char* what, int handle, long count, long result) {
    return std::string(what) + " " + std::to_string(handle) + " " + std::to_string(count) + " -> " +
           std::to_string(result);
  }
  // Indexed by handle number; slots 0 to 2 exist but are never opened.
  std::vector<OpenFile> open_;
  size_t find_next_ = 0;
};

}  // namespace tarkel::testing

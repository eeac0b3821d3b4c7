// A FileSystem for tests that forwards to another one and makes chosen calls fail: "the 5th
// open fails", "every rename fails", "writes to 1.MSG fail", "the disk fills after 100
// bytes", "no more than 3 files open at once".
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tarkel::platform::testing {

enum class Call {
  kOpen, kRead, kWrite, kSeek, kClose, kRemove, kRename, kFileSize, kTruncate,
  kIsDirectory, kFindFirst, kFindNext, kResize,
};

class FailingFileSystem : public FileSystem {
 public:
  explicit FailingFileSystem(FileSystem& inner) : inner_(inner) {}

  // The nth call (from 1) of `call` fails. With `path_part`, only calls on paths that hold it
  // (ignoring case) are counted; a handle call is on the path its handle was opened with, a
  // rename on both of its paths.
  void FailNth(Call call, int n, std::string_view path_part = "");
  // The nth call and every later one fail.
  void FailFrom(Call call, int n, std::string_view path_part = "");
  // After `bytes` bytes have been written in total, writes fail; the write that crosses the
  // limit writes only what fits and reports that count (-1 when nothing fits). A positional
  // write over bytes the file already has needs no room for them, as on a real disk.
  void FailWritesAfter(size_t bytes) { write_limit_ = bytes; has_write_limit_ = true; }
  // Opens fail (as when the process is out of descriptors) while `count` files opened
  // through this wrapper are open.
  void LimitOpenHandles(int count) { open_limit_ = count; }
  // Stops all failing.
  void Heal();

  // How many calls of `call` were made so far, failed ones included.
  int Calls(Call call) const;
  // Handles opened through this wrapper and not yet closed.
  int OpenHandles() const { return static_cast<int>(handle_paths_.size()); }

  int Open(std::string_view path, OpenMode mode) override;
  long Read(int handle, void* buffer, size_t count) override;
  long Write(int handle, const void* data, size_t count) override;
  long Seek(int handle, long offset, int whence) override;
  // Counted and failed as reads and writes; the disk fills the same way.
  long ReadAt(int handle, void* buffer, size_t count, long offset) override;
  long WriteAt(int handle, const void* data, size_t count, long offset) override;
  int Close(int handle) override;
  int Remove(std::string_view path) override;
  int Rename(std::string_view from, std::string_view to) override;
  int Replace(std::string_view from, std::string_view to) override;  // fails as a rename
  long FileSize(std::string_view path) override;
  int Truncate(std::string_view path) override;
  int Resize(int handle, long length) override;
  RemoveBlock WhyCannotRemove(std::string_view path) override {
    return inner_.WhyCannotRemove(path);
  }
  bool IsDirectory(std::string_view path) override;
  bool FindFirst(std::string_view pattern, uint8_t attributes, FindEntry& out) override;
  bool FindNext(FindEntry& out) override;
  void FindClose() override { inner_.FindClose(); }
  std::string HostPath(std::string_view path) override { return inner_.HostPath(path); }
  int FlushFile(int handle) override { return inner_.FlushFile(handle); }
  int FlushPath(std::string_view path) override { return inner_.FlushPath(path); }
  std::optional<uint64_t> WholeFlushGroup(std::string_view path) override {
    return inner_.WholeFlushGroup(path);
  }
  int FlushFileSystem(std::string_view path) override { return inner_.FlushFileSystem(path); }
  void SetFlushing(bool on) override { inner_.SetFlushing(on); }
  bool Flushing() const override { return inner_.Flushing(); }

 private:
  struct Rule {
    Call call;
    int first;
    bool and_later;
    std::string path_part;  // lower case
    int seen = 0;
  };

  // Counts the call and tells whether it must fail.
  bool ShouldFail(Call call, std::string_view path, std::string_view other_path = "");
  // What of `count` bytes, the first `reused` of which go over bytes the file has, the disk
  // still takes (errno set when not all); false when a rule fails the write or nothing fits.
  bool AllowWrite(int handle, size_t& count, size_t reused);
  std::string PathOf(int handle) const;

  FileSystem& inner_;
  std::vector<Rule> rules_;
  std::map<Call, int> calls_;
  std::map<int, std::string> handle_paths_;
  std::string search_pattern_;
  bool has_write_limit_ = false;
  size_t write_limit_ = 0;
  size_t written_ = 0;
  int open_limit_ = -1;
};

}  // namespace tarkel::platform::testing

// A forwarding file system that fails chosen calls.
#include "platform/testing/failing_file_system.h"

#include <algorithm>
#include <cerrno>

#include "platform/find_file.h"

namespace tarkel::platform::testing {

// Passes file calls on to inner_ unless a rule or a limit makes them fail with errno set. FailNth
// and FailFrom add rules, and the forwarding methods ask ShouldFail, which counts the call and
// tries the rules, before they reach inner_. Calls that carry only a handle get their path from
// handle_paths_, which Open fills and Close empties. The open and write limits are tested after
// the rules; written_ is the running total that the write limit is measured against.
void FailingFileSystem::FailNth(Call call, int n, std::string_view path_part) {
  rules_.push_back(Rule{call, n, false, LowerAscii(path_part)});
}

void FailingFileSystem::FailFrom(Call call, int n, std::string_view path_part) {
  rules_.push_back(Rule{call, n, true, LowerAscii(path_part)});
}

// The counts in calls_, the total in written_ and the handle paths stay, so files still open can
// match rules added later.
void FailingFileSystem::Heal() {
  rules_.clear();
  has_write_limit_ = false;
  open_limit_ = -1;
}

int FailingFileSystem::Calls(Call call) const {
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

bool FailingFileSystem::ShouldFail(Call call, std::string_view path, std::string_view other_path) {
  // Counted before any rule is tried, so Calls includes failed calls and those that no rule
  // concerns.
  ++calls_[call];
  const std::string lower = LowerAscii(path);
  const std::string other = LowerAscii(other_path);
  bool fail = false;
  // The loop does not stop at the first failure, because each matching rule must count the call.
  // With rules for write 1 and write 2, the second rule would otherwise miss the first write and
  // fire one late.
  for (Rule& r : rules_) {
    if (r.call != call) continue;
    // An empty path_part matches any path; otherwise either path may contain it, so a rename
    // matches by its source or its target.
    if (!r.path_part.empty() && lower.find(r.path_part) == std::string::npos &&
        other.find(r.path_part) == std::string::npos) {
      continue;
    }
    ++r.seen;
    if (r.seen == r.first || (r.and_later && r.seen > r.first)) fail = true;
  }
  if (fail) errno = EIO;
  return fail;
}

std::string FailingFileSystem::PathOf(int handle) const {
  auto it = handle_paths_.find(handle);
  // An unknown handle gives an empty path, which only rules without a path_part match.
  return it == handle_paths_.end() ? std::string() : it->second;
}

int FailingFileSystem::Open(std::string_view path, OpenMode mode) {
  if (ShouldFail(Call::kOpen, path)) return -1;
  // A negative limit means none; 0 refuses every open.
  if (open_limit_ >= 0 && OpenHandles() >= open_limit_) {
    errno = EMFILE;
    return -1;
  }
  const int handle = inner_.Open(path, mode);
  if (handle >= 0) handle_paths_[handle] = std::string(path);
  return handle;
}

long FailingFileSystem::Read(int handle, void* buffer, size_t count) {
  if (ShouldFail(Call::kRead, PathOf(handle))) return -1;
  return inner_.Read(handle, buffer, count);
}

bool FailingFileSystem::AllowWrite(int handle, size_t& count, size_t reused) {
  if (ShouldFail(Call::kWrite, PathOf(handle))) return false;
  // Testing count > reused first keeps the unsigned subtraction from wrapping.
  if (has_write_limit_ && count > reused && written_ + (count - reused) > write_limit_) {
    // With a limit of 100, 90 written, count 30 and reused 5, the 25 new bytes do not fit: room is
    // 5 + 10, and count is cut to 15 for a short write. Only when room is 0 does the call fail.
    const size_t room = reused + (write_limit_ - written_);
    errno = ENOSPC;
    if (room == 0) return false;
    count = room;
  }
  return true;
}

long FailingFileSystem::Write(int handle, const void* data, size_t count) {
  if (!AllowWrite(handle, count, 0)) return -1;
  const long n = inner_.Write(handle, data, count);
  if (n > 0) written_ += static_cast<size_t>(n);
  return n;
}

// The size is asked of inner_ directly, so it neither adds to the kFileSize count nor sets off a
// rule for it.
long FailingFileSystem::WriteAt(int handle, const void* data, size_t count, long offset) {
  // Bytes written over bytes the file has already take no room.
  const long size = has_write_limit_ ? inner_.FileSize(PathOf(handle)) : -1;
  // For a file of 100 bytes, 30 bytes at offset 90 reuse 10 and need room for 20. At or past the
  // end nothing is reused.
  const size_t reused =
      offset >= 0 && size > offset ? std::min(count, static_cast<size_t>(size - offset)) : 0;
  if (!AllowWrite(handle, count, reused)) return -1;
  const long n = inner_.WriteAt(handle, data, count, offset);
  if (n > 0 && static_cast<size_t>(n) > reused) written_ += static_cast<size_t>(n) - reused;
  return n;
}

long FailingFileSystem::ReadAt(int handle, void* buffer, size_t count, long offset) {
  if (ShouldFail(Call::kRead, PathOf(handle))) return -1;
  return inner_.ReadAt(handle, buffer, count, offset);
}

long FailingFileSystem::Seek(int handle, long offset, int whence) {
  if (ShouldFail(Call::kSeek, PathOf(handle))) return -1;
  return inner_.Seek(handle, offset, whence);
}

int FailingFileSystem::Close(int handle) {
  // The path must be looked up before the erase, or rules with a path_part could not match a
  // close.
  const bool fail = ShouldFail(Call::kClose, PathOf(handle));
  handle_paths_.erase(handle);
  // The handle is released either way, so a failed close leaks nothing.
  const int result = inner_.Close(handle);
  return fail ? -1 : result;
}

int FailingFileSystem::Remove(std::string_view path) {
  if (ShouldFail(Call::kRemove, path)) return -1;
  return inner_.Remove(path);
}

int FailingFileSystem::Rename(std::string_view from, std::string_view to) {
  if (ShouldFail(Call::kRename, from, to)) return -1;
  return inner_.Rename(from, to);
}

int FailingFileSystem::Replace(std::string_view from, std::string_view to) {
  // Replace shares kRename, so the two are counted together and one rule covers both.
  if (ShouldFail(Call::kRename, from, to)) return -1;
  return inner_.Replace(from, to);
}

long FailingFileSystem::FileSize(std::string_view path) {
  if (ShouldFail(Call::kFileSize, path)) return -1;
  return inner_.FileSize(path);
}

int FailingFileSystem::Truncate(std::string_view path) {
  if (ShouldFail(Call::kTruncate, path)) return -1;
  return inner_.Truncate(path);
}

int FailingFileSystem::Resize(int handle, long length) {
  if (ShouldFail(Call::kResize, PathOf(handle))) return -1;
  return inner_.Resize(handle, length);
}

bool FailingFileSystem::IsDirectory(std::string_view path) {
  // An injected failure looks like "not a directory"; only errno tells them apart.
  if (ShouldFail(Call::kIsDirectory, path)) return false;
  return inner_.IsDirectory(path);
}

bool FailingFileSystem::FindFirst(std::string_view pattern, uint8_t attributes, FindEntry& out) {
  // Kept even if this call fails, since FindNext has no path of its own: its rules match the
  // search pattern, not the names found.
  search_pattern_ = std::string(pattern);
  if (ShouldFail(Call::kFindFirst, pattern)) {
    inner_.FindClose();
    out = FindEntry{};
    return false;
  }
  return inner_.FindFirst(pattern, attributes, out);
}

bool FailingFileSystem::FindNext(FindEntry& out) {
  if (ShouldFail(Call::kFindNext, search_pattern_)) {
    // Closing the search in inner_ makes the injected failure end it, and the cleared entry leaves
    // no earlier result in out.
    inner_.FindClose();
    out = FindEntry{};
    return false;
  }
  return inner_.FindNext(out);
}

}  // namespace tarkel::platform::testing

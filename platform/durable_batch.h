// The files and folders changed since the last flush point, made durable together at the next
// one: a single call where the work that must not be lost to a power cut is done, before
// anything that relies on it (removing what it came from, a mark that says it is done).
//
// Where a folder's file system flushes everything written on it in one request, the batch
// keeps no more than that the folder changed, and the flush point makes one such request per
// file system. Elsewhere (FUSE) it keeps the path of each changed file, to flush each file,
// then each folder whose names changed, then the files that tell about the others.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tarkel::platform {

// The folder holding `path` as the file system's path operations take it: "." for a plain
// name, "C:" for one on a drive's current folder, "/" for one in the root. A view into `path`
// (or of ".").
std::string_view FolderOf(std::string_view path);

class DurableBatch {
 public:
  explicit DurableBatch(FileSystem& files) : files_(files) {}

  // The bytes of the file at `path` changed (written, or stored through a mapping).
  void Wrote(std::string_view path) { Note(path, /*bytes=*/true, /*names=*/false); }
  // A name at `path` was made, removed, or renamed to or from: the names of its folder changed.
  void Named(std::string_view path) { Note(path, /*bytes=*/false, /*names=*/true); }
  // A file made (or cut and written again) at `path`.
  void Created(std::string_view path) { Note(path, /*bytes=*/true, /*names=*/true); }
  // The bytes of a file that tells about the others (a ring of their keys) changed: where each
  // file is flushed on its own, it is flushed after them and their folders, so that it never
  // names a file that a power cut can still take away.
  void WroteLast(std::string_view path);
  bool empty() const { return changed_ == 0; }

  // The flush point: everything recorded becomes durable, then the records start anew. A file
  // gone since it was recorded is no concern: its folder records that. 0, or -1 with errno
  // set and failed_path() naming the folder or file that could not be flushed; the records are
  // then kept.
  int Flush();
  const std::string& failed_path() const { return failed_path_; }

 private:
  struct Folder {
    // The file system's number where one request flushes all of it (asked once per folder).
    std::optional<uint64_t> whole;
    bool changed = false;  // something in it changed since the last flush point
    bool named = false;    // names in it changed
    // The changed files, kept only where `whole` is none; those flushed after the others.
    std::set<std::string> files;
    std::set<std::string> last_files;
  };

  void Note(std::string_view path, bool bytes, bool names);
  Folder& FolderAt(std::string_view folder);

  FileSystem& files_;
  std::map<std::string, Folder, std::less<>> folders_;
  // The folder recorded last, looked up again without a search (a run writes many files in
  // one folder after another).
  std::string_view last_name_;
  Folder* last_ = nullptr;
  size_t changed_ = 0;  // folders with changed set
  std::string failed_path_;
};

}  // namespace tarkel::platform

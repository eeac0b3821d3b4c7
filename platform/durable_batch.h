// The files and folders changed since the last flush point, made durable together at the next
// one: a single call where the work that must not be lost to a power cut is done, before
// anything that relies on it (removing what it came from, a mark that says it is done).
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tarkel::platform {

// The folder holding `path` as the file system's path operations take it: "." for a plain
// name, "C:" for one on a drive's current folder, "/" for one in the root.
std::string FolderOf(std::string_view path);

class DurableBatch {
 public:
  explicit DurableBatch(FileSystem& files) : files_(files) {}

  // The bytes of the file at `path` changed (written, or stored through a mapping).
  void Wrote(std::string_view path) { files_changed_.emplace(path); }
  // A name at `path` was made, removed, or renamed to or from: the names of its folder changed.
  void Named(std::string_view path) { folders_changed_.insert(FolderOf(path)); }
  // A file made (or cut and written again) at `path`.
  void Created(std::string_view path) {
    Wrote(path);
    Named(path);
  }
  bool empty() const { return files_changed_.empty() && folders_changed_.empty(); }

  // The flush point: everything recorded becomes durable, then the records start anew. Where
  // the file systems holding the changed folders honour a flush of everything in one request
  // that is all; else each file, then each folder, is flushed (a file gone since is no
  // concern: its folder records that). 0, or -1 with errno set and failed_path() naming what
  // could not be flushed; the records are then kept.
  int Flush();
  const std::string& failed_path() const { return failed_path_; }

 private:
  FileSystem& files_;
  std::set<std::string> files_changed_;
  std::set<std::string> folders_changed_;
  std::string failed_path_;
};

}  // namespace tarkel::platform

// Recording changed files and folders, and flushing them at a flush point.
#include "platform/durable_batch.h"

#include <cerrno>

namespace tarkel::platform {

std::string_view FolderOf(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const bool drive = path.size() >= 2 && path[1] == ':';
  if (slash == std::string_view::npos) return drive ? path.substr(0, 2) : std::string_view(".");
  if (slash == 0 || (drive && slash == 2)) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

DurableBatch::Folder& DurableBatch::FolderAt(std::string_view folder) {
  if (last_ != nullptr && folder == last_name_) return *last_;
  auto at = folders_.find(folder);
  if (at == folders_.end()) {
    at = folders_.emplace(std::string(folder), Folder{}).first;
    at->second.whole = files_.WholeFlushGroup(at->first);
  }
  last_name_ = at->first;  // map keys stay where they are
  last_ = &at->second;
  return *last_;
}

void DurableBatch::Note(std::string_view path, bool bytes, bool names) {
  Folder& folder = FolderAt(FolderOf(path));
  if (!folder.changed) {
    folder.changed = true;
    ++changed_;
  }
  if (names) folder.named = true;
  if (bytes && !folder.whole) folder.files.emplace(path);
}

void DurableBatch::WroteLast(std::string_view path) {
  Note(path, /*bytes=*/false, /*names=*/false);
  Folder& folder = *last_;
  if (!folder.whole) folder.last_files.emplace(path);
}

int DurableBatch::Flush() {
  if (empty()) return 0;
  failed_path_.clear();
  // One request per file system that takes one, for the first changed folder on it.
  std::set<uint64_t> flushed;
  for (const auto& [name, folder] : folders_) {
    if (!folder.changed || !folder.whole || !flushed.insert(*folder.whole).second) continue;
    if (files_.FlushFileSystem(name) != 0) {
      failed_path_ = name;
      return -1;
    }
  }
  // Elsewhere each file, then each folder whose names changed, then the files that tell about
  // the others. A file gone since it was recorded is no concern: its folder records that.
  const auto flush_files = [&](std::set<std::string> Folder::*which) {
    for (const auto& [name, folder] : folders_) {
      if (!folder.changed || folder.whole) continue;
      for (const std::string& file : folder.*which) {
        if (files_.FlushPath(file) != 0 && errno != ENOENT) {
          failed_path_ = file;
          return false;
        }
      }
    }
    return true;
  };
  if (!flush_files(&Folder::files)) return -1;
  for (const auto& [name, folder] : folders_) {
    if (!folder.changed || folder.whole || !folder.named) continue;
    if (files_.FlushPath(name) != 0) {
      failed_path_ = name;
      return -1;
    }
  }
  if (!flush_files(&Folder::last_files)) return -1;
  for (auto& [name, folder] : folders_) {
    folder.changed = folder.named = false;
    folder.files.clear();
    folder.last_files.clear();
  }
  changed_ = 0;
  return 0;
}

}  // namespace tarkel::platform

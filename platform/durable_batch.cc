// Recording changed files and folders, and flushing them at a flush point.
#include "platform/durable_batch.h"

#include <cerrno>

namespace tarkel::platform {

std::string FolderOf(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const bool drive = path.size() >= 2 && path[1] == ':';
  if (slash == std::string_view::npos) return drive ? std::string(path.substr(0, 2)) : ".";
  if (slash == 0 || (drive && slash == 2)) return std::string(path.substr(0, slash + 1));
  return std::string(path.substr(0, slash));
}

int DurableBatch::Flush() {
  if (empty()) return 0;
  failed_path_.clear();
  // The folders of the changed files lead to their file systems as well.
  std::set<std::string> places = folders_changed_;
  for (const std::string& file : files_changed_) places.insert(FolderOf(file));
  bool each = false;
  for (const std::string& place : places) {
    if (!files_.FlushFileSystem(place)) {
      each = true;
      break;
    }
  }
  if (each) {
    for (const std::string& file : files_changed_) {
      if (files_.FlushPath(file) != 0 && errno != ENOENT) {
        failed_path_ = file;
        return -1;
      }
    }
    for (const std::string& folder : folders_changed_) {
      if (files_.FlushPath(folder) != 0) {
        failed_path_ = folder;
        return -1;
      }
    }
  }
  files_changed_.clear();
  folders_changed_.clear();
  return 0;
}

}  // namespace tarkel::platform

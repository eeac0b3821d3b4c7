// The plain way to reach the files of one folder: the folder's path joined with each name.
#include <string>

#include "platform/platform.h"

namespace tarkel::platform {
namespace {

// Serves one folder by putting its path before each name or search pattern and passing the call to
// the file system it came from, whose result is returned unchanged. Nothing is opened or checked
// when the object is made.
class JoinedFolderFiles : public FolderFiles {
 public:
  JoinedFolderFiles(FileSystem& files, std::string_view directory)
      : files_(files), directory_(directory) {}

  int Open(std::string_view name, OpenMode mode) override { return files_.Open(Path(name), mode); }
  int Remove(std::string_view name) override { return files_.Remove(Path(name)); }
  int Rename(std::string_view from, std::string_view to) override {
    return files_.Rename(Path(from), Path(to));
  }
  long FileSize(std::string_view name) override { return files_.FileSize(Path(name)); }
  std::vector<std::string> ListFiles(std::string_view pattern) override {
    return files_.ListFiles(Path(pattern));
  }

 private:
  std::string Path(std::string_view name) const {
    std::string path = directory_;
    path += '/';
    path += name;
    return path;
  }

  // Held by reference: the file system must outlive this object.
  FileSystem& files_;
  std::string directory_;
};

}  // namespace

std::unique_ptr<FolderFiles> FileSystem::OpenFolder(std::string_view directory) {
  return std::make_unique<JoinedFolderFiles>(*this, directory);
}

}  // namespace tarkel::platform

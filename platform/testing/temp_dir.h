// A fresh host directory for one test, removed with everything in it afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarkel::platform::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's absolute host path, without a trailing '/'.
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Path(std::string_view name) const;

  // Writes `bytes` to `name` (relative to the directory), replacing it; makes missing
  // directories on the way.
  void Write(std::string_view name, std::string_view bytes) const;
  // The whole content of `name`; empty when it does not exist.
  std::string Read(std::string_view name) const;
  bool Exists(std::string_view name) const;
  void MakeDir(std::string_view name) const;
  // The names in directory `name` ("" for the top), sorted bytewise.
  std::vector<std::string> List(std::string_view name = "") const;

 private:
  std::string path_;
};

}  // namespace tarkel::platform::testing

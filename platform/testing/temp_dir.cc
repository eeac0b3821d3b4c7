// Temporary test directories on the host.
#include "platform/testing/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tarkel::platform::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would be made at the root.
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += "/tarkel-XXXXXX";
  // mkdtemp replaces the X's in place with a unique ending, so pattern afterwards names the
  // directory it made. Without a directory the run aborts: with path_ empty, Path("a") would be
  // "/a".
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Path(std::string_view name) const {
  std::string p = path_;
  if (!name.empty()) {
    p += '/';
    p += name;
  }
  return p;
}

void TempDir::Write(std::string_view name, std::string_view bytes) const {
  const std::filesystem::path p = Path(name);
  std::error_code ignored;
  std::filesystem::create_directories(p.parent_path(), ignored);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempDir::Read(std::string_view name) const {
  std::ifstream in(Path(name), std::ios::binary);
  // A file that did not open gives a stream already at its end, hence the empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool TempDir::Exists(std::string_view name) const {
  std::error_code ignored;
  // symlink_status does not follow a link, so a dangling one still exists here.
  return std::filesystem::exists(std::filesystem::symlink_status(Path(name), ignored));
}

void TempDir::MakeDir(std::string_view name) const {
  std::error_code ignored;
  std::filesystem::create_directories(Path(name), ignored);
}

std::vector<std::string> TempDir::List(std::string_view name) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Path(name), ec)) {
    names.push_back(e.path().filename().string());
  }
  // directory_iterator gives names in no set order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarkel::platform::testing

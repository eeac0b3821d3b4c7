// Tarkel paths on a POSIX host: separators, drive letters, case-blind names, and the
// directory search.
#include "platform/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/find_file.h"

namespace tarkel::platform {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string Join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return ".";
  return buffer;
}

// The host directory a path starts from, and the part of the path that follows it; false
// for a drive letter that names no host directory. `relative`: the root is the current
// directory.
bool SplitRoot(std::string_view path, std::string& root, std::string_view& rest, bool& relative) {
  relative = false;
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  if (drive) {
    std::string variable = "TARKEL_DRIVE_";
    variable += static_cast<char>(path[0] & ~0x20);  // the letter in upper case
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr || *value == '\0') return false;
    root = value;
    if (root[0] != '/') root = Join(CurrentDirectory(), root);
    rest = path.substr(2);
  } else if (!path.empty() && IsSeparator(path[0])) {
    root = "/";
    rest = path;
  } else {
    root = CurrentDirectory();
    rest = path;
    relative = true;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return true;
}

// The components of `rest`, with "." dropped and ".." taking back the one before it. Above
// the first component, ".." climbs out of a `climbable` root (the current directory) and stays
// at any other (a drive's root, "/").
std::vector<std::string_view> SplitComponents(std::string_view rest, std::string& root,
                                              bool climbable) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::string_view part = rest.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (climbable && root.size() > 1) {
        root.erase(std::max<size_t>(root.rfind('/'), 1));
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  return parts;
}

int OpenFlags(OpenMode mode) {
  switch (mode) {
    case OpenMode::kRead: return O_RDONLY;
    case OpenMode::kReadWrite: return O_RDWR;
    case OpenMode::kCreate: return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::kCreateKeep: return O_WRONLY | O_CREAT;
    case OpenMode::kReadWriteCreate: return O_RDWR | O_CREAT;
    case OpenMode::kAppend: return O_WRONLY | O_CREAT | O_APPEND;
    case OpenMode::kCreateNew: return O_WRONLY | O_CREAT | O_EXCL;
  }
  return O_RDONLY;
}

// Moves `from` to `to` unless `to` exists; the kernel checks that atomically where the
// file system allows it.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  if (link(from.c_str(), to.c_str()) == 0) return unlink(from.c_str());
  if (errno == EEXIST) return -1;
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from.c_str(), to.c_str());
}

}  // namespace

HostLocation PosixFileSystem::Locate(std::string_view path, bool look_up_last) {
  HostLocation where;
  std::string root;
  std::string_view rest;
  bool relative;
  if (path.empty() || !SplitRoot(path, root, rest, relative)) return where;
  where.valid = true;

  const std::vector<std::string_view> parts = SplitComponents(rest, root, relative);
  if (parts.empty()) {  // the root itself
    struct stat st;
    where.host = where.dir = root;
    where.found = where.dir_found = stat(root.c_str(), &st) == 0;
    return where;
  }

  std::string dir = std::move(root);
  bool dir_found = true;
  std::string on_disk;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (dir_found && names_.Find(dir, parts[i], on_disk)) {
      dir = Join(dir, on_disk);
    } else {
      dir_found = false;
      dir = Join(dir, parts[i]);
    }
  }
  where.written = parts.back();
  where.dir_found = dir_found;
  if (dir_found && look_up_last && names_.Find(dir, where.written, on_disk)) {
    where.found = true;
    where.name = on_disk;
  } else {
    where.name = where.written;
  }
  where.host = Join(dir, where.name);
  where.dir = std::move(dir);
  return where;
}

int PosixFileSystem::OpenLocated(const HostLocation& where, OpenMode mode) {
  const int flags = OpenFlags(mode);
  if (!where.valid || where.written.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (mode == OpenMode::kCreateNew && where.found) {
    errno = EEXIST;
    return -1;
  }
  int fd;
  do {
    fd = open(where.host.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (mode == OpenMode::kRead) {
    // Linux lets a directory be opened for reading; a DOS volume does not.
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      close(fd);
      errno = EISDIR;
      return -1;
    }
  }
  if (!where.found) names_.Added(where.dir, where.name);
  return fd;
}

int PosixFileSystem::Open(std::string_view path, OpenMode mode) {
  HostLocation where = Locate(path);
  struct stat st;
  if (mode == OpenMode::kCreateNew && where.found && lstat(where.host.c_str(), &st) != 0 &&
      errno == ENOENT) {
    // Refusing on the word of the cache alone would be wrong when the name has gone.
    names_.ForgetTree(where.dir);
    where = Locate(path);
  }
  int fd = OpenLocated(where, mode);
  if (fd < 0 && errno == ENOENT && where.found) {
    // The cache knew a name that is gone: learn the directory again and retry once.
    names_.ForgetTree(where.dir);
    fd = OpenLocated(Locate(path), mode);
  }
  return fd;
}

long PosixFileSystem::Read(int handle, void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = read(handle, static_cast<char*>(buffer) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<long>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

long PosixFileSystem::Write(int handle, const void* data, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = write(handle, static_cast<const char*>(data) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<long>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

long PosixFileSystem::Seek(int handle, long offset, int whence) {
  int how;
  switch (whence) {
    case kSeekSet: how = SEEK_SET; break;
    case kSeekCur: how = SEEK_CUR; break;
    case kSeekEnd: how = SEEK_END; break;
    default: errno = EINVAL; return -1;
  }
  const off_t at = lseek(handle, static_cast<off_t>(offset), how);
  return at < 0 ? -1 : static_cast<long>(at);
}

int PosixFileSystem::Close(int handle) { return close(handle) == 0 ? 0 : -1; }

int PosixFileSystem::Remove(std::string_view path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const HostLocation where = Locate(path);
    if (!where.valid || where.written.empty()) return -1;
    if (unlink(where.host.c_str()) == 0) {
      names_.Removed(where.dir, where.name);
      return 0;
    }
    if (errno != ENOENT || !where.found) return -1;
    names_.ForgetTree(where.dir);
  }
  return -1;
}

int PosixFileSystem::Rename(std::string_view from, std::string_view to) {
  const HostLocation source = Locate(from);
  const HostLocation target = Locate(to);
  if (!source.valid || source.written.empty() || !target.valid || target.written.empty()) {
    return -1;
  }
  if (target.found) {  // in whatever letter case
    errno = EEXIST;
    return -1;
  }
  if (RenameNoReplace(source.host, target.host) != 0) {
    if (errno == ENOENT) names_.ForgetTree(source.dir);
    return -1;
  }
  names_.ForgetTree(source.host);  // it may have been a directory
  names_.Removed(source.dir, source.name);
  names_.Added(target.dir, target.name);
  return 0;
}

long PosixFileSystem::FileSize(std::string_view path) {
  const HostLocation where = Locate(path);
  struct stat st;
  if (!where.valid || where.written.empty() || stat(where.host.c_str(), &st) != 0 ||
      S_ISDIR(st.st_mode)) {
    return -1;
  }
  return static_cast<long>(st.st_size);
}

int PosixFileSystem::Truncate(std::string_view path) {
  const HostLocation where = Locate(path);
  if (!where.valid || where.written.empty()) return -1;
  return truncate(where.host.c_str(), 0) == 0 ? 0 : -1;
}

bool PosixFileSystem::IsDirectory(std::string_view path) {
  const HostLocation where = Locate(path);
  struct stat st;
  return where.valid && stat(where.host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PosixFileSystem::FindFirst(std::string_view pattern, uint8_t attributes, FindEntry& out) {
  FindClose();
  const HostLocation where = Locate(pattern, /*look_up_last=*/false);
  if (!where.dir_found || where.written.empty()) return FindNext(out);

  // A search lists the directory anyway; the listing also refreshes the name cache.
  struct stat st;
  DIR* d = stat(where.dir.c_str(), &st) == 0 ? opendir(where.dir.c_str()) : nullptr;
  if (d == nullptr) return FindNext(out);
  const bool with_directories = (attributes & kAttrDirectory) != 0;
  std::vector<std::string> all;
  std::vector<std::string> matches;
  while (const struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    all.emplace_back(e->d_name);
    if (e->d_type == DT_DIR && !with_directories) continue;
    if (WildcardMatch(where.written, e->d_name)) matches.emplace_back(e->d_name);
  }
  closedir(d);
  names_.Fill(where.dir, all, st.st_mtim);

  std::sort(matches.begin(), matches.end(),
            [](const std::string& a, const std::string& b) { return NameOrderLess(a, b); });
  search_.active = true;
  search_.with_directories = with_directories;
  search_.dir = where.dir;
  search_.names = std::move(matches);
  search_.next = 0;
  return FindNext(out);
}

bool PosixFileSystem::FindNext(FindEntry& out) {
  while (search_.active && search_.next < search_.names.size()) {
    const std::string& name = search_.names[search_.next++];
    struct stat st;
    // An entry removed since the search started is passed over, as a live search would.
    if (stat(Join(search_.dir, name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!search_.with_directories) continue;
      out.attributes = kAttrDirectory;
      out.size = 0;
    } else if (S_ISREG(st.st_mode)) {
      out.attributes = kAttrArchive;
      out.size = st.st_size > static_cast<off_t>(UINT32_MAX) ? UINT32_MAX
                                                            : static_cast<uint32_t>(st.st_size);
    } else {
      continue;  // devices, pipes and sockets have no place on a DOS volume
    }
    out.name = name;
    return true;
  }
  FindClose();
  out = FindEntry{};
  return false;
}

void PosixFileSystem::FindClose() { search_ = Search{}; }

std::string PosixFileSystem::HostPath(std::string_view path) {
  const HostLocation where = Locate(path);
  if (where.valid) return where.host;
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace tarkel::platform

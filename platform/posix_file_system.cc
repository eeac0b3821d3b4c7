// Tarkel paths on a POSIX host: separators, drive letters, case-blind names, and the
// directory search.
#include "platform/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/find_file.h"
#include "platform/posix_host.h"

namespace tarkel::platform {
namespace {

// statfs(2)'s f_type of a FUSE mount: syncfs(2) returns 0 there without reaching the file system.
constexpr long kFuseMagic = 0x65735546;

int FsyncDescriptor(int fd) {
  int result;
  do {
    result = fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : -1;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// `dir` + "/" + `name` for an absolute directory (the cache's keys).
std::string Join(const std::string& dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The same for a path handed to the system, where "" is the current directory.
void Append(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
}

std::string TrimSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The components of `rest`, with "." dropped and ".." taking back the one before it. Above
// the first component, ".." climbs out of a `climbable` root (the current directory), counted
// in `ups`, and stays at any other (a drive's root, "/").
std::vector<std::string_view> SplitComponents(std::string_view rest, bool climbable, int& ups) {
  std::vector<std::string_view> parts;
  ups = 0;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::string_view part = rest.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (climbable) {
        ++ups;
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

PosixFileSystem::PosixFileSystem() : host_(ProcessHost()) {}

const std::string& PosixFileSystem::CurrentDirectory() {
  if (cwd_.empty()) ReadCurrentDirectory();
  return cwd_;
}

bool PosixFileSystem::SameCurrentDirectory() {
  return cwd_fresh_ || ReadCurrentDirectory();
}

bool PosixFileSystem::ReadCurrentDirectory() {
  cwd_fresh_ = true;
  char buffer[PATH_MAX];
  // Without a name for it (it was removed), "." still serves the system calls.
  const char* now = getcwd(buffer, sizeof buffer) != nullptr ? buffer : ".";
  if (cwd_ == now) return true;
  cwd_ = now;
  return false;
}

bool PosixFileSystem::SplitRoot(std::string_view path, Root& root) {
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  if (drive) {
    std::string variable = "TARKEL_DRIVE_";
    variable += static_cast<char>(path[0] & ~0x20);  // the letter in upper case
    const std::optional<std::string> value = host_.Variable(variable);
    if (!value || value->empty()) return false;
    root.path = TrimSlashes(*value);
    root.relative = root.path[0] != '/';
    root.key = root.relative ? Join(CurrentDirectory(), root.path) : root.path;
    root.rest = path.substr(2);
  } else if (!path.empty() && IsSeparator(path[0])) {
    root.key.assign(1, '/');
    root.path = root.key;
    root.rest = path;
  } else {
    root.key = CurrentDirectory();
    root.relative = root.climbable = true;
    root.rest = path;
  }
  return true;
}

HostLocation PosixFileSystem::Locate(std::string_view path, bool look_up_last) {
  HostLocation where;
  cwd_fresh_ = false;
  // A second try starts from the current directory just read, so it cannot fail the same way.
  for (int attempt = 0; attempt < 2 && !TryLocate(path, look_up_last, where); ++attempt) {
  }
  return where;
}

NameCache::Answer PosixFileSystem::LookUp(const std::string& dir, bool relative,
                                          std::string_view name, std::string& on_disk,
                                          EntryKind* kind) {
  NameCache::Answer answer = names_.Find(dir, name, on_disk, kind);
  if (answer != NameCache::Answer::kNotListed) return answer;
  // `dir` is about to be listed under a key built from cwd_: make sure that is where we are.
  if (relative && !SameCurrentDirectory()) return NameCache::Answer::kNotListed;
  if (!names_.Load(dir)) return NameCache::Answer::kMissing;
  return names_.Find(dir, name, on_disk, kind);
}

bool PosixFileSystem::TryLocate(std::string_view path, bool look_up_last, HostLocation& where) {
  where = HostLocation{};
  Root root;
  if (path.empty() || !SplitRoot(path, root)) return true;
  where.valid = true;
  where.relative = root.relative;

  int ups;
  const std::vector<std::string_view> parts = SplitComponents(root.rest, root.climbable, ups);
  std::string dir = std::move(root.key);
  std::string dir_path = std::move(root.path);
  for (; ups > 0; --ups) {
    if (dir.size() > 1) dir.erase(std::max<size_t>(dir.rfind('/'), 1));
    Append(dir_path, "..");
  }
  if (parts.empty()) {  // the root itself
    where.host = where.dir = dir;
    where.path = where.dir_path = dir_path.empty() ? "." : dir_path;
    struct stat st;
    where.found = where.dir_found = stat(where.path.c_str(), &st) == 0;
    if (where.found) where.kind = S_ISDIR(st.st_mode) ? EntryKind::kDirectory : EntryKind::kFile;
    return true;
  }

  bool dir_found = true;
  std::string on_disk;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string_view name = parts[i];
    if (dir_found) {
      switch (LookUp(dir, root.relative, name, on_disk, nullptr)) {
        case NameCache::Answer::kFound: name = on_disk; break;
        case NameCache::Answer::kMissing:
          // Our own directories are all known: one that is not may have been made by
          // someone else since (rare, so the directory's time may be asked).
          if (names_.Refresh(dir, /*even_after_ours=*/true) &&
              names_.Find(dir, name, on_disk) == NameCache::Answer::kFound) {
            name = on_disk;
          } else {
            dir_found = false;
          }
          break;
        case NameCache::Answer::kNotListed: return false;  // the current directory moved
      }
    }
    dir = Join(dir, name);
    Append(dir_path, name);
  }
  where.written = parts.back();
  where.dir_found = dir_found;
  where.name = where.written;
  if (dir_found && look_up_last) {
    switch (LookUp(dir, root.relative, where.written, on_disk, &where.kind)) {
      case NameCache::Answer::kFound:
        where.found = true;
        where.name = on_disk;
        break;
      case NameCache::Answer::kMissing: break;
      case NameCache::Answer::kNotListed: return false;
    }
  }
  where.host = Join(dir, where.name);
  where.path = dir_path;
  Append(where.path, where.name);
  where.dir = std::move(dir);
  where.dir_path = dir_path.empty() ? "." : std::move(dir_path);
  return true;
}

bool PosixFileSystem::Recheck(const HostLocation& where, bool missing_too) {
  if (!where.valid || where.written.empty()) return false;
  // The cache said there is no such name and the system agreed: with `missing_too`, make
  // sure nobody made it in another letter case meanwhile.
  if (where.dir_found && !where.found && !missing_too) return false;
  const int saved = errno;
  bool again = false;
  if (where.relative && !SameCurrentDirectory()) again = true;
  if (where.found) {  // a name we knew has gone: learn the directory again
    names_.ForgetTree(where.dir);
    again = true;
  } else if (where.dir_found && names_.Refresh(where.dir, /*even_after_ours=*/false)) {
    again = true;
  }
  errno = saved;
  return again;
}

int PosixFileSystem::OpenLocated(const HostLocation& where, OpenMode mode) {
  if (!where.valid || where.written.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Linux lets a directory be opened for reading; a DOS volume does not.
  if (mode == OpenMode::kRead && where.found && where.kind == EntryKind::kDirectory) {
    errno = EISDIR;
    return -1;
  }
  int fd;
  do {
    fd = open(where.path.c_str(), OpenFlags(mode) | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (mode == OpenMode::kRead && !(where.found && where.kind == EntryKind::kFile)) {
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      close(fd);
      errno = EISDIR;
      return -1;
    }
  }
  if (!where.found) {
    if (mode == OpenMode::kRead || mode == OpenMode::kReadWrite) {
      names_.Noticed(where.dir, where.name, EntryKind::kFile);
    } else {
      names_.Added(where.dir, where.name, EntryKind::kFile);
    }
  }
  return fd;
}

int PosixFileSystem::Open(std::string_view path, OpenMode mode) {
  HostLocation where = Locate(path);
  for (int attempt = 0;; ++attempt) {
    if (mode == OpenMode::kCreateNew && where.found) {
      // Refusing on the word of the cache alone would be wrong when the name has gone.
      struct stat st;
      if (lstat(where.path.c_str(), &st) == 0 || errno != ENOENT || attempt > 0 ||
          !Recheck(where, false)) {
        errno = EEXIST;
        return -1;
      }
    } else {
      const int fd = OpenLocated(where, mode);
      const bool must_exist = mode == OpenMode::kRead || mode == OpenMode::kReadWrite;
      if (fd >= 0 || errno != ENOENT || attempt > 0 || !Recheck(where, must_exist)) return fd;
    }
    where = Locate(path);
  }
}

namespace {

// Reads `count` bytes with `call(done, wanted)` (read() or pread() of the part still wanted),
// again after an interruption; a file gives less than asked only at its end, so a short read
// ends the loop without a second call to hear that again.
template <typename Call>
long ReadLoop(size_t count, Call call) {
  size_t done = 0;
  while (done < count) {
    const size_t wanted = count - done;
    const ssize_t n = call(done, wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<long>(done) : -1;
    }
    done += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < wanted) break;
  }
  return static_cast<long>(done);
}

// Writes `count` bytes with `call(done, wanted)` (write() or pwrite()), until all are written
// or the file takes no more.
template <typename Call>
long WriteLoop(size_t count, Call call) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = call(done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<long>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

}  // namespace

long PosixFileSystem::Read(int handle, void* buffer, size_t count) {
  return ReadLoop(count, [&](size_t done, size_t wanted) {
    return read(handle, static_cast<char*>(buffer) + done, wanted);
  });
}

long PosixFileSystem::Write(int handle, const void* data, size_t count) {
  return WriteLoop(count, [&](size_t done, size_t wanted) {
    return write(handle, static_cast<const char*>(data) + done, wanted);
  });
}

long PosixFileSystem::ReadAt(int handle, void* buffer, size_t count, long offset) {
  if (offset < 0) return -1;
  return ReadLoop(count, [&](size_t done, size_t wanted) {
    return pread(handle, static_cast<char*>(buffer) + done, wanted,
                 static_cast<off_t>(offset) + static_cast<off_t>(done));
  });
}

long PosixFileSystem::WriteAt(int handle, const void* data, size_t count, long offset) {
  if (offset < 0) return -1;
  return WriteLoop(count, [&](size_t done, size_t wanted) {
    return pwrite(handle, static_cast<const char*>(data) + done, wanted,
                  static_cast<off_t>(offset) + static_cast<off_t>(done));
  });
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
  for (int attempt = 0;; ++attempt) {
    const HostLocation where = Locate(path);
    if (!where.valid || where.written.empty()) return -1;
    if (unlink(where.path.c_str()) == 0) {
      names_.Removed(where.dir, where.name);
      return 0;
    }
    // Removing what is not there is common (a scan clears old temporary names), and the
    // cache knows every name we made: no second look for a missing one.
    if (errno != ENOENT || attempt > 0 || !Recheck(where, false)) return -1;
  }
}

int PosixFileSystem::Rename(std::string_view from, std::string_view to) {
  for (int attempt = 0;; ++attempt) {
    const HostLocation source = Locate(from);
    const HostLocation target = Locate(to);
    if (!source.valid || source.written.empty() || !target.valid || target.written.empty()) {
      return -1;
    }
    if (target.found) {  // in whatever letter case
      struct stat st;
      if (lstat(target.path.c_str(), &st) == 0 || errno != ENOENT || attempt > 0 ||
          !Recheck(target, false)) {
        errno = EEXIST;
        return -1;
      }
      continue;
    }
    if (RenameNoReplace(source.path, target.path) == 0) {
      names_.ForgetTree(source.host);  // it may have been a directory
      names_.Removed(source.dir, source.name);
      names_.Added(target.dir, target.name, source.found ? source.kind : EntryKind::kUnknown);
      return 0;
    }
    if (errno != ENOENT || attempt > 0) return -1;
    const bool source_stale = Recheck(source, true);
    if (!Recheck(target, false) && !source_stale) return -1;
  }
}

int PosixFileSystem::Replace(std::string_view from, std::string_view to) {
  for (int attempt = 0;; ++attempt) {
    const HostLocation source = Locate(from);
    const HostLocation target = Locate(to);
    if (!source.valid || source.written.empty() || !target.valid || target.written.empty()) {
      return -1;
    }
    if (source.found && source.host == target.host) return 0;  // one file, in two spellings
    // The target's name as it is on disk, when it is there: that file is the one replaced.
    if (rename(source.path.c_str(), target.path.c_str()) == 0) {
      names_.ForgetTree(source.host);
      names_.Removed(source.dir, source.name);
      if (!target.found) {
        names_.Added(target.dir, target.name, source.found ? source.kind : EntryKind::kUnknown);
      }
      return 0;
    }
    if (errno != ENOENT || attempt > 0) return -1;
    const bool source_stale = Recheck(source, true);
    if (!Recheck(target, false) && !source_stale) return -1;
  }
}

long PosixFileSystem::FileSize(std::string_view path) {
  for (int attempt = 0;; ++attempt) {
    const HostLocation where = Locate(path);
    if (!where.valid || where.written.empty()) return -1;
    if (where.found && where.kind == EntryKind::kDirectory) return -1;
    struct stat st;
    if (stat(where.path.c_str(), &st) == 0) {
      return S_ISDIR(st.st_mode) ? -1 : static_cast<long>(st.st_size);
    }
    if (errno != ENOENT || attempt > 0 || !Recheck(where, true)) return -1;
  }
}

int PosixFileSystem::Truncate(std::string_view path) {
  for (int attempt = 0;; ++attempt) {
    const HostLocation where = Locate(path);
    if (!where.valid || where.written.empty()) return -1;
    if (truncate(where.path.c_str(), 0) == 0) return 0;
    if (errno != ENOENT || attempt > 0 || !Recheck(where, true)) return -1;
  }
}

int PosixFileSystem::Resize(int handle, long length) {
  if (length < 0) return -1;
  return ftruncate(handle, static_cast<off_t>(length)) == 0 ? 0 : -1;
}

void* PosixFileSystem::MapForWriting(int handle, long offset, size_t length) {
  if (offset < 0 || offset % kMapUnit != 0 || length == 0) return nullptr;
  // Reserved first: a store into a mapped page the disk has no room for would kill the
  // program instead of failing.
  if (posix_fallocate(handle, static_cast<off_t>(offset), static_cast<off_t>(length)) != 0) {
    return nullptr;
  }
  void* at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, handle,
                  static_cast<off_t>(offset));
  return at == MAP_FAILED ? nullptr : at;
}

void PosixFileSystem::UnmapFile(void* at, size_t length) {
  if (at != nullptr) (void)munmap(at, length);
}

RemoveBlock PosixFileSystem::WhyCannotRemove(std::string_view path) {
  const HostLocation where = Locate(path);
  if (!where.valid || !where.dir_found) return RemoveBlock::kNone;  // nothing there to remove
  const char* dir = where.dir_path.c_str();
  // The effective user's rights, as unlink() will judge them (root passes on any folder).
  if (faccessat(AT_FDCWD, dir, X_OK, AT_EACCESS) != 0 && errno == EACCES) {
    return RemoveBlock::kFolderNotSearchable;
  }
  if (faccessat(AT_FDCWD, dir, W_OK, AT_EACCESS) != 0) {
    if (errno == EROFS) return RemoveBlock::kReadOnly;
    if (errno == EACCES) return RemoveBlock::kFolderNotWritable;
  }
  struct stat folder;
  struct stat file;
  if (!where.found || stat(dir, &folder) != 0 || (folder.st_mode & S_ISVTX) == 0) {
    return RemoveBlock::kNone;
  }
  const uid_t me = geteuid();
  if (me == 0 || folder.st_uid == me) return RemoveBlock::kNone;
  if (lstat(where.path.c_str(), &file) != 0 || file.st_uid == me) return RemoveBlock::kNone;
  return RemoveBlock::kStickyNotOwner;
}

bool PosixFileSystem::IsDirectory(std::string_view path) {
  for (int attempt = 0;; ++attempt) {
    const HostLocation where = Locate(path);
    if (!where.valid) return false;
    if (where.found && where.kind != EntryKind::kUnknown) {
      return where.kind == EntryKind::kDirectory;
    }
    struct stat st;
    if (stat(where.path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT || attempt > 0 || !Recheck(where, true)) return false;
  }
}

bool PosixFileSystem::ListMatches(std::string_view pattern, bool with_directories,
                                  HostLocation& where,
                                  std::vector<std::pair<std::string, EntryKind>>& matches) {
  where = Locate(pattern, /*look_up_last=*/false);
  // A search is a good moment to make sure relative paths still start where the cache thinks.
  if (where.relative && !SameCurrentDirectory()) where = Locate(pattern, false);
  if (!where.dir_found || where.written.empty()) return false;

  // A search lists the directory anyway; the listing also refreshes the name cache.
  std::vector<std::pair<std::string, EntryKind>> entries;
  NameSet all;
  DirectoryStamp stamp;
  if (!NameCache::ListInto(where.dir_path.c_str(), stamp, all, &entries)) {
    names_.ForgetTree(where.dir);
    return false;
  }
  names_.Keep(where.dir, std::move(all), stamp);
  for (auto& entry : entries) {
    if (entry.second == EntryKind::kDirectory && !with_directories) continue;
    if (WildcardMatch(where.written, entry.first)) matches.push_back(std::move(entry));
  }
  return true;
}

bool PosixFileSystem::FindFirst(std::string_view pattern, uint8_t attributes, FindEntry& out) {
  FindClose();
  const bool with_directories = (attributes & kAttrDirectory) != 0;
  HostLocation where;
  std::vector<std::pair<std::string, EntryKind>> matches;
  if (!ListMatches(pattern, with_directories, where, matches)) return FindNext(out);
  // In name order: by the names folded to lower case (which NameOrderLess compares first), the
  // exact spellings breaking ties.
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(matches.size());
  for (auto& match : matches) keyed.emplace_back(LowerAscii(match.first), std::move(match.first));
  std::sort(keyed.begin(), keyed.end());

  search_.active = true;
  search_.with_directories = with_directories;
  search_.dir = std::move(where.dir_path);
  search_.key = std::move(where.dir);
  search_.names.clear();
  search_.names.reserve(keyed.size());
  for (auto& match : keyed) search_.names.push_back(std::move(match.second));
  search_.next = 0;
  return FindNext(out);
}

std::vector<std::string> PosixFileSystem::ListFiles(std::string_view pattern) {
  FindClose();
  std::vector<std::string> files;
  HostLocation where;
  std::vector<std::pair<std::string, EntryKind>> matches;
  if (!ListMatches(pattern, /*with_directories=*/false, where, matches)) return files;
  files.reserve(matches.size());
  for (auto& [name, kind] : matches) {
    if (kind == EntryKind::kUnknown) {
      // The listing did not say what it is.
      std::string path = where.dir_path == "." ? std::string() : where.dir_path;
      Append(path, name);
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    } else if (kind != EntryKind::kFile) {
      continue;
    }
    files.push_back(std::move(name));
  }
  return files;
}

bool PosixFileSystem::SearchEntryKind(const std::string& name, EntryKind& kind) {
  std::string on_disk;
  switch (names_.Find(search_.key, name, on_disk, &kind)) {
    // Removed since the search started. Only we change the directories during a run, and
    // the cache follows every change we make.
    case NameCache::Answer::kMissing: return false;
    case NameCache::Answer::kFound:
      if (on_disk != name) return false;  // gone; another spelling of it is still there
      if (kind != EntryKind::kUnknown) return true;
      break;
    case NameCache::Answer::kNotListed: break;  // forgotten, as after the archiver ran
  }
  std::string path = search_.dir == "." ? std::string() : search_.dir;
  Append(path, name);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  kind = S_ISDIR(st.st_mode) ? EntryKind::kDirectory
         : S_ISREG(st.st_mode) ? EntryKind::kFile
                               : EntryKind::kUnknown;
  return true;
}

bool PosixFileSystem::FindNext(FindEntry& out) {
  while (search_.active && search_.next < search_.names.size()) {
    const std::string& name = search_.names[search_.next++];
    EntryKind kind = EntryKind::kUnknown;
    if (!SearchEntryKind(name, kind)) continue;  // passed over, as a live search would
    if (kind == EntryKind::kDirectory) {
      if (!search_.with_directories) continue;
      out.attributes = kAttrDirectory;
    } else if (kind == EntryKind::kFile) {
      out.attributes = kAttrArchive;
    } else {
      continue;  // devices, pipes and sockets have no place on a DOS volume
    }
    out.size = 0;
    out.name = name;
    return true;
  }
  FindClose();
  out = FindEntry{};
  return false;
}

void PosixFileSystem::FindClose() { search_ = Search{}; }

// The files of one host folder through a handle on it. A name the name cache knows goes to the
// *at system call as it is on disk: no walk of the folder's path, no path built. Whatever does
// not go that plain way (a name the cache does not know, a file found gone, a folder the cache
// has forgotten, a target name that is taken) is handed to the path operation, which knows how
// to look again and what to answer.
class PosixFileSystem::HostFolder : public FolderFiles {
 public:
  HostFolder(PosixFileSystem& files, std::string_view directory, std::string host, int fd)
      : files_(files), directory_(directory), host_(std::move(host)), fd_(fd) {}
  ~HostFolder() override { close(fd_); }
  HostFolder(const HostFolder&) = delete;
  HostFolder& operator=(const HostFolder&) = delete;

  int Open(std::string_view name, OpenMode mode) override {
    const bool must_exist = mode == OpenMode::kRead || mode == OpenMode::kReadWrite;
    EntryKind kind;
    if (!must_exist || !Known(name, kind)) return files_.Open(Path(name), mode);
    if (mode == OpenMode::kRead && kind == EntryKind::kDirectory) {
      errno = EISDIR;
      return -1;
    }
    int fd;
    do {
      fd = openat(fd_, on_disk_.c_str(), OpenFlags(mode) | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == ENOENT ? files_.Open(Path(name), mode) : -1;
    if (mode == OpenMode::kRead && kind != EntryKind::kFile) {
      struct stat st;
      if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
      }
    }
    return fd;
  }

  // A name there in exactly its spelling is the one the path operation takes too, so Remove
  // and FileSize try it as it is first, and ask the cache only when it is not there.
  int Remove(std::string_view name) override {
    if (!Plain(name)) return files_.Remove(Path(name));
    name_.assign(name);
    if (unlinkat(fd_, name_.c_str(), 0) == 0) {
      files_.names_.Removed(host_, name_);
      return 0;
    }
    return errno == ENOENT ? files_.Remove(Path(name)) : -1;
  }

  int Rename(std::string_view from, std::string_view to) override {
    EntryKind kind, taken_kind;
    if (!Known(from, kind)) return files_.Rename(Path(from), Path(to));
    const std::string source = std::move(on_disk_);
    if (Known(to, taken_kind) || !Listed()) return files_.Rename(Path(from), Path(to));
    const std::string target(to);
    if (renameat2(fd_, source.c_str(), fd_, target.c_str(), RENAME_NOREPLACE) != 0) {
      // No such rename on this file system, a name gone or taken meanwhile: the path
      // operation copes with each.
      if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP || errno == ENOENT ||
          errno == EEXIST) {
        return files_.Rename(Path(from), Path(to));
      }
      return -1;
    }
    if (kind != EntryKind::kFile) files_.names_.ForgetTree(host_ + "/" + source);
    files_.names_.Removed(host_, source);
    files_.names_.Added(host_, target, kind);
    return 0;
  }

  long FileSize(std::string_view name) override {
    if (!Plain(name)) return files_.FileSize(Path(name));
    name_.assign(name);
    struct stat st;
    if (fstatat(fd_, name_.c_str(), &st, 0) == 0) {
      return S_ISDIR(st.st_mode) ? -1 : static_cast<long>(st.st_size);
    }
    return errno == ENOENT ? files_.FileSize(Path(name)) : -1;
  }

  void ForgetNames() override { files_.names_.ForgetTree(host_); }

  // The folder was listed when it was opened: while its stamp shows no change since, the
  // cache's names are the listing, and a large folder is not walked a second time. Once it
  // changed (by us or anyone), it is listed again, as the path search would.
  std::vector<std::string> ListFiles(std::string_view pattern) override {
    std::vector<std::string> files;
    files_.names_.Refresh(host_, /*even_after_ours=*/true);
    files.reserve(files_.names_.CountOf(host_));
    const bool listed = files_.names_.ForEachName(host_, [&](std::string_view name, EntryKind kind) {
      if (kind == EntryKind::kDirectory || !WildcardMatch(pattern, name)) return;
      if (kind == EntryKind::kUnknown) {
        // The listing did not say what it is.
        struct stat st;
        if (fstatat(fd_, std::string(name).c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
      }
      files.emplace_back(name);
    });
    return listed ? files : files_.ListFiles(Path(pattern));
  }

 private:
  // A plain name in the folder: no separators, not "." or "..".
  static bool Plain(std::string_view name) {
    for (const char c : name) {
      if (IsSeparator(c)) return false;
    }
    return !name.empty() && name != "." && name != "..";
  }
  // Whether the cache knows `name` in the folder: then on_disk_ holds its spelling on disk.
  bool Known(std::string_view name, EntryKind& kind) {
    kind = EntryKind::kUnknown;
    return Plain(name) &&
           files_.names_.Find(host_, name, on_disk_, &kind) == NameCache::Answer::kFound;
  }
  // Whether the cache still holds the folder's listing (so that a name it lacks is missing).
  bool Listed() {
    std::string unused;
    return files_.names_.Find(host_, ".", unused) != NameCache::Answer::kNotListed;
  }
  std::string Path(std::string_view name) const {
    std::string path = directory_;
    path += '/';
    path += name;
    return path;
  }

  PosixFileSystem& files_;
  std::string directory_;  // as the caller named it
  std::string host_;       // the name cache's key for it
  int fd_;
  std::string on_disk_;
  std::string name_;  // the name as given, for the system call
};

std::unique_ptr<FolderFiles> PosixFileSystem::OpenFolder(std::string_view directory) {
  const HostLocation where = Locate(directory);
  std::string unused;
  if (where.valid && where.found && where.kind != EntryKind::kFile &&
      LookUp(where.host, where.relative, ".", unused, nullptr) != NameCache::Answer::kNotListed) {
    const int fd = open(where.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return std::make_unique<HostFolder>(*this, directory, where.host, fd);
  }
  return FileSystem::OpenFolder(directory);
}

std::string PosixFileSystem::HostPath(std::string_view path) {
  HostLocation where = Locate(path);
  // Handed to another program (or kept as a name for the file): it must be the absolute path
  // from where we are now. The one place a relative path costs a look at the current directory.
  if (where.relative && !SameCurrentDirectory()) where = Locate(path);
  if (where.valid) return where.host;
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

int PosixFileSystem::FlushFile(int handle) {
  if (!flushing_) return 0;
  return FsyncDescriptor(handle);
}

int PosixFileSystem::FlushPath(std::string_view path) {
  if (!flushing_) return 0;
  for (int attempt = 0;; ++attempt) {
    const HostLocation where = Locate(path);
    if (!where.valid) {
      errno = ENOENT;
      return -1;
    }
    // A folder opens for reading too; fsync on it makes the names in it durable.
    const int fd = open(where.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      const int result = FsyncDescriptor(fd);
      const int saved = errno;
      close(fd);
      errno = saved;
      return result;
    }
    if (errno != ENOENT || attempt > 0 || !Recheck(where, true)) return -1;
  }
}

std::optional<uint64_t> PosixFileSystem::WholeFlushGroup(std::string_view path) {
  if (!flushing_) return 0;
  const HostLocation where = Locate(path);
  if (!where.valid || !where.found) return std::nullopt;
  struct statfs about;
  struct stat info;
  if (statfs(where.path.c_str(), &about) != 0 ||
      static_cast<long>(about.f_type) == kFuseMagic || stat(where.path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(info.st_dev);
}

int PosixFileSystem::FlushFileSystem(std::string_view path) {
  if (!flushing_) return 0;
  const HostLocation where = Locate(path);
  if (!where.valid || !where.found) {
    errno = ENOENT;
    return -1;
  }
  const int fd = open(where.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  const int result = syncfs(fd);
  const int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

}  // namespace tarkel::platform

// The durable state of the power-cut file system: what the disk would hold, kept beside the
// live backing folder, and written back over it after a cut.
#include "tests/powercut/durable_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tarkel::powercut {

// Keeps a second, "durable" copy of a directory tree as numbered objects, each holding a file's
// bytes or a directory's names plus mode and times, while the backing folder holds the live state.
// Scan comes first: it takes the tree as found for durable and sets root_, where rebuilding
// starts. After that, live_ leads from an inode number to its object, Changed notes written
// ranges, and the flush methods copy bytes or names from the live files into the objects.
// WriteBack empties the backing folder and recreates it from the objects, so changes that were not
// flushed are lost.
bool DurableState::Scan() {
  struct stat st;
  if (lstat(backing_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "powercut_fs: %s is not a directory\n", backing_.c_str());
    return false;
  }
  root_ = Made(st);
  return ScanDirectory(backing_, objects_[root_]);
}

// The new object starts without bytes or names. A file first met through a flush of its directory
// therefore comes back empty after a cut unless its contents are flushed too.
ObjectId DurableState::Made(const struct stat& st) {
  const ObjectId id = next_id_++;
  Object& object = objects_[id];
  object.directory = S_ISDIR(st.st_mode);
  KeepAttributes(object, st);
  live_[st.st_ino] = id;
  return id;
}

// Objects are matched by inode number alone, so a renamed file keeps its object, and the backing
// tree has to lie on one file system.
ObjectId DurableState::Known(const struct stat& st) {
  const auto it = live_.find(st.st_ino);
  return it != live_.end() ? it->second : Made(st);
}

// Returns 0 when nothing is at the path; Changed ignores that id.
ObjectId DurableState::OfPath(const std::string& real) {
  struct stat st;
  return lstat(real.c_str(), &st) == 0 ? Known(st) : 0;
}

// Notes the range (end excluded) without copying bytes: what counts is the file's content at the
// time of the flush.
void DurableState::Changed(ObjectId id, off_t begin, off_t end) {
  if (id != 0) objects_[id].dirty.Add(begin, end);
}

// There is no test for id 0 as in Changed, so the id must be that of an existing object.
void DurableState::FlushFile(ObjectId id, int fd) { CommitData(objects_[id], fd); }

void DurableState::FlushNames(ObjectId id, int dir_fd) { CommitNames(objects_[id], dir_fd); }

void DurableState::KeepAttributes(Object& object, const struct stat& st) {
  object.mode = st.st_mode & 07777;
  object.times[0] = st.st_atim;
  object.times[1] = st.st_mtim;
}

void DurableState::CommitData(Object& object, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  // A file opened for writing only is read through a descriptor of its own (which works
  // for a file that has lost its name too).
  int read_fd = fd;
  if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
    read_fd = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (read_fd < 0) {
      std::fprintf(stderr, "powercut_fs: cannot read back a file: %s\n", std::strerror(errno));
      return;
    }
  }
  // Cuts off a truncated tail or fills growth with zeros. With 10 durable bytes, a live size of
  // 300 and only 100 to 200 dirty, bytes 10 to 99 and 200 to 299 become zero.
  object.data.resize(static_cast<size_t>(st.st_size));
  for (const auto& [begin, end] : object.dirty.Within(st.st_size)) {
    for (off_t at = begin; at < end;) {
      // pread leaves the descriptor's file position alone; after a short read the loop goes on
      // from where it stopped.
      const ssize_t n =
          pread(read_fd, object.data.data() + at, static_cast<size_t>(end - at), at);
      if (n <= 0) break;
      at += n;
    }
  }
  if (read_fd != fd) close(read_fd);
  object.dirty.Clear();
  KeepAttributes(object, st);
}

void DurableState::CommitNames(Object& object, int fd) {
  // Opening "." gives a descriptor with a read position of its own, and closedir can close it
  // while fd stays open for the caller.
  const int dup_fd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = dup_fd < 0 ? nullptr : fdopendir(dup_fd);
  if (dir == nullptr) {
    if (dup_fd >= 0) close(dup_fd);
    return;
  }
  // The new list replaces the old one whole, so names removed or moved away since the last flush
  // disappear from the durable state.
  std::map<std::string, ObjectId> entries;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Known may add to objects_ while `object` is still in use, so references into objects_ must
      // survive an insertion.
      entries[name] = Known(st);
    }
  }
  object.entries = std::move(entries);
  struct stat st;
  if (fstat(fd, &st) == 0) KeepAttributes(object, st);
  closedir(dir);
}

// Without `contents` only directories are committed, and files keep the bytes of their last flush.
void DurableState::FlushTree(bool contents) {
  const int fd = open(backing_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  CommitBelow(fd, contents);
  close(fd);
}

void DurableState::CommitBelow(int dir_fd, bool contents) {
  struct stat st;
  if (fstat(dir_fd, &st) != 0) return;
  Object& dir = objects_[Known(st)];
  // Names go first: this gives entries new since the last flush an object, whose kind and id the
  // loop needs.
  CommitNames(dir, dir_fd);
  const std::map<std::string, ObjectId> entries = dir.entries;
  for (const auto& [name, id] : entries) {
    const bool directory = objects_[id].directory;
    if (!directory && !contents) continue;
    const int fd = openat(dir_fd, name.c_str(),
                          (directory ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (directory) {
      CommitBelow(fd, contents);
    } else {
      CommitData(objects_[id], fd);
    }
    close(fd);
  }
}

bool DurableState::ScanDirectory(const std::string& path, Object& dir) {
  DIR* listing = opendir(path.c_str());
  if (listing == nullptr) {
    std::fprintf(stderr, "powercut_fs: cannot list %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  // Names are collected and the listing closed before descending, so deep trees do not hold one
  // open descriptor per level.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat st;
    if (lstat(child.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      std::fprintf(stderr, "powercut_fs: %s is neither a file nor a directory\n", child.c_str());
      return false;
    }
    const auto known = live_.find(st.st_ino);  // a second name of a file seen already
    const ObjectId id = known != live_.end() ? known->second : Made(st);
    dir.entries[name] = id;
    if (known != live_.end()) continue;
    Object& object = objects_[id];
    if (S_ISDIR(st.st_mode)) {
      if (!ScanDirectory(child, object)) return false;
    } else if (!ReadWhole(child, object.data)) {
      return false;
    }
  }
  return true;
}

bool DurableState::ReadWhole(const std::string& path, std::string& data) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "powercut_fs: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  char chunk[65536];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) data.append(chunk, static_cast<size_t>(n));
  close(fd);
  // 0 is the end of the file; a read error leaves -1 and fails the scan.
  return n == 0;
}

bool DurableState::WriteBack() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(backing_, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
    if (ec) break;
  }
  if (ec) {
    std::fprintf(stderr, "powercut_fs: cannot empty %s: %s\n", backing_.c_str(),
                 ec.message().c_str());
    return false;
  }
  std::map<ObjectId, std::string> written;
  // With the root entered beforehand, an entry leading back to it counts as already reached.
  written[root_] = backing_;
  return WriteEntries(objects_[root_], backing_, written);
}

// Writes the durable names of `dir` below `at`. A file under several names (a hard link, or
// a move across directories of which only the target was flushed) gets them as hard links;
// a directory reached a second way (only possible through half-flushed moves of
// directories) is kept where it was reached first.
bool DurableState::WriteEntries(const Object& dir, const std::string& at,
                                std::map<ObjectId, std::string>& written) {
  for (const auto& [name, id] : dir.entries) {
    const Object& object = objects_[id];
    const std::string path = at + "/" + name;
    if (const auto first = written.find(id); first != written.end()) {
      if (object.directory) {
        std::fprintf(stderr, "powercut_fs: %s is also %s; left out\n", path.c_str(),
                     first->second.c_str());
      } else if (link(first->second.c_str(), path.c_str()) != 0) {
        return Failed("link", path);
      }
      continue;
    }
    // Entered before descending, so a directory that turns up again below itself ends the
    // recursion.
    written[id] = path;
    if (object.directory) {
      // Created with owner access, since the durable mode may forbid adding entries; the real mode
      // follows once the children exist.
      if (mkdir(path.c_str(), 0700) != 0) return Failed("mkdir", path);
      if (!WriteEntries(object, path, written)) return false;
      if (chmod(path.c_str(), object.mode) != 0) return Failed("chmod", path);
      // Set after the children, because creating them changes the directory's modification time.
      utimensat(AT_FDCWD, path.c_str(), object.times, 0);
    } else if (!WriteFile(object, path)) {
      return false;
    }
  }
  return true;
}

bool DurableState::WriteFile(const Object& object, const std::string& path) {
  // The folder was emptied before, so a file already at this path is an error. Mode 0600 is
  // replaced by the durable one after writing.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Failed("create", path);
  size_t done = 0;
  while (done < object.data.size()) {
    const ssize_t n = write(fd, object.data.data() + done, object.data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Times come after the last write, which would otherwise overwrite the modification time.
  const bool ok = done == object.data.size() && fchmod(fd, object.mode) == 0 &&
                  futimens(fd, object.times) == 0;
  close(fd);
  return ok || Failed("write", path);
}

// Returns false in every case, so callers can report and fail in one expression.
bool DurableState::Failed(const char* what, const std::string& path) {
  std::fprintf(stderr, "powercut_fs: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  return false;
}

}  // namespace tarkel::powercut

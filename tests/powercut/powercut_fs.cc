// powercut_fs: a FUSE file system for the tests that plays a disk losing its power. Every call
// goes through to a backing folder, which is what the processes see (the live state); beside
// it, the file system keeps in memory what the disk would hold after a power cut (the durable
// state): a file's bytes as they were at its last fsync/fdatasync, a directory's names as they
// were at the directory's last fsync. When the power is cut (the kCut request, or --cut-after)
// the durable state stops changing, and at the unmount the backing folder is rewritten to hold
// exactly it. An unmount without a cut leaves the backing folder as the processes saw it.
// tests/powercut/README.md tells the model, the controls and the limits.
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_opt.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/powercut/powercut_control.h"

namespace tarkel::powercut {
namespace {

using ObjectId = uint64_t;

// The end of a range that reaches past the end of the file, whatever its size.
constexpr off_t kToEnd = std::numeric_limits<off_t>::max();
// Past this many separate ranges a file's list is sorted and merged.
constexpr size_t kRangesBeforeMerge = 4096;
// Percent: the chance that a name change is followed by an early commit of every name.
constexpr unsigned kPercent = 100;

// The byte ranges [begin, end) of a file changed since its last flush.
class DirtyRanges {
 public:
  void Add(off_t begin, off_t end) {
    if (end <= begin) return;
    if (!ranges_.empty()) {
      auto& last = ranges_.back();
      if (begin <= last.second && end >= last.first) {  // the usual run of writes one after another
        last = {std::min(begin, last.first), std::max(end, last.second)};
        return;
      }
    }
    ranges_.emplace_back(begin, end);
    if (ranges_.size() > kRangesBeforeMerge) Merge();
  }

  // The ranges, merged and cut to a file of `size` bytes.
  std::vector<std::pair<off_t, off_t>> Within(off_t size) {
    Merge();
    std::vector<std::pair<off_t, off_t>> out;
    for (const auto& [begin, end] : ranges_) {
      if (begin < size) out.emplace_back(begin, std::min(end, size));
    }
    return out;
  }

  void Clear() { ranges_.clear(); }

 private:
  void Merge() {
    std::sort(ranges_.begin(), ranges_.end());
    std::vector<std::pair<off_t, off_t>> merged;
    for (const auto& range : ranges_) {
      if (!merged.empty() && range.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, range.second);
      } else {
        merged.push_back(range);
      }
    }
    ranges_ = std::move(merged);
  }

  std::vector<std::pair<off_t, off_t>> ranges_;
};

// A file or a directory, under whatever names it has. Its durable side is what the disk holds.
struct Object {
  bool directory = false;
  std::string data;                         // a file's durable bytes
  std::map<std::string, ObjectId> entries;  // a directory's durable names
  mode_t mode = 0;                          // durable permission bits
  timespec times[2]{};                      // durable access and modification times
  DirtyRanges dirty;                        // a file's bytes changed since its last flush
};

// An open file or directory of the backing folder.
struct Handle {
  int fd = -1;
  ObjectId id = 0;
  bool append = false;
};

// What the command line sets.
struct Settings {
  char* backing = nullptr;
  unsigned long seed = 0;
  unsigned early_names = 0;  // percent
  long cut_after = -1;       // changes; -1: only on request
  int ready_fd = -1;
};

class PowerCutFs {
 public:
  explicit PowerCutFs(const Settings& settings)
      : backing_(settings.backing),
        cut_after_(settings.cut_after),
        early_names_(std::min(settings.early_names, kPercent)),
        ready_fd_(settings.ready_fd),
        random_(settings.seed),
        cut_(settings.cut_after == 0) {}

  // Takes the backing folder as it is for durable. False, with the reason printed, when it
  // holds something other than files and directories or cannot be read.
  bool Scan() {
    struct stat st;
    if (lstat(backing_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "powercut_fs: %s is not a directory\n", backing_.c_str());
      return false;
    }
    root_ = NewObject(st);
    return ScanDirectory(backing_, objects_[root_]);
  }

  // ---- The calls FUSE passes on ----

  int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (const Handle* h = Find(fi)) return fstat(h->fd, st) == 0 ? 0 : -errno;
    if (path == nullptr) return -ENOENT;
    return lstat(Real(path).c_str(), st) == 0 ? 0 : -errno;
  }

  int Access(const char* path, int mask) {
    return access(Real(path).c_str(), mask) == 0 ? 0 : -errno;
  }

  int MakeNode(const char* path, mode_t mode) {
    if (!S_ISREG(mode)) return -EPERM;  // only files and directories live here
    const int fd = open(Real(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    struct stat st;
    if (fstat(fd, &st) == 0) NewObject(st);
    close(fd);
    return NameChanged();
  }

  int MakeDirectory(const char* path, mode_t mode) {
    if (mkdir(Real(path).c_str(), mode) != 0) return -errno;
    struct stat st;
    if (lstat(Real(path).c_str(), &st) == 0) NewObject(st);
    return NameChanged();
  }

  int Unlink(const char* path) { return unlink(Real(path).c_str()) == 0 ? NameChanged() : -errno; }
  int RemoveDirectory(const char* path) {
    return rmdir(Real(path).c_str()) == 0 ? NameChanged() : -errno;
  }

  int Rename(const char* from, const char* to, unsigned flags) {
    if ((flags & ~RENAME_NOREPLACE) != 0) return -EINVAL;
    if (renameat2(AT_FDCWD, Real(from).c_str(), AT_FDCWD, Real(to).c_str(), flags) != 0) {
      return -errno;
    }
    return NameChanged();
  }

  int Link(const char* from, const char* to) {
    return link(Real(from).c_str(), Real(to).c_str()) == 0 ? NameChanged() : -errno;
  }

  int ChangeMode(const char* path, mode_t mode, fuse_file_info* fi) {
    const Handle* h = Find(fi);
    const int done = h ? fchmod(h->fd, mode) : chmod(Real(path).c_str(), mode);
    return done == 0 ? Changed() : -errno;
  }

  int ChangeOwner(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    const Handle* h = Find(fi);
    const int done = h ? fchown(h->fd, uid, gid) : lchown(Real(path).c_str(), uid, gid);
    return done == 0 ? Changed() : -errno;
  }

  int SetTimes(const char* path, const timespec times[2], fuse_file_info* fi) {
    const Handle* h = Find(fi);
    const int done = h ? futimens(h->fd, times)
                       : utimensat(AT_FDCWD, Real(path).c_str(), times, AT_SYMLINK_NOFOLLOW);
    return done == 0 ? Changed() : -errno;
  }

  int Truncate(const char* path, off_t size, fuse_file_info* fi) {
    ObjectId id = 0;
    if (const Handle* h = Find(fi)) {
      if (ftruncate(h->fd, size) != 0) return -errno;
      id = h->id;
    } else {
      if (truncate(Real(path).c_str(), size) != 0) return -errno;
      id = IdOfPath(Real(path));
    }
    // Bytes past the new end that come back later are zeros, whatever the disk held there.
    if (id != 0) objects_[id].dirty.Add(size, kToEnd);
    return Changed();
  }

  int Open(const char* path, fuse_file_info* fi) {
    const int fd = open(Real(path).c_str(), fi->flags | O_CLOEXEC);
    if (fd < 0) return -errno;
    return Opened(fd, fi, /*created=*/false);
  }

  int Create(const char* path, mode_t mode, fuse_file_info* fi) {
    struct stat before;
    const bool existed = lstat(Real(path).c_str(), &before) == 0;
    const int fd = open(Real(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    return Opened(fd, fi, !existed);
  }

  int Read(char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    const Handle* h = Find(fi);
    if (h == nullptr) return -EBADF;
    const ssize_t n = pread(h->fd, buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
  }

  int Write(const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    const Handle* h = Find(fi);
    if (h == nullptr) return -EBADF;
    off_t at = offset;
    struct stat st;
    if (h->append && fstat(h->fd, &st) == 0) at = st.st_size;  // where O_APPEND puts it
    const ssize_t n = pwrite(h->fd, buf, size, offset);
    if (n < 0) return -errno;
    objects_[h->id].dirty.Add(at, at + n);
    Changed();
    return static_cast<int>(n);
  }

  int StatFs(struct statvfs* st) { return statvfs(backing_.c_str(), st) == 0 ? 0 : -errno; }

  int Release(fuse_file_info* fi) {
    const auto it = handles_.find(fi->fh);
    if (it == handles_.end()) return 0;
    close(it->second.fd);
    handles_.erase(it);
    return 0;
  }

  int FlushFile(fuse_file_info* fi) {
    const Handle* h = Find(fi);
    if (h == nullptr) return -EBADF;
    if (!cut_) CommitData(objects_[h->id], h->fd);
    return Changed();
  }

  int OpenDirectory(const char* path, fuse_file_info* fi) {
    const int fd = open(Real(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    return Opened(fd, fi, /*created=*/false);
  }

  int ReadDirectory(void* buf, fuse_fill_dir_t fill, fuse_file_info* fi) {
    const Handle* h = Find(fi);
    if (h == nullptr) return -EBADF;
    const int fd = openat(h->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
      const int error = errno;
      if (fd >= 0) close(fd);
      return -error;
    }
    while (const dirent* entry = readdir(dir)) {
      struct stat st {};
      st.st_ino = entry->d_ino;
      st.st_mode = DTTOIF(entry->d_type);
      if (fill(buf, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
    }
    closedir(dir);
    return 0;
  }

  int FlushDirectory(fuse_file_info* fi) {
    const Handle* h = Find(fi);
    if (h == nullptr) return -EBADF;
    if (!cut_) CommitNames(objects_[h->id], h->fd);
    return Changed();
  }

  int Allocate(int mode, off_t offset, off_t length, fuse_file_info* fi) {
    const Handle* h = Find(fi);
    if (h == nullptr) return -EBADF;
    if (fallocate(h->fd, mode, offset, length) != 0) return -errno;
    // Reserving (and growing with zeros) leaves the bytes as they were; holes, zeroed ranges
    // and shifted tails do not.
    if ((mode & ~FALLOC_FL_KEEP_SIZE) != 0) objects_[h->id].dirty.Add(offset, kToEnd);
    return Changed();
  }

  int Control(unsigned cmd, void* data) {
    if (cmd == static_cast<unsigned>(kFlushAll)) {
      if (!cut_) CommitTree(/*contents=*/true);
      return 0;
    }
    if (cmd == static_cast<unsigned>(kCut)) {
      cut_ = true;
      return 0;
    }
    if (cmd == static_cast<unsigned>(kChanges)) {
      const uint64_t count = changes_;
      std::memcpy(data, &count, sizeof count);
      return 0;
    }
    return -ENOTTY;
  }

  // The mount is up: says so to whoever waits on the ready descriptor.
  void Mounted() {
    mounted_ = true;
    if (ready_fd_ < 0) return;
    (void)!write(ready_fd_, "1", 1);
    close(ready_fd_);
    ready_fd_ = -1;
  }

  bool mounted() const { return mounted_; }
  bool cut() const { return cut_; }

  // After the unmount of a cut: the backing folder made to hold the durable state, and only it.
  bool WriteDurableState() {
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
    written[root_] = backing_;
    return WriteEntries(objects_[root_], backing_, written);
  }

 private:
  // The backing path of a path in the mount; "" (which no call finds) for the null path that
  // FUSE gives for a file that has lost its name.
  std::string Real(const char* path) const {
    return path == nullptr ? std::string() : backing_ + path;
  }

  Handle* Find(fuse_file_info* fi) {
    if (fi == nullptr) return nullptr;
    const auto it = handles_.find(fi->fh);
    return it == handles_.end() ? nullptr : &it->second;
  }

  // A new object for a file or directory that has just been made: nothing of it is durable.
  ObjectId NewObject(const struct stat& st) {
    const ObjectId id = next_id_++;
    Object& object = objects_[id];
    object.directory = S_ISDIR(st.st_mode);
    KeepAttributes(object, st);
    live_[st.st_ino] = id;
    return id;
  }

  ObjectId IdOf(const struct stat& st) {
    const auto it = live_.find(st.st_ino);
    return it != live_.end() ? it->second : NewObject(st);
  }

  ObjectId IdOfPath(const std::string& real) {
    struct stat st;
    return lstat(real.c_str(), &st) == 0 ? IdOf(st) : 0;
  }

  static void KeepAttributes(Object& object, const struct stat& st) {
    object.mode = st.st_mode & 07777;
    object.times[0] = st.st_atim;
    object.times[1] = st.st_mtim;
  }

  int Opened(int fd, fuse_file_info* fi, bool created) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int error = errno;
      close(fd);
      return -error;
    }
    Handle h;
    h.fd = fd;
    h.id = created ? NewObject(st) : IdOf(st);
    h.append = (fi->flags & O_APPEND) != 0;
    fi->fh = next_handle_++;
    handles_[fi->fh] = h;
    if (created) return NameChanged();
    if ((fi->flags & O_TRUNC) != 0 && !S_ISDIR(st.st_mode)) {
      objects_[h.id].dirty.Add(0, kToEnd);
      return Changed();
    }
    return 0;
  }

  // One more changing request served; the power goes after the --cut-after'th.
  int Changed() {
    ++changes_;
    if (cut_after_ >= 0 && changes_ >= static_cast<uint64_t>(cut_after_)) cut_ = true;
    return 0;
  }

  // A name was made, moved or removed. Like a journal committing on its own, the disk may now
  // take every name change so far, ahead of the contents.
  int NameChanged() {
    if (!cut_ && early_names_ > 0 && random_() % kPercent < early_names_) {
      CommitTree(/*contents=*/false);
    }
    return Changed();
  }

  // The file's bytes, size and attributes as they are now become durable.
  void CommitData(Object& object, int fd) {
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
    object.data.resize(static_cast<size_t>(st.st_size));
    for (const auto& [begin, end] : object.dirty.Within(st.st_size)) {
      for (off_t at = begin; at < end;) {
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

  // The directory's names as they are now become durable (not the contents behind them).
  void CommitNames(Object& object, int fd) {
    const int dup_fd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = dup_fd < 0 ? nullptr : fdopendir(dup_fd);
    if (dir == nullptr) {
      if (dup_fd >= 0) close(dup_fd);
      return;
    }
    std::map<std::string, ObjectId> entries;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entries[name] = IdOf(st);
      }
    }
    object.entries = std::move(entries);
    struct stat st;
    if (fstat(fd, &st) == 0) KeepAttributes(object, st);
    closedir(dir);
  }

  // Every directory's names, and with `contents` every file's bytes, become durable.
  void CommitTree(bool contents) {
    const int fd = open(backing_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    CommitBelow(fd, contents);
    close(fd);
  }

  void CommitBelow(int dir_fd, bool contents) {
    struct stat st;
    if (fstat(dir_fd, &st) != 0) return;
    Object& dir = objects_[IdOf(st)];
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

  bool ScanDirectory(const std::string& path, Object& dir) {
    DIR* listing = opendir(path.c_str());
    if (listing == nullptr) {
      std::fprintf(stderr, "powercut_fs: cannot list %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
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
      const ObjectId id = known != live_.end() ? known->second : NewObject(st);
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

  static bool ReadWhole(const std::string& path, std::string& data) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "powercut_fs: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) data.append(chunk, static_cast<size_t>(n));
    close(fd);
    return n == 0;
  }

  // Writes the durable names of `dir` below `at`. A file under several names (a hard link, or
  // a move across directories of which only the target was flushed) gets them as hard links;
  // a directory reached a second way (only possible through half-flushed moves of
  // directories) is kept where it was reached first.
  bool WriteEntries(const Object& dir, const std::string& at,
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
      written[id] = path;
      if (object.directory) {
        if (mkdir(path.c_str(), 0700) != 0) return Failed("mkdir", path);
        if (!WriteEntries(object, path, written)) return false;
        if (chmod(path.c_str(), object.mode) != 0) return Failed("chmod", path);
        utimensat(AT_FDCWD, path.c_str(), object.times, 0);
      } else if (!WriteFile(object, path)) {
        return false;
      }
    }
    return true;
  }

  static bool WriteFile(const Object& object, const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Failed("create", path);
    size_t done = 0;
    while (done < object.data.size()) {
      const ssize_t n = write(fd, object.data.data() + done, object.data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    const bool ok = done == object.data.size() && fchmod(fd, object.mode) == 0 &&
                    futimens(fd, object.times) == 0;
    close(fd);
    return ok || Failed("write", path);
  }

  static bool Failed(const char* what, const std::string& path) {
    std::fprintf(stderr, "powercut_fs: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return false;
  }

  std::string backing_;
  long cut_after_;
  unsigned early_names_;
  int ready_fd_;
  std::mt19937_64 random_;
  bool cut_;
  bool mounted_ = false;
  uint64_t changes_ = 0;
  ObjectId root_ = 0;
  ObjectId next_id_ = 1;
  uint64_t next_handle_ = 1;
  std::map<ObjectId, Object> objects_;
  std::unordered_map<ino_t, ObjectId> live_;  // the backing folder's inodes
  std::unordered_map<uint64_t, Handle> handles_;
};

// ---- FUSE's callbacks: plain functions over the one file system of this process ----

PowerCutFs& Fs() { return *static_cast<PowerCutFs*>(fuse_get_context()->private_data); }

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  // Every request reaches us as it happens: no caching of names or attributes across calls,
  // unlinked open files stay usable by descriptor, and writes go through one by one.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  cfg->use_ino = 1;
  cfg->direct_io = 0;  // shared writable mappings need the page cache
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  if ((conn->capable & FUSE_CAP_IOCTL_DIR) != 0) conn->want |= FUSE_CAP_IOCTL_DIR;
  PowerCutFs& fs = *static_cast<PowerCutFs*>(fuse_get_context()->private_data);
  fs.Mounted();
  return &fs;
}

int GetAttr(const char* p, struct stat* st, fuse_file_info* fi) { return Fs().GetAttr(p, st, fi); }
int Access(const char* p, int mask) { return Fs().Access(p, mask); }
int MakeNode(const char* p, mode_t mode, dev_t) { return Fs().MakeNode(p, mode); }
int MakeDirectory(const char* p, mode_t mode) { return Fs().MakeDirectory(p, mode); }
int Unlink(const char* p) { return Fs().Unlink(p); }
int RemoveDirectory(const char* p) { return Fs().RemoveDirectory(p); }
int Symlink(const char*, const char*) { return -EPERM; }
int Rename(const char* from, const char* to, unsigned flags) {
  return Fs().Rename(from, to, flags);
}
int Link(const char* from, const char* to) { return Fs().Link(from, to); }
int ChangeMode(const char* p, mode_t mode, fuse_file_info* fi) {
  return Fs().ChangeMode(p, mode, fi);
}
int ChangeOwner(const char* p, uid_t uid, gid_t gid, fuse_file_info* fi) {
  return Fs().ChangeOwner(p, uid, gid, fi);
}
int Truncate(const char* p, off_t size, fuse_file_info* fi) { return Fs().Truncate(p, size, fi); }
int Open(const char* p, fuse_file_info* fi) { return Fs().Open(p, fi); }
int Create(const char* p, mode_t mode, fuse_file_info* fi) { return Fs().Create(p, mode, fi); }
int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return Fs().Read(buf, size, offset, fi);
}
int Write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return Fs().Write(buf, size, offset, fi);
}
int StatFs(const char*, struct statvfs* st) { return Fs().StatFs(st); }
int Release(const char*, fuse_file_info* fi) { return Fs().Release(fi); }
int FlushFile(const char*, int, fuse_file_info* fi) { return Fs().FlushFile(fi); }
int OpenDirectory(const char* p, fuse_file_info* fi) { return Fs().OpenDirectory(p, fi); }
int ReadDirectory(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
                  fuse_readdir_flags) {
  return Fs().ReadDirectory(buf, fill, fi);
}
int FlushDirectory(const char*, int, fuse_file_info* fi) { return Fs().FlushDirectory(fi); }
int Allocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  return Fs().Allocate(mode, offset, length, fi);
}
int Control(const char*, unsigned cmd, void*, fuse_file_info*, unsigned, void* data) {
  return Fs().Control(cmd, data);
}
int SetTimes(const char* p, const timespec times[2], fuse_file_info* fi) {
  return Fs().SetTimes(p, times, fi);
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.access = Access;
  ops.mknod = MakeNode;
  ops.mkdir = MakeDirectory;
  ops.unlink = Unlink;
  ops.rmdir = RemoveDirectory;
  ops.symlink = Symlink;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = ChangeMode;
  ops.chown = ChangeOwner;
  ops.truncate = Truncate;
  ops.utimens = SetTimes;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.release = Release;
  ops.releasedir = Release;
  ops.fsync = FlushFile;
  ops.opendir = OpenDirectory;
  ops.readdir = ReadDirectory;
  ops.fsyncdir = FlushDirectory;
  ops.fallocate = Allocate;
  ops.ioctl = Control;
  return ops;
}

// ---- The command line ----

constexpr char kUsage[] =
    "usage: powercut_fs [options] BACKING MOUNTPOINT [FUSE options]\n"
    "       powercut_fs --control=flush|cut|changes MOUNTPOINT\n"
    "  --seed=N           seed of the early name commits (default 0)\n"
    "  --early-names=P    after each name change, a P percent chance that every name change\n"
    "                     so far becomes durable ahead of the contents (default 0)\n"
    "  --cut-after=N      the power goes after the N'th changing request (default: on request)\n"
    "  --ready-fd=N       write one byte to descriptor N once mounted\n";

const fuse_opt kOptions[] = {
    {"--seed=%lu", offsetof(Settings, seed), 0},
    {"--early-names=%u", offsetof(Settings, early_names), 0},
    {"--cut-after=%ld", offsetof(Settings, cut_after), 0},
    {"--ready-fd=%d", offsetof(Settings, ready_fd), 0},
    FUSE_OPT_END};

// The first word that is not an option names the backing folder; the rest go to FUSE.
int TakeBacking(void* data, const char* arg, int key, fuse_args*) {
  auto* settings = static_cast<Settings*>(data);
  if (key != FUSE_OPT_KEY_NONOPT || settings->backing != nullptr) return 1;
  settings->backing = realpath(arg, nullptr);
  if (settings->backing == nullptr) {
    std::fprintf(stderr, "powercut_fs: %s: %s\n", arg, std::strerror(errno));
    return -1;
  }
  return 0;
}

// The client side: sends one request to a mounted file system.
int SendControl(const std::string& what, const char* mountpoint) {
  const int fd = open(mountpoint, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "powercut_fs: %s: %s\n", mountpoint, std::strerror(errno));
    return 1;
  }
  uint64_t changes = 0;
  int done = -1;
  if (what == "flush") done = ioctl(fd, kFlushAll);
  if (what == "cut") done = ioctl(fd, kCut);
  if (what == "changes") done = ioctl(fd, kChanges, &changes);
  const int error = errno;
  close(fd);
  if (done != 0) {
    std::fprintf(stderr, "powercut_fs: %s %s: %s\n", what.c_str(), mountpoint,
                 std::strerror(error));
    return 1;
  }
  if (what == "changes") std::printf("%llu\n", static_cast<unsigned long long>(changes));
  return 0;
}

int Main(int argc, char** argv) {
  const std::string control_prefix = "--control=";
  if (argc == 3 && std::string(argv[1]).rfind(control_prefix, 0) == 0) {
    return SendControl(std::string(argv[1]).substr(control_prefix.size()), argv[2]);
  }
  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  Settings settings;
  if (fuse_opt_parse(&args, &settings, kOptions, TakeBacking) != 0 || settings.backing == nullptr) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  PowerCutFs fs(settings);
  std::free(settings.backing);
  if (!fs.Scan()) return 1;
  // One request at a time, so that every run of the same program meets the same moments.
  fuse_opt_add_arg(&args, "-s");
  fuse_opt_add_arg(&args, "-odefault_permissions,fsname=powercut,subtype=powercut");
  const fuse_operations ops = Operations();
  const int status = fuse_main(args.argc, args.argv, &ops, &fs);
  fuse_opt_free_args(&args);
  if (!fs.mounted()) return status != 0 ? status : 1;
  // Ended by a signal or an unmount: either way the processes are gone from the mount.
  if (fs.cut() && !fs.WriteDurableState()) return 1;
  return 0;
}

}  // namespace
}  // namespace tarkel::powercut

int main(int argc, char** argv) { return tarkel::powercut::Main(argc, argv); }

// powercut_fs: a FUSE file system for the tests that plays a disk losing its power. Every call
// goes through to a backing folder, which is what the processes see (the live state); beside
// it, the file system keeps in memory what the disk would hold after a power cut (the durable
// state, durable_state.h): a file's bytes as they were at its last fsync/fdatasync, a
// directory's names as they were at the directory's last fsync. When the power is cut (the
// kCut request, or --cut-after) the durable state stops changing, and at the unmount the
// backing folder is rewritten to hold exactly it. An unmount without a cut leaves the backing
// folder as the processes saw it. tests/powercut/README.md tells the model, the controls and
// the limits.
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>

#include "tests/powercut/durable_state.h"
#include "tests/powercut/powercut_control.h"

namespace tarkel::powercut {
namespace {

// Percent: the chance that a name change is followed by an early commit of every name.
constexpr unsigned kPercent = 100;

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
        cut_(settings.cut_after == 0),
        state_(settings.backing) {}

  // Takes the backing folder as it is for durable. False, with the reason printed, when it
  // holds something other than files and directories or cannot be read.
  bool Scan() { return state_.Scan(); }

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
    if (fstat(fd, &st) == 0) state_.Made(st);
    close(fd);
    return NameChanged();
  }

  int MakeDirectory(const char* path, mode_t mode) {
    if (mkdir(Real(path).c_str(), mode) != 0) return -errno;
    struct stat st;
    if (lstat(Real(path).c_str(), &st) == 0) state_.Made(st);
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
      id = state_.OfPath(Real(path));
    }
    // Bytes past the new end that come back later are zeros, whatever the disk held there.
    state_.Changed(id, size, kToEnd);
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
    state_.Changed(h->id, at, at + n);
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
    if (!cut_) state_.FlushFile(h->id, h->fd);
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
    if (!cut_) state_.FlushNames(h->id, h->fd);
    return Changed();
  }

  int Allocate(int mode, off_t offset, off_t length, fuse_file_info* fi) {
    const Handle* h = Find(fi);
    if (h == nullptr) return -EBADF;
    if (fallocate(h->fd, mode, offset, length) != 0) return -errno;
    // Reserving (and growing with zeros) leaves the bytes as they were; holes, zeroed ranges
    // and shifted tails do not.
    if ((mode & ~FALLOC_FL_KEEP_SIZE) != 0) state_.Changed(h->id, offset, kToEnd);
    return Changed();
  }

  int Control(unsigned cmd, void* data) {
    if (cmd == static_cast<unsigned>(kFlushAll)) {
      if (!cut_) state_.FlushTree(/*contents=*/true);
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
  // After the unmount of a cut: the backing folder made to hold the durable state.
  bool WriteBack() { return state_.WriteBack(); }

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

  int Opened(int fd, fuse_file_info* fi, bool created) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int error = errno;
      close(fd);
      return -error;
    }
    Handle h;
    h.fd = fd;
    h.id = created ? state_.Made(st) : state_.Known(st);
    h.append = (fi->flags & O_APPEND) != 0;
    fi->fh = next_handle_++;
    handles_[fi->fh] = h;
    if (created) return NameChanged();
    if ((fi->flags & O_TRUNC) != 0 && !S_ISDIR(st.st_mode)) {
      state_.Changed(h.id, 0, kToEnd);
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
      state_.FlushTree(/*contents=*/false);
    }
    return Changed();
  }

  std::string backing_;
  long cut_after_;
  unsigned early_names_;
  int ready_fd_;
  std::mt19937_64 random_;
  bool cut_;
  bool mounted_ = false;
  uint64_t changes_ = 0;
  uint64_t next_handle_ = 1;
  DurableState state_;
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
  if (fs.cut() && !fs.WriteBack()) return 1;
  return 0;
}

}  // namespace
}  // namespace tarkel::powercut

int main(int argc, char** argv) { return tarkel::powercut::Main(argc, argv); }

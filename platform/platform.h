// The operating-system services Tarkel uses: files and directory search, running the
// archiver, the clock, and what a process asks of its host (its environment, process ids, the
// node lock). Paths are Tarkel's own ('\' or '/', drive letters, any letter
// case); the POSIX implementation maps them onto the host, ignoring case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarkel::platform {

enum class OpenMode {
  kRead,           // read only; the file must exist
  kReadWrite,      // read and write; the file must exist
  kCreate,         // write only; created when missing, truncated when present
  kCreateKeep,     // write only; created when missing, contents kept
  kReadWriteCreate,// read and write; created when missing, contents kept
  kAppend,         // write only at the end; created when missing
  kCreateNew,      // write only; fails when the name exists in any letter case
};

enum Whence { kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2 };

// Attribute bits of a directory entry, as a DOS search reports them.
constexpr uint8_t kAttrNormal = 0x00;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;

struct FindEntry {
  std::string name;        // as it is on disk
  uint8_t attributes = 0;  // kAttrDirectory for directories, kAttrArchive for files
  // Nobody reads it, and on POSIX it would cost a stat per entry: the host search leaves it 0.
  uint32_t size = 0;
};

// What offsets of a file mapping are multiples of (a multiple of the page size).
inline constexpr long kMapUnit = 65536;

// Why this process could not remove a file, as the host would refuse it.
enum class RemoveBlock {
  kNone,                // it could (or the host has no such rule)
  kFolderNotWritable,   // no write permission on the folder holding it
  kFolderNotSearchable, // no search (execute) permission on that folder
  kReadOnly,            // the folder is on a read-only file system
  kStickyNotOwner,      // a sticky folder, and both the file and the folder are another user's
};

// The files of one folder, named as plain names within it (any letter case, as the path
// operations of FileSystem take them), for a caller that works through many files of one
// folder: the folder is found once, not again for every file. Each operation means what the
// FileSystem operation of the same name means for the folder's path joined with the name, and
// the handles Open gives are the FileSystem's (read, written and closed through it).
class FolderFiles {
 public:
  virtual ~FolderFiles() = default;
  virtual int Open(std::string_view name, OpenMode mode) = 0;
  virtual int Remove(std::string_view name) = 0;
  virtual int Rename(std::string_view from, std::string_view to) = 0;
  virtual long FileSize(std::string_view name) = 0;
  // The names of the normal files of the folder that match `pattern` (a name that may hold '*'
  // and '?'), in no particular order, as FileSystem::ListFiles gives them.
  virtual std::vector<std::string> ListFiles(std::string_view pattern) = 0;
  // Before removing most of a large folder by the names it lists: what is known of the
  // folder's names is dropped, and the folder listed again when a name is next looked up,
  // rather than kept true name by name.
  virtual void ForgetNames() {}
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The files of folder `directory` (a path as the other operations take it). This one joins
  // the folder's path and the name for each operation; a file system that can do better
  // finds the folder once.
  virtual std::unique_ptr<FolderFiles> OpenFolder(std::string_view directory);
  // A handle >= 0, or -1. The packet writer learns that too many files are open only from
  // this -1.
  virtual int Open(std::string_view path, OpenMode mode) = 0;
  // Bytes moved, or -1.
  virtual long Read(int handle, void* buffer, size_t count) = 0;
  virtual long Write(int handle, const void* data, size_t count) = 0;
  // The new position, or -1.
  virtual long Seek(int handle, long offset, int whence) = 0;
  // Read and Write at `offset` from the start of the file, in one call where the system can.
  // Where the file position stands afterwards is not fixed: a handle used with these is best
  // used with nothing else that relies on the position.
  virtual long ReadAt(int handle, void* buffer, size_t count, long offset) {
    if (Seek(handle, offset, kSeekSet) != offset) return -1;
    return Read(handle, buffer, count);
  }
  virtual long WriteAt(int handle, const void* data, size_t count, long offset) {
    if (Seek(handle, offset, kSeekSet) != offset) return -1;
    return Write(handle, data, count);
  }
  virtual int Close(int handle) = 0;
  // 0, or -1 when the file does not exist or cannot be removed.
  virtual int Remove(std::string_view path) = 0;
  // Fails, and changes nothing, when `to` already exists in any letter case.
  virtual int Rename(std::string_view from, std::string_view to) = 0;
  // Moves `from` to `to`, in place of a file `to` (in whatever letter case) that is there: in
  // one step where the system can, so that `to` is never missing. 0, or -1 with nothing moved.
  virtual int Replace(std::string_view from, std::string_view to) {
    if (FileSize(from) < 0) return -1;
    (void)Remove(to);
    return Rename(from, to);
  }
  // Size in bytes of a file, or -1 when it does not exist.
  virtual long FileSize(std::string_view path) = 0;
  // Cuts a file to zero length; 0 or -1.
  virtual int Truncate(std::string_view path) = 0;
  // Cuts (or extends with zeros) the open file `handle` to `length` bytes; 0 or -1. A file
  // system that cannot do it refuses with -1.
  virtual int Resize(int handle, long length) {
    (void)handle;
    (void)length;
    return -1;
  }
  // Room for `length` bytes of the open file `handle` (opened for reading and writing) from
  // `offset`, a multiple of kMapUnit: reserved on the disk, the file grown with zeros to
  // offset + length where it is shorter, and mapped into memory. What is stored there is in
  // the file as if written, and stays there when the program is killed. nullptr, with
  // nothing mapped, where the system cannot (the room cannot be reserved, or the file system
  // does not map files); the caller then writes as usual. UnmapFile ends a mapping.
  virtual void* MapForWriting(int handle, long offset, size_t length) {
    (void)handle;
    (void)offset;
    (void)length;
    return nullptr;
  }
  virtual void UnmapFile(void* at, size_t length) {
    (void)at;
    (void)length;
  }
  // What would keep this process from removing the file at `path`, judged from the rights on
  // its folder before anything is done to it. The file need not exist: then only the folder
  // is judged (a file made there later would be ours). A file system without such rules, or
  // a folder that is not there, says kNone.
  virtual RemoveBlock WhyCannotRemove(std::string_view path) {
    (void)path;
    return RemoveBlock::kNone;
  }
  // True for an existing directory, false for a plain file or nothing.
  virtual bool IsDirectory(std::string_view path) = 0;
  // Directory search: `pattern` is a path whose last component may hold '*' and '?'.
  // Entries come in ascending order of their names compared without regard to case;
  // with attributes 0 only normal files come, with kAttrDirectory directories too.
  // Starting a new search ends the previous one. Returns false when nothing (more) is found,
  // and the search is then closed.
  virtual bool FindFirst(std::string_view pattern, uint8_t attributes, FindEntry& out) = 0;
  virtual bool FindNext(FindEntry& out) = 0;
  virtual void FindClose() = 0;
  // The names of the normal files matching `pattern` (as FindFirst takes it) in no particular
  // order, for a caller that wants them all at once. Ends a search in progress.
  virtual std::vector<std::string> ListFiles(std::string_view pattern) {
    std::vector<std::string> names;
    FindEntry entry;
    for (bool found = FindFirst(pattern, kAttrNormal, entry); found; found = FindNext(entry)) {
      names.push_back(entry.name);
    }
    FindClose();
    return names;
  }
  // The host path that stands for `path` (existing components resolved ignoring case), for
  // handing to another program.
  virtual std::string HostPath(std::string_view path) = 0;

  // Durability. Each makes durable what it names, so that a power cut cannot take it away; 0,
  // or -1 when the system refused (the reason in errno, for the failure report). A file system
  // without a disk behind it (the tests' fakes) has nothing to flush.
  // The open file `handle`: its bytes, and pages stored through a mapping of it.
  virtual int FlushFile(int handle) {
    (void)handle;
    return 0;
  }
  // The file or folder at `path`; for a folder, the names in it.
  virtual int FlushPath(std::string_view path) {
    (void)path;
    return 0;
  }
  // Where the file system holding the folder `path` flushes everything written on it in one
  // request (FlushFileSystem): a number naming that file system, the same for each of its
  // folders. None where that request never reaches the file system (FUSE) or the folder cannot
  // be looked at: the caller then flushes each file and folder it changed.
  virtual std::optional<uint64_t> WholeFlushGroup(std::string_view path) {
    (void)path;
    return 0;
  }
  // Everything written so far on the file system holding the folder `path`: 0, or -1 when the
  // system refused (errno).
  virtual int FlushFileSystem(std::string_view path) {
    (void)path;
    return 0;
  }
  // Whether flushing is on (it is by default). Off, every Flush* is a no-op that succeeds
  // and WholeFlushGroup names one file system for every folder.
  virtual void SetFlushing(bool on) { (void)on; }
  // Whether flushes are made here: flushing is on, on the system's files (a fake has none).
  virtual bool Flushing() const { return false; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs words[0] (a path when it holds '/', else searched along PATH as written and then in
  // lower case) with `words` as its argument list, in the current directory, and waits.
  // Returns its exit status; -1 when it cannot be started or dies from a signal.
  virtual int Run(const std::vector<std::string>& words) = 0;
};

// Broken-down local time, as the C library gives it.
struct LocalTime {
  int year = 0;     // years since 1900
  int month = 0;    // 0-11
  int day = 1;      // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 0;  // 0 = Sunday
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t Now() = 0;                  // seconds since the epoch
  virtual LocalTime Local(int64_t seconds) = 0;
};

class HeldNodeLock;  // platform/node_lock.h

// What this process asks of the host it runs on besides files, programs and the time.
class Host {
 public:
  virtual ~Host() = default;
  // The value of the environment variable `name`; nullopt when it is not set.
  virtual std::optional<std::string> Variable(std::string_view name) = 0;
  // This process's own id.
  virtual int ProcessId() = 0;
  // True while a process with this id exists, one of another user's too.
  virtual bool ProcessExists(int process_id) = 0;
  // Takes the node lock for one command into `held`, as TakeNodeLockFor (platform/node_lock.h)
  // does: false, after the line saying why on `log`, when it cannot be had.
  virtual bool TakeNodeLock(std::FILE* log, HeldNodeLock& held) = 0;
};

// The leading word that turns flushing off for a run of tarkel or of the toolbox.
inline constexpr char kNoFlushWord[] = "--no-flush";

struct Platform {
  FileSystem& files;
  ProcessRunner& programs;
  Clock& clock;
  Host& host;
};

// The real services of this host.
Platform& HostPlatform();

}  // namespace tarkel::platform

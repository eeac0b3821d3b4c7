// pkarc: adds files to an archive on top of Debian's arc and zip.
//
//   pkarc [options...] A ARCHIVE FILE...
//
// A missing (or empty) archive is made as ARC; an existing one keeps its format. Members
// are stored under their plain file names.
//
// The archivers are given a copy only: on a full disk arc ends with status 0 and leaves the
// archive empty or cut short, and it removes the archive before it moves the new one into
// its place. So the work is done on a copy in a directory of our own beside the archive; the
// result is checked (every file is in it whole, every member that was there still is, the
// archiver's own test passes) and only then renamed over the archive. On any failure the
// status is not 0 and the archive and the files are as they were.
//
// arc refuses paths of more than about 70 characters ("Unable to create temporary files"),
// so the archivers never see a path: they run in the work directory, on the copy by its
// short name, and take each file through a link of the file's own name in a directory
// beside it. Nothing then depends on how deep the archive or the files lie.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "platform/archive_tool.h"
#include "platform/failure_report.h"
#include "platform/find_file.h"
#include "platform/posix_file_system.h"

namespace tarkel::platform {
namespace {

// arc asks (and, reading no answer, asks forever) before it cuts a longer name.
constexpr size_t kArcNameChars = 12;

// In the work directory: the copy the archivers work on, and the directory of links to the
// files to add, where they run to add them.
constexpr char kWorkArc[] = "work.arc";
constexpr char kWorkZip[] = "work.zip";
constexpr char kLinksDir[] = "in";

struct HostFile {
  std::string dir;    // absolute
  std::string name;   // the plain name stored in the archive
  std::string bytes;  // what the member must hold
};

bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool FindFile(PosixFileSystem& files, const char* given, HostFile& out) {
  const HostLocation where = files.Locate(given);
  struct stat st;
  if (!where.valid || stat(where.host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "pkarc: cannot find file '%s'\n", given);
    return false;
  }
  out.dir = where.dir;
  out.name = where.name;
  if (!ReadWhole(where.host, out.bytes)) {
    std::fprintf(stderr, "pkarc: cannot read '%s'\n", given);
    return false;
  }
  return true;
}

bool SameName(const std::string& a, const std::string& b) { return LowerAscii(a) == LowerAscii(b); }

bool HasMember(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names) {
    if (SameName(n, name)) return true;
  }
  return false;
}

// The member names of the archive at `path` (relative to the directory `dir`); false when it
// cannot be read whole.
bool MemberNames(ArchiveFormat format, const std::string& dir, const std::string& path,
                 std::vector<std::string>& names) {
  if (format == ArchiveFormat::kArc) {
    std::string bytes;
    std::vector<ArcMember> members;
    size_t end = 0;
    if (!ReadWhole(dir + "/" + path, bytes) || !ReadArcMembers(bytes, members, &end) ||
        end != bytes.size()) {
      return false;
    }
    for (const ArcMember& m : members) names.push_back(m.name);
    return true;
  }
  return ListZipMembers(path, names, dir) == 0;
}

// Adds the files to the work copy in `scratch`. The archivers' reports name the work copy, so
// they are shown only when something went wrong.
int AddAll(ArchiveFormat format, const std::string& scratch, const std::vector<HostFile>& adds,
           std::string& report) {
  const std::string links = scratch + "/" + kLinksDir;
  for (const HostFile& f : adds) {
    // The archivers store the name as given, so they run beside a link of the file's plain
    // name and are given that name.
    const std::string link = links + "/" + f.name;
    std::error_code cleared;
    std::filesystem::remove_all(links, cleared);
    // A hard link where the file system has them (the file is beside the archive, on the
    // same disk, as a rule); else a symbolic one.
    const std::string target = f.dir + "/" + f.name;
    if (::mkdir(links.c_str(), 0700) != 0 ||
        (::link(target.c_str(), link.c_str()) != 0 &&
         ::symlink(target.c_str(), link.c_str()) != 0)) {
      ReportFailure("create", link, errno, "pkarc");
      return 1;
    }
    const std::string work =
        std::string("../") + (format == ArchiveFormat::kZip ? kWorkZip : kWorkArc);
    int status;
    if (format == ArchiveFormat::kZip) {
      status = RunTool({"zip", "-j", "-q", work, f.name}, links, &report);
    } else {
      status = RunTool({"arc", "a", work, f.name}, links, &report);
    }
    if (status != 0) {
      std::fprintf(stderr, "%spkarc: %s ended with status %d adding '%s'\n", report.c_str(),
                   format == ArchiveFormat::kZip ? "zip" : "arc", status, f.name.c_str());
      return 1;
    }
  }
  return 0;
}

// Whether the ARC work copy in `scratch` holds every file of `adds` whole, by the size and CRC
// its headers give, and arc's own test of every member passes.
bool ArcHoldsWhole(const std::string& scratch, const std::vector<HostFile>& adds) {
  std::string bytes;
  std::vector<ArcMember> members;
  size_t end = 0;
  if (!ReadWhole(scratch + "/" + kWorkArc, bytes) || !ReadArcMembers(bytes, members, &end) ||
      end != bytes.size()) {
    std::fprintf(stderr, "pkarc: arc left the archive cut short\n");
    return false;
  }
  for (const HostFile& f : adds) {
    bool whole = false;
    for (const ArcMember& m : members) {
      if (SameName(m.name, f.name)) {
        whole = m.size == f.bytes.size() && m.crc == ArcCrc16(f.bytes);
      }
    }
    if (!whole) {
      std::fprintf(stderr, "pkarc: '%s' did not arrive whole in the archive\n", f.name.c_str());
      return false;
    }
  }
  std::string report;
  const int status = RunTool({"arc", "t", kWorkArc}, scratch, &report);
  if (status != 0) {
    std::fprintf(stderr, "pkarc: the archive fails arc's test (status %d):\n%s", status,
                 report.c_str());
    return false;
  }
  return true;
}

// The same for a ZIP work copy, by unzip's test and the bytes each member unpacks to.
bool ZipHoldsWhole(const std::string& scratch, const std::vector<HostFile>& adds) {
  std::string report;
  const int status = RunTool({"unzip", "-tqq", kWorkZip}, scratch, &report);
  if (status != 0) {
    std::fprintf(stderr, "pkarc: the archive fails unzip's test (status %d):\n%s", status,
                 report.c_str());
    return false;
  }
  for (const HostFile& f : adds) {
    std::string unpacked;
    if (RunTool({"unzip", "-p", kWorkZip, EscapeUnzipName(f.name)}, scratch, &unpacked) != 0 ||
        unpacked != f.bytes) {
      std::fprintf(stderr, "pkarc: '%s' did not arrive whole in the archive\n", f.name.c_str());
      return false;
    }
  }
  return true;
}

// Makes the work copy in `scratch` (`work` is its path) from a copy of `archive` (when it has
// members) and the files.
bool BuildWork(ArchiveFormat format, bool copy, const std::string& archive,
               const std::string& scratch, const std::string& work,
               const std::vector<HostFile>& adds) {
  const std::string work_name = format == ArchiveFormat::kZip ? kWorkZip : kWorkArc;
  std::vector<std::string> before;
  if (copy) {
    std::error_code ec;
    if (!std::filesystem::copy_file(archive, work, ec) ||
        std::filesystem::file_size(work, ec) != std::filesystem::file_size(archive, ec) || ec) {
      std::fprintf(stderr, "pkarc: cannot copy '%s': %s\n", archive.c_str(),
                   ec ? ec.message().c_str() : "short copy");
      return false;
    }
    if (!MemberNames(format, scratch, work_name, before)) {
      std::fprintf(stderr, "pkarc: '%s' is damaged\n", archive.c_str());
      return false;
    }
  }
  std::string report;
  if (AddAll(format, scratch, adds, report) != 0) return false;

  std::vector<std::string> after;
  if (!MemberNames(format, scratch, work_name, after)) {
    std::fprintf(stderr, "%spkarc: %s left the archive damaged\n", report.c_str(),
                 format == ArchiveFormat::kZip ? "zip" : "arc");
    return false;
  }
  for (const std::string& name : before) {
    if (!HasMember(after, name)) {
      std::fprintf(stderr, "pkarc: member '%s' went missing\n", name.c_str());
      return false;
    }
  }
  return format == ArchiveFormat::kZip ? ZipHoldsWhole(scratch, adds)
                                        : ArcHoldsWhole(scratch, adds);
}

// Gives `work` the permissions `mode`, writes it to the disk and puts it in place of `archive`.
bool PutInPlace(const std::string& work, const std::string& archive, mode_t mode) {
  const int fd = open(work.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!synced || rename(work.c_str(), archive.c_str()) != 0) {
    std::fprintf(stderr, "pkarc: cannot put the new archive in place of '%s': %s\n",
                 archive.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

int Main(int argc, char** argv) {
  int first = 1;
  while (first < argc && argv[first][0] == '-') ++first;
  const bool add = argc - first >= 3 &&
                   (std::strcmp(argv[first], "A") == 0 || std::strcmp(argv[first], "a") == 0);
  if (!add) {
    std::fprintf(stderr, "usage: pkarc [options...] A ARCHIVE FILE...\n");
    return 2;
  }
  PosixFileSystem files;
  const std::string archive = AbsolutePath(files.HostPath(argv[first + 1]));
  std::vector<HostFile> adds;
  for (int i = first + 2; i < argc; ++i) {
    HostFile f;
    if (!FindFile(files, argv[i], f)) return 1;
    adds.push_back(f);
  }

  ArchiveFormat format = DetectArchiveFormat(archive);
  struct stat st;
  const bool existed = stat(archive.c_str(), &st) == 0;
  if (format == ArchiveFormat::kMissing && existed) {
    std::fprintf(stderr, "pkarc: cannot read '%s': %s\n", argv[first + 1], std::strerror(errno));
    return 1;
  }
  if (format == ArchiveFormat::kUnknown) {
    std::fprintf(stderr, "pkarc: '%s' is not an ARC or ZIP archive\n", argv[first + 1]);
    return 1;
  }
  const bool copy = format == ArchiveFormat::kArc || format == ArchiveFormat::kZip;
  if (format != ArchiveFormat::kZip) format = ArchiveFormat::kArc;
  if (format == ArchiveFormat::kArc) {
    for (const HostFile& f : adds) {
      if (f.name.size() > kArcNameChars) {
        std::fprintf(stderr, "pkarc: '%s' is longer than an ARC member name\n", f.name.c_str());
        return 1;
      }
    }
  }
  // The archivers write a new file with their own permissions; keep those the archive had,
  // or give a new one what any new file gets.
  mode_t mode = st.st_mode & 07777;
  if (!existed) {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }

  // Beside the archive, so that the last step is a rename within one file system; named after
  // the archive, so that one left by a run that was killed goes with the next addition to it.
  const std::filesystem::path archive_path(archive);
  const std::string scratch = archive_path.parent_path().string() + "/.pkarc-" +
                              archive_path.filename().string();
  std::error_code cleared;
  std::filesystem::remove_all(scratch, cleared);  // never follows links out of it
  if (::mkdir(scratch.c_str(), 0700) != 0) {
    std::fprintf(stderr, "pkarc: cannot make a work directory beside '%s': %s\n",
                 argv[first + 1], std::strerror(errno));
    return 1;
  }
  // arc writes the new archive as a temporary file there, then renames it; it runs in the
  // directory of links, below the work directory, and takes no long path here either.
  setenv("TMPDIR", "..", 1);
  const std::string work =
      scratch + "/" + (format == ArchiveFormat::kZip ? kWorkZip : kWorkArc);
  const bool done = BuildWork(format, copy, archive, scratch, work, adds) &&
                    PutInPlace(work, archive, mode);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return done ? 0 : 1;
}

}  // namespace
}  // namespace tarkel::platform

int main(int argc, char** argv) { return tarkel::platform::Main(argc, argv); }

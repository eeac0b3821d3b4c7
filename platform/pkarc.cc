// pkarc: adds files to an archive on top of Debian's arc and zip.
//
//   pkarc [options...] A ARCHIVE FILE...
//
// A missing (or empty) archive is made as ARC; an existing one keeps its format. Members
// are stored under their plain file names.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/archive_tool.h"
#include "platform/posix_file_system.h"

namespace tarkel::platform {
namespace {

struct HostFile {
  std::string dir;   // absolute
  std::string name;  // the plain name stored in the archive
};

bool FindFile(PosixFileSystem& files, const char* given, HostFile& out) {
  const HostLocation where = files.Locate(given);
  struct stat st;
  if (!where.valid || stat(where.host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "pkarc: cannot find file '%s'\n", given);
    return false;
  }
  out.dir = where.dir;
  out.name = where.name;
  return true;
}

int AddAll(ArchiveFormat format, const std::string& archive, const std::vector<HostFile>& adds) {
  for (const HostFile& f : adds) {
    int status;
    if (format == ArchiveFormat::kZip) {
      status = RunTool({"zip", "-j", "-q", archive, f.dir + "/" + f.name}, "");
    } else {
      // arc stores the name as given, so it runs beside the file and is given the plain name.
      status = RunTool({"arc", "a", archive, f.name}, f.dir);
    }
    if (status != 0) {
      std::fprintf(stderr, "pkarc: %s ended with status %d adding '%s'\n",
                   format == ArchiveFormat::kZip ? "zip" : "arc", status, f.name.c_str());
      return 1;
    }
  }
  return 0;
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
  if (format != ArchiveFormat::kZip) format = ArchiveFormat::kArc;

  const int result = AddAll(format, archive, adds);
  // The archivers write a new file with their own permissions; keep those the archive had,
  // or give a new one what any new file gets.
  mode_t mode = st.st_mode & 07777;
  if (!existed) {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (stat(archive.c_str(), &st) == 0) chmod(archive.c_str(), mode);
  return result;
}

}  // namespace
}  // namespace tarkel::platform

int main(int argc, char** argv) { return tarkel::platform::Main(argc, argv); }

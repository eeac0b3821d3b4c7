// pkxarc: extracts the members of an ARC or ZIP archive that match a pattern into the
// current directory, as plain files only, on top of Debian's arc and unzip.
//
//   pkxarc [options...] ARCHIVE PATTERN
//
// The members are unpacked into a fresh directory of their own and only plain files whose
// names match are moved into the current directory, so whatever names the archive holds
// nothing lands in a sub-directory or outside the current directory.
//
// arc refuses an archive path of more than about 100 characters ("Too long argument"), so the
// archivers never see the archive's own path: they run in the work directory and reach the
// archive through a link there with a short name, however deep the archive lies.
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

struct Member {
  std::string name;  // as stored in the archive
  std::string base;  // the plain file name it becomes here
};

// In the work directory: the link to the archive, and the directory the archivers unpack
// into (they run there and reach the archive as "../archive").
constexpr char kArchiveLink[] = "archive";
constexpr char kUnpackDir[] = "out";
constexpr char kArchiveFromUnpackDir[] = "../archive";

// `archive` is the host path, for reading and for reports; `work` the work directory.
bool ListMembers(ArchiveFormat format, const std::string& archive, const std::string& work,
                 std::vector<std::string>& names) {
  if (format == ArchiveFormat::kArc) {
    std::ifstream in(archive, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<ArcMember> members;
    const bool whole = ReadArcMembers(bytes, members);
    for (const ArcMember& m : members) names.push_back(m.name);
    if (!whole) {
      std::fprintf(stderr, "pkxarc: '%s' is damaged\n", archive.c_str());
      return false;
    }
    return true;
  }
  const int status = ListZipMembers(kArchiveLink, names, work);
  if (status != 0) {
    std::fprintf(stderr, "pkxarc: unzip could not list '%s' (status %d)\n", archive.c_str(), status);
    return false;
  }
  return true;
}

// The members to extract: those whose plain name matches, one per name ignoring case (a
// later member replaces an earlier one, as it would on extraction).
std::vector<Member> SelectMembers(const std::vector<std::string>& names, ArchiveFormat format,
                                  const std::string& pattern) {
  std::vector<Member> chosen;
  for (const std::string& name : names) {
    const std::string base = MemberBaseName(name);
    if (base.empty() || !WildcardMatch(pattern, base)) continue;
    if (format == ArchiveFormat::kArc && HasWildcard(name)) {
      std::fprintf(stderr, "pkxarc: skipping member '%s': arc cannot select it\n", name.c_str());
      continue;
    }
    std::erase_if(chosen, [&](const Member& m) { return LowerAscii(m.base) == LowerAscii(base); });
    chosen.push_back(Member{name, base});
  }
  return chosen;
}

// Unpacks the members into the directory `into`, which holds nothing else.
int Extract(ArchiveFormat format, const std::vector<Member>& members, const std::string& into) {
  std::vector<std::string> words;
  if (format == ArchiveFormat::kArc) {
    words = {"arc", "x", kArchiveFromUnpackDir};
    for (const Member& m : members) words.push_back(m.name);
  } else {
    words = {"unzip", "-j", "-o", "-qq", kArchiveFromUnpackDir};
    for (const Member& m : members) words.push_back(EscapeUnzipName(m.name));
    words.insert(words.end(), {"-d", "."});
  }
  return RunTool(words, into);
}

// Moves the extracted plain files into the current directory, onto an existing file of the
// same name in any letter case. Returns the number of members that did not arrive.
int MoveIntoPlace(const std::vector<Member>& members, const std::string& from) {
  PosixFileSystem here;
  int missing = 0;
  for (const Member& m : members) {
    const std::string source = from + "/" + m.base;
    struct stat st;
    if (lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "pkxarc: member '%s' was not extracted as a plain file\n", m.name.c_str());
      ++missing;
      continue;
    }
    const HostLocation target = here.Locate(m.base);
    if (target.found) {
      struct stat existing;
      if (lstat(target.host.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) {
        std::fprintf(stderr, "pkxarc: '%s' exists and is not a plain file\n", target.name.c_str());
        ++missing;
        continue;
      }
    }
    if (rename(source.c_str(), target.host.c_str()) != 0) {
      std::fprintf(stderr, "pkxarc: cannot place '%s': %s\n", m.base.c_str(), std::strerror(errno));
      ++missing;
    }
  }
  return missing;
}

int Main(int argc, char** argv) {
  int first = 1;
  while (first < argc && argv[first][0] == '-') ++first;
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: pkxarc [options...] ARCHIVE PATTERN\n");
    return 2;
  }
  PosixFileSystem files;
  const std::string archive = AbsolutePath(files.HostPath(argv[first]));
  const std::string pattern = argv[first + 1];

  const ArchiveFormat format = DetectArchiveFormat(archive);
  if (format == ArchiveFormat::kMissing) {
    std::fprintf(stderr, "pkxarc: cannot open '%s': %s\n", argv[first], std::strerror(errno));
    return 1;
  }
  if (format != ArchiveFormat::kArc && format != ArchiveFormat::kZip) {
    std::fprintf(stderr, "pkxarc: '%s' is not an ARC or ZIP archive\n", argv[first]);
    return 1;
  }

  // The work directory is named after the archive, so that one left by a run that was killed
  // is cleared by the next unpack of the same archive instead of staying behind for good.
  const std::string scratch = ".pkxarc-" + std::filesystem::path(archive).filename().string();
  const std::string unpack_dir = scratch + "/" + kUnpackDir;
  std::error_code cleared;
  std::filesystem::remove_all(scratch, cleared);  // never follows links out of it
  if (::mkdir(scratch.c_str(), 0700) != 0 || ::mkdir(unpack_dir.c_str(), 0700) != 0) {
    std::fprintf(stderr, "pkxarc: cannot make a work directory here: %s\n", std::strerror(errno));
    std::filesystem::remove_all(scratch, cleared);
    return 1;
  }
  const std::string link = scratch + "/" + kArchiveLink;
  if (::symlink(archive.c_str(), link.c_str()) != 0) {
    ReportFailure("create", link, errno, "pkxarc");
    std::filesystem::remove_all(scratch, cleared);
    return 1;
  }

  std::vector<std::string> names;
  const bool listed = ListMembers(format, archive, scratch, names);
  const std::vector<Member> members = SelectMembers(names, format, pattern);
  if (members.empty()) {
    if (listed) std::fprintf(stderr, "pkxarc: no member of '%s' matches '%s'\n", argv[first], pattern.c_str());
    std::filesystem::remove_all(scratch, cleared);
    return 1;
  }
  int status = Extract(format, members, unpack_dir);
  // unzip's 1 means warnings only (such as a path it stripped); what arrived is checked below.
  if (format == ArchiveFormat::kZip && status == 1) status = 0;
  if (status != 0) {
    std::fprintf(stderr, "pkxarc: %s ended with status %d\n",
                 format == ArchiveFormat::kArc ? "arc" : "unzip", status);
  }
  const int missing = MoveIntoPlace(members, unpack_dir);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);  // never follows links out of it
  return (listed && status == 0 && missing == 0) ? 0 : 1;
}

}  // namespace
}  // namespace tarkel::platform

int main(int argc, char** argv) { return tarkel::platform::Main(argc, argv); }

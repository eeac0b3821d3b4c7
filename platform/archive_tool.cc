// Archive formats and the running of arc, zip and unzip for the archive helpers.
#include "platform/archive_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/failure_report.h"
#include "platform/find_file.h"
#include "platform/process_runner.h"

// Tells archive formats apart, walks ARC headers in memory and leaves the listing of ZIP members
// to an outside program. ListZipMembers goes through RunTool, which finds the program, spawns it,
// drains its output and only then waits for it. ReadArcMembers starts no process and works on
// bytes its caller has already loaded. Failures come back as return values, and RunTool also
// reports a program that can't be found or started.
extern char** environ;

namespace tarkel::platform {
namespace {

// An ARC member header: 0x1A, the method, a 13-byte name with its NUL, the stored size,
// date, time and CRC; methods above 1 add the original size.
constexpr size_t kArcNameAt = 2, kArcNameSize = 13, kArcStoredSizeAt = 15, kArcCrcAt = 23,
                 kArcOriginalSizeAt = 25;
constexpr size_t kArcOldHeaderSize = 25, kArcHeaderSize = 29;
constexpr unsigned char kArcMark = 0x1A;

// The helper's name for its reports: "pkarc" also when Tarkel started it as PKARC.
std::string ReportName() { return LowerAscii(program_invocation_short_name); }

// Builds the value from the highest byte down, so 70 11 01 00 in hex gives 70000. The caller must
// have checked that four bytes exist at `at`.
uint32_t GetLe32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + size_t(i)]);
  return v;
}

}  // namespace

ArchiveFormat DetectArchiveFormat(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ArchiveFormat::kMissing;
  unsigned char head[4];
  ssize_t n;
  do {
    n = read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  close(fd);
  // A file that opens but can't be read, such as a directory, counts as missing too.
  if (n < 0) return ArchiveFormat::kMissing;
  if (n == 0) return ArchiveFormat::kEmpty;
  if (head[0] == kArcMark) return ArchiveFormat::kArc;
  // The length test comes first because a shorter read leaves part of `head` unset.
  if (n == 4 && std::memcmp(head, "PK\3\4", 4) == 0) return ArchiveFormat::kZip;
  return ArchiveFormat::kUnknown;
}

bool ReadArcMembers(std::string_view bytes, std::vector<ArcMember>& members, size_t* end) {
  size_t at = 0;
  while (true) {
    if (at + 2 > bytes.size() || static_cast<unsigned char>(bytes[at]) != kArcMark) return false;
    const unsigned char method = static_cast<unsigned char>(bytes[at + 1]);
    if (method == 0) {  // the end mark
      if (end != nullptr) *end = at + 2;
      return true;
    }
    const size_t header = method == 1 ? kArcOldHeaderSize : kArcHeaderSize;
    // This check keeps every fixed-offset read below inside `bytes`.
    if (at + header > bytes.size()) return false;
    const std::string_view field = bytes.substr(at + kArcNameAt, kArcNameSize);
    ArcMember member;
    member.name = std::string(field.substr(0, field.find('\0')));
    const uint32_t stored = GetLe32(bytes, at + kArcStoredSizeAt);
    member.crc = static_cast<uint16_t>(static_cast<unsigned char>(bytes[at + kArcCrcAt]) |
                                       static_cast<unsigned char>(bytes[at + kArcCrcAt + 1]) << 8);
    // The first kind of header has no original size: those members are stored as they are.
    member.size = method == 1 ? stored : GetLe32(bytes, at + kArcOriginalSizeAt);
    // The member is added before its data is checked, so one with a whole header but cut data is
    // still listed although the result is false.
    members.push_back(std::move(member));
    // Subtracting can't wrap, since at + header was checked above, whereas adding a huge stored
    // size to `at` could where size_t has 32 bits.
    if (stored > bytes.size() - at - header) return false;
    at += header + stored;
  }
}

uint16_t ArcCrc16(std::string_view bytes) {
  uint16_t crc = 0;
  for (const char c : bytes) {
    // Without the unsigned cast a byte above 0x7F could be sign-extended and disturb the high half
    // of the CRC. The single byte 0x01 ends as 0xC0C1.
    crc = static_cast<uint16_t>(crc ^ static_cast<unsigned char>(c));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
  }
  return crc;
}

std::string MemberBaseName(std::string_view member) {
  const size_t slash = member.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? member : member.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return {};
  return std::string(base);
}

std::string EscapeUnzipName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

int RunTool(const std::vector<std::string>& words, const std::string& dir, std::string* output) {
  if (words.empty()) return -1;
  const std::string program = FindProgram(words[0]);
  if (program.empty()) {
    ReportRunFailure(words[0], ENOENT, ReportName());
    return -1;
  }
  std::vector<char*> argv;
  // The pointers borrow from `words`, which outlives the spawn call.
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as descriptor 1
  // stays open there.
  if (output != nullptr && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
  // The change of directory happens in the child alone, so relative paths in `words` are resolved
  // against `dir`.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  // Text still buffered here goes out before anything the child writes.
  std::fflush(nullptr);
  pid_t pid;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    // While our own write end is open, the read loop would never see the end of the output.
    close(pipe_fds[1]);
    if (spawned == 0) {
      char buffer[4096];
      ssize_t n;
      // Reading to the end comes before waitpid: a child blocked on a full pipe would never exit.
      while ((n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        output->append(buffer, static_cast<size_t>(n));
      }
    }
    close(pipe_fds[0]);
  }
  if (spawned != 0) {
    // posix_spawn returns its error number rather than setting errno.
    ReportRunFailure(words[0], spawned, ReportName());
    return -1;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ListZipMembers(const std::string& path, std::vector<std::string>& names,
                   const std::string& dir) {
  std::string listing;
  const int status = RunTool({"unzip", "-Z1", path}, dir, &listing);
  if (status != 0) return status;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    // A last line without a newline still counts; `start` then passes the end and stops the loop.
    if (end == std::string::npos) end = listing.size();
    if (end > start) names.push_back(listing.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) return path;
  std::string out = here;
  // Only the root directory already ends in a slash.
  if (out.back() != '/') out += '/';
  return out + path;
}

}  // namespace tarkel::platform

// What pkxarc and pkarc share: telling ARC from ZIP, reading the member names of an
// archive, and running Debian's archivers without a shell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarkel::platform {

enum class ArchiveFormat { kMissing, kUnknown, kEmpty, kArc, kZip };

// The format of the file at host path `path`, from its first bytes: ARC begins with 0x1A,
// ZIP with "PK\3\4". kEmpty for a file of zero bytes.
ArchiveFormat DetectArchiveFormat(const std::string& path);

// One member of an ARC archive, as its header describes it.
struct ArcMember {
  std::string name;
  uint32_t size = 0;  // of the original file
  uint16_t crc = 0;   // CRC-16 of the original file
};

// The members of the ARC archive held in `bytes`, in archive order, up to its end mark;
// `end` (when given) is where the end mark stops. Returns false when the headers end early
// or make no sense; `members` then holds the members read before.
bool ReadArcMembers(std::string_view bytes, std::vector<ArcMember>& members,
                    size_t* end = nullptr);

// The CRC-16 that ARC keeps of every member (polynomial 0xA001, starting from 0).
uint16_t ArcCrc16(std::string_view bytes);

// The last component of an archive member name ('/' or '\' separate), or "" when it is
// nothing a plain file of the current directory may be called ("", ".", "..").
std::string MemberBaseName(std::string_view member);

// `name` with unzip's wildcard characters escaped, so that it selects only itself.
std::string EscapeUnzipName(std::string_view name);

// Runs words[0] (searched along PATH) with `words` as its argument list in directory `dir`
// ("" for the current one), standard input from /dev/null. Its standard output goes to
// `output` when given, else to our standard error (the log of the program that called us
// stays clean). Returns the exit status, or -1 when it could not run (said on standard error,
// with the Debian package to install) or died from a signal.
int RunTool(const std::vector<std::string>& words, const std::string& dir,
            std::string* output = nullptr);

// Appends the member names of the ZIP archive at `path` (relative to `dir`, when given) to
// `names`, as `unzip -Z1` lists them. Returns unzip's exit status (RunTool's).
int ListZipMembers(const std::string& path, std::vector<std::string>& names,
                   const std::string& dir = "");

// `path` made absolute against the current directory.
std::string AbsolutePath(const std::string& path);

}  // namespace tarkel::platform

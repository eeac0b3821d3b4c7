// Telling the operator why a file or a program failed, in the system's own words, on
// standard error: the log on standard output says what failed, this says what to fix.
//
//   tarkel: cannot open 'MSG/NET/7.MSG': Permission denied
//   tarkel: cannot rename 'INBOUND/00000001.PKT' to 'INBOUND/00000001.BAD': File exists
//   pkarc: cannot run 'arc': No such file or directory (Debian package arc)
#pragma once

#include <string>
#include <string_view>

namespace tarkel::platform {

// The name our own reports begin with.
inline constexpr char kTarkelName[] = "tarkel";

// "<program>: cannot <action> '<path>': <reason>" for the errno value `error`; nothing when
// `error` is 0 (no reason is known). Standard output is flushed first, so that on a terminal
// the report comes after the log lines written before it.
void ReportFailure(std::string_view action, std::string_view path, int error,
                   std::string_view program = kTarkelName);

// The same for a rename: "<program>: cannot rename '<from>' to '<to>': <reason>".
void ReportRenameFailure(std::string_view from, std::string_view to, int error,
                         std::string_view program = kTarkelName);

// "<program>: cannot run '<word>': <reason>", naming the Debian package that provides Debian's
// archivers (arc, zip, unzip) when `word` names one of them.
void ReportRunFailure(std::string_view word, int error, std::string_view program = kTarkelName);

// The Debian package that provides the program `word` names (its last path component, in any
// letter case), or "" when it is none of Debian's archivers.
std::string DebianPackageOf(std::string_view word);

}  // namespace tarkel::platform

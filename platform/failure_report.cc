// Reports of failed file operations and programs on standard error.
#include "platform/failure_report.h"

#include <cstdio>
#include <cstring>

#include "platform/find_file.h"

namespace tarkel::platform {
namespace {

// Turns an errno value into one line on standard error. The reporting functions return at once on
// error 0; otherwise they word what could not be done and pass it to Report, which prints it. Only
// ReportRunFailure also asks DebianPackageOf, whose answer goes after the reason. The error
// travels by value, so flushing standard output, which may change errno, cannot alter the reason.
void Report(std::string_view program, const std::string& what, int error,
            const std::string& extra = "") {
  // A string_view need not end in NUL, which "%s" relies on, hence the copy.
  const std::string name(program);
  std::fflush(stdout);
  std::fprintf(stderr, "%s: cannot %s: %s%s\n", name.c_str(), what.c_str(),
               std::strerror(error), extra.c_str());
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

void ReportFailure(std::string_view action, std::string_view path, int error,
                   std::string_view program) {
  if (error == 0) return;
  Report(program, std::string(action) + " " + Quoted(path), error);
}

void ReportRenameFailure(std::string_view from, std::string_view to, int error,
                         std::string_view program) {
  if (error == 0) return;
  Report(program, "rename " + Quoted(from) + " to " + Quoted(to), error);
}

void ReportRunFailure(std::string_view word, int error, std::string_view program) {
  if (error == 0) return;
  const std::string package = DebianPackageOf(word);
  Report(program, "run " + Quoted(word), error,
         package.empty() ? std::string() : " (Debian package " + package + ")");
}

std::string DebianPackageOf(std::string_view word) {
  const size_t slash = word.rfind('/');
  // "/usr/bin/unzip" has its last slash at 8, so the name starts at 9: "unzip".
  const std::string name =
      LowerAscii(slash == std::string_view::npos ? word : word.substr(slash + 1));
  for (const char* archiver : {"arc", "zip", "unzip"}) {
    if (name == archiver) return name;
  }
  return {};
}

}  // namespace tarkel::platform

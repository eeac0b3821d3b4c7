// The member names of an ARCmail archive on the disk, whatever its format, for a caller that
// must not add a member under a name the archive already holds.
#pragma once

#include <string>
#include <vector>

namespace tarkel::platform {

// The names of the members of the archive at host path `path`: read from the headers of an
// ARC archive, listed by unzip for a ZIP archive. Empty for a missing or empty file; for a
// file of another format, or one whose headers end early, what could be read.
std::vector<std::string> ArchiveMemberNames(const std::string& path);

}  // namespace tarkel::platform

// What survives from one command of a command file to the next: the mailer's directories and
// the areas file's origin line.
#pragma once

#include <string>

namespace tarkel {

struct KeptBetweenCommands {
  std::string OutboundDir;  // ends with a separator, or empty
  std::string ArchiveDir;   // ends with a separator, or empty
  std::string OriginText;   // default origin text of the areas file
  std::string SysopName;
};

}  // namespace tarkel

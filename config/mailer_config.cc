// Readers of the mailer's configuration: the text CONFIG.DOG of SEAdog and the binary
// MAIL.SYS / SYSTEMn.BBS records of the Fido bulletin board.
#include "config/mailer_config.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "config/config_text.h"
#include "config/line_reader.h"
#include "msgbase/byte_order.h"
#include "platform/failure_report.h"

namespace tarkel {
namespace {


// MAIL.SYS: one 174-byte little-endian record.
constexpr size_t kMailSysSize = 174;
constexpr size_t kMailSysNodeAt = 0, kMailSysMessagePathAt = 8, kMailSysFilePathAt = 88,
                 kMailSysNetAt = 168, kMailSysAltNodeAt = 170, kMailSysAltNetAt = 172;
constexpr size_t kMailSysPathSize = 80;

// SYSTEM.BBS / SYSTEMn.BBS: a 206-byte record with the message path at offset 4.
constexpr size_t kSystemBbsSize = 206;
constexpr size_t kSystemBbsMessagePathAt = 4;

// The NUL-terminated text in bytes [at, at + size) of a record.
std::string RecordText(const uint8_t* record, size_t at, size_t size) {
  const uint8_t* start = record + at;
  return std::string(start, std::find(start, start + size, uint8_t{0}));
}

// Drops the last character of a path written with a trailing backslash.
void DropLastCharacter(std::string& path) {
  if (!path.empty()) path.pop_back();
}

// Reads up to `size` bytes from `handle`. Returns the number of bytes read.
long ReadRecord(platform::FileSystem& files, int handle, uint8_t* record, size_t size) {
  size_t total = 0;
  while (total < size) {
    long n = files.Read(handle, record + total, size - total);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return static_cast<long>(total);
}

// Appends an own address, growing the columns past their first 20 entries when needed. A
// zone not given stays as the column holds it.
void AppendOwnAddress(SystemConfig& config, const int16_t* zone, int16_t net, int16_t node) {
  if (config.AddressCount == INT16_MAX) return;
  size_t at = static_cast<size_t>(config.AddressCount);
  if (config.Zones.size() <= at) config.Zones.resize(at + 1, 0);
  if (config.Nets.size() <= at) config.Nets.resize(at + 1, 0);
  if (config.Nodes.size() <= at) config.Nodes.resize(at + 1, 0);
  if (zone != nullptr) config.Zones[at] = *zone;
  config.Nets[at] = net;
  config.Nodes[at] = node;
  ++config.AddressCount;
}

// The value of a NODE or AKA line: addresses "net/node", "zone:net/node" or a bare node of
// DefaultNet in zone 1, with anything else between them passed over.
void ReadAddressList(SystemConfig& config, std::string_view value) {
  size_t pos = 0;
  for (;;) {
    while (pos < value.size() && !IsDigit(value[pos])) ++pos;
    if (pos >= value.size()) return;
    std::string_view address = value.substr(pos);
    int numbers[3] = {0, 0, 0};
    if (ScanNumbers(address, "/", numbers) == 2) {
      AppendOwnAddress(config, nullptr, ToInt16(numbers[0]), ToInt16(numbers[1]));
    } else if (ScanNumbers(address, ":/", numbers) == 3) {
      int16_t zone = ToInt16(numbers[0]);
      AppendOwnAddress(config, &zone, ToInt16(numbers[1]), ToInt16(numbers[2]));
    } else {
      ScanNumbers(address, "", numbers);
      int16_t zone = 1;
      AppendOwnAddress(config, &zone, config.DefaultNet, ToInt16(numbers[0]));
    }
    while (pos < value.size() && !IsBlank(value[pos])) ++pos;
    while (pos < value.size() && IsBlank(value[pos])) ++pos;
  }
}

// MAIL and FILES: the first word of the value, whole at any length, without one trailing
// separator, upper-cased. A value without a word leaves the directory as it was.
void ReadDirectoryWord(std::string_view value, std::string& directory) {
  size_t start = 0;
  while (start < value.size() && IsBlank(value[start])) ++start;
  size_t end = start;
  while (end < value.size() && !IsBlank(value[end])) ++end;
  if (end == start) return;
  std::string word(value.substr(start, end - start));
  RemoveTrailingSeparator(word);
  UpperCaseInPlace(word);
  directory = word;
}

void ReadSeadogLine(SystemConfig& config, std::string_view line) {
  if (line.empty() || line[0] == ';' || line[0] == '\n' || line[0] == '\r') return;
  size_t pos = 0;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  size_t keyword_end = pos;
  while (keyword_end < line.size() && !IsBlank(line[keyword_end])) ++keyword_end;
  std::string keyword(line.substr(pos, keyword_end - pos));
  UpperCaseInPlace(keyword);
  std::string_view value = line.substr(keyword_end);
  if (keyword == "NET") {
    config.DefaultNet = ToInt16(ReadAtoi(value));
  } else if (keyword == "NODE" || keyword == "AKA") {
    ReadAddressList(config, value);
  } else if (keyword == "MAIL") {
    ReadDirectoryWord(value, config.NetmailDir);
  } else if (keyword == "FILES") {
    ReadDirectoryWord(value, config.InboundDir);
  }
  // Every other keyword is one of the mailer's own settings.
}

}  // namespace

bool IsDirectory(platform::FileSystem& files, std::string_view path) {
  // An empty name is no directory: paths built on it would land in the host's root.
  return !path.empty() && files.IsDirectory(path);
}

int ReadSeadogConfig(platform::Platform& os, SystemConfig& config, KeptBetweenCommands& kept) {
  std::string file_name = "CONFIG.DOG";
  const std::optional<std::string> seadog = os.host.Variable("SEADOG");
  // An empty value counts as unset, as on DOS, where "SET SEADOG=" removes the variable;
  // otherwise the host's root directory would become the outbound directory.
  if (seadog && !seadog->empty()) {
    std::string directory = *seadog;
    RemoveTrailingSeparator(directory);
    file_name = directory + "/CONFIG.DOG";
    kept.OutboundDir = directory + "/";
    kept.ArchiveDir = directory + "/";
  }
  platform::FileSystem& files = os.files;
  int handle = files.Open(file_name, platform::OpenMode::kRead);
  if (handle < 0) {
    // No CONFIG.DOG is a setting (MAIL.SYS is read then); one that is there but cannot be
    // read is a fault for the operator to fix.
    if (errno != ENOENT) platform::ReportFailure("open", file_name, errno);
    return -1;
  }
  config.AddressCount = 0;
  LineReader reader(files, handle);
  std::string line;
  // Lines are read whole: a directory below a deep folder is a long word.
  while (reader.Next(LineReader::kWholeLine, line)) ReadSeadogLine(config, line);
  files.Close(handle);
  return 0;
}

int ReadMailSys(platform::FileSystem& files, std::FILE* log, SystemConfig& config) {
  int handle = files.Open("MAIL.SYS", platform::OpenMode::kRead);
  if (handle < 0) {
    if (errno != ENOENT) platform::ReportFailure("open", "MAIL.SYS", errno);
    std::fprintf(log, "Can't find a SEAdog CONFIG.DOG, or a Fido MAIL.SYS file\n");
    return -1;
  }
  std::array<uint8_t, kMailSysSize> record{};
  long got = ReadRecord(files, handle, record.data(), record.size());
  files.Close(handle);
  if (got < static_cast<long>(kMailSysSize)) {
    std::fprintf(log, "Can't read from MAIL.SYS\n");
    return -1;
  }
  std::string message_path = RecordText(record.data(), kMailSysMessagePathAt, kMailSysPathSize);
  std::string file_path = RecordText(record.data(), kMailSysFilePathAt, kMailSysPathSize);
  DropLastCharacter(message_path);
  DropLastCharacter(file_path);
  if (!IsDirectory(files, message_path)) {
    std::fprintf(log, "The message path '%s' doesn't exist\n", message_path.c_str());
    return -1;
  }
  config.NetmailDir = message_path;
  config.InboundDir = file_path;
  config.DefaultNet = GetLeInt16(&record[kMailSysNetAt]);
  // The zones are not part of the record; the columns keep theirs.
  config.AddressCount = 0;
  AppendOwnAddress(config, nullptr, GetLeInt16(&record[kMailSysNetAt]),
                   GetLeInt16(&record[kMailSysNodeAt]));
  AppendOwnAddress(config, nullptr, GetLeInt16(&record[kMailSysAltNetAt]),
                   GetLeInt16(&record[kMailSysAltNodeAt]));
  return 0;
}

int ReadMailerConfig(platform::Platform& os, std::FILE* log, SystemConfig& config,
                     KeptBetweenCommands& kept) {
  if (ReadSeadogConfig(os, config, kept) != 0) return ReadMailSys(os.files, log, config);
  // Paths built on an empty directory name would land in the host's root directory.
  if (config.NetmailDir.empty()) {
    std::fprintf(log, "The mailer's configuration gives no netmail directory\n");
    return -1;
  }
  return 0;
}

int RequireInboundDir(platform::FileSystem& files, std::FILE* log, const SystemConfig& config) {
  if (config.InboundDir.empty()) {
    std::fprintf(log, "The mailer's configuration gives no inbound directory\n");
    return -1;
  }
  // A mistyped FILES line would otherwise look like a quiet night: nothing to toss.
  if (!IsDirectory(files, config.InboundDir)) {
    std::fprintf(log, "The inbound directory '%s' doesn't exist\n", config.InboundDir.c_str());
    return -1;
  }
  return 0;
}

int ResolveFidoArea(platform::FileSystem& files, std::FILE* log, std::string& word,
                    bool verbose) {
  int number = ReadAtoi(word);
  if (number >= 100 || word.size() > 2 || word.empty() || !IsDigit(word[0])) {
    if (verbose) {
      std::fprintf(log, "Directory '%s' doesn't exist, ignoring this line\n", word.c_str());
    }
    return -1;
  }
  char file_name[32];
  if (number > 0) {
    std::snprintf(file_name, sizeof file_name, "SYSTEM%d.BBS", number);
  } else {
    std::snprintf(file_name, sizeof file_name, "SYSTEM.BBS");
  }
  int handle = files.Open(file_name, platform::OpenMode::kRead);
  if (handle < 0) {
    if (verbose) std::fprintf(log, "Fido area %s doesn't exist\n", file_name);
    return -1;
  }
  std::array<uint8_t, kSystemBbsSize> record{};
  long got = ReadRecord(files, handle, record.data(), record.size());
  files.Close(handle);
  if (got < static_cast<long>(kSystemBbsSize)) {
    if (verbose) std::fprintf(log, "Can't read from %s\n", file_name);
    return -1;
  }
  std::string path = RecordText(record.data(), kSystemBbsMessagePathAt,
                                kSystemBbsSize - kSystemBbsMessagePathAt);
  DropLastCharacter(path);
  if (!IsDirectory(files, path)) {
    if (verbose) std::fprintf(log, "The message path '%s' doesn't exist\n", path.c_str());
    return -1;
  }
  word = path;
  return 0;
}

}  // namespace tarkel

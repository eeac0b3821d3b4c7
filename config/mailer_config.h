// The system's own addresses and mail directories, read from the mailer it runs beside:
// SEAdog's CONFIG.DOG, else Fido's MAIL.SYS; and Fido area numbers turned into directories
// through SYSTEM.BBS / SYSTEMn.BBS.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "config/kept_between_commands.h"
#include "config/system_config.h"
#include "platform/platform.h"

namespace tarkel {

// Reads CONFIG.DOG into `config`: from the directory named by the environment variable
// SEADOG (which also sets kept.OutboundDir and ArchiveDir to that directory plus '/'), else
// from the current directory. Returns 0 when the file was opened and read, whatever it held;
// -1 when it could not be opened (silently).
int ReadSeadogConfig(platform::Platform& os, SystemConfig& config, KeptBetweenCommands& kept);

// Reads MAIL.SYS of the current directory into `config`. Returns 0, or -1 after printing
// why on `log` (no file, short file, message path missing).
int ReadMailSys(platform::FileSystem& files, std::FILE* log, SystemConfig& config);

// ReadSeadogConfig, and only when it finds no CONFIG.DOG, ReadMailSys. Returns 0, or -1 when
// both failed (ReadMailSys has printed the reason) or when CONFIG.DOG gives no netmail
// directory (a MAIL line), which every command writes to; the command then ends with
// status 2.
int ReadMailerConfig(platform::Platform& os, std::FILE* log, SystemConfig& config,
                     KeptBetweenCommands& kept);

// For a command that reads the inbound directory: 0 when `config` gives one and it exists,
// else -1 after saying so on `log` (the command ends with status 2).
int RequireInboundDir(platform::FileSystem& files, std::FILE* log, const SystemConfig& config);

// True only for an existing directory; false for a plain file and for nothing.
bool IsDirectory(platform::FileSystem& files, std::string_view path);

// Turns a Fido message area number (one or two characters, starting with a digit, value
// below 100) into that area's message directory, read from SYSTEM.BBS (0) or SYSTEMn.BBS,
// and puts it in `word`. Returns 0, or -1 (printing why on `log` when `verbose`); `word` is
// then unchanged.
int ResolveFidoArea(platform::FileSystem& files, std::FILE* log, std::string& word,
                    bool verbose);

}  // namespace tarkel

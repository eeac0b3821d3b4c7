// The options and counters of one command, with their defaults. A fresh record per command
// is the reset that happens before every command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarkel {

struct RunSettings {
  int16_t DuplicateCount = 0;
  int16_t MaxMessages = 32000;
  int16_t KludgeLines = 0;
  int16_t OwnSeenByCount = 0;
  int16_t ArcmailOnly = 0;
  int16_t NoPrivateEcho = 0;
  int16_t NoForwarding = 0;
  int16_t TinySeenBy = 0;
  int16_t ShowProgress = 1;
  int16_t PrivateReplies = 0;
  int16_t MessagesStored = 0;
  int16_t WriteAreaList = 0;
  int16_t WritePath = 1;
  int16_t SecureToss = 0;
  int16_t SkipNetmailScan = 0;
  int16_t ArchiveLetters = 1;
  int16_t ArchiverWordCount = 0;
  std::vector<std::string> ArchiverWords;
  int16_t ListedCount = -1;
  int16_t NetmailLastNumber = -1;
  int16_t ScanStart = -1;
  int16_t DateStyle = 0;
  int16_t NoArchiveDir = 1;
  int16_t BadPacketSeen = 0;
  int16_t BadPasswordSeen = 0;
  int16_t OutboundCount = 0;
  int16_t DropEmptyMessages = 0;
  int16_t ExportAsNetmail = 1;
  int16_t DirectOutbound = 0;
  int16_t FlowFileAttach = 0;
  int16_t OutboundAttributes = 0;
  int16_t ArchiveAttachCount = -1;
  int16_t HighWaterField = 0;
};

// The version text, the second word of the revision text "$Revision: 4.00 $".
inline constexpr char kRevisionText[] = "$Revision: 4.00 $";
inline constexpr char kVersionText[] = "4.00";

}  // namespace tarkel

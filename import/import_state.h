// Values the import command keeps besides the run settings, shared by its passes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "import/toss_journal.h"
#include "platform/platform.h"

namespace tarkel {
namespace platform {
class DurableBatch;
}

class DupDatabase;

struct ImportState {
  int DupWindow = 1000;   // option -D
  int ImportedCount = 0;  // messages stored during the command
  platform::LocalTime RunTime;
  int64_t RunSeconds = 0;  // RunTime as seconds since the epoch (T0)
  uint16_t RunDosDate = 0;
  uint16_t RunDosTime = 0;
  std::string TearLine;
  // The node that the secure check looks for in the area's node list.
  int16_t SendingNet = 0;
  int16_t SendingNode = 0;
  std::string AreaListFile;  // option -F
  // A packet or archive was left where it lies because it could not be removed after its
  // toss (the command ends with status 2), and the archiver failed on an archive (3).
  bool LeftAlone = false;
  bool ArchiverFailed = false;
  // What the run has done with the packet, archive or netmail pass in hand, for a run that
  // has to finish it after this one was killed; the do-nothing journal where none is kept.
  ImportJournal* Journal = &NoJournal();
  // The duplicate rings that the packets share for the whole packet passes (the journal keeps
  // their new keys until they are written); without them each packet has rings of its own.
  DupDatabase* Dups = nullptr;
  // The message files, rings and journal written since the last flush point, and the packets
  // tossed to their end since then: those are removed only once the others are on the disk
  // (FlushThenRemove). Without it (tests that store without one) packets go at once.
  platform::DurableBatch* Durable = nullptr;
  std::vector<std::string> DonePackets;
  // The same for the netmail-area messages moved to other areas since then.
  std::vector<std::string> MovedSources;
};

}  // namespace tarkel

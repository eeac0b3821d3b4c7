// Values the import command keeps besides the run settings, shared by its passes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace tarkel {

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
};

}  // namespace tarkel

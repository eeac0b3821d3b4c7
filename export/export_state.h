// The export command's state: per-command texts and templates, and the working state of the
// area scan that the control-line, outbound, high-water-mark and reply code share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tarkel {

// A piece of the message buffer: offset from the buffer's start, and length.
struct TextSpan {
  size_t start = 0;
  size_t length = 0;
};

// Parallel net and node columns, for SEEN-BY and PATH lines.
struct AddressList {
  std::vector<int16_t> Nets;
  std::vector<int16_t> Nodes;
  size_t Count() const { return Nets.size(); }
  void Clear() { Nets.clear(); Nodes.clear(); }
  void Append(int16_t net, int16_t node) { Nets.push_back(net); Nodes.push_back(node); }
};

struct ExportState {
  // Per command.
  int ExportedCount = 0;
  std::string TearLine;
  platform::LocalTime RunTime;
  int64_t RunSeconds = 0;
  std::array<uint8_t, 58> PacketHeaderTemplate{};
  std::array<uint8_t, 14> PackedHeaderTemplate{};
  std::vector<std::string> AreaSelection;  // lines of the -F file
  // Rebuilt before each area.
  std::string AreaSeenBy;
  std::string AreaOrigin;

  // Working state of one scan.
  std::vector<int16_t> MessageNumbers;  // ListedCount entries
  std::vector<uint8_t> MessageBuffer;   // 190-byte header, then the text; grown as needed
  size_t MessageLength = 0;             // bytes read, later the trimmed length (header included)
  size_t TextLength = 0;                // text bytes before the origin line / SEEN-BY block
  TextSpan OriginLine;                  // length 0 = none
  TextSpan ControlBlock;                // length 0 = none
  std::string AreaLine;                 // "AREA:%s\r" or "\001AREA: %s\r"
  std::string AreaLineTag;              // the tag AreaLine was built from
  AddressList SeenByList;
  AddressList PathList;
  std::vector<uint8_t> SendFlags;       // one per node of the area
  int LastReopenedSlot = -1;
};

}  // namespace tarkel

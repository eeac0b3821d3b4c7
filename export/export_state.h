// The export command's state, split by how long each part lives: the command's texts and
// counts, the scan of one area, the message being sent, and the outbound copies on their way
// to the disk (the open packets with their busy flags, and the stored copies that wait for
// them). Each function takes the parts it reads or changes, and no others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/packet_records.h"
#include "platform/durable_batch.h"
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

// What the stored copy of the current message becomes (export/control_lines.h).
struct StoredCopy {
  bool whole = false;          // `bytes` is the whole new file
  size_t offset = 0;           // where `bytes` go: 0, or 190 + TextLength
  std::vector<uint8_t> bytes;  // the new file, or the origin line and the block
};

// Lives for the whole command.
struct ExportCommandState {
  int ExportedCount = 0;
  std::string TearLine;
  platform::LocalTime RunTime;
  int64_t RunSeconds = 0;
  std::vector<std::string> AreaSelection;  // lines of the -F file
  // Where the high-water marks written go to reach the disk at the next flush point: the
  // outbound side's batch (OutboundCopies::Durable), or none.
  platform::DurableBatch* Durable = nullptr;
};

// Built again for every area scanned.
struct AreaScanState {
  std::string AreaSeenBy;
  std::string AreaOrigin;
  std::vector<int16_t> MessageNumbers;  // the area's listing: ListedCount entries
  std::string AreaLine;                 // "AREA:%s\r" or "\001AREA: %s\r"
  std::string AreaLineTag;              // the tag AreaLine was built from
};

// The message being examined and sent. The buffer is reserved once per command; what it and
// the fields hold belongs to one message.
struct MessageState {
  std::vector<uint8_t> MessageBuffer;  // 190-byte header, then the text; grown as needed
  size_t MessageLength = 0;            // bytes read, later the trimmed length (header included)
  size_t TextLength = 0;               // text bytes before the origin line / SEEN-BY block
  TextSpan OriginLine;                 // length 0 = none
  TextSpan ControlBlock;               // length 0 = none
  AddressList SeenByList;
  AddressList PathList;
  std::vector<uint8_t> SendFlags;      // one per node of the area
};

// An outbound packet open for appending (export/packet_file.h). Its file always holds a whole
// packet, header, whole packed messages and the end marker; new messages are gathered here
// and written in one piece with an end marker behind them, over the old one.
struct OutboundPacket {
  int handle = -1;
  std::string path;
  long end = 0;                   // where the end marker stands in the file
  std::vector<uint8_t> gathered;  // whole packed messages not written yet, to go at `end`
  // The copies added since their messages were last taken as sent: scan index of the
  // message and where the copy starts in the file (past `end`: still gathered), in order.
  std::vector<std::pair<int, long>> copies;
  // The mailer's busy flag that this command holds while the packet is open (a .OUT
  // packet, arcmail/busy_flag.h), or empty.
  std::string busy_flag;
};

// A stored copy held back until every outbound copy of its message is on the disk
// (export/held_copies.h).
struct HeldCopy {
  int message = 0;                // scan index of the message
  std::string path;
  int handle = -1;                // its file, open read-write, or -1: opened again to write
  StoredCopy copy;
  std::vector<uint8_t> original;  // the file as it was read, put back when a write fails
};

// The outbound copies on their way to the disk: the open packets (each with the busy flag it
// holds), the stored copies that wait for them, and the nodes the mailer keeps busy. Packets
// stay open from area to area, so this lives for the command.
struct OutboundCopies {
  // What every packet and packed message of the command starts from.
  PacketHeader PacketHeaderTemplate;
  PackedMessageHeader PackedHeaderTemplate;

  // The packets and netmail copies made or written since the last flush point
  // (export/held_copies.h); none where nothing needs to reach the disk in order.
  std::shared_ptr<platform::DurableBatch> Durable;

  std::vector<OutboundPacket> Packets;  // the open packets
  std::vector<HeldCopy> HeldCopies;     // the first HeldCount are held; the rest keep room
  size_t HeldCount = 0;
  int CurrentMessage = 0;  // scan index of the message being sent
  int LostFrom = -1;       // first message whose copy a failed packet write lost, or -1
  int LastReopenedSlot = -1;  // node of the area whose packet was opened last in another's place
  // Busy flags of the nodes that the mailer kept busy in this command: their copies go to
  // their waiting packets without another wait.
  std::vector<std::string> BusyNodes;

  // The busy flags the open packets hold, one entry per packet that holds one.
  std::vector<std::string> HeldBusyFlags() const {
    std::vector<std::string> held;
    for (const OutboundPacket& p : Packets) {
      if (!p.busy_flag.empty()) held.push_back(p.busy_flag);
    }
    return held;
  }
};

}  // namespace tarkel

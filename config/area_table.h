// The areas file's content: conferences with their directories, tags and linked nodes,
// passwords, the zone gate and point settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarkel {

enum AreaFlags : uint8_t {
  kPassThru = 0x01,
  kHasAliases = 0x02,
  kIsAlias = 0x04,
  kRouteThru = 0x08,
  kBadMsgs = 0x10,
  kMailDir = 0x20,
  kNotSelected = 0x80,
};

struct NodePassword {
  int16_t Net = 0;
  int16_t Node = 0;
  std::string Password;  // at most 8 characters, upper-case letters
};

struct AreaEntry {
  std::string Directory;  // upper-case, without a trailing separator
  std::string Tag;        // upper-case
  int16_t NodeCount = 0;
  // Highest message number of the directory; -1 until listed. Entries naming the same
  // directory share one cell.
  std::shared_ptr<int16_t> LastNumber;
  // Node columns; they have room for NodeCount plus RunSettings.OwnSeenByCount entries.
  std::vector<int16_t> Zones, Nets, Nodes;
  std::vector<int16_t> PacketHandles;  // -1 = no packet open for the node
  std::vector<std::string> NodeTags;   // tag under which each node receives this directory
  uint8_t Flags = 0;
};

struct AreaTable {
  std::vector<AreaEntry> Areas;  // in file order
  int16_t AreaCount = 0;
  int16_t PassThruArea = -1, RouteThruArea = -1, BadMsgsArea = -1;
  std::vector<int16_t> ZoneGateNets, ZoneGateNodes;  // pair 0 is the gate
  int16_t ZoneGateCount = 0;
  std::vector<NodePassword> Passwords;
  int16_t PasswordCount = 0;
  int16_t PointNet = 0;
  int16_t BossNet = 0, BossNode = 0;
  // OriginText and SysopName survive the reset between commands; they live in
  // KeptBetweenCommands (config/kept_between_commands.h).
};

}  // namespace tarkel

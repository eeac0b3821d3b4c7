// The system's own addresses and mail directories, as the mailer's configuration gives them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarkel {

struct SystemConfig {
  int16_t AddressCount = 0;
  // Own addresses; entry 0 is the primary address, the others are aliases (AKAs). The
  // columns always hold at least 20 entries so that a zone no input gives stays 0.
  std::vector<int16_t> Zones = std::vector<int16_t>(20, 0);
  std::vector<int16_t> Nets = std::vector<int16_t>(20, 0);
  std::vector<int16_t> Nodes = std::vector<int16_t>(20, 0);
  int16_t DefaultNet = 0;
  std::string NetmailDir;
  std::string InboundDir;
};

// Whether (net, node) is one of the own addresses; zones and points are never compared.
inline bool IsOwnAddress(const SystemConfig& config, int16_t net, int16_t node) {
  const size_t count = std::min({static_cast<size_t>(std::max<int16_t>(config.AddressCount, 0)),
                                 config.Nets.size(), config.Nodes.size()});
  for (size_t i = 0; i < count; ++i) {
    if (config.Nets[i] == net && config.Nodes[i] == node) return true;
  }
  return false;
}

}  // namespace tarkel

// A node of the network: zone, net, node and point, each a signed 16-bit number.
#pragma once

#include <cstdint>

namespace tarkel {

struct NodeAddress {
  int16_t Zone = 0;
  int16_t Net = 0;
  int16_t Node = 0;
  int16_t Point = 0;
};

}  // namespace tarkel

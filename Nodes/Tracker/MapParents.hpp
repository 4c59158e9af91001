#pragma once
// Which parent of a tracker node sends which range-Doppler map. A tracker reads one fast-map and one
// slow-map chain; were two parents to send the same map, every update would take its clusters'
// order, sequence number and time from whichever of them is read last, that is from the order the
// flow lists its connections in. So a second parent of a map is refused, naming the node.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"

namespace Quillon::Serialization {
struct SignalFrame;
}

namespace Quillon::Corvane {

class MapParents {
 public:
  // The map `frame` carries: RD_SLOW with slow-map cluster rows (ARRAY_SEMANTIC_CLUSTER_PD0),
  // RD_FAST with fast-map ones (ARRAY_SEMANTIC_CLUSTER_PD1), none with neither. The first parent
  // (data slot) of each map is noted; another one is a FlowConfigurationError naming the node.
  std::optional<RangeDopplerKind> Note(const Serialization::SignalFrame* frame, uint32_t slot,
                                       std::string_view typeName, uint32_t nodeId);

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  std::array<uint32_t, 2> slots_{kNone, kNone};  // fast, slow
};

}  // namespace Quillon::Corvane

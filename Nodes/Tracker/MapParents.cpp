/*
 * Sorts each cluster frame into the slow or fast map by which of its two cluster arrays holds
 * rows, and remembers the first data slot seen for each map. Note is called once per frame, and
 * slots_ keeps its value across calls, so a later frame of the same map from another slot is
 * refused with a configuration error that names the node.
 */
#include "Nodes/Tracker/MapParents.hpp"

#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

// An array that exists but has an empty shape counts as absent, so it cannot claim a map.
bool HoldsRows(const ser::VariantArray* array) { return array != nullptr && !ser::GetParameterShape(array).empty(); }

}  // namespace

std::optional<RangeDopplerKind> MapParents::Note(const ser::SignalFrame* frame, uint32_t slot,
                                                 std::string_view typeName, uint32_t nodeId) {
  // As the cluster list adapter reads a frame: slow-map rows first.
  const auto [slowRows, fastRows] = ser::FindSignalArrays(
      frame, RadarSemantics::kSignalCluster, RadarSemantics::kArrayClusterPd0, RadarSemantics::kArrayClusterPd1);
  RangeDopplerKind kind;
  // The slow array is tested first, so a frame holding rows in both arrays counts as slow.
  if (HoldsRows(slowRows))
    kind = RD_SLOW;
  else if (HoldsRows(fastRows))
    kind = RD_FAST;
  else
    return std::nullopt;
  const bool slow = kind == RD_SLOW;
  uint32_t& noted = slots_[slow ? 1 : 0];
  // The first call for a map claims it. Later frames from the same slot pass; any other slot
  // throws.
  if (noted == kNone) noted = slot;
  if (noted != slot)
    ThrowFlowConfigurationError(NodeName(typeName, nodeId) + ": the parents in data slots " + std::to_string(noted) +
                                " and " + std::to_string(slot) + " both send " + (slow ? "slow" : "fast") +
                                "-map cluster frames (" +
                                (slow ? "ARRAY_SEMANTIC_CLUSTER_PD0" : "ARRAY_SEMANTIC_CLUSTER_PD1") +
                                "), refused: the node reads one parent per map, a fast-map and a slow-map one");
  return kind;
}

}  // namespace Quillon::Corvane

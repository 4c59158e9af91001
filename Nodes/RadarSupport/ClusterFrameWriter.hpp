#pragma once
// The cluster frame the clustering nodes emit once per map (SIGNAL_SEMANTIC_CLUSTER): the node's
// id, the map's thresholding rows [n, 4] and its cluster rows [c, 10] under the array ids of the
// node's chain (PD0 slow, PD1 fast), in ascending id order. The cluster list adapter reads it.
#include <cstdint>
#include <span>

#include "Core/FlowNodeHelper.hpp"

namespace Quillon::Corvane {

class FrameRecord;

// Writes the frame into `own` and marks it written. `rangeInfo`, when given, goes out as the frame's
// state changes. Row counts above 65535 throw boost::numeric::positive_overflow.
void WriteClusterFrame(FrameRecord& own, uint32_t nodeId, uint32_t sequenceNumber, uint64_t timestamp,
                       const RangeInfo* rangeInfo, uint32_t thresholdingArrayId,
                       std::span<const float> thresholdingRows, uint32_t clusterArrayId,
                       std::span<const float> clusterRows);

}  // namespace Quillon::Corvane

#pragma once
// "MultiChannelRadarDataTransformer": re-labels a single-channel Tarn float baseband frame as a
// one-channel Wren frame, so that nodes written for Wren frames (the Wren signal with its Tx and Rx
// masks) can process Tarn data. No parameters, no state.
// Needs its parents' frames: MultiChannelRadarDataTransformer.
//
// Input (first parent): SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32 Float [2, bins]
// (at least two dimensions and 2 * bins values).
// Output: SIGNAL_SEMANTIC_RADAR_WREN with ARRAY_SEMANTIC_RX_MASK and ARRAY_SEMANTIC_TX_MASK Bool
// [1, 1] = 1 (Tx 1 and Rx 1 active) and ARRAY_SEMANTIC_BBIQ_FLOAT32 Float [1, 2, bins], the first
// 2 * bins input values unchanged; sequence number and timestamp of the input.
#include <cstdint>
#include <span>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class MultiChannelRadarDataTransformer : public FlowNode {
 public:
  explicit MultiChannelRadarDataTransformer(uint32_t nodeId) : FlowNode(nodeId) {}

  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
};

}  // namespace Quillon::Corvane

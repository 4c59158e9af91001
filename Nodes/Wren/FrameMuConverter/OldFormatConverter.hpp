#pragma once
// "OldFormatConverter": multi-channel RF frames of the older layout, whose Tx and Rx masks are Bool
// arrays [1, T] and [1, R] (element i true: channel i + 1 active), into frames with one-word bit
// masks and a range description. No parameters.
// Needs its parents' frames: OldFormatConverter.
//
// Input: SIGNAL_SEMANTIC_RADAR_WREN with RF Float [channels, N] and the two Bool arrays under the
// mask ids; N, T and R are fixed by the first frame and a later frame with others is refused.
// Output: the masks UInt32 [1] (bit i for each non-zero entry i) and RF Float [R, N] (the first
// R x N values); the first output frame carries the range information (NumberOfBins N,
// RangeOffset 0, BinLength 0.45, DecimationFactor 1).
#include <cstdint>
#include <span>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"

namespace Quillon::Corvane {

class OldFormatConverter : public FlowNode {
 public:
  static constexpr float BinLength = 0x1.ccccccp-2f;  // 0.45, float bits 0x3EE66666

  explicit OldFormatConverter(uint32_t nodeId) : FlowNode(nodeId) {}
  ~OldFormatConverter() override = default;

  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

 private:
  bool initialised_ = false;
  bool rangeWritten_ = false;
  RangeInfo rangeInfo_;
  size_t txChannels_ = 0;
  size_t rxChannels_ = 0;
};

}  // namespace Quillon::Corvane

#pragma once
// "frameDecimator": passes one frame out of every DecimationFactor frames of its parent.
// Passes its input on: frameDecimator (one in DecimationFactor; as a root, the tick frame).
// Reads its first listed section only: frameDecimator.
//
// Parameters (the section of the first section reference; for a published set its first section):
//
//   key               type                           default  valid
//   DecimationFactor  Int32 (or UInt32 if no Int32)  1        >= 1: length of the cycle
//   DecimationIndex   Int32 (or UInt32 if no Int32)  0        position in the cycle that passes;
//                                                             outside 0..factor-1 nothing passes (Warning)
//
// Every SetParameters restarts the cycle: with factor F and index k the frames k, k + F, k + 2F, ...
// counted from 0 after it pass unchanged; every other frame gives Break.
#include <cstdint>
#include <span>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class FrameDecimator : public FlowNode {
 public:
  explicit FrameDecimator(uint32_t nodeId) : FlowNode(nodeId) {}
  ~FrameDecimator() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  int64_t Factor() const { return decimationFactor_; }
  int64_t Index() const { return decimationIndex_; }

 private:
  uint64_t counter_ = 0;
  int64_t decimationIndex_ = 0;
  int64_t decimationFactor_ = 1;
};

}  // namespace Quillon::Corvane

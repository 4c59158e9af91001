#pragma once
// "MframeMemoryRemovalNode": removes the memory effect of multi-channel RF frames in place. Each
// receive row is a run of 16-sample blocks (M-frames); block k holds its own signal plus block
// k - 1's content decayed by f, recursively: y_k = sum_{l <= k} f^(k - l) s_l at every position
// within the blocks. The node solves for s with the inverse of that m x m lower-triangular matrix,
// fixed by the first frame (m = samples / 16).
// Needs its parents' frames: MframeMemoryRemovalNode.
//
//   key                 type   default  valid
//   channel_count       Int32  0        kept only
//   MFrameMemoryFactor  Float  0.0      f; a change after the first frame has no effect
//
// Input and output: the parent's record (processInplace="true"), SIGNAL_SEMANTIC_RADAR_WREN with
// RF Float [channels, N] (N >= 16) and both masks. Samples past the last whole block stay as they
// are; a row with another block count than the first frame's is refused.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class MFrameRemoval : public FlowNode {
 public:
  static constexpr size_t BlockLength = 16;

  explicit MFrameRemoval(uint32_t nodeId) : FlowNode(nodeId) {}
  ~MFrameRemoval() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  // The inverse memory matrix, column-major m x m.
  std::span<const float> Inverse() const { return inverse_; }
  uint64_t BlockCount() const { return blocks_; }

 private:
  void Initialise(size_t samples);

  std::vector<float> inverse_;
  std::vector<float> work_;
  bool initialised_ = false;
  int32_t channel_count = 0;
  float MFrameMemoryFactor = 0.0f;
  uint64_t blocks_ = 0;
};

}  // namespace Quillon::Corvane

#pragma once
// "staticRemovalInplace_MTIsimple_Wren": the two-pulse canceller y = x_t - x_(t-1), in place, on
// every float of a Wren baseband frame [channels, 2, bins]. Consecutive frames are subtracted
// whatever transmitter sent them. Starts with the first frame that carries range information
// (Break before it, data untouched); needs processInplace. No parameters.
// Needs its parents' frames: staticRemovalInplace_MTIsimple_Wren.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/RangeInfoWait.hpp"

namespace Quillon::Corvane {

class StaticRemovalInplace_MTIsimple_Wren : public FlowNode {
 public:
  explicit StaticRemovalInplace_MTIsimple_Wren(uint32_t nodeId) : FlowNode(nodeId) {}
  ~StaticRemovalInplace_MTIsimple_Wren() override = default;

  void BuildUp() override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  bool IsInitialised() const { return rangeInfo_.valid; }
  size_t LaneCount() const { return previous_.size(); }

 private:
  std::vector<float> previous_;
  RangeInfo rangeInfo_;
  RangeInfoWait rangeWait_;  // says once that no frame brought the range information yet
};

}  // namespace Quillon::Corvane

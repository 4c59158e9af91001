#pragma once
// "CombineBeamsIntoMultiple": the single-channel frames of all parents (beams, say) gathered into
// one frame, one row pair per parent in input order. No parameters.
// Needs its parents' frames: CombineBeamsIntoMultiple.
//
// Input: each parent SIGNAL_SEMANTIC_RADAR_TARN with BBIQ Float [2, NumberOfBins]. Frames are
// dropped (Break) until a parent's state changes bring the range information; P parents x 2 x
// NumberOfBins must fit the store of 1800 floats. Output: SIGNAL_SEMANTIC_RADAR_TARN with BBIQ
// Float [P, 2, NumberOfBins], sequence number and time stamp of the last parent; the first output
// frame carries the range information.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/RangeInfoWait.hpp"

namespace Quillon::Corvane {

class CombineBeamsIntoMultiple : public FlowNode {
 public:
  static constexpr size_t StoreCapacity = 1800;

  explicit CombineBeamsIntoMultiple(uint32_t nodeId) : FlowNode(nodeId) {}
  ~CombineBeamsIntoMultiple() override = default;

  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

 private:
  std::vector<float> store_;
  bool initialised_ = false;
  bool rangeWritten_ = false;
  RangeInfo rangeInfo_;
  RangeInfoWait rangeWait_;  // says once that no frame brought the range information yet
};

}  // namespace Quillon::Corvane

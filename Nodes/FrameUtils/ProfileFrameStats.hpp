#pragma once
// "ProfileFrameStats": prints the statistics records of stats frames and forwards every other frame.
// Passes its input on: ProfileFrameStats (all but stats frames; as a root, the tick frame).
//
// Parameters: none.
//
// A stats frame holds signal 0xBDC81695 with a Float array 0xB399A7DC of records of six floats:
// node id (the float's bits are the u32 id), mean, standard deviation, maximum, minimum, number
// of samples. Each complete record is printed at Debug3 (statistics of a record without samples as
// NaN) and the frame is consumed (Break). Any other frame is forwarded unchanged.
#include <cstdint>
#include <span>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class ProfileFrameStats : public FlowNode {
 public:
  static constexpr uint32_t StatsSignal = 0xBDC81695;
  static constexpr uint32_t StatsArray = 0xB399A7DC;

  explicit ProfileFrameStats(uint32_t nodeId) : FlowNode(nodeId) {}

  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
};

}  // namespace Quillon::Corvane

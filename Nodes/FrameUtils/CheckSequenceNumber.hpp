#pragma once
// "checkSequenceNumber": checks that the sequence numbers of its parent's frames advance by one
// constant step, and forwards every frame unchanged.
// Passes its input on: checkSequenceNumber (as a root, the tick frame, whose numbers it checks).
//
// Parameters (read from every section the node names, in order):
//
//   key                      type  default  meaning
//   ThrowExceptionOnMissing  Bool  false    stop the flow at the first gap or irregular step
//
// The first two frames fix the expected step. A number below the previous one is reported with
// the Warning "Sequence number <c> was lower than previous <L>", a step other than the expected
// one with "Sequence number diff <d> was different from previous diff <D> on sequence number <c>"
// (after which <d> is the expected step). With ThrowExceptionOnMissing either fault throws
// FlowProcessError "CheckSequenceNumber node detected frame drops".
#include <cstdint>
#include <span>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class CheckSequenceNumber : public FlowNode {
 public:
  explicit CheckSequenceNumber(uint32_t nodeId) : FlowNode(nodeId) {}
  ~CheckSequenceNumber() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  bool ThrowsOnMissing() const { return throwExceptionOnMissing_; }

 private:
  enum State : int32_t { NoFrameYet = 0, OneFrameSeen = 1, StepKnown = 2 };

  // True when `current` is a fault (logged).
  bool Check(uint32_t current);

  int32_t state_ = NoFrameYet;
  uint32_t last_ = 0;
  uint32_t step_ = 0;
  bool throwExceptionOnMissing_ = false;
};

}  // namespace Quillon::Corvane

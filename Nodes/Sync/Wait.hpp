#pragma once
// "wait": sleeps a fixed time on every call, forwards its optional input unchanged and answers
// Continue or Break as configured.
// Passes its input on: wait (it paces the flow; as a root it passes the tick frame on).
// Reads its first listed section only: wait.
//
// Parameters, read from the section of the node's first section reference (first array value;
// absent keys keep their values):
//   key     type    unit  default   valid
//   Mode    String  -     "Break"   "Continue" or "Break" (exact case): the result of every call
//   WaitMS  Int32   ms    1000      >= 1: sleep per call, on the steady clock
//
// Zero or one input. The sleep blocks the thread that runs the flow.
#include <cstdint>
#include <span>
#include <string>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class Wait : public FlowNode {
 public:
  explicit Wait(uint32_t nodeId) : FlowNode(nodeId) {}

  void BuildUp() override {}
  // Throws FlowConfigurationError "Unrecognized mode. Should be Continue or Break." or "WaitMS must
  // be positive."; a node without sections is refused, and published sets (no sections) ignored.
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  // More than one input: FlowProcessError "Wait needs zero or one input(s).".
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override {}

  const std::string& Mode() const { return mode_; }
  uint32_t WaitMs() const { return waitMs_; }

 private:
  std::string mode_ = "Break";
  uint32_t waitMs_ = 1000;
};

}  // namespace Quillon::Corvane

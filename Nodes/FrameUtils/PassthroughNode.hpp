#pragma once
// "passthrough": forwards its one parent's frame unchanged.
// Passes its input on: passthrough (as a root, the tick frame).
//
// Parameters: none.
//
// Exactly one parent (else FlowConfigurationError "Passthrough node supports only one input").
// A parent that did not return Continue gives Break and leaves the own record as it was.
#include <cstdint>
#include <span>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class PassthroughNode : public FlowNode {
 public:
  explicit PassthroughNode(uint32_t nodeId) : FlowNode(nodeId) {}

  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
};

}  // namespace Quillon::Corvane

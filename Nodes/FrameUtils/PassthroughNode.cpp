/*
 * Forwards the frame of its single parent only when that parent's last Process returned Continue,
 * so any other parent result stops the frame here as well.
 */
#include "Nodes/FrameUtils/PassthroughNode.hpp"

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Nodes/FrameUtils/FrameUtilsCommon.hpp"

namespace Quillon::Corvane {

ProcessResult PassthroughNode::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                       uint32_t dataSlot) {
  if (inputs.size() != 1) ThrowFlowConfigurationError("Passthrough node supports only one input");
  const uint32_t parent = inputs[0];
  // lastResult holds the parent's ProcessResult as a number, so it is compared against Continue's
  // value.
  if (records[parent].lastResult != static_cast<uint32_t>(ProcessResult::Continue)) return ProcessResult::Break;
  FrameUtils::ForwardParentFrame(records, parent, dataSlot, "PassthroughNode", id);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("passthrough", InPlace::Supported, Quillon::Corvane::PassthroughNode)

/*
 * Paces a flow by blocking the calling thread for a fixed time on each Process call. It forwards
 * its optional single input first and then answers Continue or Break as configured. Mode and
 * WaitMS come from the node's first section, and each key keeps its current value when absent.
 */
#include "Nodes/Sync/Wait.hpp"

#include <chrono>
#include <thread>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Nodes/Sync/SyncCommon.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

void Wait::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                         std::span<const SectionRef> sectionRefs) {
  if (!RequireOwnSections(*this, sectionRefs, "wait")) return;
  const auto* section = ser::FindSection(ParameterSetOf(parameterSet), sectionRefs[0].section);

  if (const auto mode = GetFirstString(ser::FindParameterValue(section, "Mode"))) {
    // The comparison is exact and case-sensitive, so "continue" is refused.
    if (*mode != "Continue" && *mode != "Break") {
      ThrowFlowConfigurationError("Unrecognized mode. Should be Continue or Break.");
    }
    mode_ = std::string(*mode);
  }
  // Only the first value of the array is read.
  if (const auto waitMs = ser::GetInt32At(ser::FindParameterValue(section, "WaitMS"), 0)) {
    // Zero and negative values are refused, so the cast to uint32_t keeps the value unchanged.
    if (*waitMs < 1) ThrowFlowConfigurationError("WaitMS must be positive.");
    waitMs_ = static_cast<uint32_t>(*waitMs);
  }
}

ProcessResult Wait::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) {
  // This throws before any sleep, so a misconfigured flow fails at once.
  if (inputs.size() > 1) ThrowFlowProcessError("Wait needs zero or one input(s).");
  // The frame is forwarded before the sleep, so the output slot is already filled while the thread
  // waits.
  if (inputs.size() == 1) ForwardFrame(records, inputs[0], dataSlot);

  // The deadline is taken once and sleep_until is retried until it has passed, so an early wake-up
  // still waits the full time. The steady clock does not follow wall-clock changes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs_);
  while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);

  // SetParameters admits only "Continue" and "Break", so every other mode value ends here as
  // Break.
  return mode_ == "Continue" ? ProcessResult::Continue : ProcessResult::Break;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("wait", InPlace::Supported, Quillon::Corvane::Wait)

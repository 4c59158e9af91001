/*
 * Lets one frame in each cycle of DecimationFactor parent frames through. SetParameters commits
 * factor and index together, only when ReadGuarded accepts them, and restarts the counter. Process
 * advances the counter modulo the factor on every frame and forwards only the frame whose position
 * equals the index.
 */
#include "Nodes/FrameUtils/FrameDecimator.hpp"

#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/FrameUtils/FrameUtilsCommon.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {
constexpr const char* kClassName = "FrameDecimator";
}

void FrameDecimator::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                   std::span<const SectionRef> sections) {
  const ser::ParameterSection* section = FrameUtils::SelectSection(parameterSet, sections);
  const bool published = sections.empty();
  // For configuration the read goes on even without a section, so the factor check still runs and
  // the cycle is still restarted.
  if (published && section == nullptr) return;  // nothing to read: the cycle goes on

  const std::string prefix = NodeErrorPrefix(kClassName, id);
  int64_t factor = decimationFactor_;
  int64_t index = decimationIndex_;
  const bool accepted = FrameUtils::ReadGuarded(published, prefix, [&] {
    if (auto v = FrameUtils::GetInt32OrUInt32At0(ser::FindParameterValue(section, "DecimationFactor"))) factor = *v;
    if (auto v = FrameUtils::GetInt32OrUInt32At0(ser::FindParameterValue(section, "DecimationIndex"))) index = *v;
    // A factor below 1 has no cycle (the counter would never wrap, or wrap by a division by zero).
    if (factor < 1)
      ThrowFlowConfigurationError(prefix + "DecimationFactor = " + std::to_string(factor) +
                                  " refused, expected a factor >= 1");
  });
  if (!accepted) return;

  decimationFactor_ = factor;
  decimationIndex_ = index;
  counter_ = 0;
  // Only warned, not refused: the counter still cycles through 0..factor-1 and never equals such
  // an index.
  if (index < 0 || index >= factor) {
    CVLOG(LogLevel::Warning) << prefix << "DecimationIndex " << index << " is outside 0.." << factor - 1
                             << " of DecimationFactor " << factor << ": no frame will pass";
  }
}

ProcessResult FrameDecimator::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                      uint32_t dataSlot) {
  const uint32_t parent = FrameUtils::FirstParent(inputs, kClassName, id);
  records[parent].RefuseRawBuffer(kClassName, id, parent);  // also on the frames it drops
  const uint64_t position = counter_;
  // Example: factor 3 and index 1 give positions 0, 1, 2, 0, 1, ..., so frames 1, 4, 7 counted
  // from 0 pass; with factor 1 the counter stays at 0.
  counter_ = position + 1 == static_cast<uint64_t>(decimationFactor_) ? 0 : position + 1;
  // A dropped frame returns before ForwardParentFrame, so the own record is left untouched.
  if (static_cast<int64_t>(position) != decimationIndex_) return ProcessResult::Break;
  FrameUtils::ForwardParentFrame(records, parent, dataSlot, kClassName, id);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("frameDecimator", InPlace::Supported, Quillon::Corvane::FrameDecimator)

/*
 * Watches the sequence numbers of one parent's frames for gaps. Process reads the parent's number
 * and passes it to Check, throws on a fault only when the flag is set, and then forwards the frame
 * unchanged. Check keeps the last number, the last step and its state across calls, so each
 * verdict depends on every frame seen since the node was built.
 */
#include "Nodes/FrameUtils/CheckSequenceNumber.hpp"

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/FrameUtils/FrameUtilsCommon.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

void CheckSequenceNumber::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                        std::span<const SectionRef> sections) {
  // A set this short cannot hold a size prefix and a root offset, so the current setting stays.
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  for (const SectionRef& ref : sections) {
    const auto* section = ser::FindSection(set, ref.section);
    // Sections are read in the order given, so the last section that sets the key decides.
    if (auto v = ser::GetBoolAt(ser::FindParameterValue(section, "ThrowExceptionOnMissing"), 0))
      throwExceptionOnMissing_ = *v;
  }
}

bool CheckSequenceNumber::Check(uint32_t current) {
  switch (state_) {
    case NoFrameYet:
      state_ = OneFrameSeen;
      last_ = current;
      return false;
    case OneFrameSeen:
    case StepKnown:
    default: {
      // A decrease is a fault but keeps the known step: after 10, 12 and then 5, last becomes 5,
      // and a following 7 still matches step 2.
      if (current < last_) {
        CVLOG(LogLevel::Warning) << "Sequence number " << current << " was lower than previous " << last_;
        last_ = current;
        return true;
      }
      const uint32_t diff = current - last_;
      bool fault = false;
      // Example: 10, 12, 14, 17 learns step 2 at 12, gives no fault at 14, and gives a fault at
      // 17, whose diff 3 becomes the new step.
      if (state_ == StepKnown && diff != step_) {
        CVLOG(LogLevel::Warning) << "Sequence number diff " << diff << " was different from previous diff " << step_
                                 << " on sequence number " << current;
        fault = true;
      }
      step_ = diff;
      state_ = StepKnown;
      last_ = current;
      return fault;
    }
  }
}

ProcessResult CheckSequenceNumber::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                           uint32_t dataSlot) {
  if (inputs.size() != 1) ThrowFlowProcessError("CheckSequenceNumber node needs exactly one signal frame.");
  const uint32_t parent = inputs[0];
  records[parent].RefuseRawBuffer("CheckSequenceNumber", id, parent);
  const bool fault = Check(records[parent].GetSequenceNumber());
  if (throwExceptionOnMissing_ && fault) ThrowFlowProcessError("CheckSequenceNumber node detected frame drops");
  FrameUtils::ForwardParentFrame(records, parent, dataSlot, "CheckSequenceNumber", id);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("checkSequenceNumber", InPlace::Supported, Quillon::Corvane::CheckSequenceNumber)

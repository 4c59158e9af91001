/*
 * Single-channel in-place static removal node. SetParameters only stores the two smoothing keys.
 * The first frame that carries range information sizes the means, copies those keys into the ramp
 * and starts the filter. After that, every frame steps the ramp and runs FilterStep over its I/Q
 * floats, which overwrites the parent's data. StartOnRangeInfo is protected so that the derived
 * Wren node can reuse the range wait with more lanes per value.
 */
#include "Nodes/StaticRemoval/StaticRemovalInplace_IIR.hpp"

#include <algorithm>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

namespace {

using namespace RadarSemantics;
constexpr const char* kNodeName = "StaticRemovalInplace_IIR";
}  // namespace

void StaticRemovalInplace_IIR::BuildUp() {
  // Process writes into the parent's frame, so a flow without the in-place flag is refused at
  // build-up.
  if (!(flags & NodeFlags::InPlace))
    ThrowFlowConfigurationError("StaticRemovalInplace_IIR processInplace=true not set in flow ");
}

void StaticRemovalInplace_IIR::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                             std::span<const SectionRef> sections) {
  // The keys are only stored here. The ramp receives them in StartOnRangeInfo, so a change after
  // that point does not reach the filter.
  ForEachNodeSection(parameterSet, sections, [this](const Serialization::ParameterSection* section) {
    StaticRemoval::ReadSmoothingKeys(section, dcEstimationSmoothCoeff_, &smoothCoeffSteadyStateCtr_,
                                     NodeErrorPrefix(typeName_, id));
  });
}

bool StaticRemovalInplace_IIR::StartOnRangeInfo(FrameRecord& input, size_t lanesPerValue, const char* logName) {
  // Once range information has been seen, later calls return the stored outcome and never zero the
  // means again.
  if (rangeInfo_.valid) return initialised_;
  // An invalid result is stored too, so the next frame tries again.
  rangeInfo_ = ReadRecordRangeInfo(input);
  if (!rangeInfo_.valid) {
    rangeWait_.Note(logName, id);
    return false;
  }
  CVLOG(LogLevel::Debug3) << "initialising " << logName << " node " << id;
  means_.assign(size_t{2} * rangeInfo_.NumberOfBins * lanesPerValue, 0.0f);
  ramp_.target = dcEstimationSmoothCoeff_;
  ramp_.steadyStateCount = smoothCoeffSteadyStateCtr_;
  initialised_ = true;
  return true;
}

ProcessResult StaticRemovalInplace_IIR::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                                uint32_t /*dataSlot*/) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  input.PrepareInPlaceWrite(kNodeName, id);
  const auto bbiq =
      ReadBbiq(input, kSignalRadarTarn,
               "StaticRemoval_IIR expected SIGNAL_SEMANTIC_RADAR_FRAME / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
  if (!StartOnRangeInfo(input, 1, kNodeName)) return ProcessResult::Break;
  // The shape check keeps bbiq.data the same length as means_, which FilterStep requires.
  CheckTarnShape(bbiq, rangeInfo_.NumberOfBins, kNodeName, id);
  // Stepping before filtering means the first frame already uses target^N.
  ramp_.Step();
  StaticRemoval::FilterStep(bbiq.data, means_, ramp_.coefficient, bbiq.data.data());
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("StaticRemovalInplace_IIR", InPlace::Supported, Quillon::Corvane::StaticRemovalInplace_IIR)

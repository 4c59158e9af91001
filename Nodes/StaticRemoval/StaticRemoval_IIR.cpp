/*
 * Runs the IIR static-removal filter on a Tarn baseband frame [2, NumberOfBins] and writes the
 * result as a new frame into the node's own record, leaving the input untouched. SetParameters
 * reads the smoothing coefficient and ramp length. Process waits for the first frame with range
 * information and sizes the running means and output buffer from its bin count. For each frame
 * after that, Process advances the coefficient ramp, filters into output_ and calls
 * WriteOutputFrame, which copies the input's sequence number, timestamp and state changes.
 */
#include "Nodes/StaticRemoval/StaticRemoval_IIR.hpp"

#include <array>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

using namespace RadarSemantics;
constexpr const char* kNodeName = "StaticRemoval_IIR";
}  // namespace

void StaticRemoval_IIR::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                      std::span<const SectionRef> sections) {
  ForEachNodeSection(parameterSet, sections, [this](const ser::ParameterSection* section) {
    // The values are only stored here. They reach ramp_ once, at initialisation, so parameters set
    // after the first ranged frame do not change the ramp.
    StaticRemoval::ReadSmoothingKeys(section, dcEstimationSmoothCoeff_, &smoothCoeffSteadyStateCtr_,
                                     NodeErrorPrefix(kNodeName, id));
  });
}

ProcessResult StaticRemoval_IIR::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                         uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  const auto bbiq =
      ReadBbiq(input, kSignalRadarTarn,
               "StaticRemoval_IIR expected SIGNAL_SEMANTIC_RADAR_FRAME / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
  if (!rangeInfo_.valid) {
    // An invalid result is stored as well, so the next frame tries again. rangeWait_ reports the
    // wait.
    rangeInfo_ = ReadRecordRangeInfo(input);
    if (!rangeInfo_.valid) rangeWait_.Note(kNodeName, id);
    if (rangeInfo_.valid) {
      CVLOG(LogLevel::Debug3) << "initialising StaticRemoval_IIR node " << id;
      // Two rows per bin: 128 bins give 256 means and 256 output values, which matches the shape
      // [2, 128] written later.
      means_.assign(size_t{2} * rangeInfo_.NumberOfBins, 0.0f);
      output_.assign(size_t{2} * rangeInfo_.NumberOfBins, 0.0f);
      ramp_.target = dcEstimationSmoothCoeff_;
      ramp_.steadyStateCount = smoothCoeffSteadyStateCtr_;
      initialised_ = true;
    }
  }
  // Frames before initialisation produce no output frame.
  if (!initialised_) return ProcessResult::Break;
  CheckTarnShape(bbiq, rangeInfo_.NumberOfBins, kNodeName, id);
  // The ramp advances once per filtered frame, before the filter reads its coefficient.
  ramp_.Step();
  StaticRemoval::FilterStep(bbiq.data, means_, ramp_.coefficient, output_.data());
  WriteOutputFrame(input, records[dataSlot]);
  return ProcessResult::Continue;
}

void StaticRemoval_IIR::WriteOutputFrame(FrameRecord& input, FrameRecord& own) {
  const uint32_t sequenceNumber = input.GetSequenceNumber();
  const uint64_t timestamp = input.GetTimestamp();
  const auto changes = ser::GetStateChangeBytes(input);
  // Own and input record differ (a copying node); the state-change bytes stay valid while building.
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  // An offset of 0 leaves the state-change vector out when the input carried none.
  if (!changes.empty()) stateChanges = ser::CreateStateChanges(b, changes);
  const std::array<uint16_t, 2> shape{2, static_cast<uint16_t>(rangeInfo_.NumberOfBins)};
  // output_ is written as it stands, so its 2 * NumberOfBins floats match the shape above.
  b.FinishSizePrefixed(ser::CreateSignalFrameWithSignal(b, sequenceNumber, timestamp, stateChanges, kSignalRadarTarn,
                                                        {kArrayBbiqFloat32, shape, output_}));
  own.MarkWritten();
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("StaticRemoval_IIR", InPlace::Refused, Quillon::Corvane::StaticRemoval_IIR)

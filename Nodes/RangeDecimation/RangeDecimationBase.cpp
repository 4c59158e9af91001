/*
 * Runs what the range decimators share. SetParameters reads DecimFactor and the subclass keys from
 * each section. Process waits, returning Break, until a frame carries range information. On that
 * first frame it checks DecimFactor, calls SetUp, derives the output range information and sizes
 * output_. From then on, each frame's [2, N] BBIQ array is checked. With factor 1 the frame is
 * copied through. Otherwise both rows are decimated into output_, and a new frame is written into
 * dataSlot, carrying the range information only the first time.
 */
#include "Nodes/RangeDecimation/RangeDecimationBase.hpp"

#include <array>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace RadarSemantics;

std::string RangeDecimationBase::Prefix() const { return NodeErrorPrefix(nodeName_, id); }

void RangeDecimationBase::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                        std::span<const SectionRef> sections) {
  ForEachNodeSection(parameterSet, sections, [this](const ser::ParameterSection* section) {
    // Each section that holds the key overwrites DecimFactor.
    if (auto v = ser::GetInt32At(ser::FindParameterValue(section, "DecimFactor"), 0)) DecimFactor = *v;
    ReadKeys(section);
  });
  // Before set-up, new values simply take effect at set-up; after it, they only warn.
  if (initialised_) WarnIgnoredChanges();
}

ProcessResult RangeDecimationBase::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                           uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(nodeName_, id, inputs[0]);
  if (!initialised_) {
    inputRangeInfo_ = ReadRecordRangeInfo(input);
    // Nothing passes downstream until a frame with range information arrives.
    if (!inputRangeInfo_.valid) {
      rangeWait_.Note(nodeName_, id);
      return ProcessResult::Break;
    }
    CVLOG(LogLevel::Debug3) << "initialising rangeDecimation node " << id;
    if (DecimFactor < 1) {
      // initialised_ stays false, so the next frame reads the range information and tries set-up
      // again.
      inputRangeInfo_.valid = false;
      ThrowFlowConfigurationError(Prefix() + "DecimFactor " + std::to_string(DecimFactor) +
                                  " refused, expected input bins per output bin (at least 1)");
    }
    // Factor 1 is accepted, with this Warning, and passes frames through unchanged.
    if (DecimFactor < 2) {
      CVLOG(LogLevel::Warning)
          << "RangeDecimationFactor < 2 in rangeDecim node, this node not needed or not configured";
    }
    try {
      SetUp(inputRangeInfo_.NumberOfBins);
    } catch (...) {
      inputRangeInfo_.valid = false;
      throw;
    }
    // Set only after SetUp has succeeded; DecimateRow and the pass-through test read this value,
    // not DecimFactor.
    setUpFactor_ = DecimFactor;
    outputRangeInfo_ = inputRangeInfo_;
    // Integer division: N = 10 and D = 3 give 3 output bins, and input bin 9 is unused. N = 300
    // and D = 4 give 75 bins, each 4 times as long.
    outputRangeInfo_.NumberOfBins = inputRangeInfo_.NumberOfBins / static_cast<uint32_t>(setUpFactor_);
    outputRangeInfo_.BinLength = static_cast<float>(setUpFactor_) * inputRangeInfo_.BinLength;
    outputRangeInfo_.DecimationFactor = setUpFactor_;
    outputRangeInfo_.valid = true;
    // Two rows of outBins values, filled by the two DecimateRow calls.
    output_.assign(size_t{2} * outputRangeInfo_.NumberOfBins, 0.0f);
    initialised_ = true;
  }

  const auto bbiq = ReadBbiq(input, kSignalRadarTarn,
                             "rangeDecimation expected signal SIGNAL_SEMANTIC_RADAR_TARN / "
                             "ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
  // Only a two-row array is accepted: row 0 at data and row 1 at data + n.
  if (bbiq.shape.size() != 2 || bbiq.shape[0] != 2)
    RefuseBadFloatData("ARRAY_SEMANTIC_BBIQ_FLOAT32", bbiq.shape, bbiq.data.size(), "[2, range bins]");
  const uint32_t n = bbiq.shape[1];
  if (n > MaxBins) RefuseTooMuchFloatData(n, MaxBins);
  // DecimateRow reads inputBins_ values per row, so the frame must match the bin count taken at
  // set-up.
  CheckTarnShape(bbiq, inputRangeInfo_.NumberOfBins, nodeName_, id);

  // The input frame, range information included, goes out byte for byte; no copy is needed when
  // the output slot is the input's own.
  if (setUpFactor_ == 1) {
    const std::span<const uint8_t> frame = input.GetFrameBytes();
    if (inputs[0] != dataSlot) records[dataSlot].Assign(frame);
    return ProcessResult::Continue;
  }

  const uint32_t outBins = outputRangeInfo_.NumberOfBins;
  // Both rows are finished in output_ before ClearFrameRecord, because dataSlot may be the input's
  // own record.
  DecimateRow(bbiq.data.data(), output_.data());
  DecimateRow(bbiq.data.data() + n, output_.data() + outBins);

  // Read before the clear, for the same reason.
  const uint32_t sequenceNumber = input.GetSequenceNumber();
  const uint64_t timestamp = input.GetTimestamp();
  FrameRecord& own = records[dataSlot];
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> changes = 0;
  // An offset of 0 means the frame carries no state changes; only the first output frame carries
  // the range information.
  if (!rangeInfoSent_) changes = WriteRangeInfo(b, outputRangeInfo_);
  const std::array<uint16_t, 2> shape{2, static_cast<uint16_t>(outBins)};
  b.FinishSizePrefixed(ser::CreateSignalFrameWithSignal(b, sequenceNumber, timestamp, changes, kSignalRadarTarn,
                                                        {kArrayBbiqFloat32, shape, std::span<const float>(output_)}));
  own.MarkWritten();
  rangeInfoSent_ = true;
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

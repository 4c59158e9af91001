#include "Nodes/FrameStorageBuffer/FrameStorageBufferNode.hpp"

#include <array>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

using namespace RadarSemantics;
constexpr const char* kNodeName = "frameStorageBuffer";
constexpr uint64_t kMaxFramesInPD = 65535;  // the write position and the output shape are 16-bit

constexpr NodeErrorPrefixOf Prefix{kNodeName};
}  // namespace

void FrameStorageBufferNode::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                           std::span<const SectionRef> sections) {
  helper_.UseNodeSections(sections);  // only while it has none
  helper_.SetParameters(parameterSet);
}

void FrameStorageBufferNode::SetUp(uint64_t bins) {
  if (!helper_.IsValid()) ThrowFlowConfigurationError("not all rangedoppler parameters set");
  const RangeDopplerSettings settings = helper_.GetRangeDopplerConfig();
  // A ring without rows has no write position and a zero update distance never emits again.
  if (settings.NumFramesInPD < 1 || settings.NumFramesInPD > kMaxFramesInPD)
    ThrowFlowConfigurationError(Prefix(id) + "NumFramesInPD = " + std::to_string(settings.NumFramesInPD) +
                                " refused, expected 1 to 65535 frames");
  if (settings.FramesBetweenUpdates < 1)
    ThrowFlowConfigurationError(Prefix(id) + "FramesBetweenUpdates = " + std::to_string(settings.FramesBetweenUpdates) +
                                " refused, expected at least 1 frame");
  framesInPD_ = settings.NumFramesInPD;
  framesBetweenUpdates_ = settings.FramesBetweenUpdates;
  firstTarget_ = uint64_t{settings.NumFramesInPD} + settings.FramesBeforeStart;
  bins_ = bins;
  state_ = Collecting{firstTarget_, 0};
  output_.assign(size_t{2} * framesInPD_, 0.0f);
  ringI_.assign(size_t{framesInPD_} * bins_, 0.0f);
  ringQ_.assign(size_t{framesInPD_} * bins_, 0.0f);
  writePosition_ = 0;
  initialised_ = true;
}

void FrameStorageBufferNode::Store(std::span<const float> iq) {
  const size_t row = size_t{writePosition_} * bins_;
  for (size_t i = 0; i < bins_; ++i) {
    ringI_[row + i] = iq[i];
    ringQ_[row + i] = iq[bins_ + i];
  }
  writePosition_ = static_cast<uint16_t>((writePosition_ + 1u) % framesInPD_);
}

void FrameStorageBufferNode::Emit(FrameRecord& input, FrameRecord& own, uint64_t bin) {
  const size_t p = framesInPD_;
  const float* columnI = ringI_.data() + bin;
  const float* columnQ = ringQ_.data() + bin;
  // Oldest first: the write position is the oldest stored row.
  size_t row = writePosition_;
  for (size_t k = 0; k < p; ++k) {
    output_[k] = columnI[row * bins_];
    output_[p + k] = columnQ[row * bins_];
    if (++row == p) row = 0;
  }
  emittedBin_ = static_cast<int32_t>(bin);

  const uint32_t sequenceNumber = input.GetSequenceNumber();
  const uint64_t timestamp = input.GetTimestamp();
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  if (rangeInfo_.valid && !rangeInfoSent_) {
    stateChanges = WriteRangeInfo(b, rangeInfo_);
    rangeInfoSent_ = true;
  }
  const std::array<int32_t, 2> rangeBin{static_cast<int32_t>(bin), static_cast<int32_t>(bins_)};
  const std::array<uint16_t, 2> rangeBinShape{1, 2};
  const std::array<uint16_t, 2> samplesShape{2, static_cast<uint16_t>(p)};
  b.FinishSizePrefixed(BuildRangeBinFrame(b, sequenceNumber, timestamp, stateChanges, kSignalFsb,
                                          {kArrayRangeBin, rangeBinShape, rangeBin},
                                          {kArrayBbiqFloat32, samplesShape, output_}));
  own.MarkWritten();
}

ProcessResult FrameStorageBufferNode::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                              uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  if (!rangeInfo_.valid) rangeInfo_ = ReadRangeInfo(ser::GetStateChanges(input));

  const auto view =
      ser::GetSignalHelper<ser::VariantType::Float>(input.GetSignalFrame(), kSignalRadarTarn, kArrayBbiqFloat32);
  if (view.data.empty() && view.shape.empty())
    ThrowFlowProcessError(Prefix(id) + "input without SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32");
  if (view.shape.size() < 2)
    ThrowFlowProcessError(Prefix(id) + "ARRAY_SEMANTIC_BBIQ_FLOAT32 of " + std::to_string(view.shape.size()) +
                          " dimensions refused, expected [2, range bins]");
  if (!initialised_) SetUp(view.shape[1]);
  if (view.shape[0] != 2) ThrowFlowProcessError("bad float data");
  if (view.shape[1] > MaxRangeBins) ThrowFlowProcessError("way too much float data");
  if (view.shape[1] != bins_) ThrowFlowProcessError("number of rangebins has changed from first frame");
  if (bins_ == 0) ThrowFlowProcessError(Prefix(id) + "input of 0 range bins refused, expected 1 to 300");
  if (view.shape.size() != 2 || view.data.size() != 2 * bins_) ThrowFlowProcessError("bad float data");

  const bool wasEmitting = std::holds_alternative<Emitting>(state_);
  wasEmitting_ = wasEmitting;
  if (auto* collecting = std::get_if<Collecting>(&state_)) {
    if (++collecting->counter >= collecting->target) state_ = Emitting{bins_, 0};
  } else {
    auto& emitting = std::get<Emitting>(state_);
    if (++emitting.counter >= emitting.target) state_ = Collecting{framesBetweenUpdates_, 0};
  }

  if (std::holds_alternative<Collecting>(state_)) {
    if (wasEmitting) return ProcessResult::EndOfSubgraphData;
    Store(view.data);
    return ProcessResult::SubgraphBreak;
  }
  const uint64_t bin = std::get<Emitting>(state_).counter;
  if (!wasEmitting) Store(view.data);
  Emit(input, records[dataSlot], bin);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("frameStorageBuffer", InPlace::Refused, Quillon::Corvane::FrameStorageBufferNode)

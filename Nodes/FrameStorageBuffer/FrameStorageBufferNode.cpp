#include "Nodes/FrameStorageBuffer/FrameStorageBufferNode.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "Common/Log.hpp"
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
  RangeDopplerHelper staged = helper_;
  staged.SetParameters(parameterSet);
  if (initialised_) {
    // The ring and the update distance are fixed at the first frame (and the rangeDoppler node
    // behind keeps the sequence length it was set up for): a set that changes them later is
    // refused whole, never taken in part or ignored without a word.
    SettingsFixedAtFirstFrame fixed;
    fixed.Compare("NumFramesInPD", staged.NumFramesInPD, framesInPD_);
    fixed.Compare("FramesBetweenUpdates", staged.FramesBetweenUpdates, framesBetweenUpdates_);
    fixed.Compare("FramesBeforeStart", staged.FramesBeforeStart, firstTarget_ - framesInPD_);
    if (!fixed.Accept(Prefix(id), sections.empty())) return;
  }
  helper_ = staged;
}

void FrameStorageBufferNode::SetUp(uint64_t bins) {
  if (!helper_.IsValid()) {
    ThrowFlowConfigurationError("not all rangedoppler parameters set" + helper_.InvalidText(Prefix(id)));
  }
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
  const size_t p = framesInPD_;
  float* i = ringI_.data() + writePosition_;
  float* q = ringQ_.data() + writePosition_;
  for (size_t g = 0; g < bins_; ++g) {
    i[g * p] = iq[g];
    q[g * p] = iq[bins_ + g];
  }
  writePosition_ = static_cast<uint16_t>((writePosition_ + 1u) % framesInPD_);
}

void FrameStorageBufferNode::Emit(const ser::SignalFrame* input, FrameRecord& own, uint64_t bin) {
  const size_t p = framesInPD_;
  // Oldest first: the write position is the oldest stored sample; the bin's row from there to its
  // end, then from its start.
  const size_t older = p - writePosition_;
  const float* rowI = ringI_.data() + bin * p;
  const float* rowQ = ringQ_.data() + bin * p;
  emittedBin_ = static_cast<int32_t>(bin);

  const uint32_t sequenceNumber = input->sequence_number();
  const uint64_t timestamp = input->timestamp();
  const std::array<int32_t, 2> rangeBin{static_cast<int32_t>(bin), static_cast<int32_t>(bins_)};
  const bool sendRangeInfo = rangeInfo_.valid && !rangeInfoSent_;
  if (!sendRangeInfo && layout_.Fits(sequenceNumber, timestamp)) {
    layout_.Write(own, sequenceNumber, timestamp, rangeBin, [&](flatbuffers::FlatBufferBuilder& b) {
      const auto push = [&b](const float* from, size_t count) {
        b.PushBytes(reinterpret_cast<const uint8_t*>(from), count * sizeof(float));
      };
      push(rowQ, writePosition_);
      push(rowQ + writePosition_, older);
      push(rowI, writePosition_);
      push(rowI + writePosition_, older);
    });
    return;
  }

  std::copy_n(rowI + writePosition_, older, output_.begin());
  std::copy_n(rowI, writePosition_, output_.begin() + older);
  std::copy_n(rowQ + writePosition_, older, output_.begin() + p);
  std::copy_n(rowQ, writePosition_, output_.begin() + p + older);
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  if (sendRangeInfo) {
    stateChanges = WriteRangeInfo(b, rangeInfo_);
    rangeInfoSent_ = true;
  }
  const std::array<uint16_t, 2> rangeBinShape{1, 2};
  const std::array<uint16_t, 2> samplesShape{2, static_cast<uint16_t>(p)};
  b.FinishSizePrefixed(BuildRangeBinFrame(b, sequenceNumber, timestamp, stateChanges, kSignalFsb,
                                          {kArrayRangeBin, rangeBinShape, rangeBin},
                                          {kArrayBbiqFloat32, samplesShape, output_}));
  own.MarkWritten();
  // A frame with state changes is laid out otherwise; the next one without them is kept.
  if (!sendRangeInfo) layout_.Keep(own, kSignalFsb, kArrayRangeBin, kArrayBbiqFloat32);
}

std::span<const float> FrameStorageBufferNode::CheckInput(FrameRecord& input, uint32_t slot,
                                                          const ser::SignalFrame* frame) {
  input.RefuseRawBuffer(kNodeName, id, slot);
  if (!rangeInfo_.valid) rangeInfo_ = ReadRangeInfo(ser::GetStateChanges(input));

  const auto view = ser::GetSignalHelper<ser::VariantType::Float>(frame, kSignalRadarTarn, kArrayBbiqFloat32);
  if (view.data.empty() && view.shape.empty())
    ThrowFlowProcessError(Prefix(id) + "input without SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32");
  if (view.shape.size() < 2)
    ThrowFlowProcessError(Prefix(id) + "ARRAY_SEMANTIC_BBIQ_FLOAT32 of " + std::to_string(view.shape.size()) +
                          " dimensions refused, expected [2, range bins]");
  if (view.shape.size() != 2 || view.shape[0] != 2)
    RefuseBadFloatData("ARRAY_SEMANTIC_BBIQ_FLOAT32", view.shape, view.data.size(), "[2, range bins]");
  if (view.shape[1] > MaxRangeBins) RefuseTooMuchFloatData(view.shape[1], MaxRangeBins);
  // The rows go out as the range bins of the range information: a frame of other bins is refused.
  if (rangeInfo_.valid) CheckTarnShape(view.shape, view.data.size(), rangeInfo_.NumberOfBins, kNodeName, id);
  if (!initialised_) SetUp(view.shape[1]);
  if (view.shape[1] != bins_)
    ThrowFlowProcessError("number of rangebins has changed from first frame: " + std::to_string(bins_) + " then " +
                          std::to_string(view.shape[1]));
  if (bins_ == 0) ThrowFlowProcessError(Prefix(id) + "input of 0 range bins refused, expected 1 to 300");
  if (view.data.size() != 2 * bins_)
    RefuseBadFloatData("ARRAY_SEMANTIC_BBIQ_FLOAT32", view.shape, view.data.size(),
                       "all " + std::to_string(2 * bins_) + " values of its shape");
  return view.data;
}

ProcessResult FrameStorageBufferNode::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                              uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  const ser::SignalFrame* frame = input.GetSignalFrame();
  chipCheck_.Check(input, frame, kNodeName, id, [this] { return HeldChipSettingsOf(helper_); });
  // While the bins of a frame go out, the runner repeats the pass over the same input frame, which
  // was checked at the first of them; a rewritten record (a new revision) is checked again.
  std::span<const float> samples;
  if (frame == nullptr || frame != checkedFrame_ || input.revision != checkedRevision_ ||
      !std::holds_alternative<Emitting>(state_)) {
    samples = CheckInput(input, inputs[0], frame);
    checkedFrame_ = frame;
    checkedRevision_ = input.revision;
  }

  const bool wasEmitting = std::holds_alternative<Emitting>(state_);
  if (auto* collecting = std::get_if<Collecting>(&state_)) {
    if (++collecting->counter >= collecting->target) state_ = Emitting{bins_, 0};
  } else {
    auto& emitting = std::get<Emitting>(state_);
    if (++emitting.counter >= emitting.target) state_ = Collecting{framesBetweenUpdates_, 0};
  }

  if (std::holds_alternative<Collecting>(state_)) {
    if (wasEmitting) return ProcessResult::EndOfSubgraphData;
    Store(samples);
    return ProcessResult::SubgraphBreak;
  }
  const uint64_t bin = std::get<Emitting>(state_).counter;
  if (!wasEmitting) Store(samples);
  Emit(frame, records[dataSlot], bin);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("frameStorageBuffer", InPlace::Refused, Quillon::Corvane::FrameStorageBufferNode)

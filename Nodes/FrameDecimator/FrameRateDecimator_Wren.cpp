/*
 * Sums the frames of a multi-channel baseband stream into one block per transmitter. Each block is
 * sent on after FPSDecimFactor frames of its transmitter. SetUp runs on the first frame and fixes
 * the sizes: the range information sizes the blocks, the window weights each frame's place in a
 * block, and that frame's sequence number starts the output counter. Process checks each frame's
 * shape against those sizes, drops the start frames and adds the frame into its transmitter's
 * block. At a block boundary it writes the block to the own slot with the completing frame's masks
 * and timestamp, then clears the block.
 */
#include "Nodes/FrameDecimator/FrameRateDecimator_Wren.hpp"

#include <algorithm>
#include <array>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace WrenSemantics;

namespace {
constexpr const char* kNodeName = "frameRateDecimator_Wren";
}  // namespace

void FrameRateDecimator_Wren::BuildUp() { helper_.AddTxRxSet(0); }

void FrameRateDecimator_Wren::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                            std::span<const SectionRef> sections) {
  // Only keys present in a section overwrite a setting, so a later set that names one key leaves
  // the others as they were.
  ForEachNodeSection(parameterSet, sections, [this](const ser::ParameterSection* section) {
    auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
    if (auto v = ser::GetInt32At(value("FPSDecimFactor"), 0)) settings_.FPSDecimFactor = *v;
    if (auto v = ser::GetInt32At(value("NumFramesToDecimate"), 0)) settings_.NumFramesToDecimate = *v;
    if (auto v = ser::GetInt32At(value("WindowType"), 0)) settings_.WindowType = *v;
    if (auto v = ser::GetFloatAt(value("HannboxPercent"), 0)) settings_.HannboxPercent = *v;
    if (auto v = ser::GetFloatAt(value("GausswinAlphaFactor"), 0)) settings_.GausswinAlphaFactor = *v;
    if (auto v = ser::GetBoolAt(value("UseFrameCtrAtOutputRate"), 0)) UseFrameCtrAtOutputRate = *v;
    if (auto v = ser::GetInt32At(value("skipFirstNFramesPerTxChannel"), 0)) skipFirstNFramesPerTxChannel = *v;
  });
}

void FrameRateDecimator_Wren::SetUp(FrameRecord& input) {
  const std::string prefix = NodeErrorPrefix(kNodeName, id);
  // The range information is taken from the first frame only; a later frame carrying it does not
  // change the block sizes.
  if (!rangeInfoRead_) {
    rangeInfo_ = ReadRecordRangeInfo(input);
    rangeInfoRead_ = true;
  }
  if (!rangeInfo_.valid)
    ThrowFlowConfigurationError(prefix +
                                "the first frame carries no range information, which sizes the blocks of the "
                                "decimation: put a node that sends it (a source) before this one");
  CVLOG(LogLevel::Debug3) << "initialising FrameRateDecimator_Wren node " << id;
  // This runs before factor_ is set. The window builder refuses an FPSDecimFactor below
  // NumFramesToDecimate and a NumFramesToDecimate of 0, so factor_ is at least 1 and the modulo in
  // Process never divides by zero.
  window_ = BuildFrameRateWindow(settings_);
  if (skipFirstNFramesPerTxChannel < 0)
    ThrowFlowConfigurationError(prefix + "skipFirstNFramesPerTxChannel " +
                                std::to_string(skipFirstNFramesPerTxChannel) +
                                " refused, expected a count of frames (0 or more)");
  factor_ = static_cast<uint64_t>(settings_.FPSDecimFactor);
  // Held to 1 or 2 because frameCounter_ has two slots; a reported count of 0 still gets one
  // block.
  txCount_ = std::clamp<uint64_t>(helper_.TxChannelCount(), 1, 2);
  channels_ = helper_.ChannelCount();
  // The skip counts the frames of all transmitters together: 3 per transmitter with 2 transmitters
  // drops the first 6 frames, whatever their order.
  skipCount_ = static_cast<uint32_t>(skipFirstNFramesPerTxChannel) * static_cast<uint32_t>(txCount_);
  accumulator_.assign(size_t{2} * rangeInfo_.NumberOfBins * channels_ * txCount_, 0.0f);
  outputCounter_ = input.GetSequenceNumber();
  initialised_ = true;
}

ProcessResult FrameRateDecimator_Wren::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                               uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  helper_.UpdateSignalFrame(input);
  // SetUp must run before the shape check, which compares against the sizes it fixes.
  if (!initialised_) SetUp(input);

  const std::string prefix = NodeErrorPrefix(kNodeName, id);
  const uint64_t channels = helper_.ChannelCount();
  const uint64_t bins = helper_.SampleCount();
  {
    // The blocks hold the channels of the first frame and the bins of the range information.
    const auto dimension = [](uint64_t n) { return static_cast<uint16_t>(std::min<uint64_t>(n, 65535)); };
    const std::array<uint16_t, 3> shape{dimension(channels), 2, dimension(bins)};
    const std::array<uint16_t, 3> expected{dimension(channels_), 2, dimension(rangeInfo_.NumberOfBins)};
    CheckShapeAgainstRange("ARRAY_SEMANTIC_BBIQ_FLOAT32", shape, 2 * channels * bins, expected, kNodeName, id);
  }
  // Skipped frames are still shape-checked, but they add nothing and advance no frame counter.
  if (skipped_ < skipCount_) {
    ++skipped_;
    return ProcessResult::Break;
  }
  const uint64_t tx = helper_.TxChannel();
  if (tx >= txCount_)
    ThrowFlowProcessError(prefix + "Tx index " + std::to_string(tx) + " refused, the blocks were set up for " +
                          std::to_string(txCount_) + " transmitters");

  const size_t length = size_t{2} * channels * bins;
  // The offset follows the accumulator layout from SetUp, 2 * NumberOfBins * channels_ values per
  // transmitter, when this frame's channels and bins equal those set-up sizes.
  float* block = accumulator_.data() + tx * length;
  const float* x = helper_.Data();
  // j is the frame's place in its transmitter's current block, and only the first window_.size()
  // places are weighted in. With FPSDecimFactor 4 and 3 weights, places 0 to 2 add x * w[j], place
  // 3 adds nothing, and the fourth frame completes the block.
  const uint64_t j = frameCounter_[tx] % factor_;
  if (j < window_.size()) {
    const float w = window_[j];
    for (size_t i = 0; i < length; ++i) block[i] += x[i] * w;
  }
  ++frameCounter_[tx];
  if (frameCounter_[tx] % factor_ != 0) return ProcessResult::Break;

  // Only the first word of each mask is sent, taken from the frame that completed the block.
  const std::array<uint32_t, 1> txMask{helper_.GetTxMask()[0]};
  const std::array<uint32_t, 1> rxMask{helper_.GetRxMask()[0]};
  // With UseFrameCtrAtOutputRate, outputs count up from the set-up frame's sequence number, one
  // per block sent by any transmitter; otherwise they take the completing frame's number.
  const uint32_t sequenceNumber =
      UseFrameCtrAtOutputRate ? static_cast<uint32_t>(outputCounter_) : input.GetSequenceNumber();
  const uint64_t timestamp = input.GetTimestamp();
  ++outputCounter_;

  FrameRecord& own = records[dataSlot];
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> changes = 0;
  // An offset of 0 writes no state changes, so the range information goes out with the first
  // output only.
  if (!rangeInfoSent_) changes = WriteRangeInfo(b, rangeInfo_);
  const std::array<uint16_t, 3> shape{static_cast<uint16_t>(channels), 2, static_cast<uint16_t>(bins)};
  const std::array<uint16_t, 1> one{1};
  std::vector<flatbuffers::Offset<ser::SignalArray>> arrays{
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(
          b, {ARRAY_SEMANTIC_BBIQ_FLOAT32, shape, std::span<const float>(block, length)}),
      ser::CreateVariantArrayFromData<ser::VariantType::UInt32>(b, {ARRAY_SEMANTIC_TX_MASK, one, txMask}),
      ser::CreateVariantArrayFromData<ser::VariantType::UInt32>(b, {ARRAY_SEMANTIC_RX_MASK, one, rxMask})};
  const auto arrayVector = b.CreateVectorOfSortedTables(&arrays);
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{
      ser::CreateSignal(b, SIGNAL_SEMANTIC_RADAR_WREN, arrayVector)};
  b.FinishSizePrefixed(
      ser::CreateSignalFrame(b, sequenceNumber, timestamp, 0, changes, b.CreateVector(signals.data(), 1)));
  own.MarkWritten();
  rangeInfoSent_ = true;
  // Cleared after writing so the transmitter's next block starts from zero.
  std::fill(block, block + length, 0.0f);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("frameRateDecimator_Wren", InPlace::Supported, Quillon::Corvane::FrameRateDecimator_Wren)

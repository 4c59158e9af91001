/*
 * Filters multi-channel Wren baseband frames with the IIR static-removal step and builds a new
 * frame in the node's own record. It keeps one block of running means per transmitter. helper_
 * parses each input frame and supplies the Tx index, channel and bin counts, the data and the
 * masks. On the first frame the means are sized for channel_count blocks, and helper_ is given the
 * expected Tx order, each step with both receivers. Later frames must keep the first frame's
 * channel and bin counts, and their Tx index picks the block of means the filter updates. The
 * output repeats the first mask words and carries either the filtered values or, with
 * EnableDCOutput, the running mean.
 */
#include "Nodes/StaticRemoval/StaticRemoval_IIR_Wren.hpp"

#include <array>
#include <numeric>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarSupport/KeyLimits.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace WrenSemantics;

namespace {
constexpr const char* kNodeName = "staticRemoval_IIR_Wren";
constexpr uint8_t kBothReceivers = 2;

// A UInt32 [1] array holding `value`.
flatbuffers::Offset<ser::SignalArray> MaskArray(flatbuffers::FlatBufferBuilder& b, uint32_t semantic, uint32_t value) {
  // Only one mask word is copied, the first of the input's mask (see the reads of GetTxMask and
  // GetRxMask below).
  return ser::CreateSignalArray(b, semantic, ser::MakeScalarUInt32(b, value));
}
}  // namespace

void StaticRemoval_IIR_Wren::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                           std::span<const SectionRef> sections) {
  ForEachNodeSection(parameterSet, sections, [this](const ser::ParameterSection* section) {
    // channel_count is checked against its lower limit before it is read below.
    static constexpr KeyLimit kLimits[] = {IntAtLeast("channel_count", 1)};
    CheckKeyLimits(section, kLimits, NodeErrorPrefix(kNodeName, id));
    // No ramp-length counter is passed, so the coefficient is used as it stands on every frame.
    StaticRemoval::ReadSmoothingKeys(section, DCEstimationSmoothCoeff, nullptr, NodeErrorPrefix(kNodeName, id));
    // A key that is absent from a section leaves the member's earlier value in place.
    if (auto v = ser::GetInt32At(ser::FindParameterValue(section, "channel_count"), 0)) channel_count = *v;
    if (auto v = ser::GetBoolAt(ser::FindParameterValue(section, "EnableDCOutput"), 0)) EnableDCOutput = *v;
  });
}

ProcessResult StaticRemoval_IIR_Wren::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                              uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  helper_.UpdateSignalFrame(input);
  // An out-of-sync frame is only logged; it is still filtered into the block of its own Tx index.
  if (!helper_.InSync()) {
    CVLOG(LogLevel::Warning) << "Tx/Rx mask out-of-sync in staticremoval_iir_wren node on frameCtr: "
                             << input.GetSequenceNumber();
  }
  const size_t tx = helper_.TxChannel();
  const size_t channels = helper_.ChannelCount();
  const size_t bins = helper_.SampleCount();

  if (!initialised_) {
    // With channel_count unset (0), no block is allocated.
    const size_t blocks = channel_count > 0 ? static_cast<size_t>(channel_count) : 0;
    // For example, channel_count 2 with 4 channels and 256 bins gives 2 * 2 * 4 * 256 = 4096
    // means: two blocks of 2048.
    means_.assign(2 * blocks * channels * bins, 0.0f);
    std::vector<int32_t> txChannels(blocks);
    // Tx indices 0 .. blocks-1 in order, each paired with the both-receivers code. For 2 blocks
    // this is {0, 1} with {2, 2}, the cycle helper_ checks InSync against.
    std::iota(txChannels.begin(), txChannels.end(), 0);
    const std::vector<uint8_t> rxCodes(blocks, kBothReceivers);
    helper_.AddTxRxSequences(txChannels, rxCodes);
    // These counts from the first frame are the reference for CheckWrenSize on every later frame.
    initChannels_ = channels;
    initBins_ = bins;
    initialised_ = true;
  }
  StaticRemoval::CheckWrenSize(channels, bins, initChannels_, initBins_, kNodeName, id);
  const size_t blockSize = 2 * channels * bins;
  // The block count is derived from the means. A zero block size is guarded so the division cannot
  // divide by zero.
  StaticRemoval::CheckTxIndex(tx, blockSize ? means_.size() / blockSize : 0, kNodeName, id);

  const std::span<const float> x(helper_.Data(), blockSize);
  // Tx index 1 with a block size of 2048 selects means_[2048 .. 4095].
  const std::span<float> block(means_.data() + tx * blockSize, blockSize);
  const uint32_t txMask = helper_.GetTxMask()[0];
  const uint32_t rxMask = helper_.GetRxMask()[0];
  const uint32_t sequenceNumber = input.GetSequenceNumber();
  const uint64_t timestamp = input.GetTimestamp();
  const auto changes = ser::GetStateChangeBytes(input);

  // The node refuses in-place processing, so the builder of the own record is cleared while the
  // input's data is still read through helper_.
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(records[dataSlot]);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  if (!changes.empty()) stateChanges = ser::CreateStateChanges(b, changes);
  const std::array<uint16_t, 3> shape{static_cast<uint16_t>(channels), 2, static_cast<uint16_t>(bins)};
  const auto shapeVector = b.CreateVector(shape.data(), shape.size());
  float* out = nullptr;
  // The pointer into the builder's buffer stays usable only until the builder allocates again. For
  // that reason the filter fills it before any other object is created.
  const auto data = b.CreateUninitializedVector<float>(blockSize, &out);
  // The filter writes straight into the frame.
  if (EnableDCOutput)
    StaticRemoval::DcOutputStep(x, block, DCEstimationSmoothCoeff, out);
  else
    StaticRemoval::FilterStep(x, block, DCEstimationSmoothCoeff, out);
  // The array is built field by field so that the uninitialised data vector above can be attached.
  ser::VariantArrayBuilder array(b);
  array.add_type(ser::VariantType::Float);
  array.add_shape(shapeVector);
  array.add_data_float(data);
  const auto bbiq = ser::CreateSignalArray(b, ARRAY_SEMANTIC_BBIQ_FLOAT32, array.Finish());
  // Ascending by semantic, written in that order: the builder's sorting call allocates per frame.
  static_assert(ARRAY_SEMANTIC_RX_MASK < ARRAY_SEMANTIC_TX_MASK &&
                ARRAY_SEMANTIC_TX_MASK < ARRAY_SEMANTIC_BBIQ_FLOAT32);
  const std::array<flatbuffers::Offset<ser::SignalArray>, 3> arrays{MaskArray(b, ARRAY_SEMANTIC_RX_MASK, rxMask),
                                                                    MaskArray(b, ARRAY_SEMANTIC_TX_MASK, txMask), bbiq};
  const auto arrayVector = b.CreateVector(arrays.data(), arrays.size());
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{
      ser::CreateSignal(b, SIGNAL_SEMANTIC_RADAR_WREN, arrayVector)};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequenceNumber, timestamp, 0, stateChanges, signalVector));
  // Marks the own record written so that the frame finished above is passed on.
  records[dataSlot].MarkWritten();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// Registered as refusing in-place processing, since the output frame is built while the input is
// still read.
CORVANE_REGISTER_NODE("staticRemoval_IIR_Wren", InPlace::Refused, Quillon::Corvane::StaticRemoval_IIR_Wren)

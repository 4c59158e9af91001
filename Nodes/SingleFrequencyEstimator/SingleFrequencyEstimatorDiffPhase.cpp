/*
 * Rewrites two-Rx baseband frames in place into phase products. Rows 0–1 become Rx0 times the
 * conjugate of Rx1. With EnableDiffDoppler on, rows 2–3 of a Tx index 1 frame become the stored Tx
 * index 0 frame times the conjugate of this one, summed over both Rx. Frames whose mode preset
 * index, updated from their state changes, differs from SupportedModePresetIndex pass untouched
 * with Break.
 */
#include "Nodes/SingleFrequencyEstimator/SingleFrequencyEstimatorDiffPhase.hpp"

#include <algorithm>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {
constexpr const char* kNodeName = "SingleFrequencyEstimatorDiffPhase";
constexpr uint32_t kModeChangeSection = RadarSemantics::kSectionModeChange;
static_assert(kModeChangeSection == ser::Fnv1a32("ModeChange"));

constexpr NodeErrorPrefixOf Prefix{kNodeName};
}  // namespace

void SingleFrequencyEstimatorDiffPhase::BuildUp() {
  if (!(flags & NodeFlags::InPlace))
    ThrowFlowConfigurationError("SingleFrequencyEstimatorDiffPhase processInplace=true not set in flow ");
  helper_.AddTxRxSet(inputTxRxSet_);
  usedTx_ = 0;
  // Only Tx indices 0 and 1 count: expected masks 1 and 2 give usedTx_ = 3, and Process refuses a
  // frame whose Tx index has no bit here.
  for (uint32_t mask : helper_.Sequence().ExpectedTxMasks()) usedTx_ |= mask & 3u;
}

void SingleFrequencyEstimatorDiffPhase::SetParameters(const FlowContext& /*context*/,
                                                      std::span<const uint8_t> parameterSet,
                                                      std::span<const SectionRef> sections) {
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  for (const SectionRef& ref : sections) {
    const auto* section = ser::FindSection(set, ref.section);
    if (section == nullptr) continue;
    auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
    if (auto v = ser::GetInt32At(value("InputTxRxSet"), 0)) inputTxRxSet_ = *v;
    if (auto v = ser::GetBoolAt(value("EnableDiffDoppler"), 0)) enableDiffDoppler_ = *v;
    if (auto v = ser::GetInt32At(value("SupportedModePresetIndex"), 0)) supportedModePresetIndex_ = *v;
  }
  // ModePresetIndex comes from the set's ModeChange section whether or not it is referenced.
  // Process passes state changes with no references, so they change only this value.
  const auto* modeChange = ser::FindSection(set, kModeChangeSection);
  if (auto v = ser::GetInt32At(ser::FindParameterValue(modeChange, "ModePresetIndex"), 0)) modePresetIndex_ = *v;
}

// The frame is [I0, Q0, I1, Q1] with rows of `bins` floats. Rows 0–1 become x0·conj(x1), whose
// phase is Rx0's minus Rx1's; rows 2–3 are left as they were.
void SingleFrequencyEstimatorDiffPhase::ReceivePhaseDifference(float* frame, size_t bins) const {
  float* i0 = frame;
  float* q0 = frame + bins;
  const float* i1 = frame + 2 * bins;
  const float* q1 = frame + 3 * bins;
  for (size_t k = 0; k < bins; ++k) {
    const float i = i0[k];
    const float q = q0[k];
    i0[k] = i1[k] * i + q1[k] * q;
    q0[k] = i1[k] * q - q1[k] * i;
  }
}

// Store slot 0 holds the latest Tx index 0 frame and slot 1 this Tx index 1 frame, each [I0, Q0,
// I1, Q1]. Offsets inside a slot use `bins`, which Process has checked equals storeBins_.
void SingleFrequencyEstimatorDiffPhase::TxLagProduct(float* frame, size_t bins) const {
  float* i1 = frame + 2 * bins;
  float* q1 = frame + 3 * bins;
  std::fill(i1, i1 + 2 * bins, 0.0f);
  const float* x = store_.data();       // the latest Tx1 frame
  const float* y = x + 4 * storeBins_;  // this Tx2 frame
  for (size_t r = 0; r < 2; ++r) {
    const float* xI = x + 2 * r * bins;
    const float* xQ = xI + bins;
    const float* yI = y + 2 * r * bins;
    const float* yQ = yI + bins;
    for (size_t k = 0; k < bins; ++k) {
      i1[k] += xI[k] * yI[k] + xQ[k] * yQ[k];
      q1[k] += xQ[k] * yI[k] - xI[k] * yQ[k];
    }
  }
}

ProcessResult SingleFrequencyEstimatorDiffPhase::Process(std::span<FrameRecord> records,
                                                         std::span<const uint32_t> inputs, uint32_t /*dataSlot*/) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  // Only state changes that verify are read: they come from another node's frame.
  if (ser::GetStateChanges(input) != nullptr) SetParameters(FlowContext{}, ser::GetStateChangeBytes(input), {});
  // Frames of another mode preset are passed on before PrepareInPlaceWrite, so they stay as they
  // came.
  if (supportedModePresetIndex_ != modePresetIndex_) return ProcessResult::Break;

  input.PrepareInPlaceWrite(kNodeName, id);
  helper_.UpdateSignalFrame(input);
  const uint32_t t = helper_.TxChannel();
  if (helper_.ChannelCount() != 2)
    ThrowFlowProcessError("SingleFrequencyEstimatorDiffPhase expected 2 Rx Channels in input data");
  const size_t bins = helper_.SampleCount();
  float* frame = helper_.Data();  // in place: the parent's record

  if (!enableDiffDoppler_) {
    ReceivePhaseDifference(frame, bins);
    return ProcessResult::Continue;
  }
  bool first = false;
  // The store is sized once, from the first frame: two Tx slots of four rows, 8 × bins floats.
  if (!storeReady_) {
    if (helper_.TxChannelCount() != 2)
      ThrowFlowProcessError("SingleFrequencyEstimatorDiffPhase expected 2 Tx Channels when using diff-doppler feature");
    store_.assign(8 * bins, 0.0f);
    storeBins_ = bins;
    storeReady_ = true;
    first = true;
  }
  if (bins != storeBins_)
    ThrowFlowProcessError(Prefix(id) + "frame of " + std::to_string(bins) +
                          " bins refused, the frame store holds frames of " + std::to_string(storeBins_));
  if (!(usedTx_ >> t & 1u))
    ThrowFlowProcessError(Prefix(id) + "frame of Tx index " + std::to_string(t) + " refused, InputTxRxSet " +
                          std::to_string(inputTxRxSet_) + " does not use that transmitter");
  // The raw frame must be stored before ReceivePhaseDifference overwrites rows 0–1; with bins =
  // 64, a Tx index 1 frame fills floats 256–511.
  std::copy_n(frame, 4 * bins, store_.begin() + static_cast<ptrdiff_t>(t * 4 * bins));
  ReceivePhaseDifference(frame, bins);
  // Tx index 0 frames and the frame that sized the store keep the input's Rx1 rows in rows 2–3,
  // because a first frame has no stored Tx index 0 partner.
  if (!first && t == 1) TxLagProduct(frame, bins);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("SingleFrequencyEstimatorDiffPhase", InPlace::Supported,
                      Quillon::Corvane::SingleFrequencyEstimatorDiffPhase)

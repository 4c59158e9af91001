#include "Nodes/Detector1D/Detector2DDiffPhase.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarDSP_Legacy/LinearInterpolator.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace DetectionSemantics;

namespace {

constexpr const char* kNodeName = "Detector2DDiffPhase";
// In m/s; together with kCarrier it gives the wavelength used by the angle scale in FindPeaks.
constexpr float kSpeedOfLight = 300000000.0f;
constexpr float kCarrier = 7.875e9f;
constexpr float kTwoPi = 6.2831855f;
static_assert(std::bit_cast<uint32_t>(kCarrier) == 0x4FEAB17Bu);
static_assert(std::bit_cast<uint32_t>(0.0205f) == 0x3CA7EF9Eu);

constexpr NodeErrorPrefixOf Prefix{kNodeName};

// Power decibels to a linear ratio, for example 10 dB gives 10 and -3 dB gives about 0.501.
float DbToLinear(float db) { return std::pow(10.0f, db / 10.0f); }

}  // namespace

// Each reader leaves its member unchanged when the key is absent or holds another type, so keys
// missing from this section keep the values of earlier sections or of settings_.
void Detector2DDiffPhase::ReadSection(const ser::ParameterSection* section, Settings& next) const {
  auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
  auto readFloat = [&](const char* key, float& member) {
    if (auto v = ser::GetFloatAt(value(key), 0)) member = *v;
  };
  auto readInt = [&](const char* key, int32_t& member) {
    if (auto v = ser::GetInt32At(value(key), 0)) member = *v;
  };
  auto readBool = [&](const char* key, bool& member) {
    if (auto v = ser::GetBoolAt(value(key), 0)) member = *v;
  };
  // A table is replaced only by a non-empty value, so an empty entry cannot clear a table set
  // before.
  auto readTable = [&](const char* key, std::vector<float>& member) {
    const std::span<const float> values = ser::GetFloatValues(value(key));  // another type: Warning, empty
    if (!values.empty()) member.assign(values.begin(), values.end());
  };
  readFloat("RangeOffset", next.RangeOffset);
  readFloat("BinLength", next.BinLength);
  readInt("RangeDecimation", next.RangeDecimation);
  readBool("OutputMessageOnLastTxChannel", next.OutputMessageOnLastTxChannel);
  readFloat("TxFrameDiff_s", next.TxFrameDiff_s);
  readFloat("ElementDistance", next.ElementDistance);
  readFloat("WeightDiffPhaseAccumulator", next.WeightDiffPhaseAccumulator);
  readBool("EnableDiffDoppler", next.EnableDiffDoppler);
  readFloat("WeightDopplerDiffPhaseAccumulator", next.WeightDopplerDiffPhaseAccumulator);
  readInt("MaxNumDetections", next.MaxNumDetections);
  readInt("MaxNumInternalDetections", next.MaxNumInternalDetections);
  readBool("SecondPeakFinder", next.SecondPeakFinder);
  readFloat("RangeInterval2ndPeak", next.RangeInterval2ndPeak);
  readFloat("PwrDiff2ndPeak_dB", next.PwrDiff2ndPeak_dB);
  // OutputTag is read as an unsigned 32-bit value; no readX helper covers that type.
  if (auto v = ser::detail::GetAt<ser::VariantType::UInt32>(value("OutputTag"), 0)) next.OutputTag = *v;
  readInt("InputTxRxSet", next.InputTxRxSet);
  readTable("ThrRangeVec", next.ThrRangeVec);
  readFloat("ThresholdLevelAdjustment_dB", next.ThresholdLevelAdjustment_dB);
  readTable("ThrSNR_dB", next.ThrSNR_dB);
  readFloat("MaxAbsNoiseFloorVal_dB", next.MaxAbsNoiseFloorVal_dB);
}

void Detector2DDiffPhase::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                        std::span<const SectionRef> sections) {
  // A buffer too short for a size-prefixed root is ignored and the current settings stay as they
  // are.
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  // Sections are applied in order to a copy, so later sections override earlier ones, and a
  // refused value below leaves settings_ untouched.
  Settings next = settings_;
  for (const SectionRef& ref : sections) {
    if (const auto* section = ser::FindSection(set, ref.section)) ReadSection(section, next);
  }
  // The detection lists hold ten detections.
  auto checkCap = [this](const char* key, int32_t value) {
    // The caps index the fixed arrays internal_ and merged_ of MaxDetections rows, so a larger
    // value would write past them.
    if (value < 0 || value > static_cast<int32_t>(MaxDetections))
      ThrowFlowConfigurationError(Prefix(id) + key + " = " + std::to_string(value) + " refused, expected 0 to " +
                                  std::to_string(MaxDetections));
  };
  checkCap("MaxNumDetections", next.MaxNumDetections);
  checkCap("MaxNumInternalDetections", next.MaxNumInternalDetections);
  // FindPeaks divides by this spacing, and a zero or non-finite value would make every angle
  // meaningless.
  if (!std::isfinite(next.ElementDistance) || next.ElementDistance == 0.0f)
    ThrowFlowConfigurationError(Prefix(id) + "ElementDistance = " + std::to_string(next.ElementDistance) +
                                " refused, expected a finite spacing other than 0 m");
  settings_ = std::move(next);
}

void Detector2DDiffPhase::CheckSettings() const {
  const size_t points = settings_.ThrRangeVec.size();
  // The threshold interpolation needs at least two range points and a dB value for each of them.
  if (points < 2 || settings_.ThrSNR_dB.size() < points)
    ThrowFlowConfigurationError(Prefix(id) + "threshold table of " + std::to_string(points) + " ThrRangeVec and " +
                                std::to_string(settings_.ThrSNR_dB.size()) +
                                " ThrSNR_dB points refused, expected at least 2 ranges and a threshold for each");
  // The Doppler scale divides by the time between the Tx frames.
  if (settings_.EnableDiffDoppler && (!std::isfinite(settings_.TxFrameDiff_s) || settings_.TxFrameDiff_s == 0.0f))
    ThrowFlowConfigurationError(Prefix(id) +
                                "EnableDiffDoppler with TxFrameDiff_s = " + std::to_string(settings_.TxFrameDiff_s) +
                                " refused, expected a finite time other than 0 s between the Tx frames");
}

void Detector2DDiffPhase::BuildUp() {
  CheckSettings();
  // The input's TxRxSet is registered with the frame helper before any frame arrives.
  helper_.AddTxRxSet(settings_.InputTxRxSet);
}

void Detector2DDiffPhase::Initialise(size_t bins, size_t channels) {
  CVLOG(LogLevel::Debug3) << "initialising Detector2DDiffPhase node " << id;
  CheckSettings();
  // Channel 1 supplies the lag product that feeds doppler_; without it Process would read past the
  // frame data.
  if (settings_.EnableDiffDoppler && channels < 2)
    ThrowFlowProcessError(Prefix(id) + "EnableDiffDoppler refused on a frame of " + std::to_string(channels) +
                          " channel(s), the Doppler average needs channel 1");

  bins_ = static_cast<uint32_t>(bins);
  main_.assign(2 * bins, 0.0f);
  module_.maxDetections = settings_.MaxNumDetections;
  // The peak search keeps at least as many detections as the merged list may hold.
  module_.maxInternalDetections = std::max(settings_.MaxNumInternalDetections, settings_.MaxNumDetections);
  module_.elementDistance = settings_.ElementDistance;
  module_.secondPeak = settings_.SecondPeakFinder;
  module_.window = settings_.RangeInterval2ndPeak;
  module_.powerRatio = DbToLinear(settings_.PwrDiff2ndPeak_dB);
  module_.doppler = settings_.EnableDiffDoppler;
  module_.txFrameDiff = settings_.TxFrameDiff_s;
  // doppler_ is allocated only when the Doppler average is on; every later access checks
  // module_.doppler first.
  if (module_.doppler) doppler_.assign(2 * bins, 0.0f);

  std::vector<float> xs = settings_.ThrRangeVec;
  std::vector<float> ys = settings_.ThrSNR_dB;
  // ThrRangeVec holds absolute ranges, but the lookup below uses the distance from bin 0. For
  // example, with RangeOffset 2 and BinLength 0.5, bin 4 looks up d = 2, which is absolute range
  // 4.
  for (float& x : xs) x -= settings_.RangeOffset;
  for (float& y : ys) y += settings_.ThresholdLevelAdjustment_dB;
  const LinearInterpolator thresholds(std::move(xs), std::move(ys));
  range_.resize(bins);
  factor_.resize(bins);
  for (size_t i = 0; i < bins; ++i) {
    const float d = static_cast<float>(i) * settings_.BinLength;
    // The threshold is kept as a linear power factor, so FindPeaks compares power against noise
    // times factor without logarithms.
    factor_[i] = DbToLinear(thresholds.Interpolate(d));
    range_[i] = d + settings_.RangeOffset;
  }

  // The second power row holds the power of the Doppler product and is exported only when the
  // Doppler average is on.
  power_.assign(module_.doppler ? 2 * bins : bins, 0.0f);
  noiseFloor_ = DbToLinear(settings_.MaxAbsNoiseFloorVal_dB);
  noise_.assign(bins, noiseFloor_);
  // Profile rows 0 and 1 (range and threshold factor) are fixed here; Process refills rows 2 and 3
  // on each frame.
  profile_.assign(4 * bins, 0.0f);
  std::copy(range_.begin(), range_.end(), profile_.begin());
  std::copy(factor_.begin(), factor_.end(), profile_.begin() + static_cast<ptrdiff_t>(bins));
  initialised_ = true;
}

void Detector2DDiffPhase::FindPeaks(size_t bins) {
  internalCount_ = 0;
  // The scale turns a phase into a sine: sin(angle) = lambda * phi / (2 pi d). For example, with d
  // = 0.0205 m, lambda is about 0.0381 m and the scale about 0.296, so phi = pi/2 gives an angle
  // of about -0.483 rad.
  const float scale = kSpeedOfLight / (module_.elementDistance * kTwoPi * kCarrier);
  const float* aI = main_.data();
  const float* aQ = aI + bins;
  // Bins 0 and bins-1 lack a neighbour and are never detected; with fewer than 3 bins the list
  // stays empty.
  for (size_t i = 1; i + 1 < bins; ++i) {
    // Peaks are taken in ascending bin order, so the cap keeps the nearest ones.
    if (internalCount_ >= static_cast<size_t>(module_.maxInternalDetections)) break;
    const float p = power_[i];
    // The negated form also rejects NaN power. The >= comparisons let each bin of a flat top of
    // equal power count as a peak.
    if (!(p >= noise_[i] * factor_[i] && p >= power_[i - 1] && p >= power_[i + 1])) continue;
    const float phi = std::atan2(aQ[i], aI[i]);
    // The clamp keeps asin inside its domain when a large phase or a small spacing pushes the
    // scaled value past 1.
    const float angle = -std::asin(std::clamp(scale * phi, -1.0f, 1.0f));
    // P = B conj(A); without the Doppler average B is 0.
    float re = 0.0f;
    float im = 0.0f;
    if (module_.doppler) {
      const float bI = doppler_[i];
      const float bQ = doppler_[bins + i];
      re = bI * aI[i] + bQ * aQ[i];
      im = bQ * aI[i] - bI * aQ[i];
    }
    const float deltaPhi = std::atan2(im, re);
    // Without the Doppler average there is no Doppler to scale: 0, whatever TxFrameDiff_s holds.
    const float dopplerHz = module_.doppler ? -deltaPhi / (module_.txFrameDiff * kTwoPi) : 0.0f;
    float* row = internal_.data() + internalCount_ * DetectionColumns;
    row[0] = range_[i];
    row[1] = dopplerHz;
    row[2] = angle;
    row[3] = p;
    row[4] = noise_[i];
    // The sixth column holds the Doppler phase when the Doppler average is on, otherwise the angle
    // phase.
    row[5] = module_.doppler ? deltaPhi : phi;
    ++internalCount_;
  }
}

void Detector2DDiffPhase::MergePeaks() {
  // A group starts at detection j and takes the detections after it that lie within the window
  // and are not too weak against j; the group's strongest member stands for it (j itself when the
  // group has no other member).
  mergedCount_ = 0;
  const size_t n = internalCount_;
  auto at = [this](size_t k) { return internal_.data() + k * DetectionColumns; };
  size_t j = 0;
  while (j < n) {
    const float* first = at(j);
    float largest = 0.0f;
    size_t best = j;
    size_t k = j + 1;
    for (; k < n; ++k) {
      const float* member = at(k);
      // The test assumes range ascends along the list, which FindPeaks guarantees. For example, a
      // window of 1 m and -3 dB (ratio about 0.5) with peaks at 10, 10.5 and 12 m and powers 4, 6
      // and 8 gives one group {10, 10.5} that emits the 6 entry, and then 12 alone.
      if (!(member[0] - first[0] <= module_.window && member[3] / first[3] >= module_.powerRatio)) break;
      // Only members after j compete here, so a member replaces j even when j is stronger.
      if (member[3] > largest) {
        largest = member[3];
        best = k;
      }
    }
    std::copy_n(at(best), DetectionColumns, merged_.data() + mergedCount_ * DetectionColumns);
    ++mergedCount_;
    // The merged list never outgrows internalCount_, which is at most MaxDetections, so merged_
    // cannot overflow.
    if (static_cast<int64_t>(mergedCount_) == module_.maxDetections) break;
    j = k;
  }
}

ProcessResult Detector2DDiffPhase::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                           uint32_t dataSlot) {
  // Without a parent frame nothing is processed and the flow stops at this node for this tick.
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  helper_.UpdateSignalFrame(input);
  const size_t bins = helper_.SampleCount();
  const size_t channels = helper_.ChannelCount();
  if (!initialised_) Initialise(bins, channels);
  // All per-bin tables were sized from the first frame, so another bin count would index outside
  // them.
  if (bins != bins_)
    ThrowFlowProcessError(Prefix(id) + "frame of " + std::to_string(bins) + " bins refused, the first frame had " +
                          std::to_string(bins_));
  const uint32_t tx = helper_.TxChannel();
  const float* data = helper_.Data();

  // The weights are read from settings_ on every frame, so a later parameter set changes them,
  // unlike the values fixed in module_. For example, w = 0.75 with a previous value of 4 and a new
  // sample of 0 gives 3; w = 0 keeps only the new frame.
  const float w = settings_.WeightDiffPhaseAccumulator;
  for (size_t i = 0; i < bins; ++i) {
    float& aI = main_[i];
    float& aQ = main_[bins + i];
    aI = (1.0f - w) * data[i] + w * aI;
    aQ = (1.0f - w) * data[bins + i] + w * aQ;
    power_[i] = aI * aI + aQ * aQ;
  }
  // The Doppler average is updated only on frames from Tx channel 1, and it uses the channel 0
  // average just updated above.
  if (module_.doppler && tx == 1) {
    // Initialise checks only the first frame's channel count, so later frames are checked here.
    if (channels < 2)
      ThrowFlowProcessError(Prefix(id) + "frame of " + std::to_string(channels) +
                            " channel(s) refused, the Doppler average needs channel 1");
    const float w2 = settings_.WeightDopplerDiffPhaseAccumulator;
    const float* lagI = data + 2 * bins;
    const float* lagQ = data + 3 * bins;
    for (size_t i = 0; i < bins; ++i) {
      float& bI = doppler_[i];
      float& bQ = doppler_[bins + i];
      bI = (1.0f - w2) * lagI[i] + w2 * bI;
      bQ = (1.0f - w2) * lagQ[i] + w2 * bQ;
      const float re = bI * main_[i] + bQ * main_[bins + i];
      const float im = bQ * main_[i] - bI * main_[bins + i];
      power_[bins + i] = re * re + im * im;
    }
  }
  // The signed cast keeps a Tx channel count of 0 from wrapping. With 2 Tx channels, a tx 0 frame
  // only updates the averages and stops here; tx 1 produces the output.
  if (settings_.OutputMessageOnLastTxChannel &&
      static_cast<int64_t>(tx) < static_cast<int64_t>(helper_.TxChannelCount()) - 1)
    return ProcessResult::Break;

  FindPeaks(bins);
  // A single detection has nothing to merge with, so the peak list is used as it stands.
  const bool merge = module_.secondPeak && internalCount_ >= 2;
  if (merge) MergePeaks();
  const float* detections = merge ? merged_.data() : internal_.data();
  const size_t count = merge ? mergedCount_ : internalCount_;

  // Row 3 holds the noise floor and row 2 the per-bin noise, refilled before each output.
  std::fill_n(profile_.begin() + static_cast<ptrdiff_t>(3 * bins), bins, noiseFloor_);
  std::copy(noise_.begin(), noise_.end(), profile_.begin() + static_cast<ptrdiff_t>(2 * bins));

  const uint32_t sequenceNumber = input.GetSequenceNumber();
  const uint64_t timestamp = input.GetTimestamp();
  const auto changes = ser::GetStateChangeBytes(input);
  stateChanges_.assign(changes.begin(), changes.end());  // the output may share the input's record

  const auto bins16 = static_cast<uint16_t>(bins);  // from a 16-bit extent of the input
  const std::array<uint16_t, 2> detectionShape{static_cast<uint16_t>(count), static_cast<uint16_t>(DetectionColumns)};
  const std::array<uint16_t, 2> profileShape{4, bins16};
  const std::array<uint16_t, 2> powerShape{static_cast<uint16_t>(module_.doppler ? 2 : 1), bins16};
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(records[dataSlot]);
  // An offset of 0 leaves the state-change vector out of the frame when the input carried none.
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  if (!stateChanges_.empty()) stateChanges = ser::CreateStateChanges(b, stateChanges_);
  // The array vector lists the three arrays in ascending semantic order, which this assert ties to
  // the semantic constants.
  static_assert(ARRAY_SEMANTIC_DETECTION_2D < ARRAY_SEMANTIC_DETECTION_PROFILE &&
                ARRAY_SEMANTIC_DETECTION_PROFILE < ARRAY_SEMANTIC_POWER_PER_BIN);
  const std::array<flatbuffers::Offset<ser::SignalArray>, 3> arrays{
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(
          b, {ARRAY_SEMANTIC_DETECTION_2D, detectionShape, {detections, count * DetectionColumns}}),
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(
          b, {ARRAY_SEMANTIC_DETECTION_PROFILE, profileShape, profile_}),
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(b, {ARRAY_SEMANTIC_POWER_PER_BIN, powerShape, power_})};
  const auto arrayVector = b.CreateVector(arrays.data(), arrays.size());
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{
      ser::CreateSignal(b, RadarSemantics::kSignalCluster, arrayVector)};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  b.FinishSizePrefixed(
      ser::CreateSignalFrame(b, sequenceNumber, timestamp, settings_.OutputTag, stateChanges, signalVector));
  // The slot counts as produced only after the size-prefixed frame is finished.
  records[dataSlot].MarkWritten();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("Detector2DDiffPhase", InPlace::Refused, Quillon::Corvane::Detector2DDiffPhase)

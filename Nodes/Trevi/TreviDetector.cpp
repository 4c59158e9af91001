/*
 * Wraps the Trevi detection core. SetParameters parses named sections, and the state machine's
 * published sets, into a staged parameter copy. BuildUp checks that copy and turns it into the
 * core's config and Doppler workspace before trevi_detector_init. Process packs each frame's two
 * I/Q planes into 16-bit pairs, feeds one plane's even bins to the core, and writes range-Doppler,
 * production and debug signals. currentState_ comes from published sets or from firmware word 2,
 * and it selects both the input plane and the debug plane. A process-wide range record, reset by
 * every build-up, rides on the next frame any detector writes.
 */
#include "Nodes/Trevi/TreviDetector.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/NarrowedParameter.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/Trevi/ReadTypedParameterMatrix.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace TreviIds;

namespace {

constexpr const char* kNodeName = "TreviDetectionNode";
constexpr const char* kMissingIq = "Trevi::Fram expected signal SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_ZORB";
// One debug entry per range bin of the core.
constexpr size_t kDebugEntries = TREVI_BINS;

// The range geometry every detector node's first frame after a build-up carries: shared by all of
// them in the process. Guarded, so that flows on threads of their own share it without a race; the
// flag is read without the lock on every frame once it is set.
std::mutex gRangeInfoLock;
// Written under gRangeInfoLock in BuildUp and read under it in TakeRangeInfo.
RangeInfo gRangeInfo{};
std::atomic<bool> gRangeInfoEmitted{false};

// The shared range information when no frame since the latest build-up carried it yet.
std::optional<RangeInfo> TakeRangeInfo() {
  // Fast path once emitted; the exchange under the lock lets exactly one caller per build-up take
  // the record.
  if (gRangeInfoEmitted.load(std::memory_order_acquire)) return std::nullopt;
  const std::lock_guard<std::mutex> lock(gRangeInfoLock);
  if (gRangeInfoEmitted.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
  return gRangeInfo;
}

constexpr NodeErrorPrefixOf Prefix{kNodeName};

// Prefix puts the node name and id before the text; the error is always thrown.
[[noreturn]] void Refuse(uint32_t nodeId, const std::string& text) {
  ThrowFlowConfigurationError(Prefix(nodeId) + text);
}

// Float sample to int32 as the firmware's input path, but defined for every value: saturating,
// NaN 0.
int32_t SaturateToInt32(float x) {
  // Examples: 3e9f gives INT32_MAX, -0.7f gives 0 by truncation toward zero; 2147483648.0f is
  // 2^31, the first float past INT32_MAX.
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0f) return INT32_MAX;
  if (x <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(x);
}

uint32_t Pack(int32_t i, int32_t q) {
  return (static_cast<uint32_t>(i) & 0xFFFFu) | ((static_cast<uint32_t>(q) & 0xFFFFu) << 16);
}
// Sign-extends through int16, so a packed 40000 reads back as -25536.
float LowHalf(uint32_t packed) { return static_cast<float>(static_cast<int16_t>(packed & 0xFFFFu)); }
float HighHalf(uint32_t packed) { return static_cast<float>(static_cast<int16_t>(packed >> 16)); }

// The clutter shift of a factor c: trunc(log2(1 / (1 - c))) in float; -1 when it is not 0 .. 7.
int32_t ClutterShift(float c) {
  // Written as a negation so that NaN is refused too.
  if (!(c < 1.0f)) return -1;
  // Examples: c = 0.75 gives log2(4) = 2; c = 0.99 gives log2(100) = 6.64, truncated to 6; c =
  // -1.5 gives log2(0.4) = -1.32, truncated to -1, and is refused.
  const float t = std::trunc(std::log2(1.0f / (1.0f - c)));
  if (!(t >= 0.0f && t < 8.0f)) return -1;
  return static_cast<int32_t>(t);
}

// Maps f, with negatives wrapped by adding 4, from the span 0 .. 4 onto the n FFT bins, rounding
// lower bounds up and upper bounds down. With n = 64: a lower f = 0.5 gives ceil(8) = 8; a lower f
// = -0.5 gives 3.5 * 16 = 56; an upper f = 2 lands on half = 32 and becomes 31.
int16_t PlaceBound(uint16_t n, float f, bool upper) {
  const uint16_t half = static_cast<uint16_t>(n >> 1);
  const float shifted = f < 0.0f ? f + 4.0f : f;
  const float scaled = shifted * 0.25f * static_cast<float>(n);
  const float rounded = upper ? std::floor(scaled) : std::ceil(scaled);
  const int32_t whole = SaturateToInt32(rounded);
  uint16_t b = static_cast<uint16_t>(static_cast<uint16_t>(static_cast<uint32_t>(whole) & 0xFFFFu) % n);
  // A non-negative frequency stays below the midpoint, and a negative one never lands on bin 0,
  // which becomes n - 1.
  if (f >= 0.0f && b == half) b = static_cast<uint16_t>(half - 1);
  if (f < 0.0f && b == 0) b = static_cast<uint16_t>(n - 1);
  return static_cast<int16_t>(b);
}

// Threshold rows by key, in the core's row order.
constexpr std::array<const char*, 6> kThresholdKeys = {"Tvec_np_min",  "Tvec_np_maj",  "Tvec_min_min",
                                                       "Tvec_min_maj", "Tvec_maj_min", "Tvec_maj_maj"};

template <class T>
void ReadScalar(const ser::ParameterSection* section, const char* key, T& target);
template <>
void ReadScalar<int32_t>(const ser::ParameterSection* section, const char* key, int32_t& target) {
  if (auto v = ser::GetInt32At(ser::FindParameterValue(section, key), 0)) target = *v;
}
template <>
void ReadScalar<float>(const ser::ParameterSection* section, const char* key, float& target) {
  if (auto v = ser::GetFloatAt(ser::FindParameterValue(section, key), 0)) target = *v;
}
template <>
void ReadScalar<bool>(const ser::ParameterSection* section, const char* key, bool& target) {
  if (auto v = ser::GetBoolAt(ser::FindParameterValue(section, key), 0)) target = *v;
}

std::optional<uint32_t> UInt32At(const ser::VariantArray* value) {
  if (value == nullptr || value->type() != ser::VariantType::UInt32 || value->data_uint32() == nullptr ||
      value->data_uint32()->size() == 0)
    return std::nullopt;
  return value->data_uint32()->Get(0);
}

bool IsPublishSection(uint32_t id) { return id == kSectionPublish || id == ser::Fnv1a32("TreviPublish"); }

}  // namespace

// Upper bounds are then capped at n / 2: with n = 64, an upper f of 3.0 places at 48 and is capped
// to 32.
std::array<int16_t, 4> PlaceDopplerWindows(uint16_t n, std::array<float, 2> low, std::array<float, 2> high) {
  std::array<int16_t, 4> bounds{PlaceBound(n, low[0], false), PlaceBound(n, low[1], false),
                                PlaceBound(n, high[0], true), PlaceBound(n, high[1], true)};
  const int16_t half = static_cast<int16_t>(n >> 1);
  for (size_t i = 2; i < 4; ++i) bounds[i] = std::min(bounds[i], half);
  return bounds;
}

// The core reads its configuration through this pointer; BuildUp sets it again before initialising
// the core.
TreviDetector::TreviDetector(uint32_t nodeId) : FlowNode(nodeId) { core_.config = &config_; }

void TreviDetector::ReadSection(TreviDetectorParameters& p, std::optional<uint32_t>& state,
                                const ser::ParameterSection* section, bool published) const {
  const uint32_t id = section->name();
  // Publish sections carry only a state; a published one from another sender is ignored once a
  // StateMachineNodeId is configured.
  if (IsPublishSection(id)) {
    if (published && p.StateMachineNodeId != 0) {
      const auto sender = UInt32At(ser::FindParameterValueById(section, kKeySender));
      if (!sender || *sender != p.StateMachineNodeId) return;
    }
    // Values above 3 collapse to 4: a published 7 is held as state 4.
    if (auto value = UInt32At(ser::FindParameterValueById(section, kKeyState))) state = *value <= 3 ? *value : 4;
    return;
  }
  // Each known section is recognised by the Fnv1a32 of its name; a section of any other name is
  // passed over.
  if (id == ser::Fnv1a32("ClutterEstimation")) {
    ReadTypedParameterMatrix(ser::FindParameterValue(section, "coeffs"), std::span<float>(p.coeffs));
  } else if (id == ser::Fnv1a32("PNCorrection")) {
    ReadTypedParameterMatrix(ser::FindParameterValue(section, "refAmp"), std::span<int32_t>(p.refAmp));
  } else if (id == ser::Fnv1a32("Precision")) {
    const auto* value = ser::FindParameterValue(section, "PNCorrInterm");
    const auto isFloat = [](const std::string& text) { return text == "single" || text == "double"; };
    // The first string sets both flags and a second overrides pnFloat[0] only: {"fixed", "single"}
    // gives pnFloat[0] true and pnFloat[1] false.
    if (auto first = ser::GetStringAt(value, 0)) p.pnFloat[0] = p.pnFloat[1] = isFloat(*first);
    if (auto second = ser::GetStringAt(value, 1)) p.pnFloat[0] = isFloat(*second);
  } else if (id == ser::Fnv1a32("RangeDecim")) {
    ReadScalar(section, "factor", p.factor);
    ReadScalar(section, "refBin", p.refBin);
  } else if (id == ser::Fnv1a32("Thresholding")) {
    // Kept in 8 bits: a value outside 0 .. 255 is refused rather than cut to another bin.
    const std::string who = Prefix(this->id);
    for (auto [key, target] : {std::pair{"NSkipbinsToDetZone", &p.NSkipbinsToDetZone},
                               std::pair{"NBinsInDetZoneDefault", &p.NBinsInDetZoneDefault}})
      if (auto v = ser::GetInt32At(ser::FindParameterValue(section, key), 0))
        *target = ser::Narrowed<uint8_t>(*v, who, std::string("Thresholding.") + key);
    ReadScalar(section, "NBins", p.NBins);
    ReadScalar(section, "enableNoPresenceMinorDetections", p.enableNoPresenceMinorDetections);
    // A key that is absent or not Int32 counts 0, so the six rows must all be absent or all have
    // one length.
    std::array<size_t, 6> counts{};
    for (size_t r = 0; r < kThresholdKeys.size(); ++r) {
      const auto* value = ser::FindParameterValue(section, kThresholdKeys[r]);
      counts[r] =
          value && value->type() == ser::VariantType::Int32 && value->data_int32() ? value->data_int32()->size() : 0;
    }
    // Finds the first pair of neighbours that differ, which is the same as "not all equal".
    if (std::adjacent_find(counts.begin(), counts.end(), std::not_equal_to<>()) != counts.end())
      ThrowFlowConfigurationError("Threshold vectors not same size!");
    if (counts[0] > TREVI_BINS)
      Refuse(id, "Thresholding." + std::string(kThresholdKeys[0]) + " has " + std::to_string(counts[0]) +
                     " values, at most " + std::to_string(TREVI_BINS) + " (one per range bin)");
    // With all six rows absent, the thresholds held stay as they are.
    if (counts[0] != 0) {
      p.thresholdLength = static_cast<uint32_t>(counts[0]);
      for (size_t r = 0; r < kThresholdKeys.size(); ++r) {
        std::array<int32_t, TREVI_BINS> row{};
        // A row whose read does not succeed keeps its earlier values.
        if (ReadTypedParameterMatrix(ser::FindParameterValue(section, kThresholdKeys[r]),
                                     std::span<int32_t>(row.data(), p.thresholdLength))) {
          // Kept in 16 bits: 65537 would act as 1, so a raised threshold would be lowered.
          std::array<uint16_t, TREVI_BINS> kept{};
          ser::NarrowedEach(std::span<const int32_t>(row.data(), p.thresholdLength), std::span<uint16_t>(kept),
                            Prefix(this->id), std::string("Thresholding.") + kThresholdKeys[r]);
          p.thresholds[r] = kept;
        }
      }
    }
  } else if (id == ser::Fnv1a32("RangeDoppler")) {
    ReadScalar(section, "fftlength", p.fftlength);
    ReadScalar(section, "integration_samples", p.integration_samples);
  } else if (id == ser::Fnv1a32("Detector")) {
    ReadTypedParameterMatrix(ser::FindParameterValue(section, "detectorType"), std::span<int32_t>(p.detectorType));
    ReadScalar(section, "useTDUntilFrameBufferFilled", p.useTDUntilFrameBufferFilled);
    ReadScalar(section, "useFixedPointFFT", p.useFixedPointFFT);
    ReadScalar(section, "fft_window", p.fft_window);
    ReadScalar(section, "PwrScaleInFillUp", p.PwrScaleInFillUp);
    ReadScalar(section, "fft_thr_method", p.fft_thr_method);
    ReadTypedParameterMatrix(ser::FindParameterValue(section, "min_DopplerFreq"), std::span<float>(p.min_DopplerFreq));
    ReadTypedParameterMatrix(ser::FindParameterValue(section, "max_DopplerFreq"), std::span<float>(p.max_DopplerFreq));
    ReadScalar(section, "InterpolateFreq", p.InterpolateFreq);
    ReadScalar(section, "PairFreqThresh", p.PairFreqThresh);
    ReadTypedParameterMatrix(ser::FindParameterValue(section, "PairFreqMinMax"), std::span<float>(p.PairFreqMinMax));
    ReadTypedParameterMatrix(ser::FindParameterValue(section, "SingleFreqMinMax"),
                             std::span<float>(p.SingleFreqMinMax));
    ReadScalar(section, "ProbFalseDetection", p.ProbFalseDetection);
    ReadScalar(section, "PowerValue", p.PowerValue);
    ReadScalar(section, "SNR_LowThreshold", p.SNR_LowThreshold);
    ReadScalar(section, "MaxPairPowerDiff", p.MaxPairPowerDiff);
    ReadTypedParameterMatrix(ser::FindParameterValue(section, "Noise_avg_high_slow"),
                             std::span<int32_t>(p.Noise_avg_high_slow));
    ReadScalar(section, "amplitudeScaleFactor", p.amplitudeScaleFactor);
  } else if (id == ser::Fnv1a32("Sync")) {
    ReadScalar(section, "useStateFromSource", p.useStateFromSource);
    const auto* sender = ser::FindParameterValue(section, "StateMachineNodeId");
    // StateMachineNodeId is taken as a UInt32 as it stands, or as a non-negative Int32.
    if (auto v = UInt32At(sender)) p.StateMachineNodeId = *v;
    if (auto v = ser::GetInt32At(sender, 0)) {
      if (*v < 0) Refuse(id, "Sync.StateMachineNodeId " + std::to_string(*v) + " is negative (a node id)");
      p.StateMachineNodeId = static_cast<uint32_t>(*v);
    }
  }
}

}  // namespace Quillon::Corvane

namespace Quillon::Corvane {

void TreviDetector::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                  std::span<const SectionRef> sections) {
  // A size-prefixed root needs at least its 4-byte size and its 4-byte root offset.
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  if (set == nullptr || set->array() == nullptr) return;
  // Staged: a refused set leaves every setting as it was.
  TreviDetectorParameters staged = params_;
  std::optional<uint32_t> state;
  // An empty section list marks a published set: every section in it is read, with the sender
  // check on.
  if (sections.empty()) {
    // A published set: the state machine's TreviPublish section (or any section of the table). It
    // arrives in the middle of the publisher's call: a refusal must not end the run.
    try {
      for (const ser::ParameterSection* section : *set->array()) ReadSection(staged, state, section, true);
    } catch (const FlowConfigurationError& e) {
      CVLOG(LogLevel::Warning) << Prefix(id) << "published set ignored: " << e.what();
      return;
    }
  } else {
    // Configured sections are looked up by id, and one missing from the set is skipped. A refusal
    // here propagates with params_ untouched.
    for (const SectionRef& ref : sections)
      if (const auto* section = ser::FindSection(set, ref.section)) ReadSection(staged, state, section, false);
  }
  params_ = staged;
  // The state is applied only after the whole set has been read without a refusal.
  if (state) currentState_ = *state;
}

void TreviDetector::BuildUp() {
  CVLOG(LogLevel::Debug) << "TreviDetector::BuildUp()";
  const TreviDetectorParameters& p = params_;
  // Run against params_ as SetParameters last committed them; each refusal throws before config_
  // or the core is touched.
  if (p.thresholdLength == 0) ThrowFlowConfigurationError("Threshold vectors not configured correctly!");

  if (p.refBin < 0 || p.refBin >= TREVI_BINS)
    Refuse(id, "RangeDecim.refBin " + std::to_string(p.refBin) + " is not a range bin 0 .. 17");
  std::array<uint8_t, TREVI_STATES> shifts{};
  for (size_t s = 0; s < shifts.size(); ++s) {
    const int32_t shift = ClutterShift(p.coeffs[s]);
    if (shift < 0)
      Refuse(id, "ClutterEstimation.coeffs[" + std::to_string(s) + "] " + std::to_string(p.coeffs[s]) +
                     " needs 0 <= log2(1 / (1 - c)) < 8 (a factor c < 1 - 1/256)");
    shifts[s] = static_cast<uint8_t>(shift);
  }
  // Example: NBins 36 with factor 2 gives 18 and passes; factor 3 gives 12 and is refused.
  if (p.factor <= 0 || p.NBins / p.factor != TREVI_BINS)
    Refuse(id, "RangeDecim.factor " + std::to_string(p.factor) + " with Thresholding.NBins " + std::to_string(p.NBins) +
                   " gives " + (p.factor > 0 ? std::to_string(p.NBins / p.factor) : std::string("no")) +
                   " debug bins; need NBins / factor = 18");
  for (size_t i = 0; i < 2; ++i)
    if (p.detectorType[i] != 1 && p.detectorType[i] != 2)
      Refuse(id, "Detector.detectorType[" + std::to_string(i) + "] " + std::to_string(p.detectorType[i]) +
                     " is neither 1 (time domain) nor 2 (Doppler)");
  // The Doppler workspace is filled only when at least one detector is of type 2.
  const bool doppler = p.detectorType[0] == 2 || p.detectorType[1] == 2;
  if (doppler && p.fftlength != TREVI_FFT_LENGTH)
    Refuse(id, "RangeDoppler.fftlength " + std::to_string(p.fftlength) +
                   " with a Doppler detector; the detector's FFT has 64 points");
  const uint32_t zoneBins = p.NBinsInDetZoneDefault;
  // The detection zone cannot be longer than the threshold rows that cover it.
  if (zoneBins > p.thresholdLength)
    Refuse(id, "Thresholding.NBinsInDetZoneDefault " + std::to_string(p.NBinsInDetZoneDefault) +
                   " is longer than the threshold vectors (" + std::to_string(p.thresholdLength) + " values)");

  // Starts from a default config, so no value from an earlier build-up survives.
  config_ = TreviDetectorConfig{};
  config_.firstZoneBin = p.NSkipbinsToDetZone;
  config_.zoneBins = p.NBinsInDetZoneDefault;
  for (size_t r = 0; r < p.thresholds.size(); ++r)
    for (size_t j = 0; j < TREVI_BINS; ++j) config_.thresholds[r / 2][r % 2][j] = p.thresholds[r][j];
  if (doppler) {
    TreviDopplerWorkspace& w = core_.doppler;
    w.fftLength = static_cast<uint16_t>(p.fftlength);
    w.windowLength = static_cast<uint16_t>(p.integration_samples);
    w.fillUpPowerScale = p.PwrScaleInFillUp;
    w.windowValueFloat = p.amplitudeScaleFactor;
    const auto bounds = PlaceDopplerWindows(static_cast<uint16_t>(p.fftlength), p.min_DopplerFreq, p.max_DopplerFreq);
    w.dopplerLow[0] = bounds[0];
    w.dopplerLow[1] = bounds[1];
    w.dopplerHigh[0] = bounds[2];
    w.dopplerHigh[1] = bounds[3];
  }
  // The indices are swapped: the core's detector 0 takes Detector.detectorType[1].
  core_.detectorType[0] = p.detectorType[1];
  core_.detectorType[1] = p.detectorType[0];
  config_.referenceBin = static_cast<uint8_t>(p.refBin);
  std::copy(shifts.begin(), shifts.end(), config_.clutterShift);
  config_.pnFloat[0] = p.pnFloat[0];
  config_.pnFloat[1] = p.pnFloat[1];
  config_.useTDUntilFrameBufferFilled = p.useTDUntilFrameBufferFilled;
  config_.enableNoPresenceMinorDetections = p.enableNoPresenceMinorDetections;
  config_.useFixedPointFFT = p.useFixedPointFFT;
  core_.config = &config_;
  trevi_detector_init(&core_);

  // Resets the shared range record, so the next frame written by any detector node in the process
  // carries it.
  const std::lock_guard<std::mutex> lock(gRangeInfoLock);
  gRangeInfo = RangeInfo{true, static_cast<uint32_t>(core_.history.bins), -0.421775f, 0.1129f, 2};
  gRangeInfoEmitted.store(false, std::memory_order_release);
}

ProcessResult TreviDetector::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                     uint32_t dataSlot) {
  if (inputs.empty()) ThrowFlowProcessError(Prefix(id) + "needs a parent");
  // Only the first parent is read.
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  const ser::SignalFrame* frame = input.GetSignalFrame();
  if (frame == nullptr) ThrowFlowProcessError(Prefix(id) + "the parent's record holds no frame");
  const uint32_t sequenceNumber = frame->sequence_number();
  const uint64_t timestamp = frame->timestamp();

  // Firmware words: a [1, 9] or [1, 10] row.
  firmwareWordCount_ = 0;
  const auto words = ser::GetSignalHelper<ser::VariantType::UInt32>(frame, kSignalRadarTarn, kArrayFirmwareWords);
  // Words of any other shape are ignored without an error.
  if (words.shape.size() >= 2 && (words.shape[1] == 9 || words.shape[1] == 10)) {
    if (words.data.size() < words.shape[1])
      ThrowFlowProcessError(Prefix(id) + "the firmware words hold " + std::to_string(words.data.size()) +
                            " values, fewer than their shape's " + std::to_string(words.shape[1]));
    firmwareWordCount_ = words.shape[1];
    std::copy_n(words.data.begin(), firmwareWordCount_, firmwareWords_.begin());
  }

  // The two power channels, each value truncated to int32 (saturating) and then to 16 bits.
  const auto iq = ser::GetSignalHelper<ser::VariantType::Float>(frame, kSignalRadarTarn, kArrayBbiqZorb);
  if (iq.data.empty()) ThrowFlowProcessError(kMissingIq);
  const auto shapeText = [&] {
    std::string text = "[";
    for (size_t i = 0; i < iq.shape.size(); ++i) text += (i ? ", " : "") + std::to_string(iq.shape[i]);
    return text + "]";
  };
  // The shape must be [>= 2, 36, 2], with 36 also equal to NBins; [2, 36, 2] needs 144 floats.
  if (iq.shape.size() < 3 || iq.shape[0] < 2 || iq.shape[2] != 2 ||
      iq.shape[1] != static_cast<uint32_t>(params_.NBins) || iq.shape[1] != 2 * kDebugEntries)
    ThrowFlowProcessError(Prefix(id) + "the I/Q array has shape " + shapeText() + "; need [>= 2, " +
                          std::to_string(params_.NBins) + " (Thresholding.NBins, twice the 18 bins), 2]");
  const size_t bins = iq.shape[1];
  size_t needed = 1;
  for (uint16_t extent : iq.shape) needed *= extent;
  if (iq.data.size() < needed)
    ThrowFlowProcessError(Prefix(id) + "the I/Q array holds " + std::to_string(iq.data.size()) +
                          " values, fewer than its shape " + shapeText() + " needs");
  // Only planes 0 and 1 are read. Plane 1, bin 3 reads floats (36 + 3) * 2 = 78 and 79.
  for (size_t plane = 0; plane < 2; ++plane) {
    planes_[plane].resize(bins);
    for (size_t i = 0; i < bins; ++i) {
      const float* x = &iq.data[(plane * bins + i) * 2];
      planes_[plane][i] = Pack(SaturateToInt32(x[0]), SaturateToInt32(x[1]));
    }
  }

  // Taken before the firmware may overwrite currentState_, so the debug plane follows the state
  // held before this frame.
  const size_t debugKey = currentState_ != 2 ? 1 : 0;
  if (params_.useStateFromSource != 0) {
    if (firmwareWordCount_ < 3)
      ThrowFlowProcessError(Prefix(id) +
                            "Sync.useStateFromSource needs the firmware words (at least 3), the frame has " +
                            std::to_string(firmwareWordCount_));
    currentState_ = firmwareWords_[2];
  }
  const int32_t mode = currentState_ != 2 ? 1 : 0;
  // States above 4 reach the core as 0: a firmware word of 7 gives core state 0 and mode 1.
  core_.state = currentState_ <= 4 ? static_cast<int32_t>(currentState_) : 0;
  core_.mode = mode;
  // On the step from state 0 to 1 the core's clutter countdown is set to 2.
  if (params_.useStateFromSource != 0 && currentState_ == 1 && previousState_ == 0) core_.clutterInitCountdown = 2;
  // Only the even bins of the mode's plane are fed: input k takes bin 2k, so 36 bins give the
  // core's 18. The metrics are cleared for the core to fill.
  for (size_t k = 0; k < TREVI_BINS; ++k) {
    const uint32_t packed = planes_[static_cast<size_t>(mode)][2 * k];
    core_.input[k].I = static_cast<int16_t>(packed & 0xFFFFu);
    core_.input[k].Q = static_cast<int16_t>(packed >> 16);
    core_.metric1[k] = core_.metric2[k] = 0;
  }
  trevi_detector_update_iq(&core_);
  trevi_detector_process(&core_);

  // Debug planes: [plane][entry], only plane debugKey is filled.
  std::array<std::array<uint32_t, kDebugEntries>, 2> pnc{}, xdc{}, m1{}, m2{};
  for (size_t k = 0; k < kDebugEntries; ++k) {
    pnc[debugKey][k] = Pack(core_.pnCorrected[k].I, core_.pnCorrected[k].Q);
    xdc[debugKey][k] = Pack(core_.clutterFree[k].I, core_.clutterFree[k].Q);
    m1[debugKey][k] = core_.metric1[k];
    m2[debugKey][k] = core_.metric2[k];
  }

  std::array<uint32_t, 2> value{}, bin1{};
  for (size_t c = 0; c < 2; ++c) {
    const TreviDetection& detection = core_.detections[c];
    if (detection.detected) {
      // Stored 1-based, so 0 means no detection yet. A channel without a detection repeats its
      // last bin with value 0.
      bin1[c] = static_cast<uint8_t>(detection.bin + 1);
      rememberedBin_[c] = static_cast<uint8_t>(bin1[c]);
      value[c] = detection.value;
    } else {
      bin1[c] = rememberedBin_[c];
    }
  }

  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(records[dataSlot]);
  // A null offset unless this is the first detector frame since the latest build-up.
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  if (const std::optional<RangeInfo> info = TakeRangeInfo()) stateChanges = WriteRangeInfo(b, *info);

  // The Doppler power map: per bin the upper half of the spectrum, then the lower.
  const size_t n = std::min<size_t>(core_.doppler.fftLength, TREVI_FFT_LENGTH);
  float* map = nullptr;
  // The pointer from an uninitialised vector is valid only until the builder is next used, so each
  // such buffer is filled before the next builder call.
  const auto mapData = b.CreateUninitializedVector<float>(TREVI_BINS * TREVI_FFT_LENGTH, &map);
  std::fill_n(map, TREVI_BINS * TREVI_FFT_LENGTH, 0.0f);
  for (size_t k = 0; k < TREVI_BINS; ++k) {
    float* row = map + k * TREVI_FFT_LENGTH;
    std::copy(core_.spectrum[k] + n / 2, core_.spectrum[k] + n, row);
    std::copy(core_.spectrum[k], core_.spectrum[k] + n / 2, row + (n - n / 2));
  }
  const auto floatArray = [&b](uint32_t semantic, std::initializer_list<uint16_t> shape,
                               flatbuffers::Offset<flatbuffers::Vector<float>> data) {
    const auto shapeVector = b.CreateVector(shape.begin(), shape.size());
    ser::VariantArrayBuilder array(b);
    array.add_type(ser::VariantType::Float);
    array.add_shape(shapeVector);
    array.add_data_float(data);
    return ser::CreateSignalArray(b, semantic, array.Finish());
  };
  const auto uintArray = [&b](uint32_t semantic, std::initializer_list<uint16_t> shape, const uint32_t* values,
                              size_t count) {
    const auto shapeVector = b.CreateVector(shape.begin(), shape.size());
    const auto data = b.CreateVector(values, count);
    ser::VariantArrayBuilder array(b);
    array.add_type(ser::VariantType::UInt32);
    array.add_shape(shapeVector);
    array.add_data_uint32(data);
    return ser::CreateSignalArray(b, semantic, array.Finish());
  };

  const uint32_t nodeId = id;
  // Keeps the arrays of this signal in ascending id order, as the debug arrays are sorted below.
  static_assert(kArrayNodeId < kArrayRdPower2D);
  const std::array<flatbuffers::Offset<ser::SignalArray>, 2> rdArrays{
      uintArray(kArrayNodeId, {1}, &nodeId, 1), floatArray(kArrayRdPower2D, {TREVI_BINS, TREVI_FFT_LENGTH}, mapData)};

  // Core channel 1 comes before channel 0 in each pair: detected, value, bin. The input's sequence
  // number is kept here.
  const std::array<uint32_t, 9> record{sequenceNumber,
                                       core_.detections[1].detected,
                                       core_.detections[0].detected,
                                       value[1],
                                       value[0],
                                       bin1[1],
                                       bin1[0],
                                       static_cast<uint32_t>(core_.state),
                                       0};
  const std::array<flatbuffers::Offset<ser::SignalArray>, 1> productionArrays{
      uintArray(kArrayDetections, {1, 9}, record.data(), record.size())};

  // Debug rows: plane 1 before plane 0.
  const uint16_t h = static_cast<uint16_t>(bins / 2);
  const auto iqRows = [&](const std::array<std::array<uint32_t, kDebugEntries>, 2>& planes) {
    float* out = nullptr;
    const auto data = b.CreateUninitializedVector<float>(4 * kDebugEntries, &out);
    for (size_t r = 0; r < 2; ++r)
      for (size_t k = 0; k < kDebugEntries; ++k) {
        out[(2 * r) * kDebugEntries + k] = LowHalf(planes[1 - r][k]);
        out[(2 * r + 1) * kDebugEntries + k] = HighHalf(planes[1 - r][k]);
      }
    return data;
  };
  const auto pncData = iqRows(pnc);
  const auto xdcData = iqRows(xdc);
  float* power = nullptr;
  const auto powerData = b.CreateUninitializedVector<float>(4 * kDebugEntries, &power);
  for (size_t k = 0; k < kDebugEntries; ++k) {
    power[k] = static_cast<float>(m1[1][k]);
    power[kDebugEntries + k] = static_cast<float>(m2[1][k]);
    power[2 * kDebugEntries + k] = static_cast<float>(m1[0][k]);
    power[3 * kDebugEntries + k] = static_cast<float>(m2[0][k]);
  }
  // Zeroes the rows of the plane the mode does not use: mode 1 clears rows 2 and 3, plane 0; mode
  // 0 clears rows 0 and 1, plane 1.
  std::fill_n(power + (mode == 1 ? 2 : 0) * kDebugEntries, 2 * kDebugEntries, 0.0f);
  float* raw = nullptr;
  const auto rawData = b.CreateUninitializedVector<float>(4 * bins, &raw);
  for (size_t r = 0; r < 2; ++r)
    for (size_t i = 0; i < bins; ++i) {
      raw[(2 * r) * bins + i] = LowHalf(planes_[1 - r][i]);
      raw[(2 * r + 1) * bins + i] = HighHalf(planes_[1 - r][i]);
    }
  std::vector<std::pair<uint32_t, flatbuffers::Offset<ser::SignalArray>>> debug{
      {ser::Fnv1a32("debug_iqFramePNC"), floatArray(ser::Fnv1a32("debug_iqFramePNC"), {4, h}, pncData)},
      {ser::Fnv1a32("debug_FW_data"),
       uintArray(ser::Fnv1a32("debug_FW_data"), {1, static_cast<uint16_t>(firmwareWordCount_)}, firmwareWords_.data(),
                 firmwareWordCount_)},
      {ser::Fnv1a32("debug_iqFrame_XDC"), floatArray(ser::Fnv1a32("debug_iqFrame_XDC"), {4, h}, xdcData)},
      {ser::Fnv1a32("debug_frameP_XDC"), floatArray(ser::Fnv1a32("debug_frameP_XDC"), {4, h}, powerData)},
      {ser::Fnv1a32("debug_iqFrame"),
       floatArray(ser::Fnv1a32("debug_iqFrame"), {4, static_cast<uint16_t>(bins)}, rawData)}};
  // The ids are hashes, so their order is set by sorting, not by the order written above.
  std::sort(debug.begin(), debug.end(), [](const auto& a, const auto& c) { return a.first < c.first; });
  std::array<flatbuffers::Offset<ser::SignalArray>, 5> debugArrays{};
  for (size_t i = 0; i < debug.size(); ++i) debugArrays[i] = debug[i].second;

  // The three signals are written in ascending id order.
  static_assert(kSignalRangeDoppler < kSignalProduction && kSignalProduction < kSignalDebug);
  const std::array<flatbuffers::Offset<ser::Signal>, 3> signals{
      ser::CreateSignal(b, kSignalRangeDoppler, b.CreateVector(rdArrays.data(), rdArrays.size())),
      ser::CreateSignal(b, kSignalProduction, b.CreateVector(productionArrays.data(), productionArrays.size())),
      ser::CreateSignal(b, kSignalDebug, b.CreateVector(debugArrays.data(), debugArrays.size()))};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  // The frame's sequence number is the node's own counter, which increases by one per frame
  // written; the timestamp passes through from the input.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, outputCounter_++, timestamp, 0, stateChanges, signalVector));
  records[dataSlot].MarkWritten();
  // Kept for the check of the 0-to-1 transition on the next frame.
  previousState_ = currentState_;
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// InPlace::Refused: the node writes to a slot separate from its parent's.
CORVANE_REGISTER_NODE("TreviDetectionNode", InPlace::Refused, Quillon::Corvane::TreviDetector)

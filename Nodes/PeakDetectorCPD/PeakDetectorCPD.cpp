/*
 * Refines detection rows against a range-Doppler power map. Process finds the power map and the
 * detection array among the parent records by their signal and array ids. Once the map's record
 * carries valid range information, it initialises PeakSearch, which must run before Search or
 * AutomaticRows because it sets the Doppler axis (f0, df) and the window bounds they read. Each
 * frame's map is then copied into map_, and each detection row is searched for the strongest cell
 * in its range window and the Doppler window. The results are written as six-column rows into the
 * node's own record, with the last peak's RPM and SNR added when EnableDebug is set.
 */
#include "Nodes/PeakDetectorCPD/PeakDetectorCPD.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <tuple>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

using namespace RadarSemantics;

constexpr uint32_t kArrayPowerMap = RadarSemantics::kArrayRdPower2D;     // ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D
constexpr uint32_t kArrayDetection = RadarSemantics::kArrayDetection2D;  // ARRAY_SEMANTIC_DETECTION_2D
constexpr uint32_t kArrayRpm = 0x36861F89u;                              // ARRAY_SEMANTIC_DETECTION_FREQ_RPM
constexpr uint32_t kArraySnr = 0x7E52E461u;                              // ARRAY_SEMANTIC_SNR_DB

constexpr NodeErrorPrefixOf Prefix{"PeakDetectorCPD"};

// Formats a float list for refusal messages; std::to_string prints six decimals, so {1.5, 3}
// becomes "[1.500000, 3.000000]".
std::string Values(std::span<const float> values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
  return text + "]";
}

// The window [start, end) that two limits give on an axis of `count` cells, or a refusal naming
// the key.
std::pair<int32_t, int32_t> Window(const char* key, std::span<const float> limits, float origin, float step,
                                   int32_t count, const char* unit, uint32_t nodeId) {
  // Every refusal message names the node, the key and the values it was given.
  auto refuse = [&](const std::string& why) {
    ThrowFlowConfigurationError(Prefix(nodeId) + key + " = " + Values(limits) + " refused, " + why);
  };
  if (limits.size() != 2) refuse("expected two values (start, end)");
  // Limits become cell indices by rounding the offset from the axis origin. Example: origin 0,
  // step 0.5 m, limits {1.0, 4.0} give start round(2) = 2 and end round(8) = 8, so cells [2, 8).
  const float start = std::round((limits[0] - origin) / step);
  const float end = std::round((limits[1] - origin) / step);
  // The comparisons are negated so that a NaN fails each test and is refused. An end equal to
  // count is accepted because the end is exclusive.
  if (!(start >= 0.0f) || !(end <= static_cast<float>(count)) || !(start < end))
    refuse("its " + std::string(unit) + " window [" + std::to_string(start) + ", " + std::to_string(end) +
           ") must start below its end inside the map's " + std::to_string(count) + " " + unit);
  return {static_cast<int32_t>(start), static_cast<int32_t>(end)};
}

}  // namespace

// rows and rowLength are compared against every later map in Process, so a map of another size is
// refused after setup.
void PeakSearch::Init(int32_t r, int32_t d, bool automaticRange, uint32_t nodeId) {
  rows = r;
  rowLength = d;
  columns = d;
  // The frame rate comes from the range-Doppler section that the helper read in SetParameters.
  const float fps = helper.GetRangeDopplerConfig().FPS;
  if (!(fps > 0.0f) || !std::isfinite(fps))
    ThrowFlowConfigurationError(Prefix(nodeId) + "FPS = " + std::to_string(fps) +
                                " refused, expected a positive frame rate");
  if (FPSDecimFactor < 1)
    ThrowFlowConfigurationError(Prefix(nodeId) + "FPSDecimFactor = " + std::to_string(FPSDecimFactor) +
                                " refused, expected at least 1");
  if (!(rangeInfo.BinLength > 0.0f) || !std::isfinite(rangeInfo.BinLength))
    ThrowFlowConfigurationError(Prefix(nodeId) + "BinLength = " + std::to_string(rangeInfo.BinLength) +
                                " refused, expected a positive bin length");
  // f0 is the frequency of column 0 of the shifted map. Example: FPS 20, FPSDecimFactor 2 and d 64
  // give f0 = -20 / 4 = -5 Hz and df = 20 / 128 = 0.15625 Hz, so column 32 is 0 Hz.
  f0 = -fps / static_cast<float>(2 * FPSDecimFactor);
  // The product is formed in 64 bits so that a large decimation factor times d cannot overflow
  // int32.
  df = fps / static_cast<float>(static_cast<int64_t>(FPSDecimFactor) * d);
  // The fixed range window serves only without the automatic one, but when given it must fit.
  if (!automaticRange || !RangeLimits.empty())
    std::tie(rangeStart, rangeEnd) =
        Window("RangeLimits", RangeLimits, rangeInfo.RangeOffset, rangeInfo.BinLength, r, "range bins", nodeId);
  // FrequencyLimits is checked unconditionally, so it must hold two values that fit the map even
  // when the range window is automatic.
  std::tie(dopplerStart, dopplerEnd) = Window("FrequencyLimits", FrequencyLimits, f0, df, d, "Doppler bins", nodeId);
}

// Keeps the strongest cell over rows [r0, r1) and columns [dopplerStart, dopplerEnd). Because best
// starts at 0 and must be strictly exceeded, a window holding no positive value returns all zeros,
// and among equal peaks the earlier row wins.
PeakSearch::Result PeakSearch::Search(std::span<const float> map, int32_t r0, int32_t r1) const {
  Result result;
  // r1 is not checked against rows here; both callers bound it, through Window's limit of count or
  // AutomaticRows' clamp.
  if (r0 < 0 || r0 >= r1) return result;
  float best = 0.0f;
  const auto width = static_cast<size_t>(rowLength);
  for (int32_t i = r0; i < r1; ++i) {
    const std::span<const float> row = map.subspan(static_cast<size_t>(i) * width, width);
    const auto first = row.begin() + dopplerStart;
    const auto peak = std::max_element(first, row.begin() + dopplerEnd);  // the first of equal values
    if (*peak > best) {
      best = *peak;
      result.power = *peak;
      result.range = static_cast<float>(i) * rangeInfo.BinLength + rangeInfo.RangeOffset;
      // The column index maps back to Hz; with the numbers above, column 32 gives 32 * 0.15625 - 5
      // = 0 Hz.
      result.frequency = static_cast<float>(peak - row.begin()) * df + f0;
    }
  }
  return result;
}

// Example: BinLength 0.5, RangeOffset 0 and 2.0 m give start round(1.5 / 0.5) = 3 and end
// round(2.5 / 0.5) = 5, so rows [3, 5).
std::pair<int32_t, int32_t> PeakSearch::AutomaticRows(float metres) const {
  const float bl = rangeInfo.BinLength;
  const float start = std::round((metres - bl - rangeInfo.RangeOffset) / bl);
  const float end = std::round((metres + bl - rangeInfo.RangeOffset) / bl);
  // A negative start (or no number) means no search; the end stays inside the map.
  if (!(start >= 0.0f) || std::isnan(end)) return {-1, 0};
  const auto limit = static_cast<float>(rows);
  // The start is capped at rows and the end is clamped to [0, rows]. A start at or past the end
  // makes Search return zeros.
  return {static_cast<int32_t>(std::min(start, limit)), static_cast<int32_t>(std::clamp(end, 0.0f, limit))};
}

void PeakDetectorCPD::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                    std::span<const SectionRef> sections) {
  // The helper sees the sections and the whole set first, since Init later takes the frame rate
  // from it.
  search_.helper.UseNodeSections(sections);
  search_.helper.SetParameters(parameterSet);
  // A set shorter than 8 bytes is not parsed for the node's own keys; the helper has already been
  // given it.
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  // Sections are read in the given order, and ReadSection overwrites only the keys present, so a
  // key in a later section wins.
  for (const SectionRef& ref : sections) {
    const ser::ParameterSection* section = ser::FindSection(set, ref.section);
    if (section != nullptr) ReadSection(section);
  }
}

// An absent key keeps its current value. The limit arrays are replaced only by a non-empty array,
// so an empty one leaves the previous limits in place.
void PeakDetectorCPD::ReadSection(const ser::ParameterSection* section) {
  auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
  if (auto v = ser::GetInt32At(value("FPSDecimFactor"), 0)) search_.FPSDecimFactor = *v;
  if (auto v = ser::GetBoolAt(value("AutomaticRangeLimits"), 0)) AutomaticRangeLimits = *v;
  if (auto v = ser::GetBoolAt(value("EnableDebug"), 0)) EnableDebug = *v;
  const auto range = ser::GetFloatValues(value("RangeLimits"));
  if (!range.empty()) search_.RangeLimits.assign(range.begin(), range.end());
  const auto frequency = ser::GetFloatValues(value("FrequencyLimits"));
  if (!frequency.empty()) search_.FrequencyLimits.assign(frequency.begin(), frequency.end());
  if (auto v = ser::GetFloatAt(value("NoiseFloorEstimate_dB"), 0)) NoiseFloorEstimate_dB = *v;
}

// Converts dB to linear power: 0 dB gives 1, 10 dB gives 10, and -3 dB gives about 0.501.
void PeakDetectorCPD::BuildUp() { noiseFloor_ = std::pow(10.0f, NoiseFloorEstimate_dB / 10.0f); }

void PeakDetectorCPD::TearDown() {
  // Releases the map copy's memory. initialised_ stays set, so the reserve in Process does not run
  // again, and map_.assign regrows the buffer on the next frame.
  map_.clear();
  map_.shrink_to_fit();
}

ProcessResult PeakDetectorCPD::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                       uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  chipCheck_.Check(records, inputs, "PeakDetectorCPD", id, [this] { return HeldChipSettingsOf(search_.helper); });
  // Records holding raw bytes have no frame and hold neither array.
  FrameRecord* mapRecord = nullptr;
  // The first input whose frame holds the power map is taken; the detections are searched for
  // separately, so one record may serve as both.
  for (uint32_t slot : inputs) {
    if (ser::FindSignalArray(records[slot].GetSignalFrame(), kSignalRangeDoppler, kArrayPowerMap) != nullptr) {
      mapRecord = &records[slot];
      break;
    }
  }
  FrameRecord* detectionRecord = nullptr;
  for (uint32_t slot : inputs) {
    if (ser::FindSignalArray(records[slot].GetSignalFrame(), kSignalCluster, kArrayDetection) != nullptr) {
      detectionRecord = &records[slot];
      break;
    }
  }
  if (mapRecord == nullptr)
    ThrowFlowProcessError(
        "PeakDetectorCPD expected SIGNAL_SEMANTIC_RANGEDOPPLER / ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D  see Semantics");
  ser::SignalView<float> detections;
  if (detectionRecord != nullptr)
    detections = ser::GetSignalHelper<ser::VariantType::Float>(detectionRecord->GetSignalFrame(), kSignalCluster,
                                                               kArrayDetection);
  // With no detection record, the default view has an empty shape, so a missing detection array is
  // refused here as well.
  if (detections.shape.size() < 2)
    ThrowFlowProcessError(
        "PeakDetectorCPD expected SIGNAL_SEMANTIC_CLUSTER / ARRAY_SEMANTIC_DETECTION_2D  see Semantics");

  const auto map =
      ser::GetSignalHelper<ser::VariantType::Float>(mapRecord->GetSignalFrame(), kSignalRangeDoppler, kArrayPowerMap);
  // The map must be two-dimensional, non-empty and hold at least rows x columns values; any
  // surplus is ignored later.
  if (map.shape.size() != 2 || map.shape[0] == 0 || map.shape[1] == 0 ||
      map.data.size() < static_cast<size_t>(map.shape[0]) * map.shape[1])
    ThrowFlowProcessError(Prefix(id) + "power map of shape " + ShapeText(map.shape) + " with " +
                          std::to_string(map.data.size()) + " values refused, expected [range bins, Doppler bins]");
  const int32_t r = map.shape[0];
  const int32_t d = map.shape[1];
  // The map's rows are the range bins of the range information.
  const auto checkRows = [&](const RangeInfo& info) {
    // NumberOfBins is capped at 65535 to fit the uint16 shape element it is compared with.
    const std::array<uint16_t, 2> expected{static_cast<uint16_t>(std::min<uint32_t>(info.NumberOfBins, 65535)),
                                           map.shape[1]};
    CheckShapeAgainstRange("ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D", map.shape, map.data.size(), expected,
                           Prefix.typeName.data(), id);
  };

  // Until range information has arrived, each map record's state changes are read for it.
  if (!search_.rangeInfo.valid) {
    const RangeInfo info = ReadRangeInfo(ser::GetStateChanges(*mapRecord));
    if (info.valid) {
      checkRows(info);
      CVLOG(LogLevel::Debug3) << "Starting late initialization of PeakDetectorCPD node " << id;
      search_.rangeInfo = info;
      // On a refused setup, rangeInfo is reset so the next frame with range information retries
      // the initialisation instead of skipping it.
      try {
        search_.Init(r, d, AutomaticRangeLimits, id);
      } catch (...) {
        search_.rangeInfo = RangeInfo{};
        throw;
      }
      map_.reserve(static_cast<size_t>(r) * static_cast<size_t>(d));
      initialised_ = true;
    }
  }
  // Frames before the first valid range information are dropped with Break.
  if (!initialised_) return ProcessResult::Break;
  checkRows(search_.rangeInfo);
  if (r != search_.rows || d != search_.rowLength)
    ThrowFlowProcessError(Prefix(id) + "power map of " + std::to_string(r) + " x " + std::to_string(d) +
                          " refused, the node was set up for " + std::to_string(search_.rows) + " x " +
                          std::to_string(search_.rowLength));
  // Only the first r x d values are copied, so a longer data array does not change the search.
  map_.assign(map.data.begin(), map.data.begin() + static_cast<ptrdiff_t>(r) * d);

  const size_t count = detections.shape[0];
  const size_t width = detections.shape[1];
  // At most MaxRows rows fit because rows_ has fixed capacity MaxRows * Columns = 60 floats.
  if (count > MaxRows)
    ThrowFlowProcessError(Prefix(id) + std::to_string(count) + " detection rows refused, at most " +
                          std::to_string(MaxRows) + " a frame");
  // Each row must hold at least Columns values, because row[0], row[2] and row[5] are read from
  // it.
  if (count > 0 && (width < Columns || detections.data.size() < count * width))
    ThrowFlowProcessError(Prefix(id) + "detection rows of " + std::to_string(width) + " values (" +
                          std::to_string(detections.data.size()) + " in all) refused, expected " +
                          std::to_string(count) + " rows of at least 6");
  rows_.clear();
  // last is cleared so a frame without detections does not carry over the previous frame's peak.
  search_.last = {};
  for (size_t k = 0; k < count; ++k) {
    const std::span<const float> row = detections.data.subspan(k * width, width);
    // Column 0 is taken as the detection's range in metres when the automatic window is used.
    const float m = row[0];
    const auto [r0, r1] = AutomaticRangeLimits ? search_.AutomaticRows(m)
                                               : std::pair<int32_t, int32_t>{search_.rangeStart, search_.rangeEnd};
    search_.last = search_.Search(map_, r0, r1);
    const PeakSearch::Result& peak = search_.last;
    // Output row: the peak's range, frequency and power, the input's column 2, the linear noise
    // floor and the input's column 5. An empty search leaves zeros in the peak fields.
    rows_.insert(rows_.end(), {peak.range, peak.frequency, row[2], peak.power, noiseFloor_, row[5]});
  }

  const uint32_t sequenceNumber = mapRecord->GetSequenceNumber();
  const uint64_t timestamp = mapRecord->GetTimestamp();
  // The map record's state changes are forwarded, so the range information reaches children.
  const auto changes = ser::GetStateChangeBytes(*mapRecord);
  // The own record is neither parent's, so the parents' bytes stay valid while building.
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(records[dataSlot]);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  // An offset of 0 leaves the frame without a state-changes vector.
  if (!changes.empty()) stateChanges = ser::CreateStateChanges(b, changes);
  const std::array<uint16_t, 1> scalarShape{1};
  const std::array<uint16_t, 2> rowShape{static_cast<uint16_t>(count), static_cast<uint16_t>(Columns)};
  // Hz to revolutions per minute: a last peak at 0.5 Hz gives 30 RPM.
  const float rpm = count > 0 ? search_.last.frequency * 60.0f : 0.0f;
  // Power 100 gives 20 dB; with NoiseFloorEstimate_dB 5 the SNR is 15 dB.
  const float snr = count > 0 ? 10.0f * std::log10(search_.last.power) - NoiseFloorEstimate_dB : 0.0f;
  // Ascending array ids: RPM, SNR, detections.
  std::array<flatbuffers::Offset<ser::SignalArray>, 3> arrays{};
  // n ends at 3 with debug output and at 1 without, and only those n entries are written.
  size_t n = 0;
  if (EnableDebug) {
    arrays[n++] = ser::CreateVariantArrayFromData<ser::VariantType::Float>(
        b, {kArrayRpm, scalarShape, std::span<const float>(&rpm, 1)});
    arrays[n++] = ser::CreateVariantArrayFromData<ser::VariantType::Float>(
        b, {kArraySnr, scalarShape, std::span<const float>(&snr, 1)});
  }
  arrays[n++] = ser::CreateVariantArrayFromData<ser::VariantType::Float>(
      b, {kArrayDetection, rowShape, std::span<const float>(rows_.data(), rows_.size())});
  const auto arrayVector = b.CreateVector(arrays.data(), n);
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{ser::CreateSignal(b, kSignalCluster, arrayVector)};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequenceNumber, timestamp, 0, stateChanges, signalVector));
  records[dataSlot].MarkWritten();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// Registered as refusing in-place work, so dataSlot is never a parent's record.
CORVANE_REGISTER_NODE("PeakDetectorCPD", InPlace::Refused, Quillon::Corvane::PeakDetectorCPD)

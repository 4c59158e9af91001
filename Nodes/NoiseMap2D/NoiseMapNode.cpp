/*
 * Turns range-Doppler power rows into noise-map frames, one row per range bin per call. Until the
 * first usable row, SetParameters reads every key. That row makes Process call initialise, which
 * converts the keys into Doppler bins, a floor range and a validity count, and sets up the
 * NoiseMapEstimator. After that SetParameters only rebuilds freezeFlags_ from published
 * RangeFreezeIntervals. Process counts sweeps in cycle_ (each range bin 0 starts one) and updates
 * the bin's row every UpdateFrequency-th sweep, passing that bin's freeze flag. WriteFrame then
 * serialises the row, and with OutputNoiseMap2D the rows collected in map2D_ over the sweep.
 */
#include "Nodes/NoiseMap2D/NoiseMapNode.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/KeyLimits.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

using namespace RadarSemantics;

constexpr uint32_t kArrayRow = RadarSemantics::kArrayNoiseMapRow;      // ARRAY_SEMANTIC_NOISEMAP_ROW
constexpr uint32_t kArrayValid = RadarSemantics::kArrayNoiseMapValid;  // ARRAY_SEMANTIC_NOISEMAP_VALID
constexpr uint32_t kArrayNoiseFloor = 0x35A82466;                      // ARRAY_SEMANTIC_NOISE_FLOOR
constexpr uint32_t kArrayMap = 0xBF80423E;                             // ARRAY_SEMANTIC_NOISEMAP_2D
// WriteFrame casts shapes to uint16_t, so initialise refuses NumberOfBins and FFTSize above this
// value.
constexpr uint64_t kMaxDimension = 65535;                              // array dimensions are 16-bit

constexpr NodeErrorPrefixOf Prefix{"noisemap"};

// Comma-separated text of a list for log and error messages; an empty list gives an empty string.
template <class T>
std::string Join(std::span<const T> values) {
  std::ostringstream text;
  for (size_t i = 0; i < values.size(); ++i) text << (i ? ", " : "") << values[i];
  return text.str();
}

// The key table's valid values (KeyLimits.hpp): the map band gives two frequencies at or below 0 Hz,
// then two at or above (an interval whose start lies after its end is empty); the floor band is a
// share of fs / 2.
constexpr double kMapBandBelow[] = {-KeyLimit::kNone, -KeyLimit::kNone, 0.0, 0.0};
constexpr double kMapBandAbove[] = {0.0, 0.0, KeyLimit::kNone, KeyLimit::kNone};
// CheckKeyLimits applies this table in ReadKeys; the dB levels, weights and flags have no entry
// here, and the two steady-state counts are checked in initialise instead.
constexpr KeyLimit kNoiseMapLimits[] = {
    FloatAtLeast("ManualInitTime", 0.0),
    IntAtLeast("UpdateFrequency", 1),
    FloatList("NoiseFloorDopplerPerc", 2, 2, true, 0.0, 100.0),
    FloatList("NoiseFloorRange", 2, 2, true),
    {.key = "DopplerVec_Hz", .minCount = 4, .maxCount = 4, .lowEach = kMapBandBelow, .highEach = kMapBandAbove},
    FloatList("DopplerVec_Freeze_Hz", 4, 4, false),
};

// A Float list the table holds to its length.
template <size_t N>
void ReadList(const ser::ParameterSection* section, const char* key, std::array<float, N>& member) {
  // A list of any other length leaves `member` unchanged, so the default or an earlier section's
  // value stays.
  const std::span<const float> values = ser::GetFloatValues(ser::FindParameterValue(section, key));
  if (values.size() == N) std::copy_n(values.begin(), N, member.begin());
}

// The range bin of a range value, or of a range limit rounded with `round` (floor or ceil), kept
// within [low, high] before it becomes an integer.
int64_t BinOf(float value, float low, float high) {
  // The negated comparison also sends NaN to `low`. With low 0 and high 65534: -3 gives 0, 70000
  // gives 65534, 12 gives 12. Callers pass already rounded values, so the cast drops no fraction.
  if (!(value >= low)) return static_cast<int64_t>(low);
  return static_cast<int64_t>(std::min(value, high));
}

}  // namespace

// Only the first call after a failed or absent set-up reads the full key set; once initialised_ is
// set, changes to any key but the freeze list are not applied.
void NoiseMapNode::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                 std::span<const SectionRef> sections) {
  if (initialised_) {
    ReadFreezeIntervals(parameterSet);
    return;
  }
  rangeDopplerHelper_.UseNodeSections(sections);
  rangeDopplerHelper_.SetParameters(parameterSet);
  controllerHelper_.UseNodeSections(sections);
  controllerHelper_.SetParameters(parameterSet);
  ReadKeys(parameterSet, sections);
}

// Each section is checked against the whole table before any member is written.
void NoiseMapNode::ReadKeys(std::span<const uint8_t> parameterSet, std::span<const SectionRef> sections) {
  // Every section first: a refused set changes nothing.
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
    CheckKeyLimits(section, kNoiseMapLimits, Prefix(id));
  });
  // Sections are read in order, so a key in a later section overwrites an earlier one. An absent
  // key leaves its member as it was. Scalars take element 0 only.
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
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
    readFloat("ManualInitTime", ManualInitTime);
    readInt("UpdateFrequency", UpdateFrequency);
    readFloat("PreInitDyn_bias_dB", limits_.biasDb);
    readFloat("MaxAbsNoiseFloorVal_dB", limits_.referenceDb);
    readFloat("MaxRelNoiseFloorVal_dB", limits_.floorRelUpDb);
    readFloat("MinRelNoiseFloorVal_dB", limits_.floorRelDownDb);
    readFloat("MaxRelNoiseMapVal_dB", limits_.mapRelUpDb);
    readFloat("MinRelNoiseMapVal_dB", limits_.mapRelDownDb);
    readFloat("NoiseMap_SatRatioLim_Up_dB", limits_.mapRatioUpDb);
    readFloat("NoiseMap_SatRatioLim_Down_dB", limits_.mapRatioDownDb);
    readFloat("NoiseFloor_SatRatioLim_Up_dB", limits_.floorRatioUpDb);
    readFloat("NoiseFloor_SatRatioLim_Down_dB", limits_.floorRatioDownDb);
    readInt("IIR_NoiseMapSteadyStateCnt", limits_.mapSteadyStateCnt);
    readFloat("IIR_NoiseMapWeight", limits_.mapWeight);
    readFloat("IIR_NoiseMapWeight0", limits_.mapWeight0);
    readInt("IIR_NoiseFloorSteadyStateCnt", limits_.floorSteadyStateCnt);
    readFloat("IIR_NoiseFloorWeight", limits_.floorWeight);
    readFloat("IIR_NoiseFloorWeight0", limits_.floorWeight0);
    ReadList(section, "NoiseFloorDopplerPerc", NoiseFloorDopplerPerc);
    ReadList(section, "NoiseFloorRange", NoiseFloorRange);
    ReadList(section, "DopplerVec_Hz", DopplerVec_Hz);
    ReadList(section, "DopplerVec_Freeze_Hz", DopplerVec_Freeze_Hz);
    readBool("FreezeWholeDopplerRegion", FreezeWholeDopplerRegion);
    readBool("OutputNoiseMap2D", OutputNoiseMap2D);
  });
}

// Returns without touching the flags when sectionized control is off.
void NoiseMapNode::ReadFreezeIntervals(std::span<const uint8_t> parameterSet) {
  if (!controllerHelper_.EnableSectionizedCtrl) return;
  const RangeDopplerKind kind = RangeDopplerKindById.at(rangeDopplerHelper_.chosenSemantic);
  // The section is looked up by the hash of the name that belongs to the chosen range-Doppler
  // kind.
  const uint32_t sectionId = ser::Fnv1a32(NoiseMapCtrlSectionNames.at(kind));
  // A size-prefixed buffer needs at least the 4-byte size prefix and the 4-byte root offset before
  // GetSizePrefixedRoot can read it.
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  const ser::ParameterSection* section = ser::FindSection(set, sectionId);
  const std::span<const float> values = ser::GetFloatValues(ser::FindParameterValue(section, "RangeFreezeIntervals"));
  // A missing or empty list leaves the current flags in place; it does not clear freezing.
  if (values.empty()) return;
  // The lists come from other nodes and processes: a bad one must not end the run.
  if (values.size() > MaxFreezeValues) {
    CVLOG(LogLevel::Warning) << Prefix(id) << "RangeFreezeIntervals with " << values.size()
                             << " values ignored, at most " << MaxFreezeValues
                             << " are accepted; the freeze flags stay as they were";
    return;
  }
  if (!(rangeInfo_.BinLength > 0.0f)) {
    CVLOG(LogLevel::Warning) << Prefix(id) << "RangeFreezeIntervals ignored, BinLength = " << rangeInfo_.BinLength
                             << " maps no range to a bin; the freeze flags stay as they were";
    return;
  }
  // One non-finite value rejects the whole list.
  for (float v : values) {
    if (!std::isfinite(v)) {
      CVLOG(LogLevel::Warning) << Prefix(id) << "RangeFreezeIntervals = " << Join(values)
                               << " ignored, every value must be finite; the freeze flags stay as they were";
      return;
    }
  }
  // The freeze band matters only once something freezes: a band left at its default (the edge
  // bins) beside a narrower map band is no fault until then, and its cells outside the map do not exist.
  if (!freezeBandChecked_ && !FreezeWholeDopplerRegion && !estimator_.FreezeBandWithinMap()) {
    const DopplerBins& kept = estimator_.FreezeBinsInMap();
    CVLOG(LogLevel::Warning) << Prefix(id)
                             << "DopplerVec_Freeze_Hz = " << Join(std::span<const float>(DopplerVec_Freeze_Hz))
                             << " gives Doppler bins " << Join(std::span<const uint32_t>(estimator_.FreezeBins()))
                             << " outside the map's Doppler bins "
                             << Join(std::span<const uint32_t>(estimator_.MapBins()))
                             << " of DopplerVec_Hz; frozen range bins update only the bins within the map ("
                             << Join(std::span<const uint32_t>(kept)) << ", an interval with start > end is empty)";
  }
  // Set on the first accepted list whether or not the warning fired, so the warning appears at
  // most once per node.
  freezeBandChecked_ = true;
  freezeIntervals_.assign(values.begin(), values.end());
  // Flags are cleared before marking, so each accepted list replaces the previous freeze set
  // rather than adding to it.
  std::fill(freezeFlags_.begin(), freezeFlags_.end(), uint8_t{0});
  const auto lastBin = static_cast<float>(rangeInfo_.NumberOfBins - 1);
  // Nearest bin, clamped to [0, NumberOfBins - 1]. With offset 0 and BinLength 0.5, 1.2 m gives
  // trunc(2.4 + 0.5) = 2. -1 m gives trunc(-1.5) = -1, which BinOf raises to 0.
  auto binOf = [&](float v) {
    return BinOf(std::trunc((v - rangeInfo_.RangeOffset) / rangeInfo_.BinLength + 0.5f), 0.0f, lastBin);
  };
  // Values are taken in (start, end) pairs; a trailing odd value is ignored, and a pair whose
  // start bin exceeds its end bin marks nothing. [10, 20] with BinLength 1 and offset 0 marks bins
  // 10 through 20.
  for (size_t i = 0; i + 1 < freezeIntervals_.size(); i += 2) {
    const int64_t start = binOf(freezeIntervals_[i]);
    const int64_t end = binOf(freezeIntervals_[i + 1]);
    for (int64_t bin = start; bin <= end; ++bin) freezeFlags_[static_cast<size_t>(bin)] = 1;
  }
}

// Runs from Process on the first row with valid range information. initialised_ is set only at the
// end, so a throw leaves the node unset; SetParameters keeps reading all keys, and the next row
// tries again.
void NoiseMapNode::initialise() {
  if (!rangeDopplerHelper_.IsValid())
    ThrowFlowConfigurationError("not all rangedoppler parameters set in noisemap2d node" +
                                rangeDopplerHelper_.InvalidText(Prefix(id)));
  const RangeDopplerSettings settings = rangeDopplerHelper_.GetRangeDopplerConfig();
  const uint64_t bins = rangeInfo_.NumberOfBins;
  if (bins < 1 || bins > kMaxDimension)
    ThrowFlowConfigurationError(Prefix(id) + "NumberOfBins = " + std::to_string(bins) +
                                " refused, expected 1 to 65535 range bins");
  if (!(rangeInfo_.BinLength > 0.0f) || !std::isfinite(rangeInfo_.BinLength))
    ThrowFlowConfigurationError(Prefix(id) + "BinLength = " + std::to_string(rangeInfo_.BinLength) +
                                " refused, expected a positive bin length");
  // Schedule lengths are counts: a negative one names its key (the table of KeyLimits leaves them to
  // this text, which users look for).
  NamedCount("IIR_NoiseMapSteadyStateCnt", limits_.mapSteadyStateCnt);
  NamedCount("IIR_NoiseFloorSteadyStateCnt", limits_.floorSteadyStateCnt);
  if (!(ManualInitTime >= 0.0f) || !std::isfinite(ManualInitTime))
    ThrowFlowConfigurationError(Prefix(id) + "ManualInitTime = " + std::to_string(ManualInitTime) +
                                " refused, expected a finite time of at least 0 s");
  if (settings.FFTSize > kMaxDimension)
    ThrowFlowConfigurationError(Prefix(id) + "FFTSize = " + std::to_string(settings.FFTSize) +
                                " refused, expected at most 65535");

  // Doppler sample rate: frame rate divided by its decimation.
  const float fs = settings.FPS / static_cast<float>(settings.FPSDecim);
  const DopplerAxis axis{settings.FFTSize, fs};
  const uint32_t framesPerUpdate = settings.FramesBetweenUpdates * static_cast<uint32_t>(UpdateFrequency);
  // Updates in ManualInitTime = time x fs / frames per update. With 2 s, fs 20,
  // FramesBetweenUpdates 1 and UpdateFrequency 2, one update takes 0.1 s and the count is 20. Zero
  // frames per update gives infinity or NaN, which is refused below.
  const float updates = ManualInitTime / (static_cast<float>(framesPerUpdate) / fs);
  if (!std::isfinite(updates) || updates < 0.0f || updates > 1e15f)
    ThrowFlowConfigurationError(Prefix(id) + "ManualInitTime = " + std::to_string(ManualInitTime) +
                                " refused, it gives no count of updates at " + std::to_string(fs) +
                                " updates per second and " + std::to_string(framesPerUpdate) + " frames per update");
  // The +1 makes a ManualInitTime of 0 give 1, so the map is valid from the first sweep.
  updatesBeforeInitialised_ = static_cast<uint64_t>(std::lround(updates)) + 1;

  const DopplerBins mapBins = axis.FrequenciesToBins(DopplerVec_Hz);
  const float offset = rangeInfo_.RangeOffset;
  const float binLength = rangeInfo_.BinLength;
  const auto lastBin = static_cast<float>(bins - 1);
  // floorFirst may reach lastBin + 1 and floorLast may drop to -1, so a range outside the map
  // gives an empty interval rather than an edge bin. With offset 0 and BinLength 2, [3, 9] m gives
  // bins 1 to 5. [-10, -5] m gives first 0 and last -1.
  const auto floorFirst =
      static_cast<int32_t>(BinOf(std::floor((NoiseFloorRange[0] - offset) / binLength), 0.0f, lastBin + 1.0f));
  const auto floorLast =
      static_cast<int32_t>(BinOf(std::ceil((NoiseFloorRange[1] - offset) / binLength), -1.0f, lastBin));
  const float p0 = NoiseFloorDopplerPerc[0];
  const float p1 = NoiseFloorDopplerPerc[1];
  // Percent of fs/2 is fs x p / 200. With fs 1000 and percentages [10, 50] the frequencies are
  // -250, -50, 50, 250 Hz.
  const DopplerBins floorBins =
      axis.FrequenciesToBins({-fs * p1 / 200.0f, -fs * p0 / 200.0f, fs * p0 / 200.0f, fs * p1 / 200.0f});
  const DopplerBins freezeBins = axis.FrequenciesToBins(DopplerVec_Freeze_Hz);
  estimator_.Initialise(bins, mapBins, floorBins, freezeBins, floorFirst, floorLast, FreezeWholeDopplerRegion, limits_);
  // One flag per range bin, all clear until a freeze list arrives; ReadFreezeIntervals clamps its
  // bins to this size.
  freezeFlags_.assign(bins, 0);
  if (OutputNoiseMap2D) map2D_.reserve(bins * estimator_.RowLength());
  map2DRows_ = 0;
  // Kept for the per-row length check in Process.
  fftSize_ = settings.FFTSize;
  CVLOG(LogLevel::Debug) << "initialised noisemap node: " << id;
  initialised_ = true;
}

ProcessResult NoiseMapNode::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                    uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  chipCheck_.Check(records, inputs, "noisemap", id, [this] { return HeldChipSettingsOf(rangeDopplerHelper_); });
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer("noisemap", id, inputs[0]);
  // Rows are dropped until a frame brings range information; it is read once and kept.
  if (!rangeInfo_.valid) {
    rangeInfo_ = ReadRangeInfo(ser::GetStateChanges(input));
    if (!rangeInfo_.valid) {
      rangeWait_.Note(Prefix.typeName, id);
      return ProcessResult::Break;
    }
  }
  if (!initialised_) initialise();

  const ser::SignalFrame* frame = input.GetSignalFrame();
  const auto rangeBin = ser::GetSignalHelper<ser::VariantType::Int32>(frame, kSignalRangeDoppler, kArrayRangeBin);
  if (rangeBin.data.empty()) ThrowFlowProcessError("bad rangebin data");
  const auto power = ser::GetSignalHelper<ser::VariantType::Float>(frame, kSignalRangeDoppler, kArrayRdPower);
  if (power.data.empty() && power.shape.empty())
    ThrowFlowProcessError(Prefix(id) + "expected signal SIGNAL_SEMANTIC_RANGEDOPPLER / ARRAY_SEMANTIC_RD_POWER");
  // The row must be at least two-dimensional and hold at least FFTSize values, because the
  // estimator reads it by FFT bin.
  if (power.shape.size() < 2 || power.data.size() < fftSize_)
    ThrowFlowProcessError(Prefix(id) + "power row of shape [" + Join(std::span<const uint16_t>(power.shape)) +
                          "] with " + std::to_string(power.data.size()) +
                          " values refused, expected [1, M] with M >= " + "FFTSize " + std::to_string(fftSize_));
  const int32_t r = rangeBin.data[0];
  CheckRangeBinAgainstRange("ARRAY_SEMANTIC_RANGEBIN_INT32", r, rangeInfo_.NumberOfBins, "noisemap", id);
  const auto bin = static_cast<uint32_t>(r);

  // Range bin 0 opens a sweep: cycle_ counts sweeps from 1, and the map collected for 2D output
  // restarts.
  if (bin == 0) {
    ++cycle_;
    map2DRows_ = 0;  // a sweep starts: the collected map starts with it
    map2D_.clear();
  } else if (cycle_ == 0) {
    return ProcessResult::Break;  // the run began mid-sweep: wait for range bin 0
  }
  const std::span<const float> x = power.data;
  // The first sweep fills each row and updates it at once. Later rows update only in sweeps 1 + k
  // x UpdateFrequency (with 3: sweeps 4, 7, ...); in the others the stored row is sent unchanged.
  if (cycle_ == 1) {
    estimator_.InitialiseRow(bin, x);
    estimator_.UpdateRow(bin, x, freezeFlags_[bin] != 0);
  } else if ((cycle_ - 1) % static_cast<uint64_t>(UpdateFrequency) == 0) {
    estimator_.UpdateRow(bin, x, freezeFlags_[bin] != 0);
  }
  // Rows are appended in arrival order; the cap keeps map2D_ at most NumberOfBins rows.
  if (OutputNoiseMap2D && map2DRows_ < estimator_.NumberOfBins()) {
    const auto row = estimator_.Row(bin);
    map2D_.insert(map2D_.end(), row.begin(), row.end());
    ++map2DRows_;
  }
  // Updates run so far: (cycle_ - 1) / UpdateFrequency + 1. With UpdateFrequency 2 and a needed
  // count of 3, sweeps 1 and 2 give 1, sweeps 3 and 4 give 2, and sweep 5 is the first valid one.
  const bool valid = (cycle_ - 1) / static_cast<uint64_t>(UpdateFrequency) + 1 >= updatesBeforeInitialised_;
  // Before the map is valid, row frames are sent only when the 2D map is also requested.
  if (!OutputNoiseMap2D && !valid) return ProcessResult::Break;

  // Only the last range bin's frame carries the collected map, which is then cleared for the next
  // sweep.
  const bool mapFrame = OutputNoiseMap2D && bin == estimator_.NumberOfBins() - 1;
  WriteFrame(records[dataSlot], input.GetSequenceNumber(), input.GetTimestamp(), r, valid, mapFrame);
  if (mapFrame) {
    map2D_.clear();
    map2DRows_ = 0;
  }
  return ProcessResult::Continue;
}

void NoiseMapNode::WriteFrame(FrameRecord& own, uint32_t sequenceNumber, uint64_t timestamp, int32_t rangeBin,
                              bool valid, bool mapFrame) {
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  // Row frames and map frames each carry the range information in their own first frame, hence two
  // flags.
  bool& rangeInfoSent = mapFrame ? rangeInfoSentWithMap_ : rangeInfoSentWithRows_;
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  if (!rangeInfoSent) {
    stateChanges = WriteRangeInfo(b, rangeInfo_);
    rangeInfoSent = true;
  }
  const uint32_t w = estimator_.RowLength();
  const std::array<uint16_t, 1> scalarShape{1};
  const std::array<uint16_t, 2> rowShape{1, static_cast<uint16_t>(w)};
  const std::array<uint16_t, 2> indexShape{1, 4};
  const uint8_t validByte = valid ? 1 : 0;
  const DopplerBins& mapBins = estimator_.MapBins();
  // The first four arrays go in every frame; the three empty slots are filled only for a map
  // frame, and `count` says how many slots are passed on.
  std::array<SemanticArray, 7> arrays{
      SemanticArray{kArrayRangeBin, ser::CreateVariantArrayFromData<ser::VariantType::Int32>(
                                        b, {kArrayRangeBin, scalarShape, std::span<const int32_t>(&rangeBin, 1)})},
      SemanticArray{kArrayRow, ser::CreateVariantArrayFromData<ser::VariantType::Float>(
                                   b, {kArrayRow, rowShape, estimator_.Row(static_cast<uint32_t>(rangeBin))})},
      SemanticArray{kArrayValid,
                    BuildBoolVariantArray(b, {kArrayValid, scalarShape, std::span<const uint8_t>(&validByte, 1)})},
      SemanticArray{kArrayDopplerIndex, ser::CreateVariantArrayFromData<ser::VariantType::UInt32>(
                                            b, {kArrayDopplerIndex, indexShape, std::span<const uint32_t>(mapBins)})},
      {},
      {},
      {}};
  size_t count = 4;
  if (mapFrame) {
    const uint32_t nodeId = id;
    const float floor = estimator_.NoiseFloor();
    // The map's first dimension is the number of rows collected this sweep, which can be fewer
    // than NumberOfBins when the sweep lacked rows.
    const std::array<uint16_t, 2> mapShape{static_cast<uint16_t>(map2DRows_), static_cast<uint16_t>(w)};
    arrays[count++] = {kArrayNodeId, ser::CreateVariantArrayFromData<ser::VariantType::UInt32>(
                                         b, {kArrayNodeId, scalarShape, std::span<const uint32_t>(&nodeId, 1)})};
    arrays[count++] = {kArrayNoiseFloor, ser::CreateVariantArrayFromData<ser::VariantType::Float>(
                                             b, {kArrayNoiseFloor, scalarShape, std::span<const float>(&floor, 1)})};
    arrays[count++] = {kArrayMap, ser::CreateVariantArrayFromData<ser::VariantType::Float>(
                                      b, {kArrayMap, mapShape, std::span<const float>(map2D_)})};
  }
  // Only the first `count` slots are written, sorted by semantic.
  const auto arrayVector = CreateSortedArrayVector(b, std::span<SemanticArray>(arrays.data(), count));
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{ser::CreateSignal(b, kSignalNoiseMap, arrayVector)};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  // The output frame keeps the input's sequence number and timestamp.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequenceNumber, timestamp, 0, stateChanges, signalVector));
  own.MarkWritten();
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("noisemap", InPlace::Refused, Quillon::Corvane::NoiseMapNode)

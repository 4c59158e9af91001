/*
 * Combines the beams' range-Doppler power maps into an occupancy decision for three seats. BuildUp
 * gives each beam its data slot and steering angle and converts the dB settings to linear power.
 * The first usable frame checks the slot layout, reads range information from a parent's state
 * changes and, in Initialise, turns the range, Doppler and threshold settings into bin indices and
 * tables that stay fixed for the run. Every frame after that averages each beam's map over the
 * Doppler band into a range profile, finds each beam's first peak above threshold, lets the seat
 * decision and the row-boundary hold pick a range bin per seat, and writes seat rows, profiles and
 * power under the cluster signal. held_ carries each frame's seats into the next decision;
 * TearDown clears the tables so that the next run sets them up again.
 */
#include "Nodes/ICSCombiner/ICSCombiner.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarDSP_Legacy/LinearInterpolator.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

using namespace RadarSemantics;
// NaN marks an empty seat and a seat power that is not set.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// A fixed value written into column 4 of every seat row.
constexpr float kNoiseColumn = 23.0f;

// Steering angles by their bits, beams 0..6.
constexpr std::array<uint32_t, 7> kSteeringBits{0xBF5F66F4u, 0xBF32B8C3u, 0xBEDF66F4u, 0x3EDF66F4u,
                                                0x3F32B8C3u, 0x3F5F66F4u, 0x00000000u};
// Seat-row angles.
const float kMinus35 = std::bit_cast<float>(0xBF1C61ABu);
const float kMinus15 = std::bit_cast<float>(0xBE860A92u);
const float kPlus35 = std::bit_cast<float>(0x3F1C61ABu);
const float kPlus15 = std::bit_cast<float>(0x3E860A92u);

// The beam whose profile gives the power at each seat.
constexpr std::array<int, 3> kSeatPowerBeam{1, 5, 2};

// Builds the type-and-id prefix of this node's error messages.
constexpr NodeErrorPrefixOf Prefix{"ICSCombiner"};

// Two-value Float lists: more values are refused, since the rest would be dropped silently.
void ReadPair(const ser::ParameterSection* section, const char* key, std::array<float, 2>& member, size_t& count,
              uint32_t nodeId) {
  // An empty result leaves both the member and the count unchanged; exactly two values set both,
  // and a count of 2 is what Initialise later requires for each pair.
  const std::span<const float> values = ser::GetFloatValues(ser::FindParameterValue(section, key));
  if (values.empty()) return;
  if (values.size() != 2)
    ThrowFlowConfigurationError(Prefix(nodeId) + key + " holds " + std::to_string(values.size()) +
                                " values, expected two (lower, upper)");
  std::copy(values.begin(), values.end(), member.begin());
  count = values.size();
}

}  // namespace

void ICSCombiner::BuildUp() {
  // Converts dB to linear power as 10^(dB / 10): 10 dB gives 10 and -30 dB gives 0.001. Initialise
  // relies on noiseFloor_, so BuildUp must run before the first frame.
  noiseFloor_ = std::pow(10.0f, NoiseFloorEstimate_dB / 10.0f);
  seatThreshold_ = std::pow(10.0f, ThresholdOccupiedSeat_dB / 10.0f);
  beams_.clear();
  for (int32_t b = 0; b < kBeams; ++b) {
    Beam beam;
    // Beam b is read from data slot 9 - b, e.g. beam 0 from slot 9 and beam 6 from slot 3.
    beam.dataSlot = 9 - b;
    beam.steeringAngle = std::bit_cast<float>(kSteeringBits[b]);
    beams_.emplace(b, std::move(beam));
  }
  // A new run starts without a held decision and with every seat and seat power empty.
  held_.reset();
  seats_.fill(kNaN);
  powerAtSeat_.fill(kNaN);
}

void ICSCombiner::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                std::span<const SectionRef> sections) {
  // The range-Doppler helper reads its own settings from the same node sections, among them the
  // FPS that Initialise uses for the Doppler axis.
  rangeDopplerHelper_.UseNodeSections(sections);
  rangeDopplerHelper_.SetParameters(parameterSet);
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
    auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
    if (auto v = ser::GetInt32At(value("FPSDecimFactor"), 0)) FPSDecimFactor = *v;
    if (auto v = ser::GetBoolAt(value("EnableDebug"), 0)) EnableDebug = *v;
    if (auto v = ser::GetInt32At(value("RadarPos"), 0)) RadarPos = *v;
    if (auto v = ser::GetFloatAt(value("FrontRowBackRowDelimitationRange_m"), 0))
      FrontRowBackRowDelimitationRange_m = *v;
    if (auto v = ser::GetFloatAt(value("ThresholdOccupiedSeat_dB"), 0)) ThresholdOccupiedSeat_dB = *v;
    // The pairs are checked section by section, so a section with the wrong count fails even if a
    // later section would set the pair correctly.
    ReadPair(section, "RangeLimits_m", RangeLimits_m, RangeLimitsCount, id);
    ReadPair(section, "FrequencyLimits_Hz", FrequencyLimits_Hz, FrequencyLimitsCount, id);
    // ThrRangeVec and ThrSNR_dB give the points of the range-dependent threshold curve built in
    // Initialise; a later section replaces a whole list.
    if (auto values = ser::GetFloatValues(value("ThrRangeVec")); !values.empty())
      ThrRangeVec.assign(values.begin(), values.end());
    if (auto values = ser::GetFloatValues(value("ThrSNR_dB")); !values.empty())
      ThrSNR_dB.assign(values.begin(), values.end());
    if (auto v = ser::GetFloatAt(value("NoiseFloorEstimate_dB"), 0)) NoiseFloorEstimate_dB = *v;
  });
}

void ICSCombiner::CheckRecordLayout(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                    uint32_t dataSlot) const {
  // Beams read fixed data slots up to 9, so the flow needs at least ten slots.
  if (records.size() < 10)
    ThrowFlowConfigurationError(Prefix(id) + "the beam maps are read from data slots 3 to 9, the flow has only " +
                                std::to_string(records.size()) + " data slots");
  if (dataSlot >= records.size())
    ThrowFlowConfigurationError(Prefix(id) + "own data slot " + std::to_string(dataSlot) + " outside the flow's " +
                                std::to_string(records.size()) + " data slots");
  // Each beam's fixed slot must be one of the parents' slots; the error lists the parents' slots
  // so the mismatch can be seen.
  for (const auto& [index, beam] : beams_) {
    if (std::find(inputs.begin(), inputs.end(), static_cast<uint32_t>(beam.dataSlot)) == inputs.end()) {
      std::ostringstream parents;
      for (size_t i = 0; i < inputs.size(); ++i) parents << (i ? ", " : "") << inputs[i];
      ThrowFlowConfigurationError(Prefix(id) + "beam " + std::to_string(index) + " is read from data slot " +
                                  std::to_string(beam.dataSlot) + ", which is not a parent of the node (parents' " +
                                  "data slots: " + parents.str() + ")");
    }
  }
}

ProcessResult ICSCombiner::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                   uint32_t dataSlot) {
  // A node without parents stops the pass instead of failing.
  if (inputs.empty()) return ProcessResult::Break;
  chipCheck_.Check(records, inputs, "ICSCombiner", id, [this] { return HeldChipSettingsOf(rangeDopplerHelper_); });
  // The layout is checked only on the first frame of a run; TearDown clears the flag again.
  if (!layoutChecked_) {
    CheckRecordLayout(records, inputs, dataSlot);
    layoutChecked_ = true;
  }
  if (!rangeInfo_.valid) {
    // Range information may arrive through any parent; the first parent whose state changes hold
    // it is used, and until one does every frame stops the pass.
    for (uint32_t input : inputs) {
      rangeInfo_ = ReadRangeInfo(ser::GetStateChanges(records[input]));
      if (rangeInfo_.valid) break;
    }
    if (!rangeInfo_.valid) return ProcessResult::Break;
  }

  // Maps are taken from each beam's fixed slot, not in the order of inputs.
  for (auto& [index, beam] : beams_) {
    FrameRecord& record = records[beam.dataSlot];
    record.RefuseRawBuffer("ICSCombiner", id, static_cast<uint32_t>(beam.dataSlot));
    const auto map =
        ser::GetSignalHelper<ser::VariantType::Float>(record.GetSignalFrame(), kSignalRangeDoppler, kArrayRdPower2D);
    if (map.data.empty()) ThrowFlowProcessError("ICS combiner didnt have valid rd-input");
    beam.map = map.data;
    beam.shape = map.shape;
  }
  const Beam& reference = beams_.at(kReferenceBeam);
  if (reference.shape.size() < 2)
    ThrowFlowProcessError(Prefix(id) + "the map of beam 6 has " + std::to_string(reference.shape.size()) +
                          " dimensions, expected [range bins, Doppler bins]");
  // Every map's rows are the range bins of the range information.
  static constexpr std::array<const char*, 7> kMapNames{
      "ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D of beam 0", "ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D of beam 1",
      "ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D of beam 2", "ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D of beam 3",
      "ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D of beam 4", "ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D of beam 5",
      "ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D of beam 6"};
  for (const auto& [index, beam] : beams_) {
    // Rows must equal the range information's bin count, capped at 65535 to fit the uint16 shape,
    // and columns must equal the reference beam's Doppler count.
    const std::array<uint16_t, 2> expected{static_cast<uint16_t>(std::min<uint32_t>(rangeInfo_.NumberOfBins, 65535)),
                                           reference.shape[1]};
    CheckShapeAgainstRange(kMapNames.at(static_cast<size_t>(index)), beam.shape, beam.map.size(), expected,
                           Prefix.typeName.data(), id);
  }
  // The first checked frame fixes rows_ and cols_ for the whole run from the reference beam; every
  // beam of this and every later frame must match them.
  if (!initialised_) Initialise(reference.shape[0], reference.shape[1]);
  for (const auto& [index, beam] : beams_) {
    const bool sameShape = beam.shape.size() >= 2 && beam.shape[0] == rows_ && beam.shape[1] == cols_;
    if (!sameShape || beam.map.size() < static_cast<size_t>(rows_) * static_cast<size_t>(cols_))
      ThrowFlowProcessError(Prefix(id) + "the map of beam " + std::to_string(index) + " (data slot " +
                            std::to_string(beam.dataSlot) + ") differs from the " + std::to_string(rows_) + " x " +
                            std::to_string(cols_) + " map the node was set up for");
  }

  // Evaluate appends this frame's seat rows from seatRowCount_, WriteFrame sends them, and only
  // then are the rows and seats cleared for the next frame; held_ keeps the decision.
  Evaluate();
  WriteFrame(records[dataSlot], records[reference.dataSlot]);
  seatRowCount_ = 0;
  seats_.fill(kNaN);
  return ProcessResult::Continue;
}

void ICSCombiner::Initialise(int32_t rows, int32_t cols) {
  const RangeDopplerSettings settings = rangeDopplerHelper_.GetRangeDopplerConfig();
  const float fps = settings.FPS;
  const auto fail = [this](const std::string& what) { ThrowFlowConfigurationError(Prefix(id) + what); };
  if (RangeLimitsCount != 2) fail("RangeLimits_m must hold two values (lower, upper range in m)");
  if (FrequencyLimitsCount != 2) fail("FrequencyLimits_Hz must hold two values (lower, upper Doppler in Hz)");
  if (FPSDecimFactor < 1) fail("FPSDecimFactor = " + std::to_string(FPSDecimFactor) + " refused, at least 1");
  // BinLength is the divisor in binOf, so zero and non-finite lengths are refused.
  if (!(rangeInfo_.BinLength != 0.0f) || !std::isfinite(rangeInfo_.BinLength))
    fail("BinLength = " + std::to_string(rangeInfo_.BinLength) + " of the range information refused");
  if (rows < 36) fail("maps of " + std::to_string(rows) + " range bins refused, at least 36");
  if (cols < 1) fail("maps without Doppler bins refused");

  // Doppler axis at the decimated rate: columns start at -fps / (2 D) and each spans fps / (D
  // cols). E.g. FPS 20, D 1 and 64 columns give -10 Hz and 0.3125 Hz; FrequencyLimits_Hz of -2 and
  // 2 then give dLo = round(25.6) = 26 and dHi = round(38.4) = 38, so columns 26..37 are averaged.
  const float start = -fps / static_cast<float>(2 * FPSDecimFactor);
  const float width = fps / static_cast<float>(FPSDecimFactor * cols);
  // Converts metres to the nearest bin, e.g. offset 0 and a bin length of 0.05 m put 0.3 m at bin
  // 6 and 1.5 m at bin 30.
  const auto binOf = [this](float metres) {
    return static_cast<int32_t>(std::round((metres - rangeInfo_.RangeOffset) / rangeInfo_.BinLength));
  };
  const int32_t rLo = binOf(RangeLimits_m[0]);
  const int32_t rHi = binOf(RangeLimits_m[1]);
  const int32_t B = binOf(FrontRowBackRowDelimitationRange_m);
  const int32_t dLo = static_cast<int32_t>(std::round((FrequencyLimits_Hz[0] - start) / width));
  const int32_t dHi = static_cast<int32_t>(std::round((FrequencyLimits_Hz[1] - start) / width));
  // Neighbour reads of the peak tests, the boundary tests' bins B - 5 .. B + 4 and the seat rows'
  // bins 24, 34 and 35 must lie inside the maps.
  const auto values = [&] {
    return " (rows " + std::to_string(rows) + ", range window bins " + std::to_string(rLo) + " .. " +
           std::to_string(rHi) + ", delimitation bin " + std::to_string(B) + ", Doppler columns " +
           std::to_string(dLo) + " .. " + std::to_string(dHi) + " of " + std::to_string(cols) + ")";
  };
  // The peak test reads bins i - 1 and i + 1, so the window keeps one bin clear of each edge of
  // the map.
  if (rLo < 1 || rHi > rows - 2 || rLo > rHi)
    fail("RangeLimits_m " + std::to_string(RangeLimits_m[0]) + ", " + std::to_string(RangeLimits_m[1]) +
         " refused: the window must lie within bins 1 .. rows - 2" + values());
  if (B < 5 || B + 4 >= rows)
    fail("FrontRowBackRowDelimitationRange_m = " + std::to_string(FrontRowBackRowDelimitationRange_m) +
         " refused: the delimitation bin must lie within 5 .. rows - 5" + values());
  // dHi is exclusive, so it may equal cols.
  if (dLo < 0 || dHi > cols || dLo >= dHi)
    fail("FrequencyLimits_Hz " + std::to_string(FrequencyLimits_Hz[0]) + ", " + std::to_string(FrequencyLimits_Hz[1]) +
         " refused: the band must hold at least one Doppler column" + values());

  rows_ = rows;
  cols_ = cols;
  dopplerStart_ = start;
  dopplerBinWidth_ = width;
  rLo_ = rLo;
  rHi_ = rHi;
  delimitationBin_ = B;
  dLo_ = dLo;
  dHi_ = dHi;
  // Profiles are sized once here, and Evaluate overwrites every entry on each frame.
  for (auto& [index, beam] : beams_) beam.profile.assign(rows, 0.0f);
  powerOutput_.reserve(static_cast<size_t>(kBeams) * rows);

  // The threshold curve's ranges are shifted by RangeOffset, so the curve is looked up by distance
  // from bin 0 (i * BinLength), while rangeTable_ keeps the absolute range.
  std::vector<float> xs(ThrRangeVec);
  for (float& x : xs) x -= rangeInfo_.RangeOffset;
  const LinearInterpolator thresholds(std::move(xs), ThrSNR_dB);
  rangeTable_.resize(rows);
  thresholdFactors_.resize(rows);
  for (int32_t i = 0; i < rows; ++i) {
    const float range = static_cast<float>(i) * rangeInfo_.BinLength;
    // The interpolated dB threshold becomes a linear factor, e.g. 6 dB gives about 3.98.
    thresholdFactors_[i] = std::pow(10.0f, thresholds.Interpolate(range) / 10.0f);
    rangeTable_[i] = range + rangeInfo_.RangeOffset;
  }
  // One noise estimate serves every bin.
  noiseTable_.assign(rows, noiseFloor_);
  // profileOutput_ stays fixed for the run: the range table followed by the threshold factors,
  // sent each frame as a [2, rows] array.
  profileOutput_.assign(rangeTable_.begin(), rangeTable_.end());
  profileOutput_.insert(profileOutput_.end(), thresholdFactors_.begin(), thresholdFactors_.end());
  initialised_ = true;
}

void ICSCombiner::Evaluate() {
  // Each profile bin is the mean power of its row over columns dLo_ to dHi_ - 1; Initialise
  // guarantees dHi_ > dLo_, so band is never zero.
  const float band = static_cast<float>(dHi_ - dLo_);
  for (auto& [index, beam] : beams_) {
    for (int32_t i = 0; i < rows_; ++i) {
      const float* row = beam.map.data() + static_cast<size_t>(i) * cols_;
      float sum = 0.0f;
      for (int32_t j = dLo_; j < dHi_; ++j) sum += row[j];
      beam.profile[i] = sum / band;
    }
  }
  powerOutput_.clear();
  // The profiles are concatenated in EvaluationOrder to form the rows of the [beams, rows] power
  // array.
  for (int b : EvaluationOrder) {
    const auto& profile = beams_.at(b).profile;
    powerOutput_.insert(powerOutput_.end(), profile.begin(), profile.end());
  }

  ICSSeatDecision::Inputs in;
  for (auto& [index, beam] : beams_) {
    const auto& p = beam.profile;
    beam.detection = Detection{};
    // A beam's detection is the first bin of the range window that has a non-negative range, a
    // power of at least noise times threshold factor, and a value no lower than either neighbour.
    // E.g. with noise 0.001 and factor 10, the profile must reach 0.01. A beam without such a bin
    // keeps the default, undetected Detection.
    for (int32_t i = rLo_; i <= rHi_; ++i) {
      if (rangeTable_[i] >= 0.0f && p[i] >= noiseTable_[i] * thresholdFactors_[i] && p[i] >= p[i - 1] &&
          p[i] >= p[i + 1]) {
        beam.detection = Detection{true, i, rangeTable_[i], 0.0f, p[i], noiseTable_[i]};
        break;
      }
    }
    in.profiles[index] = p;
    in.detected[index] = beam.detection.detected;
  }
  in.thresholdFactors = thresholdFactors_;
  in.rLo = rLo_;
  in.rHi = rHi_;
  in.delimitationBin = delimitationBin_;
  in.radarPos = RadarPos;
  in.seatThreshold = seatThreshold_;
  // The previous frame's seats are passed by pointer, which is null on the first frame of a run.
  in.held = held_ ? &*held_ : nullptr;
  seats_ = decision_.Decide(in);

  // held_ then takes the seats as they stand after the hold, so they feed the next frame's
  // decision and hold.
  HoldAtRowBoundary(seats_, held_, delimitationBin_);
  held_ = seats_;

  for (int seat = 0; seat < 3; ++seat) {
    powerAtSeat_[seat] = kNaN;
    // Seat 0 takes its power from beam 1, seat 1 from beam 5 and seat 2 from beam 2, each at the
    // seat's own range bin.
    if (!ICSSeatDecision::isempty(seats_[seat]))
      powerAtSeat_[seat] = beams_.at(kSeatPowerBeam[seat]).profile[static_cast<size_t>(seats_[seat])];
  }
  const SeatRowTable rows = SeatRows(seats_, powerAtSeat_, rangeTable_, delimitationBin_, RadarPos);
  for (const auto& row : rows) {
    // Rows are appended at seatRowCount_, which Process resets after each write, so every frame
    // carries exactly the rows of this call.
    std::copy(row.begin(), row.end(), seatRows_.begin() + static_cast<std::ptrdiff_t>(seatRowCount_));
    seatRowCount_ += SeatColumns;
  }
}

// A seat whose bin lies within two bins of the delimitation bin takes the previous frame's bin for
// that seat, provided that bin is not empty. E.g. with B = 20, a new seat at 21 and a held 15 give
// 15, while a new seat at 23 keeps its value. A NaN seat never compares equal, so an empty seat is
// never replaced.
void ICSCombiner::HoldAtRowBoundary(ICSSeatDecision::Seats& seats, const std::optional<ICSSeatDecision::Seats>& held,
                                    int32_t delimitationBin) {
  const float B = static_cast<float>(delimitationBin);
  for (int seat : {0, 2, 1}) {
    const float s = seats[seat];
    const bool nearBoundary = s == B - 2 || s == B - 1 || s == B || s == B + 1 || s == B + 2;
    if (nearBoundary && held && !ICSSeatDecision::isempty((*held)[seat])) seats[seat] = (*held)[seat];
  }
}

ICSCombiner::SeatRowTable ICSCombiner::SeatRows(const ICSSeatDecision::Seats& seats,
                                                const std::array<float, 3>& powerAtSeat,
                                                std::span<const float> rangeTable, int32_t delimitationBin,
                                                int32_t radarPos) {
  // Each row starts as NaN range, 0, NaN angle, NaN power, the fixed column and 0; only occupied
  // seats overwrite range, angle and power.
  SeatRowTable rows{};
  for (auto& row : rows) row = {kNaN, 0.0f, kNaN, kNaN, kNoiseColumn, 0.0f};
  const float B = static_cast<float>(delimitationBin);
  // A row takes the range of a fixed bin (24, 34 or 35) rather than of the seat's own bin,
  // together with a fixed angle and the seat's power.
  const auto put = [&](int row, int rangeBin, float angle, int seat) {
    rows[row][0] = rangeTable[rangeBin];
    rows[row][2] = angle;
    rows[row][3] = powerAtSeat[seat];
  };
  const float s0 = seats[0], s1 = seats[1], s2 = seats[2];
  const bool n0 = !std::isnan(s0), n1 = !std::isnan(s1), n2 = !std::isnan(s2);
  // With RadarPos 0, seats 0 and 2 go to rows 0 and 2, at bin 24 in front of the delimitation and
  // bin 35 behind it, and seat 1 is reported only at or behind it. E.g. B = 20 and seat 0 at 18
  // give row 0 the range rangeTable[24] and kMinus35. Any other position swaps rows 0 and 2, swaps
  // which side gets bin 24, and reports seat 1 only in front.
  if (radarPos == 0) {
    if (n0) s0 < B ? put(0, 24, kMinus35, 0) : put(0, 35, kMinus15, 0);
    if (n1 && s1 >= B) put(1, 34, 0.0f, 1);
    if (n2) s2 < B ? put(2, 24, kPlus35, 2) : put(2, 35, kPlus15, 2);
  } else {
    if (n0) s0 < B ? put(2, 35, kPlus15, 0) : put(2, 24, kPlus35, 0);
    if (n1 && s1 < B) put(1, 34, 0.0f, 1);
    if (n2) s2 < B ? put(0, 35, kMinus15, 2) : put(0, 24, kMinus35, 2);
  }
  return rows;
}

void ICSCombiner::WriteFrame(FrameRecord& own, FrameRecord& reference) {
  // The output copies the sequence number, time stamp and state changes of the reference beam's
  // record.
  const uint32_t sequenceNumber = reference.GetSequenceNumber();
  const uint64_t timestamp = reference.GetTimestamp();
  const auto changes = ser::GetStateChangeBytes(reference);
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  if (!changes.empty()) stateChanges = b.CreateVector(changes.data(), changes.size());
  const auto rows = static_cast<uint16_t>(rows_);
  const std::array<uint16_t, 2> detectionShape{3, SeatColumns};
  const std::array<uint16_t, 2> profileShape{2, rows};
  const std::array<uint16_t, 2> powerShape{kBeams, rows};
  // Ascending array ids.
  const std::array<flatbuffers::Offset<ser::SignalArray>, 3> arrays{
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(
          b, {kArrayDetection2D, detectionShape, std::span<const float>(seatRows_.data(), seatRowCount_)}),
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(
          b, {kArrayDetectionProfile, profileShape, std::span<const float>(profileOutput_)}),
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(
          b, {kArrayPowerPerBin, powerShape, std::span<const float>(powerOutput_)})};
  const auto arrayVector = b.CreateVector(arrays.data(), arrays.size());
  // All three arrays go out under the cluster signal.
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{ser::CreateSignal(b, kSignalCluster, arrayVector)};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequenceNumber, timestamp, 0, stateChanges, signalVector));
  own.MarkWritten();
}

// beams_ and the settings stay in place; the next BuildUp rebuilds the beams.
void ICSCombiner::TearDown() {
  rangeTable_.clear();
  thresholdFactors_.clear();
  // A new run sets the tables up again from its own first frame.
  initialised_ = false;
  layoutChecked_ = false;
  held_.reset();
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("ICSCombiner", InPlace::Refused, Quillon::Corvane::ICSCombiner)

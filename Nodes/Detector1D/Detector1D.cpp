/*
 * Compares the power of each range bin in a frame against a threshold that depends on range, and
 * emits one cluster row for each accepted bin. SetParameters copies the settings, fills the copy
 * section by section through ReadSection, and commits it only if no step throws; BuildUp checks
 * the chosen table row and M/N. Process waits for the first frame that carries range information,
 * then initialise turns the chosen table row into per-bin linear thresholds and ranges and fixes
 * the detection settings. Each frame's power then goes through Detect, which records per-bin
 * decisions in the RingCapacity ring, and the rows are written as a cluster signal frame.
 */
#include "Nodes/Detector1D/Detector1D.hpp"

#include <algorithm>
#include <boost/numeric/conversion/cast.hpp>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Common/CheckedAccess.hpp"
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
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

using namespace RadarSemantics;

constexpr NodeErrorPrefixOf Prefix{"Detector1D"};

// The shape a table value states; a value without a shape vector is a plain list [n].
std::vector<uint16_t> TableShape(const ser::VariantArray* value, std::span<const float> values) {
  // With no values, the shape is empty. ReadSection relies on this: a table given for only one of
  // the two keys gives unequal shapes and is refused.
  if (values.empty()) return {};
  const std::span<const uint16_t> shape = ser::GetParameterShape(value);
  // Saturates at 65535 so the size fits the uint16_t shape entries.
  if (shape.empty()) return {static_cast<uint16_t>(std::min<size_t>(values.size(), 65535))};
  return {shape.begin(), shape.end()};
}

// y(x) of one table row, its range points already shifted by the offset. The segment rule is the
// library interpolator's; a row without a second point has no segment.
float InterpolateRow(const LinearInterpolator& table, float x) {
  // Any segment index that has no right-hand point ends in an exception. initialise lets it
  // propagate, and Process then discards the range information.
  const int64_t s = table.FindSegment(x);
  if (s < 0 || s + 1 >= static_cast<int64_t>(table.xs.size())) throw std::out_of_range("vector::at out of range");
  const auto& xs = table.xs;
  const auto& ys = table.ys;
  // Straight-line interpolation within segment s. For example, xs {0, 10}, ys {-20, -30} and x = 4
  // give -20 + (-10 / 10) * 4 = -24.
  return ys[s] + (ys[s + 1] - ys[s]) / (xs[s + 1] - xs[s]) * (x - xs[s]);
}

}  // namespace

void Detector1D::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                               std::span<const SectionRef> sections) {
  // A buffer shorter than 8 bytes is ignored and leaves the settings untouched.
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  // Staged copy: an exception from any section leaves settings_ unchanged. Later sections override
  // values set by earlier ones.
  Settings next = settings_;
  for (const SectionRef& ref : sections) {
    const ser::ParameterSection* section = ser::FindSection(set, ref.section);
    if (section != nullptr) ReadSection(section, next);
  }
  settings_ = next;
}

void Detector1D::ReadSection(const ser::ParameterSection* section, Settings& next) const {
  auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
  auto readUnsigned = [&](const char* key, uint32_t& member) {
    // The value goes through CheckedUnsignedParameter before it reaches the uint32_t member.
    if (auto v = ser::GetInt32At(value(key), 0)) ser::CheckedUnsignedParameter(member, *v);
  };
  if (auto v = ser::GetBoolAt(value("UseNormalization"), 0)) next.UseNormalization = *v;
  if (auto v = ser::GetFloatAt(value("NormalizationFactor"), 0)) next.NormalizationFactor = *v;
  readUnsigned("MaxNumDetections", next.MaxNumDetections);
  readUnsigned("MaxNumClusters", next.MaxNumClusters);
  if (auto v = ser::GetBoolAt(value("EnableDebug"), 0)) next.EnableDebug = *v;
  readUnsigned("NumFramesBeforeOutputStart", next.NumFramesBeforeOutputStart);
  // The 1-based level becomes a 0-based row, so 3 selects row 2. Zero and negative levels select
  // row 0.
  if (auto v = ser::GetInt32At(value("SensitivityLevel"), 0)) next.SensitivityRow = *v > 0 ? *v - 1 : 0;
  if (auto v = ser::GetBoolAt(value("MNLogicEnabled"), 0)) next.MNLogicEnabled = *v;
  if (auto v = ser::GetInt32At(value("M"), 0)) next.M = *v;
  if (auto v = ser::GetInt32At(value("N"), 0)) next.N = *v;

  const ser::VariantArray* powerValue = value("TPower_dB");
  const ser::VariantArray* rangeValue = value("TRange_m");
  const std::span<const float> power = ser::GetFloatValues(powerValue);
  const std::span<const float> range = ser::GetFloatValues(rangeValue);
  // If neither key is present, the table from earlier sets is kept as it is.
  if (power.empty() && range.empty()) return;
  const std::vector<uint16_t> shape = TableShape(powerValue, power);
  if (shape != TableShape(rangeValue, range))
    ThrowFlowProcessError("The thresholds and their corresponding range arrays must have an equal shape.");
  if (shape.size() > 2)
    ThrowFlowConfigurationError(Prefix(id) + "TPower_dB of shape " + ShapeText(shape) +
                                " refused, expected [points] or [rows, points]");
  // A plain list is a single row. For example, shape [3, 4] gives 3 rows of 4 points, and [5]
  // gives 1 row of 5.
  const size_t rows = shape.size() == 1 ? 1 : shape[0];
  const size_t points = shape.back();
  if (rows > MaxTableRows || points > MaxTablePoints)
    ThrowFlowConfigurationError(Prefix(id) + "TPower_dB of shape " + ShapeText(shape) +
                                " refused, expected at most 10 rows of at most 10 points");
  // The number of values must match the stated shape exactly. Shape [3, 4] needs 12 power values
  // and 12 range values.
  if (power.size() != rows * points || range.size() != rows * points)
    ThrowFlowConfigurationError(Prefix(id) + "TPower_dB of shape " + ShapeText(shape) + " with " +
                                std::to_string(power.size()) + " values and TRange_m with " +
                                std::to_string(range.size()) + " values refused, expected " +
                                std::to_string(rows * points) + " each");
  // Row r takes values r*points through r*points + points - 1. With shape [3, 4], row 1 takes
  // values 4 to 7. Slots beyond points keep their earlier contents; tablePoints limits what is
  // read later.
  for (size_t r = 0; r < rows; ++r) {
    std::copy_n(power.begin() + static_cast<ptrdiff_t>(r * points), points, next.thresholdsDb[r].begin());
    std::copy_n(range.begin() + static_cast<ptrdiff_t>(r * points), points, next.rangesM[r].begin());
  }
  next.tableRows = rows;
  next.tablePoints = points;
}

void Detector1D::BuildUp() {
  CVLOG(LogLevel::Info) << "buildup Detector1D";
  const Settings& s = settings_;
  // tableRows starts at 0, so BuildUp refuses until a table has been given.
  if (static_cast<size_t>(s.SensitivityRow) >= s.tableRows) ThrowFlowProcessError("Invalid SensitivityLevel.");
  // numeric_cast throws on a negative N, so only 0 to RingCapacity get through.
  const auto n = boost::numeric_cast<uint32_t>(s.N);
  if (n > RingCapacity)
    ThrowFlowProcessError("Specified N in Detector1D is bigger than maximum allowed size of buffer.");
  if (s.M > s.N) ThrowFlowProcessError("Invalid M/N configuration in Detector1D: M > N.");
}

int32_t Detector1D::RangeToBin(float metres) const {
  if (!rangeInfo_.valid) return 0;
  // Adding 0.5 before truncating rounds to the nearest bin. For example, offset 0 and bin length
  // 0.5 give MaxRange a t of 1999.8 + 0.5 = 2000.3.
  const float t = (metres - rangeInfo_.RangeOffset) / rangeInfo_.BinLength + 0.5f;
  const auto last = static_cast<float>(rangeInfo_.NumberOfBins - 1);
  // Clamped before the conversion: far ranges over a short bin exceed int32.
  if (!(t >= 0.0f)) return 0;
  // Clamps to the last bin: with 512 bins, 2000.3 becomes 511.
  return static_cast<int32_t>(std::trunc(std::min(t, last)));
}

void Detector1D::initialise() {
  // BinLength is a divisor in RangeToBin, so zero, negative, infinite and NaN values are refused
  // before any bin is computed.
  if (!(rangeInfo_.BinLength > 0.0f) || !std::isfinite(rangeInfo_.BinLength))
    ThrowFlowConfigurationError(Prefix(id) + "BinLength = " + std::to_string(rangeInfo_.BinLength) +
                                " refused, expected a positive bin length");
  if (rangeInfo_.NumberOfBins < 1 || rangeInfo_.NumberOfBins > 65535)
    ThrowFlowConfigurationError(Prefix(id) + "NumberOfBins = " + std::to_string(rangeInfo_.NumberOfBins) +
                                " refused, expected 1 to 65535 range bins");
  const Settings& s = settings_;
  // Checked again because sets applied after BuildUp may have changed the row or the table.
  if (static_cast<size_t>(s.SensitivityRow) >= s.tableRows) ThrowFlowProcessError("Invalid SensitivityLevel.");
  // A negative offset moves the first examined bin up. Offset -1 m with 0.5 m bins gives (1 / 0.5)
  // + 0.5 = 2.5, so lower_ is 2. A positive offset clamps lower_ to 0.
  lower_ = RangeToBin(0.0f);
  upper_ = RangeToBin(MaxRange);

  const auto row = static_cast<size_t>(s.SensitivityRow);
  const auto points = static_cast<ptrdiff_t>(s.tablePoints);
  std::vector<float> xs(s.rangesM[row].begin(), s.rangesM[row].begin() + points);
  // Shifting the table's ranges by the offset means that evaluating at distance d equals
  // evaluating the original table at range d + RangeOffset.
  for (float& x : xs) x -= rangeInfo_.RangeOffset;
  std::vector<float> ys(s.thresholdsDb[row].begin(), s.thresholdsDb[row].begin() + points);
  const LinearInterpolator table(std::move(xs), std::move(ys));

  // Tables cover bins 0 to upper_, so Detect can index them directly by bin number.
  const auto count = static_cast<size_t>(upper_) + 1;
  std::vector<float> thresholds(count);
  std::vector<float> ranges(count);
  for (size_t i = 0; i < count; ++i) {
    const float d = static_cast<float>(i) * rangeInfo_.BinLength;
    // Bins below lower_ are never examined and get NaN. The others convert dB to linear power, so
    // -20 dB gives 0.01.
    thresholds[i] = static_cast<int32_t>(i) < lower_ ? std::numeric_limits<float>::quiet_NaN()
                                                     : std::pow(10.0f, InterpolateRow(table, d) / 10.0f);
    ranges[i] = d + rangeInfo_.RangeOffset;
  }
  binThreshold_ = std::move(thresholds);
  binRange_ = std::move(ranges);
  maxClusters_ = s.MaxNumClusters;
  mnLogic_ = s.MNLogicEnabled;
  m_ = s.M;
  // Already bounded by BuildUp; the clamp also keeps n_ within the ring.
  n_ = static_cast<uint32_t>(std::clamp<int32_t>(s.N, 0, static_cast<int32_t>(RingCapacity)));
  // Fills the ring with zeros so that RecentOnes never counts entries from before initialisation.
  for (size_t i = 0; i < RingCapacity; ++i) Push(0);
  rows_.reserve(ClusterColumns * maxClusters_);
  CVLOG(LogLevel::Debug) << "initialised Detector1D node: " << id;
}

void Detector1D::Push(uint8_t decision) {
  ring_[ringWrite_] = decision;
  ringWrite_ = (ringWrite_ + 1) % RingCapacity;
  // The count saturates at RingCapacity; ringWrite_ always points at the oldest entry once the
  // ring is full.
  ringCount_ = std::min(ringCount_ + 1, RingCapacity);
}

uint32_t Detector1D::RecentOnes(uint32_t n) const {
  uint32_t ones = 0;
  const size_t depth = std::min<size_t>(n, ringCount_);
  // k = 1 is the newest entry. With ringWrite_ = 0 and a capacity of 5, it reads index 4, then
  // index 3, and so on.
  for (size_t k = 1; k <= depth; ++k) ones += ring_[(ringWrite_ + RingCapacity - k) % RingCapacity] == 1 ? 1 : 0;
  return ones;
}

void Detector1D::Detect(std::span<const float> power) {
  rowCount_ = 0;
  rows_.clear();
  // Clearing the ring at the start of each frame limits the M-of-N window to bins of the current
  // frame.
  for (size_t i = 0; i < RingCapacity; ++i) Push(0);
  for (int32_t i = lower_; i <= upper_; ++i) {
    const auto bin = static_cast<size_t>(i);
    const float p = CheckedAt(power, bin);
    const float t = CheckedAt(binThreshold_, bin);
    const float r = CheckedAt(binRange_, bin);
    // A bin at or below its threshold still pushes a 0, so it counts against later bins in the
    // window.
    if (p <= t) {
      Push(0);
      continue;
    }
    Push(1);
    bool row = false;
    if (mnLogic_) {
      // M-of-N: with n_ = 3 and m_ = 2, decisions 1, 0, 1 give 2 ones, so the current bin becomes
      // a row. This rule is not capped by maxClusters_.
      row = static_cast<int64_t>(RecentOnes(n_)) >= m_;
    } else if (static_cast<uint32_t>(rowCount_) < maxClusters_) {
      row = true;
      if (i < upper_) {
        const float next = CheckedAt(power, bin + 1);
        // If the next bin is also above its threshold, the row goes only to the higher of the two.
        // For example, powers 5 then 7 skip the 5. A next bin below its threshold leaves the row
        // accepted.
        if (next > CheckedAt(binThreshold_, bin + 1)) row = p > next;
      }
    }
    if (!row) continue;
    // A ClusterColumns-wide row with the range in column 1 and the power in column 7.
    rows_.insert(rows_.end(), {0.0f, r, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, p, 0.0f, 0.0f});
    ++rowCount_;
  }
}

ProcessResult Detector1D::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer("Detector1D", id, inputs[0]);
  // Range information is read only until it is found; after that, later frames' state changes are
  // not read for it.
  if (!rangeInfo_.valid) {
    const RangeInfo info = ReadRangeInfo(ser::GetStateChanges(input));
    if (!info.valid) {
      rangeWait_.Note(Prefix.typeName, id);
      return ProcessResult::Break;
    }
    rangeInfo_ = info;
    try {
      initialise();
    } catch (...) {
      rangeInfo_ = RangeInfo{};  // the node state stays as it was
      throw;
    }
  }
  const int64_t c = frameCounter_++;
  // The counter starts at the first frame with range information. A value of 3 suppresses frames
  // 0, 1 and 2, and frame 3 is the first output.
  if (c < static_cast<int64_t>(settings_.NumFramesBeforeOutputStart)) return ProcessResult::Break;

  const auto baseband =
      ser::GetSignalHelper<ser::VariantType::Float>(input.GetSignalFrame(), kSignalRadarTarn, kArrayBbiqFloat32);
  if (baseband.data.empty())
    ThrowFlowProcessError("Detector1D expected signal SIGNAL_SEMANTIC_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32.");
  // The thresholds were laid out for the bins of the range information.
  CheckTarnShape(baseband.shape, baseband.data.size(), rangeInfo_.NumberOfBins, "Detector1D", id);
  const size_t bins = rangeInfo_.NumberOfBins;
  power_.resize(bins);
  for (size_t j = 0; j < bins; ++j) {
    const float in = baseband.data[j];
    const float quad = baseband.data[bins + j];
    power_[j] = in * in + quad * quad;
    // The normalisation factor scales power only, not the thresholds, so it shifts the effective
    // detection level.
    if (settings_.UseNormalization) power_[j] *= settings_.NormalizationFactor;
  }
  Detect(power_);

  const uint32_t sequenceNumber = input.GetSequenceNumber();
  const uint64_t timestamp = input.GetTimestamp();
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(records[dataSlot]);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  // A zero offset means the frame has no state changes, so only the first output frame carries the
  // range information.
  if (!rangeInfoWritten_) {
    stateChanges = WriteRangeInfo(b, rangeInfo_);
    rangeInfoWritten_ = true;
  }
  const uint32_t nodeId = id;
  const std::array<uint16_t, 1> scalarShape{1};
  // numeric_cast throws if the row count does not fit the uint16_t shape entry.
  const std::array<uint16_t, 2> rowShape{boost::numeric_cast<uint16_t>(rowCount_),
                                         static_cast<uint16_t>(ClusterColumns)};
  // Ascending array ids: the node id, then the cluster rows.
  const std::array<flatbuffers::Offset<ser::SignalArray>, 2> arrays{
      ser::CreateVariantArrayFromData<ser::VariantType::UInt32>(
          b, {kArrayNodeId, scalarShape, std::span<const uint32_t>(&nodeId, 1)}),
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(b, {kArrayClusterPd1, rowShape, rows_})};
  const auto arrayVector = b.CreateVector(arrays.data(), arrays.size());
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{ser::CreateSignal(b, kSignalCluster, arrayVector)};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequenceNumber, timestamp, 0, stateChanges, signalVector));
  records[dataSlot].MarkWritten();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("Detector1D", InPlace::Refused, Quillon::Corvane::Detector1D)

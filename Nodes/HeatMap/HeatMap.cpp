/*
 * Turns two-dimensional detections into a per-zone occupancy table. SetParameters collects the
 * zone vertices and the zone start indices. BuildUp completes zoneIndex_ with the vertex count,
 * cuts the shared vertex list into one Zone span per zone and sizes the per-zone vectors that
 * Process indexes, so it must run after SetParameters and before the first frame. Process waits
 * for range information in the input's state changes, then places each accepted detection, tests
 * it against every zone, smooths the hits into rates and writes the flags. Rates persist from
 * frame to frame; the hit counts are cleared at the start of every frame.
 */
#include "Nodes/HeatMap/HeatMap.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "Common/Log.hpp"
#include "Common/ThrowWithLocation.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/KeyLimits.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

using namespace RadarSemantics;

constexpr uint32_t kArrayDetection = RadarSemantics::kArrayDetection2D;  // ARRAY_SEMANTIC_DETECTION_2D
constexpr uint32_t kArrayHeatMap = 0x5F460FC2u;                          // ARRAY_SEMANTIC_HEATMAP_BASIC

// Builds the type-and-id prefix of this node's error messages; its typeName is also used alone
// when noting missing range information.
constexpr NodeErrorPrefixOf Prefix{"HeatMap"};

// The key table's valid values (KeyLimits.hpp); the zones as a whole are refused at build-up.
constexpr KeyLimit kHeatMapLimits[] = {
    IntAtLeast("RadarPos", 0),
    FloatList("RangeMinMax", 2, 2, true),
};

// Formats the configured zone starts for error messages, e.g. {0, 3} becomes "[0, 3]" and an empty
// span "[]".
std::string Entries(std::span<const int32_t> values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
  return text + "]";
}

}  // namespace

void HeatMap::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                            std::span<const SectionRef> sections) {
  // A first pass checks every section against the limits before the second pass takes any value.
  ForEachNodeSection(parameterSet, sections, [this](const ser::ParameterSection* section) {
    CheckKeyLimits(section, kHeatMapLimits, Prefix(id));
  });
  // Sections are applied in order, so a later section overwrites what an earlier one set; a key a
  // section lacks leaves the member unchanged.
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
    auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
    if (auto v = ser::GetInt32At(value("RadarPos"), 0)) RadarPos = *v;
    if (auto v = ser::GetFloatAt(value("SmoothCoeff"), 0)) SmoothCoeff = *v;
    if (auto v = ser::GetFloatAt(value("DetectionThreshold"), 0)) DetectionThreshold = *v;
    // Only a pair is taken; any other count leaves the range window as it was.
    if (const auto range = ser::GetFloatValues(value("RangeMinMax")); range.size() == 2) {
      rangeMin_ = range[0];
      rangeMax_ = range[1];
    }
    // An odd count keeps its last float, but BuildUp counts only whole x, y pairs (size / 2).
    if (const auto points = ser::GetFloatValues(value("DetectionZoneXYPoints")); points.size() >= 2)
      vertices_.assign(points.begin(), points.end());
    // Each entry is the first vertex of a zone, and a zone runs up to the next entry. E.g. starts
    // {0, 3} with seven vertices become {0, 3, 7} at build-up: zone 0 holds vertices 0..2 and zone
    // 1 holds vertices 3..6.
    if (const auto index = ser::GetInt32Values(value("DetectionZoneXYIndexBuffer")); !index.empty()) {
      zoneIndex_.assign(index.begin(), index.end());
      zoneIndex_.push_back(0);  // the final entry, the vertex count, is set at build-up
    }
  });
}

void HeatMap::BuildUp() {
  if (RadarPos < 0) ThrowRuntimeError("HeatMap_native: Radar position not set!");
  // Without an index buffer there is not even the appended placeholder entry, so build-up stops
  // here.
  if (zoneIndex_.empty()) ThrowWithLocation(std::length_error("vector too long"));
  // The last entry is the placeholder, so there is one zone fewer than entries.
  const auto zones = static_cast<int32_t>(zoneIndex_.size()) - 1;
  const std::span<const int32_t> starts(zoneIndex_.data(), static_cast<size_t>(zones));
  if (zones > MaxZones)
    ThrowFlowConfigurationError(Prefix(id) + "DetectionZoneXYIndexBuffer = " + Entries(starts) + " refused, " +
                                std::to_string(zones) + " zones where at most 5 are supported");
  const auto vertexCount = static_cast<int32_t>(vertices_.size() / 2);
  // The placeholder now closes the last zone at the vertex count, so every zone z, the last
  // included, spans zoneIndex_[z] up to zoneIndex_[z + 1] - 1.
  zoneIndex_.back() = vertexCount;
  for (int32_t z = 0; z < zones; ++z) {
    // Each start must be non-negative and no greater than the next entry, which for the last zone
    // is the vertex count.
    if (zoneIndex_[z] < 0 || zoneIndex_[z] > zoneIndex_[z + 1])
      ThrowFlowConfigurationError(Prefix(id) + "DetectionZoneXYIndexBuffer = " + Entries(starts) +
                                  " refused, the zone start indices must ascend from 0 within the " +
                                  std::to_string(vertexCount) + " vertices of DetectionZoneXYPoints");
  }
  zones_.assign(static_cast<size_t>(zones), Zone{});
  for (int32_t z = 0; z < zones; ++z) {
    // Spans are counted in floats, two per vertex: entries {0, 3, 7} give zone 0 firstFloat 0 and
    // floatCount 6, and zone 1 firstFloat 6 and floatCount 8.
    zones_[z].floatCount = 2 * (zoneIndex_[z + 1] - zoneIndex_[z]);
    zones_[z].firstFloat = 2 * static_cast<size_t>(zoneIndex_[z]);
  }
  zoneCount_ = zones;
  // Counters and rates restart at zero on each build-up, so the smoothing begins afresh.
  hitCounts_.assign(static_cast<size_t>(zones), 0);
  hits_.assign(static_cast<size_t>(zones), 0.0f);
  rates_.assign(static_cast<size_t>(zones), 0.0f);
}

// Casts a ray from the point towards +x and flips the result at each edge it crosses. An edge
// counts only when its ends lie on opposite sides of y, which also keeps yj - yi from being zero.
// E.g. for the unit square (0,0), (1,0), (1,1), (0,1) and the point (0.5, 0.5), only the edges at
// x = 1 and x = 0 straddle y, and only x = 1 lies beyond 0.5, so one flip gives inside.
bool HeatMap::Inside(std::span<const float> vertices, float x, float y) {
  const size_t m = vertices.size() / 2;
  bool inside = false;
  // j trails i by one and starts at the last vertex, so the closing edge from the last vertex to
  // the first is tested too.
  for (size_t i = 0, j = m - 1; i < m; j = i++) {
    const float xi = vertices[2 * i];
    const float yi = vertices[2 * i + 1];
    const float xj = vertices[2 * j];
    const float yj = vertices[2 * j + 1];
    if ((yi > y) != (yj > y)) {
      const float xc = (xj - xi) * (y - yi) / (yj - yi) + xi;
      if (xc > x) inside = !inside;
    }
  }
  return inside;
}

// Rotates the polar point by phi_ with the angle-sum formulas, so x = r cos(theta + phi_) and y =
// r sin(theta + phi_), then negates x when mirrorX_ is set. E.g. theta = 0 gives (r cos phi_, r
// sin phi_) before mirroring.
std::array<float, 2> HeatMap::Place(float r, float theta) const {
  const float c = std::cos(phi_);
  const float s = std::sin(phi_);
  const float x = r * std::cos(theta) * c - r * std::sin(theta) * s;
  const float y = r * std::sin(theta) * c + r * std::cos(theta) * s;
  return {mirrorX_ ? -x : x, y};
}

ProcessResult HeatMap::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) {
  // A node without a parent stops the pass instead of failing.
  if (inputs.empty()) {
    CVLOG(LogLevel::Debug) << "HeatMap node has no input!";
    return ProcessResult::Break;
  }
  if (inputs.size() > 1) ThrowRuntimeError("HeatMap node can only have one input");
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer("HeatMap", id, inputs[0]);
  // Range information is taken from the first frame whose state changes carry it and is kept
  // afterwards; until then every frame breaks the pass.
  if (!rangeInfo_.valid) {
    rangeInfo_ = ReadRangeInfo(ser::GetStateChanges(input));
    if (!rangeInfo_.valid) {
      CVLOG(LogLevel::Debug) << "HeatMap node not configured after first frame!";
      rangeWait_.Note(Prefix.typeName, id);
      return ProcessResult::Break;
    }
  }
  const ser::SignalFrame* frame = input.GetSignalFrame();
  if (ser::FindSignalArray(frame, kSignalCluster, kArrayDetection) == nullptr)
    ThrowFlowProcessError(Prefix(id) +
                          "expected SIGNAL_SEMANTIC_CLUSTER / ARRAY_SEMANTIC_DETECTION_2D in the input frame");
  const auto detections = ser::GetSignalHelper<ser::VariantType::Float>(frame, kSignalCluster, kArrayDetection);
  // A missing dimension counts as zero, so an empty detection array passes the check and only
  // clears the hits.
  const size_t rows = detections.shape.empty() ? 0 : detections.shape[0];
  const size_t width = detections.shape.size() < 2 ? 0 : detections.shape[1];
  if (rows > 0 && (width < 4 || detections.data.size() < rows * width))
    ThrowFlowProcessError(Prefix(id) + "detection rows of " + std::to_string(width) + " values (" +
                          std::to_string(detections.data.size()) + " in all, " + std::to_string(rows) +
                          " rows) refused, expected rows of at least 4 values (range, -, angle, power)");

  std::fill(hitCounts_.begin(), hitCounts_.end(), 0);
  std::fill(hits_.begin(), hits_.end(), 0.0f);
  // Only the first three rows are used, with column 0 as range, column 2 as angle and column 3 as
  // power; any further rows are ignored.
  for (size_t k = 0; k < std::min(rows, MaxDetections); ++k) {
    const float r = detections.data[k * width];
    const float theta = detections.data[k * width + 2];
    const float power = detections.data[k * width + 3];
    // Rows with a NaN value or a range outside the inclusive window are skipped; with RangeMinMax
    // unset both bounds are 0, so only detections at range 0 pass.
    if (std::isnan(r) || std::isnan(theta) || std::isnan(power) || r < rangeMin_ || r > rangeMax_) continue;
    const auto [x, y] = Place(r, theta);
    for (size_t z = 0; z < zones_.size(); ++z) {
      const std::span<const float> polygon(vertices_.data() + zones_[z].firstFloat,
                                           static_cast<size_t>(zones_[z].floatCount));
      if (!Inside(polygon, x, y)) continue;
      // A detection counts in every zone that contains it, but with hitCap_ at its initial 1 a
      // zone adds at most 1.0 a frame, however many detections fall in it.
      if (++hitCounts_[z] <= hitCap_) hits_[z] += 1.0f;
    }
  }
  std::array<int32_t, MaxZones> flags{};
  for (size_t z = 0; z < zones_.size(); ++z) {
    // Exponential smoothing: with SmoothCoeff 0.5, a hit after a zero rate gives 0.5, and a
    // following frame without a hit gives 0.25. With SmoothCoeff 0 the rate stays at its starting
    // 0.
    rates_[z] = SmoothCoeff * hits_[z] + (1.0f - SmoothCoeff) * rates_[z];
    // The percentage is truncated toward zero, e.g. a rate of 0.257 gives 25.
    zones_[z].ratePercent = static_cast<int32_t>(rates_[z] * 100.0f);
    flags[z] = rates_[z] > DetectionThreshold ? 1 : 0;
  }
  // Neighbouring zones exclude each other, all rules on the flags as they were.
  std::array<int32_t, MaxZones> excluded = flags;
  auto exists = [this](int32_t z) { return z < zoneCount_; };
  // With RadarPos 0, zone 4 is cleared when zones 0 and 4 are both flagged, and zone 2 when zones
  // 1 and 2 are; any other position clears zone 1 and zone 0 in the same pairs instead. Each rule
  // reads flags, not excluded, so clearing one zone cannot change another rule's outcome.
  if (RadarPos == 0) {
    if (exists(4) && flags[0] == 1 && flags[4] == 1) excluded[4] = 0;
    if (exists(2) && flags[1] == 1 && flags[2] == 1) excluded[2] = 0;
  } else {
    if (exists(2) && flags[2] == 1 && flags[1] == 1) excluded[1] = 0;
    if (exists(4) && flags[4] == 1 && flags[0] == 1) excluded[0] = 0;
  }
  // Only the configured zones' rows are written, yet the table always goes out as five rows, so
  // rows past the zone count keep whatever they held.
  for (size_t z = 0; z < zones_.size(); ++z) {
    zones_[z].occupied = excluded[z];
    table_[z * TableColumns] = excluded[z];
    table_[z * TableColumns + 1] = zones_[z].ratePercent;
    table_[z * TableColumns + 2] = static_cast<int32_t>(z);
  }

  // The output frame keeps the input's sequence number, time stamp and state changes.
  const uint32_t sequenceNumber = input.GetSequenceNumber();
  const uint64_t timestamp = input.GetTimestamp();
  const auto changes = ser::GetStateChangeBytes(input);
  // The frame is built in the node's own data slot, never in the input's.
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(records[dataSlot]);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  if (!changes.empty()) stateChanges = ser::CreateStateChanges(b, changes);
  // The shape is fixed at MaxZones x TableColumns, i.e. [5, 3], whatever the zone count.
  const std::array<uint16_t, 2> shape{static_cast<uint16_t>(MaxZones), static_cast<uint16_t>(TableColumns)};
  const std::array<flatbuffers::Offset<ser::SignalArray>, 1> arrays{
      ser::CreateVariantArrayFromData<ser::VariantType::Int32>(b, {kArrayHeatMap, shape, table_})};
  const auto arrayVector = b.CreateVector(arrays.data(), arrays.size());
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{ser::CreateSignal(b, kSignalAppOutput, arrayVector)};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequenceNumber, timestamp, 0, stateChanges, signalVector));
  records[dataSlot].MarkWritten();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("HeatMap", InPlace::Refused, Quillon::Corvane::HeatMap)

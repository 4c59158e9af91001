/*
 * Implements the zone and detection helpers the ULPP nodes share. These read and check the polygon
 * parameters, run the even-odd point test, extract the first row of a detection table, turn range
 * and angle into x and y, and write the output frame. A node reads the zone with Read, then closes
 * and checks it with CloseIndex and CheckIndex. In ULPP_Basic_Single each pass then calls
 * ReadDetectionInput, DetectionPosition, ToPositionRow and IsInZone, and finally
 * WriteZonePositions.
 */
#include "Nodes/ULPP/UlppZone.hpp"

#include <arm_math.h>

#include <cmath>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarSupport/PresenceCommon.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

// Bound on the angle magnitude accepted by DetectionPosition; the negated comparison there also
// refuses NaN.
constexpr float kMaxAngle = 1e9f;

// The values of `value` when it has type T; a wrong type is logged and gives none.
template <ser::VariantType T>
std::optional<std::vector<ser::VariantElement<T>>> TypedValues(const ser::VariantArray* value) {
  if (value == nullptr) return std::nullopt;
  // GetValues runs before the type check so that a mismatch gets logged; its result is used only
  // when the type matches.
  const auto values = ser::detail::GetValues<T>(value);  // logs a type mismatch
  if (value->type() != T) return std::nullopt;
  return std::vector<ser::VariantElement<T>>(values.begin(), values.end());
}

}  // namespace

void DetectionZone::Read(const ser::ParameterSection* section) {
  if (auto values = TypedValues<ser::VariantType::Float>(ser::FindParameterValue(section, "DetectionZoneXYPoints")))
    points = std::move(*values);
  if (auto values =
          TypedValues<ser::VariantType::Int32>(ser::FindParameterValue(section, "DetectionZoneXYIndexBuffer"))) {
    index = std::move(*values);
    index.push_back(0);  // the end of the last zone
  }
  // Kept at the vertex count, so a zone changed while running stays whole.
  if (!index.empty()) index.back() = static_cast<int32_t>(VertexCount());
}

void DetectionZone::CloseIndex() {
  // An empty buffer becomes one zone starting at vertex 0; the second entry is then overwritten
  // with the vertex count.
  if (index.empty()) index = {0, 0};
  index.back() = static_cast<int32_t>(VertexCount());
}

void DetectionZone::CheckIndex(const char* node) const {
  const size_t vertices = VertexCount();
  // The closing entry equals the vertex count, so it passes. Start entries that are equal or
  // decreasing pass here too and are skipped by IsInZone as empty zones.
  for (const int32_t entry : index)
    if (entry < 0 || static_cast<size_t>(entry) > vertices)
      ThrowFlowConfigurationError(std::string(node) + ": DetectionZoneXYIndexBuffer entry " + std::to_string(entry) +
                                  " refused, expected 0.." + std::to_string(vertices) + " (the zone's vertex count)");
}

bool DetectionZone::IsInZone(float x, float y) const {
  bool inside = false;
  for (size_t z = 0; z + 1 < index.size(); ++z) {
    inside = false;
    const int32_t begin = index[z];
    const int32_t end = index[z + 1];
    // Zones with no vertices, or with bounds outside the points, are skipped and count as outside,
    // since inside was reset above.
    if (begin < 0 || end <= begin || static_cast<size_t>(end) > VertexCount()) continue;
    // The edge loop starts with the edge from the zone's last vertex to its first, so the polygon
    // closes without repeating a vertex.
    size_t previous = static_cast<size_t>(end - 1);
    for (size_t j = static_cast<size_t>(begin); j < static_cast<size_t>(end); ++j) {
      const float xj = points[2 * j], yj = points[2 * j + 1];
      const float xp = points[2 * previous], yp = points[2 * previous + 1];
      // Casts a ray toward +x: an edge toggles the answer when it straddles y and its crossing
      // lies right of x. The straddle test makes yp differ from yj, so the division never divides
      // by zero. Example: for the square (0,0), (1,0), (1,1), (0,1) and the point (0.5, 0.5), only
      // the edge from (1,0) to (1,1) toggles, because its crossing at x 1 lies right of 0.5. The
      // point is therefore inside.
      if ((y < yj) != (y < yp) && x < (xp - xj) * (y - yj) / (yp - yj) + xj) inside = !inside;
      previous = j;
    }
  }
  return inside;
}

std::optional<DetectionInput> ReadDetectionInput(const ser::SignalFrame* frame, const char* node) {
  if (ser::FindSignalArray(frame, PresenceSemantics::kSignalCluster, PresenceSemantics::kArrayDetection2D) == nullptr)
    return std::nullopt;
  const auto table = ser::GetSignalHelper<ser::VariantType::Float>(frame, PresenceSemantics::kSignalCluster,
                                                                   PresenceSemantics::kArrayDetection2D);
  DetectionInput input;
  // A table without a shape is accepted only when it also has no data, and then counts as zero
  // rows.
  if (table.shape.empty()) {
    if (!table.data.empty())
      ThrowFlowProcessError(std::string(node) + ": ARRAY_SEMANTIC_DETECTION_2D holds " +
                            std::to_string(table.data.size()) + " values without a shape, expected [rows, columns]");
    return input;
  }
  uint64_t columns = 1;
  // Columns are the product of all dimensions after the first, so a one-dimensional table has one
  // column and a [rows, 2, 2] table has four. The products use 64 bits, so the size check cannot
  // wrap.
  for (size_t d = 1; d < table.shape.size(); ++d) columns *= table.shape[d];
  const uint64_t needed = table.shape[0] * columns;
  if (table.data.size() < needed)
    ThrowFlowProcessError(std::string(node) + ": ARRAY_SEMANTIC_DETECTION_2D holds " +
                          std::to_string(table.data.size()) + " values, its shape needs " + std::to_string(needed));
  input.rows = table.shape[0];
  // Zero rows returns before the column check, so an empty table of any width is accepted.
  if (input.rows == 0) return input;
  if (columns < 3)
    ThrowFlowProcessError(std::string(node) + ": ARRAY_SEMANTIC_DETECTION_2D rows of " + std::to_string(columns) +
                          " values refused, expected at least 3 (range, -, angle)");
  // Row 0 occupies the first `columns` values, of which only the first three are copied.
  input.first = {table.data[0], table.data[1], table.data[2]};
  return input;
}

std::array<float, 2> DetectionPosition(const DetectionInput& input, const char* node) {
  const float r = input.first[0];
  const float theta = input.first[2];
  // The table sine turns the angle into an integer turn count and a table index: a non-finite or
  // huge angle would index outside the table.
  if (!(std::fabs(theta) <= kMaxAngle))
    ThrowFlowProcessError(std::string(node) + ": detection angle " + std::to_string(theta) +
                          " rad refused, expected a finite angle within +-1e9 rad");
  return {r * arm_cos_f32(theta), r * arm_sin_f32(theta)};
}

PositionRow ToPositionRow(const std::array<float, 2>& xy) {
  // Metres become centimetres: x 1.234 m gives 123 after truncation, and values beyond the int16
  // range saturate.
  return {0, SaturatingTruncate<int16_t>(100.0f * xy[0]), SaturatingTruncate<int16_t>(100.0f * xy[1]), 0};
}

void WriteZonePositions(FrameRecord& header, FrameRecord& own, std::span<const PositionRow> rows) {
  const uint32_t sequenceNumber = header.GetSequenceNumber();
  const uint64_t timestamp = header.GetTimestamp();
  const auto changes = ser::GetStateChangeBytes(header);
  std::vector<int16_t> values;
  values.reserve(rows.size() * 4);
  // The rows are flattened one after another into a single int16 list, in the order of `rows`.
  for (const PositionRow& row : rows) values.insert(values.end(), row.begin(), row.end());
  // The header record is a parent's; its bytes stay valid while the own record is rebuilt.
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  // Without state changes the offset stays 0, so the frame carries no state-change field.
  if (!changes.empty()) stateChanges = ser::CreateStateChanges(b, changes);
  // An empty `rows` still writes a [0, 4] table.
  const std::array<uint16_t, 2> shape{static_cast<uint16_t>(rows.size()), 4};
  const std::array<flatbuffers::Offset<ser::SignalArray>, 1> arrays{
      ser::CreateVariantArrayFromData<ser::VariantType::Int16>(
          b, {PresenceSemantics::kArrayZonePositions, shape, std::span<const int16_t>(values)})};
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{
      ser::CreateSignal(b, PresenceSemantics::kSignalHumanPresence, b.CreateVector(arrays.data(), arrays.size()))};
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequenceNumber, timestamp, 0, stateChanges,
                                              b.CreateVector(signals.data(), signals.size())));
  // The record is marked as written only after FinishSizePrefixed has completed the buffer.
  own.MarkWritten();
}

}  // namespace Quillon::Corvane

#pragma once
// The zone and the detection rows the ULPP nodes share: the polygon parameters, the even-odd
// point test, the copy of the examined input row and its position row in centimetres.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Quillon::Serialization {
struct ParameterSection;
struct SignalFrame;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane {

class FrameRecord;

using PositionRow = std::array<int16_t, 4>;  // [mark, x cm, y cm, 0 or confidence]

struct DetectionZone {
  std::vector<float> points;   // x0, y0, x1, y1, ... in metres
  std::vector<int32_t> index;  // start vertex of each zone, plus one entry: the vertex count

  // Takes "DetectionZoneXYPoints" and "DetectionZoneXYIndexBuffer" from the section when they
  // have the right type (a wrong type is logged and leaves the old value).
  void Read(const Serialization::ParameterSection* section);
  size_t VertexCount() const { return points.size() / 2; }
  // Sets the last index entry to the vertex count (an empty buffer gets its one start entry 0 first).
  void CloseIndex();
  // Refuses index entries outside 0..vertex count, with a FlowConfigurationError naming `node`.
  void CheckIndex(const char* node) const;
  // Even-odd rule over the vertices of each zone; the last zone's answer. Outside with fewer than
  // two index entries.
  bool IsInZone(float x, float y) const;
};

// The first row of a kind's latest detection table, copied out of the parent's frame.
struct DetectionInput {
  uint16_t rows = 0;
  std::array<float, 3> first{};  // range (m), unused, angle (rad)
};

// Reads ARRAY_SEMANTIC_DETECTION_2D of SIGNAL_SEMANTIC_CLUSTER; none when the frame lacks it. A
// table whose data is shorter than its shape, or whose rows hold fewer than three values, is a
// FlowProcessError naming `node`.
std::optional<DetectionInput> ReadDetectionInput(const Serialization::SignalFrame* frame, const char* node);

// x = r cos(theta), y = r sin(theta) with CMSIS-DSP's table sine and cosine. An angle that is not
// finite or beyond +-1e9 rad is a FlowProcessError naming `node`.
std::array<float, 2> DetectionPosition(const DetectionInput& input, const char* node);
// [0, x cm, y cm, 0], truncated and saturated to 16 bits (NaN: 0).
PositionRow ToPositionRow(const std::array<float, 2>& xy);

// Writes the output frame into `own`: SIGNAL_SEMANTIC_HUMAN_PRESENCE with the Int16 table
// ARRAY_SEMANTIC_ZONE_POSITIONS [rows, 4]; sequence number, timestamp and state changes of `header`.
void WriteZonePositions(FrameRecord& header, FrameRecord& own, std::span<const PositionRow> rows);

}  // namespace Quillon::Corvane

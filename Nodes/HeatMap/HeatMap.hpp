#pragma once
// "HeatMap": per-zone occupancy from two-dimensional detections (range, angle). Up to three
// detections a frame are placed in the plane in front of the radar (x across, y along boresight)
// and tested against up to five zone polygons (even-odd rule); a zone counts at most one hit a
// frame. Hits are smoothed into a rate per zone, the rate above DetectionThreshold flags the zone,
// and neighbouring zones exclude each other by mounting position. Output: an Int32 [5, 3] table
// of (flag, rate in percent, zone index) under SIGNAL_SEMANTIC_APP_OUTPUT.
// Needs its parents' frames: HeatMap.
//
//   key                          type      unit  default  range
//   RadarPos                     Int32     -     0        >= 0; 0 and non-zero pick the exclusions
//   SmoothCoeff                  Float     -     0.0      weight of the frame's hit in the rate
//   DetectionThreshold           Float     -     0.0      flag when the rate is strictly above
//   RangeMinMax                  Float[2]  m     0, 0     accepted ranges, inclusive
//   DetectionZoneXYPoints        Float[]   m     empty    x0, y0, x1, y1, ... of all zones
//   DetectionZoneXYIndexBuffer   Int32[]   -     empty    first vertex of each zone, ascending,
//                                                         within the vertex list; at most 5 zones
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/RangeInfoWait.hpp"

namespace Quillon::Corvane {

class HeatMap : public FlowNode {
 public:
  static constexpr int32_t MaxZones = 5;
  static constexpr size_t MaxDetections = 3;
  static constexpr size_t TableColumns = 3;

  struct Zone {
    int32_t floatCount = 0;  // 2 x vertices
    size_t firstFloat = 0;   // into the vertex list
    int32_t ratePercent = 0;
    int32_t occupied = 0;
  };

  explicit HeatMap(uint32_t nodeId) : FlowNode(nodeId) {}
  ~HeatMap() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  // The even-odd test of the point against the polygon of `vertices` (x0, y0, x1, y1, ...).
  static bool Inside(std::span<const float> vertices, float x, float y);
  // Where a detection at `range` and `angle` lies in the plane.
  std::array<float, 2> Place(float range, float angle) const;

  std::span<const float> Rates() const { return rates_; }
  const std::array<int32_t, MaxZones * TableColumns>& Table() const { return table_; }

 private:
  bool mirrorX_ = true;
  int32_t zoneCount_ = 0;
  int32_t RadarPos = 0;
  int32_t hitCap_ = 1;
  std::vector<int32_t> hitCounts_;
  float phi_ = 1.5707964f;
  std::vector<float> rates_;
  std::array<int32_t, MaxZones * TableColumns> table_{};
  float SmoothCoeff = 0.0f;
  float DetectionThreshold = 0.0f;
  float rangeMin_ = 0.0f;
  float rangeMax_ = 0.0f;
  RangeInfo rangeInfo_;
  RangeInfoWait rangeWait_;  // says once that no frame brought the range information yet
  std::vector<Zone> zones_;
  std::vector<float> vertices_;
  std::vector<int32_t> zoneIndex_;  // configured entries plus the final one
  std::vector<float> hits_;
};

}  // namespace Quillon::Corvane

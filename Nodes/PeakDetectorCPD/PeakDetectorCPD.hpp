#pragma once
// "PeakDetectorCPD": refines two-dimensional detections against a range-Doppler power map. For
// each detection row the strongest map cell inside a range window (fixed, or one bin either side
// of the detection) and a Doppler window is reported with the detection's angle and last value.
// Parents: a range-Doppler node writing the fft-shifted map (with its range information) and a
// node writing ARRAY_SEMANTIC_DETECTION_2D rows; they are found among the parents by content.
// Needs its parents' frames: PeakDetectorCPD.
//
//   key                    type      unit  default  range
//   FPSDecimFactor         Int32     -     1        >= 1
//   AutomaticRangeLimits   Bool      -     false    window around each detection's range
//   EnableDebug            Bool      -     false    adds the last peak's RPM and SNR (dB)
//   RangeLimits            Float[2]  m     none     start < end, inside the map (fixed window)
//   FrequencyLimits        Float[2]  Hz    none     start < end, inside the map
//   NoiseFloorEstimate_dB  Float     dB    0        reported linearly, subtracted from the SNR
// plus the range-Doppler section (`__semantic_rd`) for the frame rate FPS.
//
// At most 10 detection rows a frame; each output row is (range, frequency, angle, power, noise
// floor, input column 5).
#include <boost/container/static_vector.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Nodes/RadarSupport/ChipSettingsCheck.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"

namespace Quillon::Serialization {
struct ParameterSection;
}

namespace Quillon::Corvane {

// The window search over a row-major map copy; rows are range bins, columns Doppler bins.
struct PeakSearch {
  struct Result {
    float power = 0.0f;
    float range = 0.0f;
    float frequency = 0.0f;
  };

  int32_t rangeStart = 0;
  int32_t rangeEnd = 0;  // exclusive
  int32_t dopplerStart = 0;
  int32_t dopplerEnd = 0;  // exclusive
  int32_t FPSDecimFactor = 1;
  int32_t rows = 1;
  int32_t rowLength = 1;
  float f0 = -1.0f;
  float df = 1.0f;
  int32_t columns = 1;
  RangeInfo rangeInfo;
  RangeDopplerHelper helper;
  std::vector<float> RangeLimits;
  std::vector<float> FrequencyLimits;
  Result last;

  // The Doppler axis and the fixed windows of an R x D map; refuses windows outside the map.
  void Init(int32_t r, int32_t d, bool automaticRange, uint32_t nodeId);
  // Rows [r0, r1) and the Doppler columns of `map`; zeros when r0 < 0 or r0 >= r1.
  Result Search(std::span<const float> map, int32_t r0, int32_t r1) const;
  // The rows one bin length either side of `metres`, kept inside the map.
  std::pair<int32_t, int32_t> AutomaticRows(float metres) const;
};

class PeakDetectorCPD : public FlowNode {
 public:
  static constexpr size_t MaxRows = 10;
  static constexpr size_t Columns = 6;

  explicit PeakDetectorCPD(uint32_t nodeId) : FlowNode(nodeId) {}
  ~PeakDetectorCPD() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  bool IsInitialised() const { return initialised_; }
  const PeakSearch& Search() const { return search_; }

 private:
  void ReadSection(const Serialization::ParameterSection* section);

  std::vector<float> map_;
  boost::container::static_vector<float, MaxRows * Columns> rows_;
  bool initialised_ = false;
  PeakSearch search_;
  ChipSettingsCheck chipCheck_;  // [ChipTarn] of its parameters against the frames' chip section
  float NoiseFloorEstimate_dB = 0.0f;
  float noiseFloor_ = 1.0f;
  bool AutomaticRangeLimits = false;
  bool EnableDebug = false;
};

}  // namespace Quillon::Corvane

#pragma once
// The background power level of a range-Doppler spectrum: per range bin, over a negative and a
// positive Doppler interval, a first-order recursive average whose weight follows a schedule, and
// one scalar noise floor over a chosen range and Doppler region. All levels are linear power.
//
// Doppler intervals are four FFT bins [negStart, negEnd, posStart, posEnd] (inclusive) of an FFT
// of size N whose bins N/2 .. N-1 hold the negative frequencies. A map row holds the positive
// interval first, then the negative one; the thresholding nodes read rows in that order.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace Quillon::Corvane {

using DopplerBins = std::array<uint32_t, 4>;

// Frequency-to-bin conversion for an FFT of size N at a Doppler sample rate fs (Hz).
struct DopplerAxis {
  uint32_t N = 0;
  float fs = 0.0f;

  // Entries 0 and 1 are clamped into [-fs/2, -fs/N], entries 2 and 3 into [0, fs/2 - fs/N], then
  // mapped to the nearest bin (halves up), at most N - 1.
  DopplerBins FrequenciesToBins(const std::array<float, 4>& frequencies) const;
};

// Number of bins of an inclusive interval; 0 when start > end.
inline uint32_t IntervalLength(uint32_t start, uint32_t end) { return start > end ? 0 : end - start + 1; }

// The weight of the recursive average: start x base^counter until `steadyStateCount` updates have
// run, the steady weight from then on.
struct IirWeightSchedule {
  uint64_t counter = 0;
  int32_t steadyStateCount = 0;
  float weight = 0.0f;
  float startWeight = 0.0f;
  float steadyWeight = 0.0f;
  float base = 0.0f;

  void Configure(int32_t count, float steady, float start);
  // One update; a negative steady-state count throws boost::numeric::negative_overflow.
  void Step();
};

// Parameters in dB (as set) that the estimator keeps in linear power.
struct NoiseMapLimits {
  float biasDb = 0.0f;              // PreInitDyn_bias_dB
  float referenceDb = 0.0f;         // MaxAbsNoiseFloorVal_dB
  float floorRelUpDb = 100.0f;      // MaxRelNoiseFloorVal_dB
  float floorRelDownDb = -100.0f;   // MinRelNoiseFloorVal_dB
  float mapRelUpDb = 0.0f;          // MaxRelNoiseMapVal_dB
  float mapRelDownDb = 0.0f;        // MinRelNoiseMapVal_dB
  float mapRatioUpDb = 0.0f;        // NoiseMap_SatRatioLim_Up_dB
  float mapRatioDownDb = 0.0f;      // NoiseMap_SatRatioLim_Down_dB
  float floorRatioUpDb = 0.0f;      // NoiseFloor_SatRatioLim_Up_dB
  float floorRatioDownDb = 0.0f;    // NoiseFloor_SatRatioLim_Down_dB
  int32_t mapSteadyStateCnt = 0;    // IIR_NoiseMapSteadyStateCnt
  float mapWeight = 0.0f;           // IIR_NoiseMapWeight
  float mapWeight0 = 0.0f;          // IIR_NoiseMapWeight0
  int32_t floorSteadyStateCnt = 0;  // IIR_NoiseFloorSteadyStateCnt
  float floorWeight = 0.0f;         // IIR_NoiseFloorWeight
  float floorWeight0 = 0.0f;        // IIR_NoiseFloorWeight0
};

struct LimitPair {
  float lower = 1.0f;
  float upper = 1.0f;
  // The upper bound when value / reference exceeds it, the lower one when below, else value.
  float Clamp(float value, float reference) const {
    const float ratio = value / reference;
    if (ratio > upper) return upper * reference;
    if (ratio < lower) return lower * reference;
    return value;
  }
};

class NoiseMapEstimator {
 public:
  // Map of `numberOfBins` zero rows over `mapBins`; levels from `limits` (dB to linear). Frozen
  // range bins update the part of `freezeBins` that lies within `mapBins` (cells exist only there).
  void Initialise(uint64_t numberOfBins, const DopplerBins& mapBins, const DopplerBins& floorBins,
                  const DopplerBins& freezeBins, int32_t floorFirst, int32_t floorLast, bool freezeWholeDopplerRegion,
                  const NoiseMapLimits& limits);

  // First fill of row r from the power row x: max(bias x[b], bias R); the floor starts at R.
  void InitialiseRow(uint32_t r, std::span<const float> x);
  // One update of row r from x; `frozen` selects the freeze intervals (or only the floor step).
  void UpdateRow(uint32_t r, std::span<const float> x, bool frozen);

  uint32_t RowLength() const { return rowLength_; }
  uint64_t NumberOfBins() const { return numberOfBins_; }
  std::span<const float> Row(uint32_t r) const;
  float NoiseFloor() const { return noiseFloor_; }
  const DopplerBins& MapBins() const { return mapBins_; }
  const DopplerBins& FloorBins() const { return floorBins_; }
  const DopplerBins& FreezeBins() const { return freezeBins_; }
  // The freeze intervals cut to the map intervals: the cells frozen range bins still update.
  const DopplerBins& FreezeBinsInMap() const { return freezeBinsInMap_; }
  bool FreezeBandWithinMap() const { return freezeWithinMap_; }
  int32_t FloorFirst() const { return floorFirst_; }
  int32_t FloorLast() const { return floorLast_; }
  const IirWeightSchedule& MapSchedule() const { return mapSchedule_; }
  const IirWeightSchedule& FloorSchedule() const { return floorSchedule_; }

 private:
  void UpdateInterval(float* row, uint32_t start, uint32_t end, uint32_t cellOfStart, std::span<const float> x,
                      float w);
  void NoiseFloorStep(uint32_t r, std::span<const float> x);

  DopplerBins mapBins_{};
  DopplerBins floorBins_{};
  DopplerBins freezeBins_{};
  DopplerBins freezeBinsInMap_{};
  bool freezeWithinMap_ = true;
  bool freezeWholeDopplerRegion_ = false;
  int32_t floorFirst_ = 0;
  int32_t floorLast_ = 0;
  float bias_ = 1.0f;
  float reference_ = 1.0f;
  LimitPair floorRelative_;
  LimitPair mapRelative_;
  LimitPair mapRatio_;
  LimitPair floorRatio_;
  IirWeightSchedule mapSchedule_;
  IirWeightSchedule floorSchedule_;
  std::vector<float> map_;
  uint32_t rowLength_ = 0;
  uint32_t positiveLength_ = 0;
  uint64_t numberOfBins_ = 0;
  float noiseFloor_ = 0.0f;
  float accumulator_ = 0.0f;
};

}  // namespace Quillon::Corvane

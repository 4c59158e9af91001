/*
 * Keeps a per-row noise map and a scalar noise floor for a Doppler spectrum, both smoothed by IIR
 * weights that decay over time. FrequenciesToBins turns frequency limits into the bin intervals
 * that Initialise takes. InitialiseRow seeds each row, then UpdateRow is called for rows 0, 1, …
 * each frame: row 0 advances both weight schedules, and the floor rows feed NoiseFloorStep, which
 * updates the floor at floorLast_. Each map row holds the positive interval's cells first, then
 * the negative interval's.
 */
#include "Nodes/NoiseMap2D/NoiseMapEstimator.hpp"

#include <algorithm>
#include <boost/numeric/conversion/cast.hpp>
#include <cmath>
#include <stdexcept>

namespace Quillon::Corvane {

namespace {

// Decibels to a linear power ratio: 10 dB gives 10, -10 dB gives 0.1.
float FromDb(float db) { return std::pow(10.0f, db / 10.0f); }

}  // namespace

// Entries 0 and 1 bound the negative side, 2 and 3 the positive side; negative frequencies land in
// the upper half of the N bins.
DopplerBins DopplerAxis::FrequenciesToBins(const std::array<float, 4>& frequencies) const {
  const float n = static_cast<float>(N);
  const float step = fs / n;
  DopplerBins bins{};
  for (size_t i = 0; i < 4; ++i) {
    float f = frequencies[i];
    // NaN falls through both comparisons: map it to the side's inner edge instead.
    if (i < 2)
      f = f >= -fs / 2.0f ? std::min(f, -step) : -fs / 2.0f;
    else
      f = f <= fs / 2.0f - step ? std::max(f, 0.0f) : fs / 2.0f - step;
    // Negative frequencies wrap by fs, and the +0.5 rounds to the nearest bin: with fs 1000 and N
    // 100, -25 Hz gives 97.5 + 0.5, so bin 98.
    const float position = (f < 0.0f ? f + fs : f) / fs * n + 0.5f;
    const float bin = position >= 0.0f ? std::trunc(position) : 0.0f;
    // -step gives position 99.5, which is capped to N - 1 here.
    bins[i] = bin >= n - 1.0f ? N - 1 : static_cast<uint32_t>(bin);
  }
  return bins;
}

void IirWeightSchedule::Configure(int32_t count, float steady, float start) {
  counter = 0;
  steadyStateCount = count;
  steadyWeight = steady;
  startWeight = start;
  weight = 0.0f;
  // Chosen so that start * base^count equals steady: start 0.5, steady 0.05 and count 10 give base
  // ≈ 0.794. The weight stays 0 until the first Step.
  base = std::pow(steady / start, 1.0f / static_cast<float>(count));
}

void IirWeightSchedule::Step() {
  // Throws when the configured count is negative.
  const auto steadyCount = boost::numeric_cast<uint64_t>(steadyStateCount);
  ++counter;
  // The first Step already gives start * base. From step `count` on, the weight is the steady one.
  weight = counter < steadyCount ? startWeight * std::pow(base, static_cast<float>(counter)) : steadyWeight;
}

void NoiseMapEstimator::Initialise(uint64_t numberOfBins, const DopplerBins& mapBins, const DopplerBins& floorBins,
                                   const DopplerBins& freezeBins, int32_t floorFirst, int32_t floorLast,
                                   bool freezeWholeDopplerRegion, const NoiseMapLimits& limits) {
  mapBins_ = mapBins;
  floorBins_ = floorBins;
  freezeBins_ = freezeBins;
  // An empty interval (start > end) stays empty after the cut, whatever the map's bounds.
  freezeWithinMap_ = true;
  // Each side's freeze interval is cut to its map interval, and the cut interval is what a frozen
  // row updates.
  for (size_t side : {size_t{0}, size_t{2}}) {
    const uint32_t start = freezeBins[side];
    const uint32_t end = freezeBins[side + 1];
    freezeBinsInMap_[side] = std::max(start, mapBins[side]);
    freezeBinsInMap_[side + 1] = std::min(end, mapBins[side + 1]);
    freezeWithinMap_ &= start > end || (start >= mapBins[side] && end <= mapBins[side + 1]);
  }
  freezeWholeDopplerRegion_ = freezeWholeDopplerRegion;
  floorFirst_ = floorFirst;
  floorLast_ = floorLast;
  bias_ = FromDb(limits.biasDb);
  reference_ = FromDb(limits.referenceDb);
  floorRelative_ = {FromDb(limits.floorRelDownDb), FromDb(limits.floorRelUpDb)};
  mapRelative_ = {FromDb(limits.mapRelDownDb), FromDb(limits.mapRelUpDb)};
  mapRatio_ = {FromDb(limits.mapRatioDownDb), FromDb(limits.mapRatioUpDb)};
  floorRatio_ = {FromDb(limits.floorRatioDownDb), FromDb(limits.floorRatioUpDb)};
  mapSchedule_.Configure(limits.mapSteadyStateCnt, limits.mapWeight, limits.mapWeight0);
  floorSchedule_.Configure(limits.floorSteadyStateCnt, limits.floorWeight, limits.floorWeight0);
  positiveLength_ = IntervalLength(mapBins[2], mapBins[3]);
  rowLength_ = positiveLength_ + IntervalLength(mapBins[0], mapBins[1]);
  numberOfBins_ = numberOfBins;
  // numberOfBins rows of rowLength_ cells, all zero until InitialiseRow.
  map_.assign(numberOfBins * rowLength_, 0.0f);
  noiseFloor_ = 0.0f;
  accumulator_ = 0.0f;
}

std::span<const float> NoiseMapEstimator::Row(uint32_t r) const {
  if (r >= numberOfBins_) throw std::out_of_range("vector::at out of range");
  return {map_.data() + size_t{r} * rowLength_, rowLength_};
}

void NoiseMapEstimator::InitialiseRow(uint32_t r, std::span<const float> x) {
  if (r >= numberOfBins_) throw std::out_of_range("vector::at out of range");
  float* row = map_.data() + size_t{r} * rowLength_;
  const float floorOfFill = bias_ * reference_;
  // x is indexed by absolute bin, so it must reach past mapBins_[1] and mapBins_[3]. The cells
  // start at bias times the input, but never below bias * reference.
  for (uint32_t i = 0; i < positiveLength_; ++i) row[i] = std::max(bias_ * x[mapBins_[2] + i], floorOfFill);
  for (uint32_t i = positiveLength_; i < rowLength_; ++i)
    row[i] = std::max(bias_ * x[mapBins_[0] + (i - positiveLength_)], floorOfFill);
  noiseFloor_ = reference_;
}

void NoiseMapEstimator::UpdateInterval(float* row, uint32_t start, uint32_t end, uint32_t cellOfStart,
                                       std::span<const float> x, float w) {
  if (start > end) return;
  // A counted loop over local copies of the limits: the stores cannot change them.
  const size_t count = size_t{end} - start + 1;
  const float* in = x.data() + start;
  float* cells = row + cellOfStart;
  const LimitPair ratio = mapRatio_;
  const LimitPair relative = mapRelative_;
  const float floor = noiseFloor_;
  const float keep = 1.0f - w;
  for (size_t i = 0; i < count; ++i) {
    const float old = cells[i];
    // The blended value is limited by mapRatio_ around the cell's old value, then by mapRelative_
    // around the current noise floor.
    cells[i] = relative.Clamp(ratio.Clamp(w * in[i] + keep * old, old), floor);
  }
}

void NoiseMapEstimator::UpdateRow(uint32_t r, std::span<const float> x, bool frozen) {
  if (r >= numberOfBins_) throw std::out_of_range("vector::at out of range");
  // Row 0 starts a frame, so the weights change once per pass over all rows.
  if (r == 0) {
    mapSchedule_.Step();
    floorSchedule_.Step();
  }
  // A frozen row skips the map entirely when the whole region freezes. Otherwise it updates only
  // the freeze intervals, cut to the map. The floor step runs either way.
  if (!(frozen && freezeWholeDopplerRegion_)) {
    const DopplerBins& bins = frozen ? freezeBinsInMap_ : mapBins_;
    float* row = map_.data() + size_t{r} * rowLength_;
    const float w = mapSchedule_.weight;
    // Cells are addressed by their place in the map intervals, which hold the freeze intervals.
    UpdateInterval(row, bins[0], bins[1], positiveLength_ + (bins[0] - mapBins_[0]), x, w);
    UpdateInterval(row, bins[2], bins[3], bins[2] - mapBins_[2], x, w);
  }
  NoiseFloorStep(r, x);
}

void NoiseMapEstimator::NoiseFloorStep(uint32_t r, std::span<const float> x) {
  const auto bin = static_cast<int64_t>(r);
  if (bin < floorFirst_ || bin > floorLast_) return;
  float negative = 0.0f;
  // The second condition ends an empty interval (start > end) before it adds anything.
  for (uint32_t b = floorBins_[0]; b <= floorBins_[1] && floorBins_[0] <= floorBins_[1]; ++b) negative += x[b];
  float positive = 0.0f;
  for (uint32_t b = floorBins_[2]; b <= floorBins_[3] && floorBins_[2] <= floorBins_[3]; ++b) positive += x[b];
  accumulator_ += negative + positive;
  if (bin != floorLast_) return;
  // Bins times rows: two bins per side over rows 3 to 5 give 12 cells.
  const float cells =
      static_cast<float>(IntervalLength(floorBins_[2], floorBins_[3]) + IntervalLength(floorBins_[0], floorBins_[1])) *
      static_cast<float>(floorLast_ - floorFirst_ + 1);
  const float mean = accumulator_ / cells;
  accumulator_ = 0.0f;
  const float wf = floorSchedule_.weight;
  // The new floor is limited by floorRatio_ around the old floor, then by floorRelative_ around
  // the reference.
  float e = wf * mean + (1.0f - wf) * noiseFloor_;
  e = floorRatio_.Clamp(e, noiseFloor_);
  e = floorRelative_.Clamp(e, reference_);
  noiseFloor_ = e;
}

}  // namespace Quillon::Corvane

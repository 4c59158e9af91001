#pragma once
// What the IIR static removal nodes share: the running-mean filter step, the start-up ramp of its
// coefficient, and the refusals of frames their means were not set up for. Reading the baseband
// arrays they filter is Nodes/RadarSupport/RadarFrames.hpp.
//
// Every float of a frame's baseband data is one lane with its own running mean m:
//   g = (c + 1) / 2;  y = (x - m) * g;  m = (1 - c) * x + c * m
// a first-order DC blocker along slow time (zero gain for a constant lane, unit gain at half the
// frame rate).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Serialization {
struct ParameterSection;
}

namespace Quillon::Corvane {

// The coefficient starts high-pass-fast and settles: frame k (1-based) of the first N frames uses
// target^(N / k), every later frame the target. The counter is never reset, not even when a node
// zeroes its means again.
struct DcCoefficientRamp {
  uint64_t counter = 0;
  int32_t steadyStateCount = 0;  // N
  float coefficient = 0.0f;      // c, the value the next filter step uses
  float target = 0.0f;

  // Once per processed frame, before the filter step.
  void Step();
};

namespace StaticRemoval {

// y may alias x (in place); means.size() must equal x.size().
void FilterStep(std::span<const float> x, std::span<float> means, float c, float* y);

// The static part itself: m = (1 - c) x + c m, written to y.
void DcOutputStep(std::span<const float> x, std::span<float> means, float c, float* y);

// The node's two common keys, element 0 each, from one section; values of another type are ignored.
// A DCEstimationSmoothCoeff outside 0 .. 1 is refused naming `who`, the node (KeyLimits.hpp).
void ReadSmoothingKeys(const Serialization::ParameterSection* section, float& smoothCoeff, int32_t* steadyStateCount,
                       std::string_view who);

// Refuses a frame whose channels or bins differ from the ones the means were sized for.
void CheckWrenSize(size_t channels, size_t bins, size_t initChannels, size_t initBins, const char* nodeName,
                   uint32_t nodeId);

// Refuses a Tx index that has no block of means.
void CheckTxIndex(size_t txIndex, size_t blockCount, const char* nodeName, uint32_t nodeId);

}  // namespace StaticRemoval

}  // namespace Quillon::Corvane

#pragma once
// What the IIR static removal nodes share: the running-mean filter step, the start-up ramp of its
// coefficient, and reading (and refusing) the baseband arrays they filter.
//
// Every float of a frame's baseband data is one lane with its own running mean m:
//   g = (c + 1) / 2;  y = (x - m) * g;  m = (1 - c) * x + c * m
// a first-order DC blocker along slow time (zero gain for a constant lane, unit gain at half the
// frame rate).
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"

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
void ReadSmoothingKeys(const Serialization::ParameterSection* section, float& smoothCoeff, int32_t* steadyStateCount);

// Calls `read` for each of the node's sections found in the set, in order.
void ForEachSection(std::span<const uint8_t> parameterSet, std::span<const SectionRef> sections,
                    const std::function<void(const Serialization::ParameterSection*)>& read);

// The range information of the parent's state changes (invalid when none).
RangeInfo ReadRecordRangeInfo(FrameRecord& record);

// The Float BBIQ array of the parent's frame, writable: the in-place nodes change the values inside
// the parent's record (its buffer is the record's own). Absent: FlowProcessError `missingText`.
struct BbiqArray {
  std::span<const uint16_t> shape;
  std::span<float> data;
};
BbiqArray ReadBbiq(FrameRecord& record, uint32_t signalSemantic, const char* missingText);

// "<node> node <id>: " for the texts of the refusals this family adds.
std::string Prefix(const char* nodeName, uint32_t nodeId);

// Refuses a Tarn array that is not [2, NumberOfBins] with all its values present.
void CheckTarnShape(const BbiqArray& array, uint32_t numberOfBins, const char* nodeName, uint32_t nodeId);

// Refuses a Wren array that is not [channels, 2, bins] with all its values present.
void CheckWrenShape(const BbiqArray& array, const char* nodeName, uint32_t nodeId);

// Refuses a frame whose channels or bins differ from the ones the means were sized for.
void CheckWrenSize(size_t channels, size_t bins, size_t initChannels, size_t initBins, const char* nodeName,
                   uint32_t nodeId);

// Refuses a Tx index that has no block of means.
void CheckTxIndex(size_t txIndex, size_t blockCount, const char* nodeName, uint32_t nodeId);

}  // namespace StaticRemoval

}  // namespace Quillon::Corvane

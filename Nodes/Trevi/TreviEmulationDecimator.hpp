#pragma once
// "TreviEmulationDecimator" (it logs as "BBIQFloat32Decimator"): the sensor firmware's slow-time
// integration on raw Tarn frames. Out of every DecimationFactor frames it sums the packed counters
// of the first NumFramesToDecimate, sums groups of RangeDecimFactor neighbouring bins, divides by
// (FPS / DecimationFactor) * RangeDecimFactor * NumFramesToDecimate * AdditionalDownscalingFactor
// and emits one [2, bins] float frame. Its first output carries the range geometry and its own
// decimation settings as state changes (the power-channel shuffler reads them).
// Needs its parents' frames: TreviEmulationDecimator.
// Reads its first listed section only: TreviEmulationDecimator.
//
//   key (own section)            type    default  valid
//   DecimationFactor             Int32   1        >= 1
//   RangeDecimFactor             Int32   2        != 0; must divide the number of bins
//   NumFramesToDecimate          Int32   1        >= 1 (the divisor uses it even above the factor)
//   AdditionalDownscalingFactor  Float   1.0
//   ChipTarn.BytesPerCounter     Int32   0        1 .. 8
//   ChipTarn.FPS                 Float   0        0 makes every output infinite (a Warning)
//
// Input: SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_BYTES Binary [bins, 2, BytesPerCounter],
// little-endian two's-complement counters; the first frames must bring the range section.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/ChipSettingsCheck.hpp"

namespace Quillon::Corvane {

namespace TreviEmulationIds {
constexpr uint32_t kDecimatorType = 0x572E026Fu;    // stored id of "TreviEmulationDecimator"
constexpr uint32_t kShufflerType = 0xA6B437EEu;     // stored id of "TreviEmulationPowerChannelShuffler"
constexpr uint32_t kSectionChipTarn =
    RadarSemantics::kSectionChipTarn;               // stored id of "ChipTarn" (its name hashes to 0x7F1BA508)
constexpr uint32_t kArrayBbiqBytes = RadarSemantics::kArrayBbiqBytes;
constexpr uint32_t kArrayBbiqZorb = RadarSemantics::kArrayBbiqZorb;
constexpr uint32_t kSectionDecimation = 0xFFB04BC9u;  // DecimationFactor, NumFramesToDecimate
}  // namespace TreviEmulationIds

class TreviEmulationDecimator : public FlowNode {
 public:
  explicit TreviEmulationDecimator(uint32_t nodeId);

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  int32_t DecimationFactor = 1;
  int32_t RangeDecimFactor = 2;
  int32_t NumFramesToDecimate = 1;
  float AdditionalDownscalingFactor = 1.0f;
  float RangeOffset = -0.45f;
  float BinLength = 0.1129f;
  uint32_t NumberOfBins = 0;
  int32_t BytesPerCounter = 0;
  float FPS = 0.0f;

 private:
  bool AdoptRangeInfo(FrameRecord& parent);
  void ResetWindow();
  std::vector<uint8_t> BuildStateChanges();

  ChipSettingsCheck chipCheck_;  // its ChipTarn keys against the frames' chip section
  std::vector<float> accumulator_;
  std::vector<int64_t> counters_;
  int32_t windowCount_ = 0;
  int32_t outputCount_ = 0;
};

}  // namespace Quillon::Corvane

#pragma once
// "TreviEmulationPowerChannelShuffler": merges the two decimated power-channel streams of the
// emulation decimators into the detector's [2 channels, bins, 2] ZORB array. The stream that
// integrated fewer frames becomes channel 0 (on a tie, parent 1); with ReverseNormalization each
// value goes back to the firmware's integer scale: x * integration * 1.16 for channel 0,
// y * integration / 234.42 for channel 1, rounded half away from zero.
// Needs its parents' frames: TreviEmulationPowerChannelShuffler.
// Reads its first listed section only: TreviEmulationPowerChannelShuffler.
//
//   key                             type      default   valid
//   ChipTarn.DACRange               Int32[2]  0, 2047   logged only
//   ChipTarn.Iterations             Int32     0         0 never gets ready (a Warning)
//   ChipTarn.PulsesPerStep          Int32     0         0 never gets ready (a Warning)
//   RangeDecimFactor (own section)  Int32     0         != 0; must divide the number of bins
//   ReverseNormalization            Bool      false
//
// The integration of each stream (NumFramesToDecimate * PulsesPerStep * Iterations * 1024) is
// learnt once, from the state changes of the decimators' first output frames.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/RadarSupport/ChipSettingsCheck.hpp"

namespace Quillon::Corvane {

class TreviEmulationPowerChannelShuffler : public FlowNode {
 public:
  explicit TreviEmulationPowerChannelShuffler(uint32_t nodeId);

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  bool ScanStateChanges(std::span<FrameRecord> records, std::span<const uint32_t> inputs);

  std::array<int32_t, 2> DACRange{0, 2047};
  int32_t Iterations = 0;
  int32_t PulsesPerStep = 0;
  int32_t RangeDecimFactor = 0;
  bool ReverseNormalization = false;
  std::array<int32_t, 2> FramesPerParent{0, 0};
  std::array<float, 2> IntegrationPerParent{0.0f, 0.0f};
  int32_t First = -1;
  int32_t Second = -1;
  bool Ready = false;

 private:
  ChipSettingsCheck chipCheck_;  // its ChipTarn keys against the frames' chip section
  std::array<std::vector<float>, 2> channels_;
};

}  // namespace Quillon::Corvane

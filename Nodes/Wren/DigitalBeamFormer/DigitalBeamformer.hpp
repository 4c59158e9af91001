#pragma once
// "DigitalBeamformer": one beam per multi-channel baseband frame, the complex weighted sum of the
// recorded receive channels with the weights of the transmitter that fired.
// Needs its parents' frames: DigitalBeamformer.
//
//   key            type     default  valid
//   channel_count  Int32    0        rows of the steering tables, one per transmitter
//   SteeringEnable Int32    0        kept only
//   BeamIndex      Int32    0        reported in every output frame
//   SteeringPhase  Float[]  empty    at most 4, degrees, laid out [transmitter][channel]
//   SteeringAmp    Float[]  empty    at most 4, same layout; empty: 1.0 for every phase entry
//
// The tables are turned into weights (real parts in SteeringPhase, imaginary parts in SteeringAmp)
// once, when the first range information arrives; values set later are used as weights as they
// stand. Until then every frame is dropped (Break). The weight of recorded channel c for
// transmitter t is entry t K + c, K the frame's channel count; tables shorter than
// channel_count x K are refused.
//
// Input: SIGNAL_SEMANTIC_RADAR_WREN with BBIQ Float [K, 2, NumberOfBins] and the masks. Output:
// SIGNAL_SEMANTIC_RADAR_TARN with the masks copied, BBIQ Float [2, NumberOfBins] (I row, Q row) and
// ARRAY_SEMANTIC_BEAMINDEX Int32 [1]; the first output frame carries the range information.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/RangeInfoWait.hpp"

namespace Quillon::Corvane {

namespace BeamSemantics {
constexpr uint32_t ARRAY_SEMANTIC_BEAMINDEX = 0xA8BDF56Eu;
}

class DigitalBeamformer : public FlowNode {
 public:
  static constexpr size_t MaxWeights = 4;

  explicit DigitalBeamformer(uint32_t nodeId) : FlowNode(nodeId) {}
  ~DigitalBeamformer() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  std::span<const float> SteeringPhase() const { return SteeringPhase_; }
  std::span<const float> SteeringAmp() const { return SteeringAmp_; }

 private:
  void Initialise(size_t channels);

  bool initialised_ = false;
  bool rangeWritten_ = false;
  RangeInfo rangeInfo_;
  RangeInfoWait rangeWait_;  // says once that no frame brought the range information yet
  int32_t channel_count = 0;
  int32_t BeamIndex = 0;
  int32_t SteeringEnable = 0;
  std::vector<float> SteeringPhase_;
  std::vector<float> SteeringAmp_;
};

}  // namespace Quillon::Corvane

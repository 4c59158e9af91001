#pragma once
// "mtiPostScaling", "mtiPostScaling_16" ... "mtiPostScaling_4096": an MTI filter h along slow time
// (the taps "StaticRemovalInplace_MTI" applies) weights Doppler bin k of the N-point FFT by
// G[k] = |DFT_N(h)[k]|^2. These nodes divide that weighting out of the range-Doppler power, in place
// in their parent's frame (give them processInplace): every Doppler row, and with
// OutputRangeDoppler2D the fft-shifted map rows, are multiplied by s[k] = 1 / G[k]. Near zero
// Doppler, where G vanishes, s is capped: bins 0..K and N-K..N-1 take s[K] (K = 0: bin 0 takes
// s[1]; K < 0: no cap). The template argument fixes the FFT size a member accepts (0: any supported
// size); N is the length of the first frame's row.
// Need their parents' frames: mtiPostScaling, mtiPostScaling_1024, mtiPostScaling_128, mtiPostScaling_16,
// mtiPostScaling_2048, mtiPostScaling_256, mtiPostScaling_32, mtiPostScaling_4096, mtiPostScaling_512,
// mtiPostScaling_64.
//
//   key                          type        default  meaning
//   MtiFilterMaxIndexSaturation  Int32       0        K, below N / 2
//   MTIFilterCoeffsVec           Float[1..4] -        the MTI taps h
//   OutputRangeDoppler2D         Bool        false    also rescale the map (every frame)
// K and the taps are taken at the first frame; the scale is fixed from then on. A member of fixed size
// refuses a K of N / 2 or more as soon as its parameter sets are all in (at load).
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/NodeParameterDelivery.hpp"
#include "Nodes/RadarSupport/RegisterParameterAdapter.hpp"

namespace Quillon::Corvane {

template <uint32_t N>
class MTIPostScalingNode : public FlowNode, public RegisterParameter::Adapter, public DeliveredParametersCheck {
 public:
  static constexpr size_t MaxTaps = 4;

  explicit MTIPostScalingNode(uint32_t nodeId) : FlowNode(nodeId) {}
  ~MTIPostScalingNode() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  // A fixed-size member: a saturation index K of N / 2 or more.
  void CheckDeliveredParameters() const override;

  // The scale for an FFT of `fftSize` points, once.
  void initialise(uint32_t fftSize);

  bool IsInitialised() const { return initialised_; }
  std::span<const float> Scale() const { return scale_; }

  bool OutputRangeDoppler2D = false;
  int32_t MtiFilterMaxIndexSaturation = 0;
  std::vector<float> MTIFilterCoeffsVec;

 private:
  [[noreturn]] void RefuseSaturation(uint32_t fftSize) const;

  std::vector<float> scale_;
  bool initialised_ = false;
};

}  // namespace Quillon::Corvane

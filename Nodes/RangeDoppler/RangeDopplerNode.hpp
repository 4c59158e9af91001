#pragma once
// "rangeDoppler", "rangeDoppler_16" ... "rangeDoppler_4096": the Doppler spectrum of one range bin's
// slow-time sequence (as "frameStorageBuffer" emits them), one row per input frame, and on request
// the fft-shifted range x Doppler map of a whole sweep, emitted with the row of the last range bin.
// The template argument fixes the FFT size a member accepts (0: any supported size, chosen at run
// time).
// Need their parents' frames: rangeDoppler, rangeDoppler_1024, rangeDoppler_128, rangeDoppler_16,
// rangeDoppler_2048, rangeDoppler_256, rangeDoppler_32, rangeDoppler_4096, rangeDoppler_512, rangeDoppler_64.
//
//   key                   type   unit  default  valid
//   FFTwinType            Int32  -     0        0 rectangular, 1 Hann, 2 Hann-box
//   HannboxPercent        Float  %     0        0 .. 100, flat share of the Hann-box window
//   EnableDCRemoval       Bool   -     false    subtract the window-weighted mean of I and of Q
//   NormalizationFactor   Float  -     1.0      samples are scaled by NormalizationFactor / window sum
//   Convert2Pwr           Bool   -     true     emit re^2 + im^2 instead of (re, im)
//   OutputRangeDoppler2D  Bool   -     false    gather the sweep's rows and emit the map
// and from the range-Doppler section (RangeDopplerHelper): NumFramesInPD (window length L) and
// FFTSize (16, 32, ..., 4096), both fixed by the first frame.
//
// Window, FFT size and buffers are fixed at the first frame; EnableDCRemoval, Convert2Pwr and
// OutputRangeDoppler2D act on each frame. A member of fixed size refuses another FFTSize as soon as
// the node's parameter sets are all in (at load), naming the value. A later set that changes
// FFTSize or NumFramesInPD is refused whole: a configuration set with FlowConfigurationError, a
// published set with a Warning (the run goes on with the sizes of the first frame). Map rows are
// placed by range-bin index into a zero-filled [count, row] map, so the map always holds as many
// rows as its shape states.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/NodeParameterDelivery.hpp"
#include "Nodes/RadarSupport/ChipSettingsCheck.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

template <uint32_t N>
class RangeDopplerNode : public FlowNode, public DeliveredParametersCheck {
 public:
  static constexpr uint32_t MaxFFTSize = 4096;

  explicit RangeDopplerNode(uint32_t nodeId) : FlowNode(nodeId) {}
  ~RangeDopplerNode() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  // A fixed-size member: an FFTSize given in its range-Doppler section other than N.
  void CheckDeliveredParameters() const override;

  // First-frame set-up for `count` range bins per sweep.
  void initialise(int64_t count);

  // X[i] = ((I[i] - mI) * c * w[i], (Q[i] - mQ) * c * w[i]) with the w-weighted means mI, mQ,
  // c = normalization / windowSum; written interleaved into `out`.
  static void WindowWithDCRemoval(std::span<const float> i, std::span<const float> q, std::span<const float> window,
                                  float windowSum, float normalization, float* out);

  std::span<const float> Window() const { return window_; }
  bool IsInitialised() const { return initialised_; }

 private:
  void Transform(std::span<const float> i, std::span<const float> q, uint32_t fftSize);
  void PlaceMapRow(size_t index, size_t rowLength);
  void ZeroRowsNotPlaced(size_t rowLength);
  [[noreturn]] void RefuseFftSize(int64_t fftSize) const;

  RangeInfo rangeInfo_;
  uint64_t rangeBinCount_ = 0;
  RangeDopplerHelper helper_;
  ChipSettingsCheck chipCheck_;  // [ChipTarn] of its parameters against the frames' chip section
  bool EnableDCRemoval = false;
  bool OutputRangeDoppler2D = false;
  std::vector<float> mapRows_;   // [count, mapRowLength_]; rows not placed this sweep are zeroed when the map goes
  std::vector<bool> rowPlaced_;  // per range bin, this sweep
  std::vector<float> spectrum_;  // 2 x FFTSize, interleaved (re, im); powers in the first FFTSize
  std::vector<float> window_;
  int32_t FFTwinType = 0;
  float HannboxPercent = 0.0f;
  float windowSum_ = 0.0f;
  float NormalizationFactor = 1.0f;
  bool Convert2Pwr = true;
  bool rangeInfoSentWithRows_ = false;
  bool rangeInfoSentWithMap_ = false;
  bool initialised_ = false;
  uint32_t fftSize_ = 0;           // as at the first frame
  uint32_t framesInPD_ = 0;        // as at the first frame
  size_t mapRowLength_ = 0;        // floats per map row of the sweep being gathered
  bool mapHoldsRows_ = false;      // a row was placed since the map was last cleared
  RangeBinFrameLayout rowLayout_;  // of the row frames, while their kind stays
  bool rowLayoutPower_ = false;
};

extern template class RangeDopplerNode<0>;
extern template class RangeDopplerNode<16>;
extern template class RangeDopplerNode<32>;
extern template class RangeDopplerNode<64>;
extern template class RangeDopplerNode<128>;
extern template class RangeDopplerNode<256>;
extern template class RangeDopplerNode<512>;
extern template class RangeDopplerNode<1024>;
extern template class RangeDopplerNode<2048>;
extern template class RangeDopplerNode<4096>;

}  // namespace Quillon::Corvane

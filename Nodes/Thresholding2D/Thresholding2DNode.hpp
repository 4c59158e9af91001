#pragma once
// "thresholding2D": range bin by range bin, the Doppler power row of a range-Doppler node against
// the noise row of a noise-map node. Cells whose power-to-noise ratio is not below the range's
// threshold are detections; each bin keeps its strongest MaxNumDetsPerRangeBin, the frame its first
// MaxNumDetections kept (the strongest of each bin). One frame per range bin
// (SIGNAL_SEMANTIC_THRESHOLDED) lists them strongest first as rows (range bin, Doppler bin centred
// on FFTSize/2, power, noise), for "cluster2D". Storage is fixed: 60 detection records, a heap of
// 61, 300 range bins of thresholds.
// Needs its parents' frames: thresholding2D.
//
//   key                    type         default  meaning
//   ThSNR_dB               Float[2..10] -        threshold in dB at the ranges of RangeVec
//   RangeVec               Float[2..10] -        m (absolute); the curve is linear between the
//                                                points and extends the end segments
//   Stride_Doppler         Int32        1        step between tested Doppler bins, at least 1
//   Stride_Range           Int32        1        only bins that are multiples of it are tested
//   MaxNumDetsPerRangeBin  Int32        0        detections kept per range bin (0 keeps none)
//   MaxNumDetections       Int32        0        detections kept per frame (0 keeps none)
//   RangeMinMax            Float[2]     -        read, no effect (the window is -999.9 .. 999.9 m)
// plus FFTSize from the range-Doppler section. The threshold table is built at the first frame
// carrying range information.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/ChipSettingsCheck.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"

namespace Quillon::Corvane {

class Thresholding2DNode : public FlowNode {
 public:
  static constexpr size_t MaxPoints = 10;
  static constexpr size_t PoolSize = 60;
  static constexpr size_t HeapCapacity = 61;
  static constexpr size_t MaxTableBins = 300;
  static constexpr uint32_t SignalThresholded = RadarSemantics::kSignalThresholded;  // Fnv1a32("thresholding2D")
  static constexpr uint32_t ArrayThresholdingList = RadarSemantics::kArrayThresholdingList;

  struct Detection {
    int16_t rangeBin = 0;
    int16_t dopplerBin = 0;
    float power = 0.0f;
    float noise = 0.0f;
  };

  explicit Thresholding2DNode(uint32_t nodeId) : FlowNode(nodeId) {}
  ~Thresholding2DNode() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  bool IsInitialised() const { return initialised_; }
  std::span<const float> ThresholdTable() const { return {table_.data(), tableSize_}; }
  std::array<int32_t, 2> RangeWindow() const { return {firstBin_, lastBin_}; }
  // Detections the pool could not hold since set-up (not reported in frames).
  uint64_t LostDetections() const { return lost_; }

  std::vector<float> ThSNR_dB;
  std::vector<float> RangeVec;
  std::array<float, 2> RangeMinMax{};
  int32_t Stride_Range = 1;
  int32_t Stride_Doppler = 1;
  int32_t MaxNumDetections = 0;
  int32_t MaxNumDetsPerRangeBin = 0;

 private:
  void Initialise();
  void Detect(int32_t rangeBin, std::span<const float> power, std::span<const float> noise,
              std::span<const uint32_t> dopplerIndex);
  void WriteFrame(FrameRecord& own, uint32_t sequenceNumber, uint64_t timestamp, int32_t rangeBin);

  RangeDopplerHelper rangeDopplerHelper_;
  ChipSettingsCheck chipCheck_;  // [ChipTarn] of its parameters against the frames' chip section
  RangeInfo rangeInfo_;
  bool initialised_ = false;
  bool rangeInfoWritten_ = false;
  uint32_t fftSize_ = 0;
  int32_t firstBin_ = 0;
  int32_t lastBin_ = -1;
  std::array<float, MaxTableBins> table_{};
  size_t tableSize_ = 0;

  std::array<Detection, PoolSize> pool_{};
  std::array<uint8_t, PoolSize> freeList_{};  // indices of free records, used as a stack
  size_t freeCount_ = 0;
  std::array<uint8_t, HeapCapacity> heap_{};  // min-heap of record indices by power
  size_t heapSize_ = 0;
  std::array<uint8_t, PoolSize> list_{};  // this bin's detections, strongest first
  size_t listSize_ = 0;
  int32_t keptInFrame_ = 0;
  uint64_t lost_ = 0;
  std::array<float, PoolSize * 4> rows_{};
};

}  // namespace Quillon::Corvane

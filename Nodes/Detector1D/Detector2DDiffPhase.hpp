#pragma once
// "Detector2DDiffPhase": range peaks of multi-channel baseband frames ([channels, 2, bins], channel
// 0 the angle-phase channel, channel 1 the Tx lag product on Tx2 frames) with an angle of arrival
// from the phase of a per-bin exponential average, and optionally a Doppler frequency from the
// phase between the averages of the two transmitters.
// Needs its parents' frames: Detector2DDiffPhase.
//
//   key                               type     unit  default  range
//   RangeOffset                       Float    m     0.0      range of bin 0
//   BinLength                         Float    m     0.0      range step per bin
//   RangeDecimation                   Int32    -     1        kept, no effect
//   OutputMessageOnLastTxChannel      Bool     -     false    output only on the last Tx channel's frames
//   TxFrameDiff_s                     Float    s     0.0      time between the two Tx frames; not 0 with
//                                                             EnableDiffDoppler
//   ElementDistance                   Float    m     0.0205   Rx element spacing; finite, not 0
//   WeightDiffPhaseAccumulator        Float    -     0.0      weight of the previous average
//   EnableDiffDoppler                 Bool     -     false    Doppler average and estimate; fixed on the
//                                                             first frame, needs 2 channels
//   WeightDopplerDiffPhaseAccumulator Float    -     0.0      weight of the previous Doppler average
//   MaxNumDetections                  Int32    -     0        0..10, cap of the merged list
//   MaxNumInternalDetections          Int32    -     0        0..10, cap of the peak search (raised to
//                                                             MaxNumDetections)
//   SecondPeakFinder                  Bool     -     false    merge peaks that lie close in range
//   RangeInterval2ndPeak              Float    m     0.0      range window of the merge
//   PwrDiff2ndPeak_dB                 Float    dB    0.0      least power of a merged peak, relative
//   OutputTag                         UInt32   -     0        tag of every output frame (0x.. or a
//                                                             non-negative integer in a parameter
//                                                             file; other types ignored, warned)
//   InputTxRxSet                      Int32    -     0        TxRx set of the input (at build-up)
//   ThrRangeVec                       Float[]  m     empty    at least 2 points, ascending
//   ThresholdLevelAdjustment_dB       Float    dB    0.0      added to every ThrSNR_dB point
//   ThrSNR_dB                         Float[]  dB    empty    at least as many points as ThrRangeVec
//   MaxAbsNoiseFloorVal_dB            Float    dB    0.0      noise floor of every bin
//
// The first frame fixes the bin count, the per-bin tables and the detection settings; a frame of
// another bin count is refused. Output: SIGNAL_SEMANTIC_CLUSTER with ARRAY_SEMANTIC_DETECTION_2D
// [n, 6] (range m, Doppler Hz, angle rad, power, noise floor, phase rad), the detection profile
// [4, bins] and the power per bin [1 or 2, bins]; tag OutputTag, the input's state changes.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"

namespace Quillon::Serialization {
struct ParameterSection;
}

namespace Quillon::Corvane {

namespace DetectionSemantics {
constexpr uint32_t ARRAY_SEMANTIC_DETECTION_2D = RadarSemantics::kArrayDetection2D;
constexpr uint32_t ARRAY_SEMANTIC_DETECTION_PROFILE = RadarSemantics::kArrayDetectionProfile;
constexpr uint32_t ARRAY_SEMANTIC_POWER_PER_BIN = RadarSemantics::kArrayPowerPerBin;
}  // namespace DetectionSemantics

class Detector2DDiffPhase : public FlowNode {
 public:
  static constexpr size_t MaxDetections = 10;
  static constexpr size_t DetectionColumns = 6;

  struct Settings {
    float RangeOffset = 0.0f;
    float BinLength = 0.0f;
    int32_t RangeDecimation = 1;
    bool OutputMessageOnLastTxChannel = false;
    float TxFrameDiff_s = 0.0f;
    float ElementDistance = 0.0205f;  // bits 0x3CA7EF9E
    float WeightDiffPhaseAccumulator = 0.0f;
    bool EnableDiffDoppler = false;
    float WeightDopplerDiffPhaseAccumulator = 0.0f;
    int32_t MaxNumDetections = 0;
    int32_t MaxNumInternalDetections = 0;
    bool SecondPeakFinder = false;
    float RangeInterval2ndPeak = 0.0f;
    float PwrDiff2ndPeak_dB = 0.0f;
    uint32_t OutputTag = 0;
    int32_t InputTxRxSet = 0;
    std::vector<float> ThrRangeVec;
    float ThresholdLevelAdjustment_dB = 0.0f;
    std::vector<float> ThrSNR_dB;
    float MaxAbsNoiseFloorVal_dB = 0.0f;
  };

  explicit Detector2DDiffPhase(uint32_t nodeId) : FlowNode(nodeId), helper_(nodeId) {}
  ~Detector2DDiffPhase() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  const Settings& GetSettings() const { return settings_; }

 private:
  // What the first frame fixes; later parameter sets do not reach it.
  struct Module {
    int32_t maxDetections = 0;
    int32_t maxInternalDetections = 0;
    float elementDistance = 0.0205f;
    bool secondPeak = false;
    float window = 0.0f;
    float powerRatio = 1.0f;
    bool doppler = false;
    float txFrameDiff = 0.0f;
  };

  void ReadSection(const Serialization::ParameterSection* section, Settings& next) const;
  // The refusals of settings that cannot work, checked at build-up and again on the first frame.
  void CheckSettings() const;
  void Initialise(size_t bins, size_t channels);
  void FindPeaks(size_t bins);
  void MergePeaks();

  Settings settings_;
  WrenBBFrameHelper helper_;

  bool initialised_ = false;
  uint32_t bins_ = 0;
  Module module_;
  std::vector<float> main_;     // [I row, Q row] of the average of channel 0
  std::vector<float> doppler_;  // [I row, Q row] of the average of channel 1 on Tx2 frames
  std::vector<float> power_;    // bins, then bins of the Doppler-product power
  std::vector<float> range_;
  std::vector<float> factor_;
  std::vector<float> noise_;
  float noiseFloor_ = 1.0f;
  std::vector<float> profile_;  // 4 x bins
  // Detections of six floats each, one after the other.
  std::array<float, MaxDetections * DetectionColumns> internal_{};
  size_t internalCount_ = 0;
  std::array<float, MaxDetections * DetectionColumns> merged_{};
  size_t mergedCount_ = 0;
  std::vector<uint8_t> stateChanges_;  // the input's, kept while the output is written
};

}  // namespace Quillon::Corvane

#pragma once
// "Detector1D": the power of each range bin of a single-channel baseband frame ([2, NumberOfBins] of
// the range information, I row then Q row; a frame of other bins is refused) against a
// range-dependent threshold, interpolated from one row of a (range, threshold) table picked by
// SensitivityLevel. Bins above it become cluster rows [0, range, 0, 0, 0, 0, 0, power, 0, 0] by a
// local-peak rule with a cap, or by M-of-N over the last N bins of the frame. Bins from 0 m up to
// 999.9 m are examined.
// Needs its parents' frames: Detector1D.
//
//   key                         type       unit  default  range
//   UseNormalization            Bool       -     false    multiply the power by NormalizationFactor
//   NormalizationFactor         Float      -     1.0
//   MaxNumDetections            Int32      -     0        kept, no effect
//   MaxNumClusters              Int32      -     0        peak rule: at most this many rows a frame
//   EnableDebug                 Bool       -     false    kept, no effect
//   NumFramesBeforeOutputStart  Int32      -     0        frames without output, counted from the
//                                                         first frame with range information
//   SensitivityLevel            Int32      -     1        1-based table row; <= 0 selects row 1
//   MNLogicEnabled              Bool       -     false    M-of-N rule instead of the peak rule
//   M                           Int32      -     1        <= N
//   N                           Int32      -     1        0..5
//   TPower_dB                   Float[]    dB    none     [points] or [rows, points], <= 10 x 10
//   TRange_m                    Float[]    m     none     same shape as TPower_dB
//
// Output: SIGNAL_SEMANTIC_CLUSTER with the node id and ARRAY_SEMANTIC_CLUSTER_PD1 [rows, 10]; the
// first output frame carries the input's range information.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/RangeInfoWait.hpp"

namespace Quillon::Serialization {
struct ParameterSection;
}

namespace Quillon::Corvane {

class Detector1D : public FlowNode {
 public:
  static constexpr size_t MaxTableRows = 10;
  static constexpr size_t MaxTablePoints = 10;
  static constexpr size_t RingCapacity = 5;
  static constexpr size_t ClusterColumns = 10;
  // The far end of the examined interval, 999.9 m (bits 0x4479F99A).
  static constexpr float MaxRange = 999.9f;

  explicit Detector1D(uint32_t nodeId) : FlowNode(nodeId) {}
  ~Detector1D() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  // After initialisation: the examined bins and the per-bin tables (bins 0 .. upper).
  int32_t LowerBin() const { return lower_; }
  int32_t UpperBin() const { return upper_; }
  std::span<const float> BinThresholds() const { return binThreshold_; }
  std::span<const float> BinRanges() const { return binRange_; }

  using Table = std::array<std::array<float, MaxTablePoints>, MaxTableRows>;
  // What the parameter sets give; a refused set leaves all of it as it was.
  struct Settings {
    bool UseNormalization = false;
    float NormalizationFactor = 1.0f;
    uint32_t MaxNumDetections = 0;
    uint32_t MaxNumClusters = 0;
    bool EnableDebug = false;
    uint32_t NumFramesBeforeOutputStart = 0;
    int32_t SensitivityRow = 0;  // 0-based
    bool MNLogicEnabled = false;
    int32_t M = 1;
    int32_t N = 1;
    Table thresholdsDb{};
    Table rangesM{};
    size_t tableRows = 0;
    size_t tablePoints = 0;
  };
  const Settings& GetSettings() const { return settings_; }

 private:
  void initialise();
  int32_t RangeToBin(float metres) const;
  void Detect(std::span<const float> power);
  void Push(uint8_t decision);
  uint32_t RecentOnes(uint32_t n) const;

  void ReadSection(const Serialization::ParameterSection* section, Settings& next) const;

  Settings settings_;

  RangeInfo rangeInfo_;
  RangeInfoWait rangeWait_;  // says once that no frame brought the range information yet
  int32_t lower_ = 0;
  int32_t upper_ = -1;
  std::vector<float> binThreshold_;
  std::vector<float> binRange_;
  std::array<uint8_t, RingCapacity> ring_{};
  size_t ringWrite_ = 0;
  size_t ringCount_ = 0;
  std::vector<float> power_;
  std::vector<float> rows_;
  int32_t rowCount_ = 0;
  // Fixed at initialisation, so later parameter sets do not reach the detection.
  uint32_t maxClusters_ = 0;
  bool mnLogic_ = false;
  int32_t m_ = 1;
  uint32_t n_ = 1;
  int64_t frameCounter_ = 0;
  bool rangeInfoWritten_ = false;
};

}  // namespace Quillon::Corvane

#pragma once
// "frameConfigurator" and "identity": forward their parent's frames; in manual mode the first frame
// is rebuilt with the configured range information in its state changes.
// Pass their input on: frameConfigurator, identity (as a root, the tick frame; in manual mode the first
// one fails, being no baseband frame).
// Read their first listed section only: frameConfigurator, identity.
//
// Parameters (the section of the first section reference; for a published set its first section):
//
//   key              type   unit  default  valid
//   UseManualConfig  Bool   -     false    rewrite the first frame with the range information
//   RangeBins        Int32  bins  0        1..300: number of range bins
//   RangeOffset      Float  m     0        finite: range of the first bin
//   BinLength        Float  m     0        finite, and > 0 for the manual rewrite: range step per bin
//
// RangeBins, RangeOffset and BinLength must all have been given in one call before the first frame
// (in both modes), else the first Process throws FlowConfigurationError "FrameConfigurator:
// Incomplete configuration. RangeBins, RangeOffset and BinLength must all be set.".
//
// Manual mode, first frame: SIGNAL_SEMANTIC_RADAR_TARN with one ARRAY_SEMANTIC_BBIQ_FLOAT32 Float
// [2, RangeBins] holding the first RangeBins values of each row of the parent's [2, B] array
// (B >= RangeBins), the parent's sequence number and time stamp, and the range information
// (DecimationFactor 1) as state changes. Every later frame is forwarded unchanged.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"

namespace Quillon::Corvane {

class FrameConfigurator : public FlowNode {
 public:
  static constexpr int32_t MaxRangeBins = 300;

  explicit FrameConfigurator(uint32_t nodeId) : FlowNode(nodeId) {}
  ~FrameConfigurator() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  bool UsesManualConfig() const { return useManualConfig_; }
  const RangeInfo& GetRangeInfo() const { return rangeInfo_; }

 private:
  void WriteConfiguredFrame(std::span<FrameRecord> records, uint32_t parent, uint32_t dataSlot);

  bool useManualConfig_ = false;
  RangeInfo rangeInfo_;
  bool done_ = false;
  std::vector<float> samples_;  // the rebuilt frame's values, at most 2 x MaxRangeBins
};

}  // namespace Quillon::Corvane

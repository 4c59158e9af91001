#pragma once
// "SingleFrequencyEstimatorDiffPhase" (in place), on multi-channel baseband frames [2, 2, bins]:
// channel 0 becomes Rx1 conj(Rx2) per bin, whose phase is the angle-of-arrival phase; with
// EnableDiffDoppler, channel 1 of a Tx2 frame becomes the lag product of the latest Tx1 frame and
// this one, summed over both receivers, whose phase is the Doppler step between the two frames.
// Needs its parents' frames: SingleFrequencyEstimatorDiffPhase.
//
//   key                       type   unit  default  range
//   InputTxRxSet              Int32  -     0        TxRx set of the input (at build-up); with
//                                                   EnableDiffDoppler it must use both transmitters
//   EnableDiffDoppler         Bool   -     false    compute the Tx1-to-Tx2 lag product
//   SupportedModePresetIndex  Int32  -     0        the mode preset in which the node works
//
// A "ModeChange" section (ModePresetIndex) in any parameter set or in an input frame's state
// changes sets the current mode preset; outside the supported one frames are left alone (Break).
// The first diff-Doppler frame fixes the bin count of the frame store; other bin counts are refused.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"

namespace Quillon::Corvane {

class SingleFrequencyEstimatorDiffPhase : public FlowNode {
 public:
  explicit SingleFrequencyEstimatorDiffPhase(uint32_t nodeId) : FlowNode(nodeId), helper_(nodeId) {}
  ~SingleFrequencyEstimatorDiffPhase() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  int32_t ModePresetIndex() const { return modePresetIndex_; }

 private:
  void ReceivePhaseDifference(float* frame, size_t bins) const;
  void TxLagProduct(float* frame, size_t bins) const;

  int32_t inputTxRxSet_ = 0;
  int32_t modePresetIndex_ = 0;
  int32_t supportedModePresetIndex_ = 0;
  bool enableDiffDoppler_ = false;
  bool storeReady_ = false;
  // Two blocks, one per Tx index, each one raw frame: channel 0 I, Q, channel 1 I, Q.
  std::vector<float> store_;
  size_t storeBins_ = 0;
  uint32_t usedTx_ = 0;  // bit t: the input set uses Tx index t
  WrenBBFrameHelper helper_;
};

}  // namespace Quillon::Corvane

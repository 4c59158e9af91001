#pragma once
// "TxChannelDecimator": passes on, byte for byte, only the multi-channel frames of one transmitter.
// Needs its parents' frames: TxChannelDecimator.
//
//   key                type   default  valid
//   tx_channel_to_use  Int32  0        0 Tx1, 1 Tx2 (a Tx mask with both bits counts as Tx2), -1 every frame
//
// Input: SIGNAL_SEMANTIC_RADAR_WREN with ARRAY_SEMANTIC_TX_MASK. A frame of another transmitter
// returns Break; a frame without a Tx mask value or with no transmitter bit is refused.
#include <cstdint>
#include <span>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class TxChannelDecimator : public FlowNode {
 public:
  explicit TxChannelDecimator(uint32_t nodeId) : FlowNode(nodeId) {}
  ~TxChannelDecimator() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  int32_t TxChannelToUse() const { return tx_channel_to_use_; }

 private:
  int32_t tx_channel_to_use_ = 0;
};

}  // namespace Quillon::Corvane

#pragma once
// "ModeController_Host": switches the multi-channel chain between mode presets 0 and 1. Baseband
// frames pass through (masks and values copied); on the first frame, and on the first frame after
// one or more presence-state toggles were published to it, the output carries a mode change in its
// state changes: section "ModeChange" with ModePresetIndex (Int32 [1]). The nodes downstream read
// it from their input frames.
// Needs its parents' frames: ModeController_Host.
//
//   key                 type   default  valid
//   StartModePresetIdx  Int32  0        the index announced on the first frame
// and from any set given (published sets included):
//   section "PresenceState":  PresenceStateToggle (Bool), true requests a toggle, false withdraws it
//
// The next index after a toggle is 1 from 0 and 0 from any other index. The input frame's own
// state changes are not forwarded. The flow must subscribe the node to published sets.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"

namespace Quillon::Corvane {

// A size-prefixed ParameterSet of semantic 0 with section "ModeChange" holding ModePresetIndex.
std::vector<uint8_t> BuildModeChangeSet(int32_t modePresetIndex);

class ModeController_Host : public FlowNode {
 public:
  explicit ModeController_Host(uint32_t nodeId) : FlowNode(nodeId), helper_(nodeId) {}
  ~ModeController_Host() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  int32_t CurrentModePresetIndex() const { return currentIndex_; }
  bool TogglePending() const { return togglePending_; }

 private:
  bool firstFrame_ = true;
  bool togglePending_ = false;
  WrenBBFrameHelper helper_;
  int32_t currentIndex_ = 0;
  int32_t startModePresetIdx_ = 0;
};

}  // namespace Quillon::Corvane

#pragma once
// "staticRemovalInplace_IIR_Wren_ulpp": in-place IIR static removal for multi-channel baseband
// frames, one block of running means per transmitter of the active TxRx set. A mode change
// ("ModeChange" / ModePresetIndex, from a parameter set or from an input frame's state changes)
// selects SupportedTxRxSets[ModePresetIndex]; the means restart at zero when the node
// (re-)initialises, the coefficient ramp keeps counting.
// Needs its parents' frames: staticRemovalInplace_IIR_Wren_ulpp.
//
//   key                         type          unit    default  valid
//   DCEstimationSmoothCoeff     Float         -       0.0      0 .. 1; the coefficient after the ramp
//   SmoothCoeff_SteadyStateCtr  Int32         frames  0        N, frames of the start-up ramp
//   InitialiseOnTxRxChange      Bool          -       false    re-initialise on every frame with state changes
//   InitialisingTxRxSet         Int32         -       0        the set whose start-up is looked up otherwise
//   SupportedTxRxSets           Int32 array   -       [0]      at most 2 TxRx sets (0 .. 5)
//   ModeChange.ModePresetIndex  Int32         -       0        index into SupportedTxRxSets
//
// With InitialiseOnTxRxChange false, an InitialisingTxRxSet that is none of SupportedTxRxSets is never
// marked: the means restart on every frame (a Warning at build-up says so).
// Frames before the first initialisation return Break, untouched.
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"
#include "Nodes/StaticRemoval/IirStaticRemoval.hpp"

namespace Quillon::Corvane {

class StaticRemovalInplace_IIR_Wren : public FlowNode {
 public:
  static constexpr size_t MaxSupportedTxRxSets = 2;

  explicit StaticRemovalInplace_IIR_Wren(uint32_t nodeId) : FlowNode(nodeId), helper_(nodeId) {}
  ~StaticRemovalInplace_IIR_Wren() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  const DcCoefficientRamp& Ramp() const { return ramp_; }
  std::span<const float> Means() const { return means_; }
  int32_t CurrentTxRxSet() const { return currentTxRxSet_; }
  const WrenBBFrameHelper& Helper() const { return helper_; }

 private:
  void Initialise();

  std::vector<float> means_;
  DcCoefficientRamp ramp_;
  float DCEstimationSmoothCoeff = 0.0f;
  int32_t SmoothCoeff_SteadyStateCtr = 0;
  bool InitialiseOnTxRxChange = false;
  std::vector<TxRxSet> SupportedTxRxSets{0};
  int32_t InitialisingTxRxSet = 0;
  std::map<TxRxSet, bool> initialisedSets_;
  uint32_t ModePresetIndex = 0;
  int32_t currentTxRxSet_ = 0;
  WrenBBFrameHelper helper_;
  size_t blocks_ = 0;  // Tx indices that have a block of means
  size_t initChannels_ = 0;
  size_t initBins_ = 0;
  bool initialised_ = false;
};

}  // namespace Quillon::Corvane

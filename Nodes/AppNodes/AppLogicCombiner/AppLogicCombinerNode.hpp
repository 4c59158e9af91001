#pragma once
// "appLogicCombinerNode": merges the "presence3" decisions of the presence nodes into one. It keeps
// the last decision of each output id (0 presence3, 1 snappy range-Doppler, 2 snappy crude) and
// combines them every frame into output id 3.
// Needs its parents' frames: appLogicCombinerNode.
//
// Parameters (read before build-up):
//   section           key                type      default  valid
//   AppLogicCombiner  CombineMode        Int32     1        0 first present of 0, 2, 1; 1, 2, 3: id 0, 1, 2
//   AppLogicCombiner  EnableDebug        Bool      false    stored
//   ThresholdingCtrl  Enable             Bool      false    stored
//   ThresholdingCtrl  AutoTrigger        Bool      false
//   ThresholdingCtrl  DisableTime        Float s   0        stored (trigger time of a message to send)
//   ThresholdingCtrl  MinMaxDisableTime  Float[2]  0, 0     stored; a longer list: first two, Warning
// A CombineMode outside 0..3 is refused (FlowConfigurationError).
// After build-up every set reaching the node is read as a transient block-out message (published by
// the thresholding nodes); afterwards a sender of 0 switches AutoTrigger off. The node sends none.
//   published             key                      type    default  valid
//   TransientBlockOutMsg  TriggerTime              Float   none     after build-up
//   TransientBlockOutMsg  TransientBlockOutSender  Int32   none     after build-up
//   TransientBlockOutMsg  TriggerState             Binary  none     after build-up; its first byte
//
// Input, per parent in order: signal 0x67A67D15 with 0xABAAE52D UInt32 output ids, 0x65C61065 Float
// five values per id (frame counter, movement, range m, present, level), optionally 0xA4103235
// Float percentages and 0x53971349 Double time. A parent with no frame, no "presence3", no id
// array or more ids than value rows is skipped (a Warning for the malformed ones).
// Output: sequence number, timestamp and time of the first parent read; signal 0x67A67D15 with
//   0x53971349 Double [1], 0x65C61065 Float [1, 5] the combined decision, 0xA4103235 Float [1, 1]
//   the percentage (the larger of the first parent's two that carries them when the decision is
//   present, else 100; 0 when none carries them), 0xABAAE52D UInt32 [1] = 3.
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/RadarDSP_Legacy/AppLogicCombiner.hpp"
#include "Nodes/RadarDSP_Legacy/SteadfastOutput.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Serialization {
struct ParameterSet;
struct SignalFrame;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane {

class AppLogicCombinerNode : public FlowNode {
 public:
  static constexpr uint32_t PresenceSignal = RadarSemantics::kSignalPresence3;
  static constexpr uint32_t TimeArray = RadarSemantics::kArrayTimestampDouble;
  static constexpr uint32_t ValuesArray = RadarSemantics::kArrayPresenceValues;
  static constexpr uint32_t PercentArray = RadarSemantics::kArrayPresencePercent;
  static constexpr uint32_t OutputIdArray = RadarSemantics::kArrayPresenceOutputIds;
  static constexpr uint32_t CombinedOutputId = 3;

  explicit AppLogicCombinerNode(uint32_t nodeId) : FlowNode(nodeId) {}
  ~AppLogicCombinerNode() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  // Read access for tests.
  const AppLogicCombiner& Combiner() const { return combiner_; }
  const std::map<int32_t, steadfastOutputImpl>& Outputs() const { return outputs_; }
  bool AutoTrigger() const { return autoTrigger_; }
  bool TriggerState() const { return triggerState_; }
  float TriggerTime() const { return triggerTime_; }
  int32_t Sender() const { return sender_; }
  float DisableTime() const { return disableTime_; }
  const std::vector<float>& MinMaxDisableTime() const { return minMaxDisableTime_; }
  bool ThresholdingEnable() const { return thresholdingEnable_; }

 private:
  void handleTransientBlockOutMsg(const Serialization::ParameterSet* set);
  void readParameters(const Serialization::ParameterSet* set);
  // The frames of the parents that carry decisions, in parent order.
  void readInputs(std::span<FrameRecord> records, std::span<const uint32_t> inputs);
  bool updateOutputs(const Serialization::SignalFrame* frame, uint32_t slot);

  bool builtUp_ = false;
  AppLogicCombiner combiner_;
  std::map<int32_t, steadfastOutputImpl> outputs_;
  uint32_t outputCount_ = 1;
  std::vector<uint32_t> outputIds_{CombinedOutputId};
  std::vector<float> outputRows_;
  bool thresholdingEnable_ = false;
  bool autoTrigger_ = false;
  float disableTime_ = 0.0f;
  std::vector<float> minMaxDisableTime_{0.0f, 0.0f};
  bool triggerState_ = false;
  float triggerTime_ = 0.0f;
  int32_t sender_ = 0;

  // Per Process: what the first parent read gave, and the percentage source.
  bool haveFirst_ = false;
  uint32_t firstSequence_ = 0;
  uint64_t firstTimestamp_ = 0;
  double firstTime_ = 0.0;
  bool havePercent_ = false;
  float percent_[2]{0.0f, 0.0f};
};

}  // namespace Quillon::Corvane

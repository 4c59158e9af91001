#pragma once
// "statemachineOverride": lets a classification veto the Trevi state machine's presence. Of its two
// parents, whichever frame carries the configured state ids gives the state (element 1 of a UInt32
// array, as "TreviStateMachineNode" writes it) and whichever carries the class ids gives the class
// (element 0 of an Int32 array, as "MLClassifier" writes it); each parent's last frame counts,
// produced in this pass or earlier, and a parent that never wrote one carries nothing.
// A presence state (3 or 4) with a no-presence class becomes state 2, and each such override
// publishes the "MLPresence" set (section 0xC46494B4, key 0x25686AAA = Int32 [1] 2). The frame
// written is Int32 [3] = state, class, decided state; with a state and no class it is the state
// frame itself, byte for byte; without a state the node answers Break.
// Needs its parents' frames: statemachineOverride.
// Reads its first listed section only: statemachineOverride.
//
//   key                    type       default   meaning
//   InputSMSigSemantic     String     (id 0)    state signal; the state machine: "0x6D7517FA"
//   InputSMArrSemantic     String     (id 0)    state array; the state machine: "0x1D612FB2"
//   InputMLSigSemantic     String     (id 0)    class signal; "MLClassifier": "0x5C1EEE69"
//   InputMLArrSemantic     String     (id 0)    class array; "MLClassifier": "0xEF39AA23"
//   OutputMLSigSemantic    String     (id 0)    output signal; unset: a Warning at build-up
//   OutputMLArrSemantic    String     (id 0)    output array; unset: a Warning at build-up
//   NoPresenceClassLabels  Int32[2]   -1, -1    classes that override presence
//   PresenceClassLabels    Int32[2]   -1, -1    kept; no decision uses them
//
// Settings come from the node's first section. A text names its Fnv1a32, or with "0x" and hex
// digits the id itself (the ids of those two nodes' frames are no hash of a known text). Refused (FlowProcessError):
// other than two parents, a state array that is not UInt32 with at least 2 values, a class array that is not Int32 with
// at least 1 value.
#include <array>
#include <cstdint>
#include <span>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

namespace StateMachineOverrideIds {
constexpr uint32_t kPresenceSetSemantic = 0xD0DEAA09u;  // Fnv1a32("MLPresence")
constexpr uint32_t kPresenceSection = 0xC46494B4u;
constexpr uint32_t kPresenceKey = 0x25686AAAu;
constexpr int32_t kNoPresence = 2;
}  // namespace StateMachineOverrideIds

class StateMachineOverride : public FlowNode {
 public:
  explicit StateMachineOverride(uint32_t nodeId);
  ~StateMachineOverride() override;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  struct Ids {
    uint32_t stateSignal = 0;
    uint32_t stateArray = 0;
    uint32_t classSignal = 0;
    uint32_t classArray = 0;
    uint32_t outputSignal = 0;
    uint32_t outputArray = 0;
  };
  const Ids& Configuration() const { return ids_; }
  const std::array<int32_t, 2>& NoPresenceClasses() const { return noPresenceClasses_; }
  const std::array<int32_t, 2>& PresenceClasses() const { return presenceClasses_; }
  const std::array<int32_t, 3>& OutputValues() const { return outputValues_; }

 private:
  int32_t state_ = 5;
  int32_t decidedState_ = 5;
  int32_t class_ = -1;
  std::array<int32_t, 3> outputValues_{-1, -1, -1};
  int32_t stateParent_ = -1;
  bool stateReceived_ = false;
  bool classReceived_ = false;
  uint32_t stateSequenceNumber_ = 0;
  uint64_t stateTimestamp_ = 0;
  std::array<int32_t, 2> noPresenceClasses_{-1, -1};
  std::array<int32_t, 2> presenceClasses_{-1, -1};
  Ids ids_;
  bool outputSignalSet_ = false;
  bool outputArraySet_ = false;
};

}  // namespace Quillon::Corvane

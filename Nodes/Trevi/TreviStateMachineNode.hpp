#pragma once
// "TreviStateMachineNode": the presence sensor's five-state machine run on the Trevi detector's
// frames. Each frame steps the machine with the major and minor detections, smooths (and on request
// holds) the reported distance and confidence, writes a state frame, and publishes the state as a
// parameter set whenever it changes; the detector takes its thresholds from that set.
// Its keys, by section: a section is read when the node lists it (a published set: every section).
// An M or N value outside the 16 bits the table keeps is refused, naming it (a published set holding
// one is ignored with a Warning, the settings as they were).
// Needs its parents' frames: TreviStateMachineNode.
//
//   listed.key                                              type       default  meaning
//   StateMachine.M, N                                       Int32[25]  -        M-of-N table, row = current state;
//                                                                               each 0 .. 65535 (kept in 16 bits)
//   StateMachine.dR_min, dR_max                             Float[25]  -        range windows, metres
//   StateMachine.updateOrder                                Int32[5]   0        1: try state 4 before 3
//   StateMachine.trackFilterCoeffs                          Float[5]   0        [3], [4] smooth the distance
//   StateMachine.reportMaxDistanceInNoPresence              Bool       false    default distance: far zone edge
//   StateMachine.enableReportThresholding                   Bool       false
//   StateMachine.reportThresholdDistance_m                  Float      0
//   Playback.decimateSlowTimeFactor                         Int32[5]   1        published with each state
//   Derived.RangeOffset                                     Int32      0        centimetres
//   Derived.RangeBinLength                                  Float      0        centimetres; adds a quarter bin
//                                                                               to the offset held
//   ClutterEstimation.initTime_samples                      Int32      0        frames in state 0
//   Thresholding.NSkipbinsToDetZone, NBinsInDetZoneDefault  Int32      0
//
// Input: TreviProduction / TreviDetections UInt32 [1, 9] and TreviDebug / debug_FW_data
// UInt32 [1, 9 or 10]. Output per frame: TreviStateDebug ("StatesDebug" [1, 4], "debug_FW_data")
// and TreviState (sequence and state UInt32 [2], distance and confidence Float [2]).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "trevi_state_machine.h"

namespace Quillon::Corvane {

namespace TreviStateIds {
constexpr uint32_t kNodeType = 0xE1F6BFE3u;          // stored id of "TreviStateMachineNode"
constexpr uint32_t kSignalStateDebug = 0x1D31EE0Du;  // TreviStateDebug
constexpr uint32_t kSignalState = 0x6D7517FAu;       // TreviState
constexpr uint32_t kArraySequenceAndState = 0x1D612FB2u;
constexpr uint32_t kArrayDistanceAndConfidence = 0xE27AEB4Bu;
constexpr uint32_t kKeyDecimationFactor = 0x3C0107C5u;  // DecimationFactor
}  // namespace TreviStateIds

struct TreviReportRecord {
  uint8_t presence = 0;
  float distance = 0.0f;  // metres, whole millimetres
  uint8_t confidence = 0;
};

struct TreviStateMachineConfig {
  int32_t startupCountdown = 0;
  std::array<TreviMofN, 25> mOfN{};
  std::array<TreviWindow, 25> windows{};
  std::array<int32_t, 5> updateOrder{};
  float rangeOffset = 0.0f;
  float binLength = 0.0f;
  std::array<float, 5> trackFilterCoeffs{};
  std::array<int32_t, 5> decimateSlowTimeFactor{1, 1, 1, 1, 1};
  int32_t NSkipbinsToDetZone = 0;
  int32_t NBinsInDetZoneDefault = 0;
  bool reportMaxDistanceInNoPresence = false;
  bool enableReportThresholding = false;
  float reportThresholdDistance_m = 0.0f;
  TreviReportRecord previous;
  TreviReportRecord lastReported;
  TreviReportRecord current;
};

namespace Trevi {

struct StateCounters {
  uint16_t absence = 0;
  uint16_t presence = 0;
  uint16_t zero = 0;
};

class StateMachine {
 public:
  // Bins are 1-based; returns the state 0 .. 4.
  virtual int32_t Step(uint8_t majorValid, uint8_t minorValid, uint8_t minorBin, uint8_t majorBin,
                       float& confidence) = 0;
  virtual float Distance(uint8_t majorBin, uint8_t minorBin) = 0;
  virtual StateCounters Counters() = 0;
  virtual ~StateMachine() = default;
};

class EmbeddedStateMachineWrapper : public StateMachine {
 public:
  explicit EmbeddedStateMachineWrapper(const TreviStateMachineConfig& config);
  int32_t Step(uint8_t majorValid, uint8_t minorValid, uint8_t minorBin, uint8_t majorBin, float& confidence) override;
  float Distance(uint8_t majorBin, uint8_t minorBin) override;
  StateCounters Counters() override;
  const TreviStateMachineCore& Core() const { return core_; }

 private:
  TreviStateMachineConfig config_;
  int32_t state_ = 0;
  TreviStateMachineCore core_{};
};

}  // namespace Trevi

class TreviStateMachineNode : public FlowNode {
 public:
  explicit TreviStateMachineNode(uint32_t nodeId);
  ~TreviStateMachineNode() override;
  TreviStateMachineNode(const TreviStateMachineNode&) = delete;
  TreviStateMachineNode& operator=(const TreviStateMachineNode&) = delete;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  const TreviStateMachineConfig& Config() const { return config_; }
  const Trevi::StateMachine* Machine() const { return machine_.get(); }

 private:
  void EmitTreviState(int32_t state);

  int32_t lastPublishedState_ = 0;
  bool statePublished_ = false;
  bool mOfNFound_ = false;
  bool rangeFound_ = false;
  std::unique_ptr<Trevi::StateMachine> machine_;
  TreviStateMachineConfig config_;
  std::vector<uint32_t> firmwareRow_;
  std::array<uint16_t, 3> counters_{};  // 0, presence, absence
};

}  // namespace Quillon::Corvane

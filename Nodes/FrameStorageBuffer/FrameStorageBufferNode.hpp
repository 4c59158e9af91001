#pragma once
// "frameStorageBuffer": turns single-channel baseband frames into slow-time sequences, one per range
// bin. It keeps the last P frames in a ring and, every U frames, emits one frame per range bin
// holding that bin's P complex samples, oldest first. It opens a subgraph: for one input frame the
// runner repeats the subgraph's pass once per range bin (Continue), and the closing call returns
// EndOfSubgraphData; a frame that is only stored returns SubgraphBreak.
// Needs its parents' frames: frameStorageBuffer.
//
// Parameters: the node's range-Doppler section (RangeDopplerHelper), no keys of its own:
//   key                   type   unit    default  valid
//   NumFramesInPD         Int32  frames  0        1 .. 65535, P (sequence length)
//   FramesBetweenUpdates  Int32  frames  0        >= 1, U (frames between emissions)
//   FramesBeforeStart     Int32  frames  -1       >= 0, S (extra frames before the first emission)
// P, U and S are fixed by the first frame: a later set that changes any of them is refused whole, a
// configuration set with FlowConfigurationError, a published set with a Warning (the run goes on).
//
// Input: SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32, Float [2, B], B <= 300, fixed by
// the first frame. Output per range bin g: SIGNAL_SEMANTIC_FSB with ARRAY_SEMANTIC_RANGEBIN_INT32
// Int32 [1, 2] = [g, B] and ARRAY_SEMANTIC_BBIQ_FLOAT32 Float [2, P] (I samples, then Q samples).
// The first emitted frame after range information arrived carries it in its state changes.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarSupport/ChipSettingsCheck.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

namespace FrameStorageState {
// Storing frames until `counter` reaches `target` (P + S at first, then U).
struct Collecting {
  uint64_t target = 0;
  uint64_t counter = 0;
};
// Emitting range bin `counter` of `target` (B) bins.
struct Emitting {
  uint64_t target = 0;
  uint64_t counter = 0;
};
}  // namespace FrameStorageState

class FrameStorageBufferNode : public FlowNode {
 public:
  static constexpr uint64_t MaxRangeBins = 300;

  explicit FrameStorageBufferNode(uint32_t nodeId) : FlowNode(nodeId) {}
  ~FrameStorageBufferNode() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

 private:
  using Collecting = FrameStorageState::Collecting;
  using Emitting = FrameStorageState::Emitting;

  void SetUp(uint64_t bins);
  // Every check of an input frame; its samples.
  std::span<const float> CheckInput(FrameRecord& input, uint32_t slot, const Serialization::SignalFrame* frame);
  void Store(std::span<const float> iq);
  void Emit(const Serialization::SignalFrame* input, FrameRecord& own, uint64_t bin);

  bool rangeInfoSent_ = false;
  bool initialised_ = false;
  uint64_t bins_ = 0;  // B
  RangeInfo rangeInfo_;
  RangeDopplerHelper helper_;
  ChipSettingsCheck chipCheck_;  // [ChipTarn] of its parameters against the frames' chip section
  const Serialization::SignalFrame* checkedFrame_ = nullptr;  // the input checked last, at this revision
  uint32_t checkedRevision_ = 0;
  uint64_t framesBetweenUpdates_ = 0;  // U
  std::variant<Collecting, Emitting> state_;
  int32_t emittedBin_ = -1;
  // B rows of P values, one per range bin: a bin's samples lie together, in ring order from the
  // write position on.
  std::vector<float> ringI_;
  std::vector<float> ringQ_;
  std::vector<float> output_;  // 2 x P, for frames built with the builder
  RangeBinFrameLayout layout_;
  uint16_t writePosition_ = 0;
  uint32_t framesInPD_ = 0;   // P
  uint64_t firstTarget_ = 0;  // P + S
};

}  // namespace Quillon::Corvane

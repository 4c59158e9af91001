#pragma once
// "frameStorageBuffer": turns single-channel baseband frames into slow-time sequences, one per range
// bin. It keeps the last P frames in a ring and, every U frames, emits one frame per range bin
// holding that bin's P complex samples, oldest first. It opens a subgraph: for one input frame the
// runner repeats the subgraph's pass once per range bin (Continue), and the closing call returns
// EndOfSubgraphData; a frame that is only stored returns SubgraphBreak.
//
// Parameters: the node's range-Doppler section (RangeDopplerHelper), no keys of its own:
//   key                   type   unit    valid
//   NumFramesInPD         Int32  frames  1 .. 65535, P (sequence length)
//   FramesBetweenUpdates  Int32  frames  >= 1, U (frames between emissions)
//   FramesBeforeStart     Int32  frames  >= 0, S (extra frames before the first emission)
//
// Input: SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32, Float [2, B], B <= 300, fixed by
// the first frame. Output per range bin g: SIGNAL_SEMANTIC_FSB with ARRAY_SEMANTIC_RANGEBIN_INT32
// Int32 [1, 2] = [g, B] and ARRAY_SEMANTIC_BBIQ_FLOAT32 Float [2, P] (I samples, then Q samples).
// The first emitted frame after range information arrived carries it in its state changes.
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/DSP/Parameter2DHelperBase.hpp"

namespace Quillon::Corvane {

// The vector of a signal's arrays, sorted by array semantic in place. Insertion sort: a signal has a
// handful of arrays, and the builder's own sorted-vector call allocates on every frame.
using SemanticArray = std::pair<uint32_t, flatbuffers::Offset<Serialization::SignalArray>>;
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<Serialization::SignalArray>>> CreateSortedArrayVector(
    flatbuffers::FlatBufferBuilder& builder, std::span<SemanticArray> arrays);

// One frame (tag 0) with one signal holding an Int32 and a Float array, sorted by array semantic.
flatbuffers::Offset<Serialization::SignalFrame> BuildRangeBinFrame(
    flatbuffers::FlatBufferBuilder& builder, uint32_t sequenceNumber, uint64_t timestamp,
    flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges, uint32_t signalSemantic,
    const Serialization::ArraySpec<int32_t>& int32Array, const Serialization::ArraySpec<float>& floatArray);

// The layout of a frame BuildRangeBinFrame made without state changes, kept after one build. The
// range-bin frames of a sweep are the same bytes but for the sequence number, the time stamp and
// the values of both arrays, so later frames copy the kept bytes around the Float values, have
// those pushed in by the caller and get the rest written in place: byte for byte the frame the
// builder would make, without building it.
class RangeBinFrameLayout {
 public:
  // Whether a frame with these fields can be written from the layout: one is kept, and the
  // sequence number and the time stamp are stored (not zero) or left out as they were then.
  bool Fits(uint32_t sequenceNumber, uint64_t timestamp) const {
    return kept_ && (sequenceAt_ != 0) == (sequenceNumber != 0) && (timestampAt_ != 0) == (timestamp != 0);
  }
  // Keeps the layout of the frame just built into `record` (one signal, an Int32 and a Float array).
  void Keep(FrameRecord& record, uint32_t signalSemantic, uint32_t int32Semantic, uint32_t floatSemantic);
  void Forget() { kept_ = false; }
  size_t FloatCount() const { return floatBytes_ / sizeof(float); }

  // Writes the frame into `record`. `pushFloats(builder)` pushes exactly FloatCount() values with
  // PushBytes, back to front (the builder fills from the end); `ints` holds the Int32 values.
  template <class PushFloats>
  void Write(FrameRecord& record, uint32_t sequenceNumber, uint64_t timestamp, std::span<const int32_t> ints,
             PushFloats&& pushFloats) {
    flatbuffers::FlatBufferBuilder& b = Serialization::ClearFrameRecord(record);
    const size_t floatsEnd = floatsAt_ + floatBytes_;
    b.PushBytes(bytes_.data() + floatsEnd, bytes_.size() - floatsEnd);
    pushFloats(b);
    b.PushFlatBuffer(bytes_.data(), floatsAt_);
    uint8_t* frame = b.GetBufferPointer();
    if (sequenceAt_ != 0) flatbuffers::WriteScalar(frame + sequenceAt_, sequenceNumber);
    if (timestampAt_ != 0) flatbuffers::WriteScalar(frame + timestampAt_, timestamp);
    std::memcpy(frame + intsAt_, ints.data(), std::min(ints.size(), intCount_) * sizeof(int32_t));
    record.MarkWritten();
  }

 private:
  bool kept_ = false;
  std::vector<uint8_t> bytes_;  // the builder's whole content
  size_t sequenceAt_ = 0;       // offsets into it; 0: the field is not stored
  size_t timestampAt_ = 0;
  size_t intsAt_ = 0;
  size_t intCount_ = 0;
  size_t floatsAt_ = 0;
  size_t floatBytes_ = 0;
};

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

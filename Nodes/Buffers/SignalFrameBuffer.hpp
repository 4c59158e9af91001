#pragma once
// "SignalFrameBuffer": keeps a rolling history of its input frames, bounded by a number of frames
// or by a time span. An enable request (a published parameter set, or the configuration itself)
// makes it replay the history oldest first, one frame per pass of its subgraph range (Continue),
// then pass further frames, each one call late, for a number of frames or a time span, and end the
// enable period with EndOfSubgraphData. While it only stores it answers SubgraphBreak. A replay of
// more than one frame is timed (steady clock), and the time is published when the replay is done:
// a parameter set (semantic 0) with section "SignalFrameBufferPublish", parameter "FlushTime" =
// UInt32 [milliseconds].
// Passes its input on: SignalFrameBuffer (held back and replayed; as a root, the tick frames).
// Reads its first listed section only: SignalFrameBuffer.
//
// Configuration, read from the section of the node's first section reference (first array value,
// only when the type matches); frames and time keys cannot be mixed, and one of them is needed:
//   key               type   unit     default  valid  meaning
//   BufferSizeFrames  Int32  frames   none     >= 0   frames held (at least one is held once one arrived)
//   EnableForFrames   Int32  frames   none     >= 0   an enable period of that many frames, pending at once
//   BufferSizeTime    Float  seconds  none     >= 0   frames held while newer than this (kept in whole ms)
//   EnableForTime     Float  seconds  none     >= 0   an enable period of that long, pending at once
// A published set (no section references) enables: every section holding EnableForFrames (or
// EnableForTime, for a time-bounded buffer) starts a new enable period, replacing a pending one.
// A set with section references that lacks the node's section leaves the configuration unchanged.
#include <flatbuffers/flatbuffers.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class SignalFrameBufferNode : public FlowNode {
 public:
  explicit SignalFrameBufferNode(uint32_t nodeId);
  ~SignalFrameBufferNode() override;

  // Refuses an unconfigured node.
  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override {}

  class Buffer;

 private:
  void RequireConfigured() const;
  void PublishFlushTime();

  std::unique_ptr<Buffer> strategy_;
  std::optional<uint64_t> reference_;
  std::chrono::steady_clock::time_point flushStart_{};
  bool flushing_ = false;
  flatbuffers::FlatBufferBuilder builder_{256};
};

}  // namespace Quillon::Corvane

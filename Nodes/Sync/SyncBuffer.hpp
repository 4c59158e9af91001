#pragma once
// "syncBuffer": passes its input frames on one call late, each re-stamped with the sync time
// computed from its own timestamp; adds every sync time to the flow clock as a sync point and
// publishes it as a sync-point set (semantic = this node's id) for sync gates.
// Passes its input on: syncBuffer (one call late, restamped; as a root, the tick frame).
// Reads its first listed section only: syncBuffer.
//
// Parameters, read from the section of the node's first section reference (first array value):
//   key                   type   unit  default  meaning
//   SyncOffset            Int32  ms    0        added to the input timestamp
//   SyncDriftNominator    Int32  -     1        drift ratio numerator
//   SyncDriftDenominator  Int32  -     1        drift ratio denominator, != 0
// sync time = trunc((timestamp + SyncOffset) / SyncDriftDenominator * SyncDriftNominator)
//
// The first call after build-up only stores its frame and answers Break. Exactly one input.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/Sync/SyncCommon.hpp"

namespace Quillon::Corvane {

class SyncBuffer : public FlowNode {
 public:
  explicit SyncBuffer(uint32_t nodeId) : FlowNode(nodeId) {}

  // Forgets the stored frame: the next call answers Break again.
  void BuildUp() override;
  // Reads the sync parameters (a zero denominator is refused); a node without sections is
  // refused, and published sets (no sections) ignored.
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  // Not exactly one input: FlowConfigurationError "SyncBuffer node must have exactly one input".
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override {}

  const SyncParameters& Parameters() const { return parameters_; }
  uint64_t SyncTime() const { return syncTime_; }

 private:
  SyncParameters parameters_;  // time 0, mode 1 (never changed), offset 0, drift 1/1
  uint64_t syncTime_ = 0;
  std::vector<uint8_t> stored_;    // the previous input frame, size-prefixed; empty at first
  uint8_t storedLayout_ = 0;       // what its record knew of its layout (FrameRecord::KnownLayout)
  std::vector<uint8_t> incoming_;  // this call's input frame (kept to reuse its capacity)
  flatbuffers::FlatBufferBuilder builder_{1024};
};

}  // namespace Quillon::Corvane

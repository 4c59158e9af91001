#pragma once
// "syncGate": after the sync buffer it follows has published a sync time, holds back (Break) every
// input frame until one carries exactly that timestamp; otherwise forwards frames unchanged.
// Passes its input on: syncGate (as a root, the tick frame).
// Reads its first listed section only: syncGate.
//
// Parameters, read before build-up from the section of the node's first section reference:
//   key             type    default  meaning
//   SyncBufferNode  String  none     node name of the syncBuffer to follow (kept as its Fnv1a32
//                                    id); required at build-up
//
// After build-up the node subscribes to published sets and reads the sync-point sets whose
// semantic is that id (Nodes/Sync/SyncCommon.hpp). Exactly one input.
#include <cstdint>
#include <optional>
#include <span>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class SyncGate : public FlowNode {
 public:
  explicit SyncGate(uint32_t nodeId) : FlowNode(nodeId) {}

  // Sets the subscribe flag; FlowConfigurationError "Gate must be configured with Buffer" without
  // a SyncBufferNode. Clears any awaited time.
  void BuildUp() override;
  // Before build-up: the configuration (a node without sections is refused). After build-up:
  // published sync-point sets of the followed buffer set the awaited time; other sets are ignored.
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  // Not exactly one input: FlowConfigurationError "SyncGate node must have exactly one input".
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  // Forgets the followed buffer; parameters must be delivered again before the next build-up.
  void TearDown() override;

  uint32_t BufferId() const { return bufferId_; }
  std::optional<uint64_t> Awaited() const { return awaited_; }

 private:
  bool builtUp_ = false;
  uint32_t bufferId_ = 0;
  std::optional<uint64_t> awaited_;
};

}  // namespace Quillon::Corvane

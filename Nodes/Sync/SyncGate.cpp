/*
 * Passes frames through unchanged, except that once a followed sync buffer has published a sync
 * time, it holds frames back until one carries exactly that timestamp. SetParameters plays two
 * roles. Before BuildUp it reads the buffer's name as configuration. After BuildUp it reads
 * published sync-point sets that give the awaited time. Process holds frames back by answering
 * Break.
 */
#include "Nodes/Sync/SyncGate.hpp"

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Nodes/Sync/SyncCommon.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

void SyncGate::BuildUp() {
  flags |= NodeFlags::Subscribe;
  // bufferId_ stays 0 until a SyncBufferNode name has been read, so 0 means the node was never
  // configured.
  if (bufferId_ == 0) ThrowFlowConfigurationError("Gate must be configured with Buffer");
  awaited_.reset();
  builtUp_ = true;
}

void SyncGate::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                             std::span<const SectionRef> sectionRefs) {
  const auto* set = ParameterSetOf(parameterSet);
  if (builtUp_) {
    // Sets from other buffers leave awaited_ alone. A newer sync point from the followed buffer
    // replaces the one still awaited.
    if (const auto syncTime = ReadSyncPointSet(set, bufferId_)) awaited_ = *syncTime;
    return;
  }
  if (!RequireOwnSections(*this, sectionRefs, "syncGate")) return;
  const auto* section = ser::FindSection(set, sectionRefs[0].section);
  if (const auto buffer = GetFirstString(ser::FindParameterValue(section, "SyncBufferNode"))) {
    // Only the hash is kept, and it is compared with the semantic of published sync-point sets.
    bufferId_ = ser::Fnv1a32(*buffer);
    CVLOG(LogLevel::Debug) << "Sync gate for buffer: " << *buffer;
  }
}

ProcessResult SyncGate::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) {
  if (inputs.size() != 1) ThrowFlowConfigurationError("SyncGate node must have exactly one input");
  if (awaited_) {
    // For example, with 500 awaited, frames stamped 480 and 490 give Break. The frame stamped 500
    // clears the wait and is forwarded, and every later frame passes freely.
    if (records[inputs[0]].GetTimestamp() != *awaited_) return ProcessResult::Break;
    awaited_.reset();
  }
  ForwardFrame(records, inputs[0], dataSlot);
  return ProcessResult::Continue;
}

void SyncGate::TearDown() {
  bufferId_ = 0;
  builtUp_ = false;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("syncGate", InPlace::Supported, Quillon::Corvane::SyncGate)

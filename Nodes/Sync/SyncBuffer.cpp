#include "Nodes/Sync/SyncBuffer.hpp"

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

void SyncBuffer::BuildUp() { stored_.clear(); }

void SyncBuffer::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                               std::span<const SectionRef> sectionRefs) {
  if (!RequireOwnSections(*this, sectionRefs, "syncBuffer")) return;
  SyncParameters read = parameters_;
  ReadSyncParameters(read, ser::FindSection(ParameterSetOf(parameterSet), sectionRefs[0].section));
  if (read.denominator == 0) {
    ThrowFlowConfigurationError("syncBuffer node " + std::to_string(id) + ": SyncDriftDenominator must not be 0");
  }
  parameters_ = read;
}

ProcessResult SyncBuffer::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) {
  if (inputs.size() != 1) ThrowFlowConfigurationError("SyncBuffer node must have exactly one input");
  FrameRecord& parent = records[inputs[0]];
  parent.RefuseRawBuffer("SyncBuffer", id, inputs[0]);  // it restamps frames
  // A source that checks the frames it writes there learns in the same walk where their timestamp
  // lies: the copies below carry it, and their restamp need not walk them again.
  parent.NoteRestampingReader();
  const uint64_t timestamp = parent.GetTimestamp();
  // Copy the input before writing the own record, which may be the same record; with what the
  // parent knows of its layout, so that the restamp need not walk the copy.
  const auto bytes = parent.GetFrameBytes();
  incoming_.assign(bytes.begin(), bytes.end());
  const uint8_t incomingLayout = parent.KnownLayout();

  const bool hadStored = !stored_.empty();
  if (hadStored) {
    FrameRecord& own = records[dataSlot];
    own.Assign(stored_, storedLayout_);
    own.SetTimestamp(syncTime_);  // a frame without a timestamp field keeps it absent
  }
  stored_.swap(incoming_);
  storedLayout_ = incomingLayout;

  parameters_.time = ComputeSyncTime(timestamp, parameters_);
  syncTime_ = static_cast<uint64_t>(parameters_.time);
  if (services == nullptr) ThrowFlowProcessError("syncBuffer node " + std::to_string(id) + " runs without a flow");
  services->GetClock().AddSyncPoint(syncTime_);
  services->GetEvents().Publish(this, BuildSyncPointSet(builder_, id, syncTime_));

  return hadStored ? ProcessResult::Continue : ProcessResult::Break;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("syncBuffer", InPlace::Supported, Quillon::Corvane::SyncBuffer)

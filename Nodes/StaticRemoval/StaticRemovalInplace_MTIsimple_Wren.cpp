/*
 * Applies a two-pulse canceller in place to each float of a Wren baseband frame. BuildUp refuses a
 * flow that does not run the node in place. Process subtracts each value's previous-frame value,
 * kept in previous_, and then stores the current value for the next call. The history is sized and
 * zeroed on the first frame that carries range information, and every later frame must hold the
 * same number of floats.
 */
#include "Nodes/StaticRemoval/StaticRemovalInplace_MTIsimple_Wren.hpp"

#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"
#include "Nodes/StaticRemoval/IirStaticRemoval.hpp"

namespace Quillon::Corvane {

namespace {
constexpr uint32_t kSignalRadarWren = RadarSemantics::kSignalRadarWren;  // SIGNAL_SEMANTIC_RADAR_WREN
constexpr const char* kNodeName = "staticRemovalInplace_MTIsimple_Wren";
}  // namespace

void StaticRemovalInplace_MTIsimple_Wren::BuildUp() {
  // Process writes into the input record's buffer and never fills dataSlot, so the node only works
  // when the flow runs it in place.
  if (!(flags & NodeFlags::InPlace))
    ThrowFlowConfigurationError("staticRemovalInplace_MTIsimple_Wren processInplace=true not set in flow ");
}

ProcessResult StaticRemovalInplace_MTIsimple_Wren::Process(std::span<FrameRecord> records,
                                                           std::span<const uint32_t> inputs, uint32_t /*dataSlot*/) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  input.PrepareInPlaceWrite(kNodeName, id);
  const auto bbiq = ReadBbiq(
      input, kSignalRadarWren,
      "StaticRemovalInplace_MTIsimple_Wren expected SIGNAL_SEMANTIC_RADAR_WREN / ARRAY_SEMANTIC_BBIQ_FLOAT32 see "
      "Semantics");
  CheckWrenShape(bbiq, kNodeName, id);
  // Until a frame brings valid range information, the node answers Break and leaves the data as it
  // came.
  if (!rangeInfo_.valid) {
    const RangeInfo info = ReadRecordRangeInfo(input);
    if (!info.valid) {
      rangeWait_.Note(kNodeName, id);
      return ProcessResult::Break;
    }
    CVLOG(LogLevel::Debug3) << "initialising StaticRemoval_MTI node " << id;
    // A zeroed history makes the first ranged frame pass unchanged: x = 0.5 gives 0.5 - 0 = 0.5.
    previous_.assign(bbiq.data.size(), 0.0f);
    rangeInfo_ = info;
  }
  // Once range information is known, each frame's bin count is also checked against it.
  CheckWrenShape(bbiq, rangeInfo_.NumberOfBins, kNodeName, id);
  // The lanes are fixed by the first frame: another layout would pair values of different cells.
  if (bbiq.data.size() != previous_.size())
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "frame of " + std::to_string(bbiq.data.size()) +
                          " values refused, the canceller was set up for " + std::to_string(previous_.size()) +
                          " (channels x 2 x bins of the first frame)");
  // Input and output share one buffer, so x is read before the overwrite. For example, previous
  // 1.0 and current 1.25 give 0.25, and 1.25 is kept. A value that repeats in every frame gives 0
  // from the second frame on.
  for (size_t i = 0; i < previous_.size(); ++i) {
    const float x = bbiq.data[i];
    bbiq.data[i] = x - previous_[i];
    previous_[i] = x;
  }
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// Registered as supporting in-place processing, which BuildUp then requires.
CORVANE_REGISTER_NODE("staticRemovalInplace_MTIsimple_Wren", InPlace::Supported,
                      Quillon::Corvane::StaticRemovalInplace_MTIsimple_Wren)

/*
 * Gathers the [2, NumberOfBins] BBIQ array of every parent into one store, in input order, and
 * writes it as a single [parents, 2, NumberOfBins] frame. The store is sized once, from the parent
 * count and the range information of the first pass that carries it. Until then every pass ends
 * with Break. The range information goes into the first output frame only. The sequence number and
 * time stamp come from the last parent read.
 */
#include "Nodes/Wren/DigitalBeamFormer/CombineBeamsIntoMultiple.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"
#include "Nodes/RadarSupport/WrenNodeSupport.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {
constexpr const char* kNodeName = "CombineBeamsIntoMultiple";
}  // namespace

ProcessResult CombineBeamsIntoMultiple::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                                uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  const size_t parents = inputs.size();
  uint32_t sequenceNumber = 0;
  uint64_t timestamp = 0;
  for (size_t p = 0; p < parents; ++p) {
    FrameRecord& input = records[inputs[p]];
    input.RefuseRawBuffer(kNodeName, id, inputs[p]);
    sequenceNumber = input.GetSequenceNumber();
    timestamp = input.GetTimestamp();
    const auto view = ser::GetSignalHelper<ser::VariantType::Float>(
        input.GetSignalFrame(), RadarSemantics::kSignalRadarTarn, RadarSemantics::kArrayBbiqFloat32);
    // Only a missing array (no data and no shape) gets this message; a present but wrong-shaped
    // array is refused below.
    if (view.data.empty() && view.shape.empty())
      ThrowFlowProcessError(
          "CombineBeamsIntoMultiple expected SIGNAL_SEMANTIC_FRAME / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
    if (!initialised_) {
      const RangeInfo range = ReadRecordRangeInfo(input);
      if (range.valid) {
        // Example: 3 parents of 256 bins need 3 x 2 x 256 = 1536 floats and fit the 1800-float
        // store. Four parents would need 2048 and are refused. The 64-bit product cannot wrap.
        const uint64_t size = uint64_t{range.NumberOfBins} * 2 * parents;
        if (size > StoreCapacity)
          ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + std::to_string(parents) + " parents x 2 x " +
                                std::to_string(range.NumberOfBins) + " bins refused, the store holds at most " +
                                std::to_string(StoreCapacity) + " floats");
        store_.assign(size, 0.0f);
        rangeInfo_ = range;
        initialised_ = true;
      }
    }
    if (!initialised_) {
      // The return inside the loop means that before initialisation only the first parent's range
      // information is ever tried.
      rangeWait_.Note(kNodeName, id);
      return ProcessResult::Break;
    }
    const size_t bins = rangeInfo_.NumberOfBins;
    // Each parent fills its slot of NumberOfBins: any other shape would not fit it.
    const std::array<uint16_t, 2> expected{2, static_cast<uint16_t>(std::min<size_t>(bins, 65535))};
    if (!ShapeAgrees(view.shape, view.data.size(), expected))
      RefuseShapeAgainstRange("parent " + std::to_string(p) + ": ARRAY_SEMANTIC_BBIQ_FLOAT32", view.shape,
                              view.data.size(), expected, kNodeName, id);
    // The store keeps the parent count from initialisation. A pass with more parents than that is
    // refused instead of being written past the store's end.
    if ((p + 1) * 2 * bins > store_.size())
      ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "parent " + std::to_string(p) +
                            " refused, the store was set up for " + std::to_string(store_.size() / (2 * bins)) +
                            " parents");
    // Parent p occupies floats p x 2 x bins up to (p + 1) x 2 x bins, holding its two rows as they
    // arrive.
    std::copy_n(view.data.begin(), 2 * bins, store_.begin() + static_cast<std::ptrdiff_t>(p * 2 * bins));
  }

  RangeInfo range;
  // Every later pass passes a default RangeInfo, so only the first output frame carries the range
  // information.
  if (!rangeWritten_) {
    range = rangeInfo_;
    range.valid = true;
    rangeWritten_ = true;
  }
  const size_t bins = rangeInfo_.NumberOfBins;
  std::vector<WrenNodes::OutputArray> arrays(1);
  // The writer's fill function copies the whole store into the output buffer of store_.size()
  // floats.
  arrays[0] = {RadarSemantics::kArrayBbiqFloat32,
               WrenNodes::OutputArray::Kind::Float,
               {WrenNodes::Extent(parents, "parent count", kNodeName, id), 2, static_cast<uint16_t>(bins)},
               {},
               {},
               store_.size(),
               [this](float* out) { std::copy(store_.begin(), store_.end(), out); }};
  WrenNodes::WriteFrame(records[dataSlot], sequenceNumber, timestamp, RadarSemantics::kSignalRadarTarn,
                        std::move(arrays), range);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("CombineBeamsIntoMultiple", InPlace::Supported, Quillon::Corvane::CombineBeamsIntoMultiple)

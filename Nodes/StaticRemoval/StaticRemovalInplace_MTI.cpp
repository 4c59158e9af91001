#include "Nodes/StaticRemoval/StaticRemovalInplace_MTI.hpp"

#include <arm_math.h>

#include <algorithm>
#include <array>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"
#include "Nodes/StaticRemoval/IirStaticRemoval.hpp"

namespace Quillon::Corvane {

namespace {
using namespace RadarSemantics;
constexpr const char* kNodeName = "StaticRemovalInplace_MTI";
}  // namespace

// Sized for CMSIS's FIR with block length 64; the lanes run one sample (one frame) at a time.
struct MtiLane {
  static constexpr size_t BlockSize = 64;
  arm_fir_instance_f32 fir{};
  std::array<float, StaticRemovalInplace_MTI::MaxTaps> coefficients{};  // time-reversed, as CMSIS takes them
  // CMSIS requires a state buffer of numTaps + blockSize - 1 floats, so the buffer is sized for
  // the largest tap count and block.
  std::array<float, StaticRemovalInplace_MTI::MaxTaps + BlockSize - 1> state{};
  uint64_t blockSize = BlockSize;

  // `taps` b_0 .. b_(K-1), 1 <= K <= MaxTaps; zero history.
  void Initialise(std::span<const float> taps);
  // One frame: x -> y in place.
  void Step(float& x) { arm_fir_f32(&fir, &x, &x, 1); }
};

StaticRemovalInplace_MTI::StaticRemovalInplace_MTI(uint32_t nodeId) : FlowNode(nodeId) {}
StaticRemovalInplace_MTI::~StaticRemovalInplace_MTI() = default;
size_t StaticRemovalInplace_MTI::LaneCount() const { return lanes_.size(); }

void MtiLane::Initialise(std::span<const float> taps) {
  // CMSIS's FIR takes its coefficients time-reversed: handing it b reversed gives y_t = sum b_i x_(t-i).
  std::reverse_copy(taps.begin(), taps.end(), coefficients.begin());
  state.fill(0.0f);
  blockSize = BlockSize;
  // The tap count fits the uint16_t because Process limits it to MaxTaps first.
  arm_fir_init_f32(&fir, static_cast<uint16_t>(taps.size()), coefficients.data(), state.data(),
                   static_cast<uint32_t>(blockSize));
}

void StaticRemovalInplace_MTI::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                             std::span<const SectionRef> sections) {
  ForEachNodeSection(parameterSet, sections, [this](const Serialization::ParameterSection* section) {
    const auto values = Serialization::GetFloatValues(Serialization::FindParameterValue(section, "MTIFilterCoeffsVec"));
    // An absent or empty key keeps the previous taps.
    if (!values.empty()) MTIFilterCoeffsVec.assign(values.begin(), values.end());
  });
}

ProcessResult StaticRemovalInplace_MTI::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                                uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  // The raw-buffer refusal is checked on the parent's record, while writing goes to the record
  // that InPlaceWorkRecord selects for this data slot.
  records[inputs[0]].RefuseRawBuffer(kNodeName, id, inputs[0]);
  FrameRecord& input = InPlaceWorkRecord(records, inputs[0], dataSlot);
  input.PrepareInPlaceWrite(kNodeName, id);
  const auto bbiq =
      ReadBbiq(input, kSignalRadarTarn,
               "StaticRemoval_IIR expected SIGNAL_SEMANTIC_RADAR_FRAME / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
  if (!rangeInfo_.valid) {
    const RangeInfo info = ReadRecordRangeInfo(input);
    if (!info.valid) {
      rangeWait_.Note(kNodeName, id);
      return ProcessResult::Break;
    }
    const size_t taps = MTIFilterCoeffsVec.size();
    // The taps are checked only when the lanes are built, so an empty vector is refused on the
    // first frame that carries range information.
    if (taps < 1 || taps > MaxTaps)
      ThrowFlowConfigurationError(NodeErrorPrefix(kNodeName, id) + "MTIFilterCoeffsVec holds " + std::to_string(taps) +
                                  " taps, the filter takes 1 to " + std::to_string(MaxTaps));
    CVLOG(LogLevel::Debug3) << "initialising StaticRemoval_MTI node " << id;
    lanes_.resize(size_t{2} * info.NumberOfBins);
    for (MtiLane& lane : lanes_) lane.Initialise(MTIFilterCoeffsVec);
    // rangeInfo_ is set only after the lanes are built. If the tap check throws, the node keeps
    // waiting and checks again on the next frame.
    rangeInfo_ = info;
  }
  // The shape check makes bbiq.data.size() equal 2 × NumberOfBins, which is the lane count, so
  // every lanes_[i] is in range.
  CheckTarnShape(bbiq, rangeInfo_.NumberOfBins, kNodeName, id);
  for (size_t i = 0; i < bbiq.data.size(); ++i) lanes_[i].Step(bbiq.data[i]);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("StaticRemovalInplace_MTI", InPlace::Supported, Quillon::Corvane::StaticRemovalInplace_MTI)

/*
 * Multi-transmitter in-place static removal driven by TxRx sets. SetParameters reads the smoothing
 * keys, the initialisation keys and the supported sets from node sections, and reads
 * ModePresetIndex from a "ModeChange" section of the whole parameter set. Initialise chooses
 * SupportedTxRxSets[ModePresetIndex], registers that set with helper_, and sizes one zeroed block
 * of means per Tx index. Process feeds each frame to helper_ and passes the frame's state changes
 * back through SetParameters. It then decides whether to re-initialise, checks the frame against
 * the sizes from the last Initialise, and filters the block for the frame's Tx index in place.
 */
#include "Nodes/StaticRemoval/StaticRemovalInplace_IIR_Wren.hpp"

#include <algorithm>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {
constexpr const char* kNodeName = "staticRemovalInplace_IIR_Wren_ulpp";
constexpr uint32_t kModeChangeSection = RadarSemantics::kSectionModeChange;  // "ModeChange"
// The section is looked up by this hash, so the constant must equal FNV-1a of "ModeChange".
static_assert(kModeChangeSection == ser::Fnv1a32("ModeChange"));
}  // namespace

void StaticRemovalInplace_IIR_Wren::BuildUp() {
  if (!(flags & NodeFlags::InPlace))
    ThrowFlowConfigurationError("StaticRemovalInplace_IIR_Wren processInplace=true not set in flow ");
  WarnIfInitialisingSetUnselectable(kNodeName, id, InitialiseOnTxRxChange, InitialisingTxRxSet, SupportedTxRxSets);
}

void StaticRemovalInplace_IIR_Wren::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                                  std::span<const SectionRef> sections) {
  ForEachNodeSection(parameterSet, sections, [this](const ser::ParameterSection* section) {
    auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
    StaticRemoval::ReadSmoothingKeys(section, DCEstimationSmoothCoeff, &SmoothCoeff_SteadyStateCtr,
                                     NodeErrorPrefix(kNodeName, id));
    if (auto v = ser::GetBoolAt(value("InitialiseOnTxRxChange"), 0)) InitialiseOnTxRxChange = *v;
    if (auto v = ser::GetInt32At(value("InitialisingTxRxSet"), 0)) InitialisingTxRxSet = *v;
    const auto sets = ser::GetInt32Values(value("SupportedTxRxSets"));  // another type: Warning, empty
    // A list with more than two sets throws. An empty result, whether the key is absent or of
    // another type, keeps the previous list.
    if (sets.size() > MaxSupportedTxRxSets)
      ThrowFlowConfigurationError(NodeErrorPrefix(kNodeName, id) + "SupportedTxRxSets of " +
                                  std::to_string(sets.size()) + " sets refused, expected at most 2");
    if (!sets.empty()) SupportedTxRxSets.assign(sets.begin(), sets.end());
  });
  // A size-prefixed flatbuffer needs at least a 4-byte size and a 4-byte root offset, so shorter
  // input carries no ModeChange section to read.
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  const auto* modeChange = ser::FindSection(set, kModeChangeSection);
  if (auto v = ser::GetInt32At(ser::FindParameterValue(modeChange, "ModePresetIndex"), 0))
    ModePresetIndex = static_cast<uint32_t>(*v);
}

void StaticRemovalInplace_IIR_Wren::Initialise() {
  if (ModePresetIndex >= SupportedTxRxSets.size())
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "ModePresetIndex " +
                          std::to_string(static_cast<int32_t>(ModePresetIndex)) + " refused, SupportedTxRxSets holds " +
                          std::to_string(SupportedTxRxSets.size()) + " sets");
  const TxRxSet set = SupportedTxRxSets[ModePresetIndex];
  helper_.AddTxRxSet(set);
  currentTxRxSet_ = set;
  // Tx2 alone (sets 3 and 5) is one transmitter at index 1: give every index that can occur a block.
  const auto& expected = helper_.Sequence().ExpectedTxMasks();
  // A set that uses Tx2 alone has one transmitter, but its frames come with Tx index 1. Two blocks
  // are therefore needed even though TxChannelCount is 1.
  const bool tx2 = std::any_of(expected.begin(), expected.end(), [](uint32_t mask) { return (mask & 2u) != 0; });
  blocks_ = std::max<size_t>(helper_.TxChannelCount(), tx2 ? 2 : 1);
  initChannels_ = helper_.ChannelCount();
  initBins_ = helper_.SampleCount();
  // For example, 64 bins, 2 channels and 2 blocks give 2 × 64 × 2 × 2 = 512 means. The ramp
  // counter is not reset here, only the means.
  means_.assign(2 * initBins_ * initChannels_ * blocks_, 0.0f);
  ramp_.target = DCEstimationSmoothCoeff;
  ramp_.steadyStateCount = SmoothCoeff_SteadyStateCtr;
  initialisedSets_[set] = true;
  initialised_ = true;
}

ProcessResult StaticRemovalInplace_IIR_Wren::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                                     uint32_t /*dataSlot*/) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  input.PrepareInPlaceWrite(kNodeName, id);
  helper_.UpdateSignalFrame(input);

  bool reinitialise = false;
  if (const auto changes = ser::GetStateChangeBytes(input); !changes.empty()) {
    // State changes are applied with a default context and no sections, the same way as a
    // parameter set.
    SetParameters(FlowContext{}, changes, {});
    reinitialise = true;
  }
  // With InitialiseOnTxRxChange false, state changes alone do not re-initialise. The node
  // re-initialises only while InitialisingTxRxSet is unmarked, and operator[] inserts an unmarked
  // entry for it if none exists.
  if (!InitialiseOnTxRxChange) reinitialise = !initialisedSets_[InitialisingTxRxSet];
  if (reinitialise) Initialise();
  if (!initialised_) return ProcessResult::Break;

  const size_t channels = helper_.ChannelCount();
  const size_t bins = helper_.SampleCount();
  // This check keeps blockSize equal to the size used at Initialise, so each Tx block lies inside
  // means_.
  StaticRemoval::CheckWrenSize(channels, bins, initChannels_, initBins_, kNodeName, id);
  const size_t tx = helper_.TxChannel();
  StaticRemoval::CheckTxIndex(tx, blocks_, kNodeName, id);
  const size_t blockSize = 2 * channels * bins;
  ramp_.Step();
  const std::span<float> x(helper_.Data(), blockSize);
  // For example, Tx index 1 with 2 channels and 64 bins filters means 256 to 511.
  StaticRemoval::FilterStep(x, std::span<float>(means_.data() + tx * blockSize, blockSize), ramp_.coefficient,
                            x.data());
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("staticRemovalInplace_IIR_Wren_ulpp", InPlace::Supported,
                      Quillon::Corvane::StaticRemovalInplace_IIR_Wren)

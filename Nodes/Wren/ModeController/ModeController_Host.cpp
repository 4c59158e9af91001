/*
 * Passes baseband frames through and attaches mode-change requests. SetParameters stores the start
 * preset and a pending presence toggle. Process sends a size-prefixed ModeChange parameter set
 * with the first frame and with the first frame after each toggle request. After the start preset,
 * those changes alternate between preset index 0 and 1. Process also copies both masks and the
 * BBIQ array into the output frame.
 */
#include "Nodes/Wren/ModeController/ModeController_Host.hpp"

#include <algorithm>
#include <array>

#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/RadarSupport/WrenNodeSupport.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace WrenSemantics;

namespace {
constexpr const char* kNodeName = "ModeController_Host";
}  // namespace

// The set holds one section named ModeChange with one Int32 [1] parameter named ModePresetIndex;
// both names are stored as their FNV-1a ids.
std::vector<uint8_t> BuildModeChangeSet(int32_t modePresetIndex) {
  flatbuffers::FlatBufferBuilder b(256);
  const uint16_t one = 1;
  const auto shape = b.CreateVector(&one, 1);
  const auto data = b.CreateVector(&modePresetIndex, 1);
  const auto values = ser::CreateVariantArray(b, ser::VariantType::Int32, shape, 0, 0, data);
  const std::array<flatbuffers::Offset<ser::Parameter>, 1> parameters{
      ser::CreateParameter(b, ser::Fnv1a32("ModePresetIndex"), values)};
  const std::array<flatbuffers::Offset<ser::ParameterSection>, 1> sections{
      ser::CreateParameterSection(b, ser::Fnv1a32("ModeChange"), b.CreateVector(parameters.data(), parameters.size()))};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVector(sections.data(), sections.size()), 0));
  // The bytes are copied out because the builder owns its buffer and frees it when it goes out of
  // scope.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

void ModeController_Host::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                        std::span<const SectionRef> sections) {
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
    if (auto v = ser::GetInt32At(ser::FindParameterValue(section, "StartModePresetIdx"), 0)) startModePresetIdx_ = *v;
  });
  // PresenceState is looked up in the whole set, not only in this node's sections. A false value
  // clears a pending toggle.
  if (const auto* set = ParameterSetOf(parameterSet)) {
    const auto* presence = ser::FindSectionByName(set, "PresenceState");
    if (auto v = ser::GetBoolAt(ser::FindParameterValue(presence, "PresenceStateToggle"), 0)) togglePending_ = *v;
  }
}

ProcessResult ModeController_Host::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                           uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  helper_.UpdateSignalFrame(input, WrenBBFrameHelper::Form::Baseband);

  std::vector<uint8_t> modeChange;
  // On the first frame the start preset is used. After that, a toggle turns 0 into 1 and any other
  // index into 0; for example, start 3, then toggle to 0, then toggle to 1.
  if (firstFrame_ || togglePending_) {
    togglePending_ = false;
    const int32_t index = firstFrame_ ? startModePresetIdx_ : (currentIndex_ == 0 ? 1 : 0);
    firstFrame_ = false;
    currentIndex_ = index;
    modeChange = BuildModeChangeSet(index);
  }

  // Only the first word of each mask is forwarded.
  const uint32_t txMask = helper_.GetTxMask()[0];
  const uint32_t rxMask = helper_.GetRxMask()[0];
  const uint64_t channels = helper_.ChannelCount();
  const uint64_t bins = helper_.SampleCount();
  const size_t values = channels * 2 * bins;
  std::vector<float> kept;
  // bbiq points either into kept or into the input's data; the lambda below captures it, so kept
  // must stay alive until WriteFrame returns.
  const float* bbiq = WrenNodes::KeepWhenInPlace({helper_.Data(), values}, dataSlot == inputs[0], kept).data();
  const uint32_t sequenceNumber = input.GetSequenceNumber();
  const uint64_t timestamp = input.GetTimestamp();
  std::vector<WrenNodes::OutputArray> arrays(3);
  arrays[0] = {ARRAY_SEMANTIC_RX_MASK, WrenNodes::OutputArray::Kind::UInt32, {1}, {&rxMask, 1}, {}, 0, {}};
  arrays[1] = {ARRAY_SEMANTIC_TX_MASK, WrenNodes::OutputArray::Kind::UInt32, {1}, {&txMask, 1}, {}, 0, {}};
  arrays[2] = {ARRAY_SEMANTIC_BBIQ_FLOAT32,
               WrenNodes::OutputArray::Kind::Float,
               {static_cast<uint16_t>(channels), 2, static_cast<uint16_t>(bins)},
               {},
               {},
               values,
               [bbiq, values](float* out) { std::copy_n(bbiq, values, out); }};
  // modeChange is empty except on frames that switch the preset, and the range argument is left
  // default.
  WrenNodes::WriteFrame(records[dataSlot], sequenceNumber, timestamp, SIGNAL_SEMANTIC_RADAR_WREN, std::move(arrays), {},
                        modeChange);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// Registered as in-place capable; Process keeps the BBIQ data before writing over its own input.
CORVANE_REGISTER_NODE("ModeController_Host", InPlace::Supported, Quillon::Corvane::ModeController_Host)

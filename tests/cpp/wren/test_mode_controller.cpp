// "ModeController_Host": the start preset on the first frame, one toggle per frame after one or
// more requests, a withdrawn request, and frames passed through without the input's state changes.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/Wren/ModeController/ModeController_Host.hpp"
#include "WrenNodeTesting.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::wren;
using Quillon::Corvane::TestKit::radar::kBbiq;
using Quillon::Corvane::TestKit::radar::kRxMask;
using Quillon::Corvane::TestKit::radar::kTxMask;
using Quillon::Corvane::TestKit::radar::kWren;
using Quillon::Corvane::TestKit::radar::ReadArray;
using Quillon::Corvane::TestKit::radar::WriteWrenFrame;

namespace {

// The ModePresetIndex the output frame announces; none without state changes.
std::optional<int32_t> Announced(FrameRecord& record) {
  // A null result means the output frame carries no state changes at all, and is read as "nothing
  // announced".
  const auto* changes = ser::GetStateChanges(record.GetSignalFrame());
  if (changes == nullptr) return std::nullopt;
  // Sections and parameter ids are matched by the 32-bit FNV-1a hash of their names.
  const auto* section = ser::FindSection(changes, ser::Fnv1a32("ModeChange"));
  const auto* value = ser::FindParameterValueById(section, ser::Fnv1a32("ModePresetIndex"));
  // Once state changes are present, the preset value must be present too. EXPECT_NE only records a
  // failure, so the following return keeps a null value from being dereferenced.
  EXPECT_NE(value, nullptr);
  if (value == nullptr) return std::nullopt;
  EXPECT_EQ(value->type(), ser::VariantType::Int32);
  // The announcement must be a single int32 of shape [1].
  EXPECT_EQ(std::vector<uint16_t>(value->shape()->begin(), value->shape()->end()), std::vector<uint16_t>{1});
  return value->data_int32()->Get(0);
}

// Sends true to request a toggle; the later tests show that a false sent before the next frame
// withdraws a pending request.
Bytes Toggle(bool request) { return MakeSet({{"PresenceState", {{"PresenceStateToggle", request}}}}); }

struct Controller {
  // Node id 11. The start preset is configured before BuildUp.
  explicit Controller(int32_t start) : node(11) {
    Configure(node, {{"StartModePresetIdx", start}});
    node.BuildUp();
  }
  // Writes the same 2-channel frame of 8 values, with Tx mask 1, Rx mask 3 and optional input
  // state changes, then runs the node and returns what the output frame announces.
  std::optional<int32_t> Frame(const Bytes& inputChanges = {}) {
    WriteWrenFrame(s.records[1], sequence, 2, {1, 2, 3, 4, 5, 6, 7, 8}, 1, 3, inputChanges);
    // Numbering starts at 5, which is why the first output is checked for sequence 5 and timestamp
    // 1005.
    ++sequence;
    EXPECT_EQ(s.Run(node), ProcessResult::Continue);
    return Announced(s.Out());
  }
  // The request goes in through SetParameters, not through a frame, and shows on the next Frame
  // call.
  void Publish(bool request) { node.SetParameters(FlowContext{}, Toggle(request), {}); }

  ModeController_Host node;
  Slots s;
  uint32_t sequence = 5;
};

}  // namespace

TEST(ModeController_Host, AnnouncesTheStartPresetOnceAndPassesFramesThrough) {
  Controller run(1);
  // The very first frame announces the start preset, with no request needed.
  EXPECT_EQ(run.Frame(), std::optional<int32_t>(1));
  EXPECT_EQ(ReadArray(run.s.Out(), kWren, kBbiq).floats, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(ReadArray(run.s.Out(), kWren, kBbiq).shape, (std::vector<uint16_t>{2, 2, 2}));
  EXPECT_EQ(ReadArray(run.s.Out(), kWren, kTxMask).uints, std::vector<uint32_t>{1});
  EXPECT_EQ(ReadArray(run.s.Out(), kWren, kRxMask).uints, std::vector<uint32_t>{3});
  EXPECT_EQ(run.s.Out().GetSequenceNumber(), 5u);
  EXPECT_EQ(run.s.Out().GetTimestamp(), 1005u);
  // After the start announcement, plain frames carry no state changes.
  for (int f = 0; f < 4; ++f) EXPECT_EQ(run.Frame(), std::nullopt) << f;
}

TEST(ModeController_Host, EachToggleRequestFlipsThePresetOnTheNextFrame) {
  Controller run(1);
  run.Frame();
  for (int f = 0; f < 4; ++f) run.Frame();
  // Preset 1 toggles to 0. Only the next frame announces it; the frame after that is plain again.
  run.Publish(true);
  EXPECT_EQ(run.Frame(), std::optional<int32_t>(0));
  EXPECT_EQ(run.Frame(), std::nullopt);
  // A second request toggles back from 0 to 1, and the node's current index agrees.
  run.Publish(true);
  EXPECT_EQ(run.Frame(), std::optional<int32_t>(1));
  EXPECT_EQ(run.node.CurrentModePresetIndex(), 1);
}

TEST(ModeController_Host, AnyPresetOtherThanZeroTogglesToZero) {
  // Starting at 3, a toggle goes to 0, not to 2 or 4.
  Controller run(3);
  EXPECT_EQ(run.Frame(), std::optional<int32_t>(3));
  run.Publish(true);
  EXPECT_EQ(run.Frame(), std::optional<int32_t>(0));
}

TEST(ModeController_Host, AWithdrawnRequestAndRepeatedRequests) {
  Controller run(0);
  run.Frame();
  run.Publish(true);
  // Withdrawing before any frame runs leaves nothing to announce.
  run.Publish(false);
  EXPECT_EQ(run.Frame(), std::nullopt);
  // Three requests before one frame count as a single toggle: 0 becomes 1 once, and the next frame
  // is plain.
  for (int i = 0; i < 3; ++i) run.Publish(true);
  EXPECT_EQ(run.Frame(), std::optional<int32_t>(1));
  EXPECT_EQ(run.Frame(), std::nullopt);
  // A set without the section, or with another type for the key, leaves the request alone.
  run.Publish(true);
  // An int32 under the toggle key and a bool in another section are both ignored, so the request
  // from the line above still toggles 1 to 0.
  run.node.SetParameters(FlowContext{}, MakeSet({{"PresenceState", {{"PresenceStateToggle", 0}}}}), {});
  run.node.SetParameters(FlowContext{}, MakeSet({{"Other", {{"PresenceStateToggle", false}}}}), {});
  EXPECT_EQ(run.Frame(), std::optional<int32_t>(0));
}

TEST(ModeController_Host, TheInputsOwnStateChangesAreNotForwarded) {
  Controller run(1);
  run.Frame();
  // The input's own ModeChange(0) is neither forwarded nor applied: the node stays at preset 1.
  EXPECT_EQ(run.Frame(ModeChange(0)), std::nullopt);
  EXPECT_EQ(run.node.CurrentModePresetIndex(), 1);
  // A toggle due on a frame with state changes carries only the mode change.
  run.Publish(true);
  const Bytes other = MakeSet({{"Other", {{"Value", 4}}}});
  EXPECT_EQ(run.Frame(other), std::optional<int32_t>(0));
  // The input's "Other" section is absent from the output, which holds only the node's own mode
  // change.
  EXPECT_EQ(ser::FindSection(ser::GetStateChanges(run.s.Out().GetSignalFrame()), ser::Fnv1a32("Other")), nullptr);
}

TEST(ModeController_Host, TheModeChangeSetHasSemanticZeroAndOneSection) {
  // The size-prefixed set is verified first, so the reads below cannot run past its buffer.
  const auto bytes = BuildModeChangeSet(1);
  ASSERT_TRUE(ser::VerifySizePrefixedParameterSet(bytes));
  const auto* set = flatbuffers::GetSizePrefixedRoot<ser::ParameterSet>(bytes.data());
  EXPECT_EQ(set->semantic(), 0u);
  ASSERT_EQ(set->array()->size(), 1u);
  EXPECT_EQ(set->array()->Get(0)->name(), ser::Fnv1a32("ModeChange"));
}

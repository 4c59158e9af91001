// The "appLogicCombinerNode": decisions kept per output id, combined by mode, the percentage, the
// transient block-out messages and the parents it skips.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/AppNodes/AppLogicCombiner/AppLogicCombinerNode.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

namespace {

namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;
using namespace Quillon::Corvane;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::radar::ReadDouble;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPresence = TestKit::radar::kPresence;
constexpr uint32_t kTime = TestKit::radar::kTrackerTime, kValues = TestKit::radar::kPresenceValues,
                   kPercent = TestKit::radar::kPresencePercent, kIds = TestKit::radar::kPresenceOutputIds;

struct Decision {
  float frame = 0, movement = 0, range = 0, present = 0, level = 0;
};

// A "presence3" frame as the presence nodes write it.
void WritePresence(FrameRecord& record, uint32_t sequence, const std::vector<uint32_t>& ids,
                   const std::vector<Decision>& decisions, std::optional<std::vector<float>> percent = std::nullopt,
                   std::optional<double> time = std::nullopt, uint32_t signal = kPresence) {
  record.Clear();
  auto& b = record.builder;
  std::vector<fb::Offset<ser::SignalArray>> arrays;
  {
    const uint16_t n = static_cast<uint16_t>(ids.size());
    arrays.push_back(ser::CreateSignalArray(
        b, kIds, ser::CreateVariantArray(b, ser::VariantType::UInt32, b.CreateVector(&n, 1), 0, b.CreateVector(ids))));
  }
  if (!decisions.empty()) {
    std::vector<float> v;
    for (const Decision& d : decisions) v.insert(v.end(), {d.frame, d.movement, d.range, d.present, d.level});
    const std::vector<uint16_t> shape{static_cast<uint16_t>(decisions.size()), 5};
    arrays.push_back(ser::CreateSignalArray(
        b, kValues,
        ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(shape), 0, 0, 0, b.CreateVector(v))));
  }
  if (percent) {
    const uint16_t n = static_cast<uint16_t>(percent->size());
    arrays.push_back(ser::CreateSignalArray(
        b, kPercent,
        ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&n, 1), 0, 0, 0, b.CreateVector(*percent))));
  }
  if (time) {
    const uint16_t one = 1;
    const auto shape = b.CreateVector(&one, 1);
    const auto data = b.CreateVector(&*time, 1);
    ser::VariantArrayBuilder builder(b);
    builder.add_type(ser::VariantType::Double);
    builder.add_shape(shape);
    builder.add_data_double(data);
    arrays.push_back(ser::CreateSignalArray(b, kTime, builder.Finish()));
  }
  const auto arrayVector = b.CreateVectorOfSortedTables(&arrays);
  std::vector<fb::Offset<ser::Signal>> signals{ser::CreateSignal(b, signal, arrayVector)};
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, 5000 + sequence, 0, 0, b.CreateVector(signals)));
  record.MarkWritten();
  record.lastResult = 0;
}

// A snappy frame: ids 1 and 2 with their percentages.
void WriteSnappy(FrameRecord& record, uint32_t sequence, Decision main, Decision crude, std::vector<float> percent) {
  WritePresence(record, sequence, {1, 2}, {main, crude}, percent, 12.5);
}

Bytes MakeSet(const TestKit::radar::Sections& sections) { return TestKit::radar::MakeSet(sections); }

// A block-out message; the state as the one Binary byte.
Bytes Message(std::optional<int32_t> sender, float time = 1.5f, uint8_t state = 1) {
  fb::FlatBufferBuilder b(256);
  const uint16_t one = 1;
  std::vector<fb::Offset<ser::Parameter>> ps;
  ps.push_back(ser::CreateParameter(
      b, ser::Fnv1a32("TriggerTime"),
      ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&one, 1), 0, 0, 0, b.CreateVector(&time, 1))));
  if (sender)
    ps.push_back(ser::CreateParameter(b, ser::Fnv1a32("TransientBlockOutSender"),
                                      ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(&one, 1), 0, 0,
                                                              b.CreateVector(&*sender, 1))));
  {
    const auto shape = b.CreateVector(&one, 1);
    const auto data = b.CreateVector(&state, 1);
    ser::VariantArrayBuilder a(b);
    a.add_type(ser::VariantType::Binary);
    a.add_shape(shape);
    a.add_data_binary(data);
    ps.push_back(ser::CreateParameter(b, ser::Fnv1a32("TriggerState"), a.Finish()));
  }
  std::vector<fb::Offset<ser::ParameterSection>> s{
      ser::CreateParameterSection(b, 0x023C355Bu, b.CreateVectorOfSortedTables(&ps))};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&s), 0x20F63721u));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

struct Rig {
  std::shared_ptr<FlowNode> owner = NodeRegistry::Instance().Find(ser::Fnv1a32("appLogicCombinerNode"))(4);
  AppLogicCombinerNode& node = dynamic_cast<AppLogicCombinerNode&>(*owner);
  std::vector<FrameRecord> records = std::vector<FrameRecord>(4);
  std::vector<SectionRef> sections{{0, 1}};

  explicit Rig(int32_t mode, bool autoTrigger = false) {
    node.SetParameters(FlowContext{},
                       MakeSet({{"AppLogicCombiner", {{"CombineMode", mode}}},
                                {"ThresholdingCtrl", {{"AutoTrigger", autoTrigger}, {"DisableTime", 2.5f}}}}),
                       sections);
    node.BuildUp();
  }
  ProcessResult Run(std::vector<uint32_t> parents = {1, 2}) { return node.Process(records, parents, 3); }
  std::vector<float> Out(uint32_t array) { return TestKit::radar::ReadArray(records[3], kPresence, array).floats; }
  std::vector<float> Combined() { return Out(kValues); }
};

TEST(AppLogicCombinerNode, mode_0_prefers_presence3_then_crude_then_main) {
  Rig rig(0);
  WritePresence(rig.records[1], 30, {0}, {{28, 0, 0, 0, 0}});
  WriteSnappy(rig.records[2], 31, {31, 1, 2.0f, 1, 5}, {29, 2, 2.5f, 1, 7}, {40.0f, 75.0f});
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  // The crude decision, with its own frame counter.
  EXPECT_EQ(rig.Combined(), (std::vector<float>{29, 2, 2.5f, 1, 7}));
  EXPECT_EQ(rig.Out(kPercent), (std::vector<float>{75.0f}));
  EXPECT_EQ(TestKit::radar::ReadArray(rig.records[3], kPresence, kIds).uints, (std::vector<uint32_t>{3}));
  EXPECT_EQ(TestKit::radar::ReadArray(rig.records[3], kPresence, kValues).shape, (std::vector<uint16_t>{1, 5}));
  EXPECT_EQ(TestKit::radar::ReadArray(rig.records[3], kPresence, kPercent).shape, (std::vector<uint16_t>{1, 1}));
  // Header of the first parent.
  EXPECT_EQ(rig.records[3].GetSignalFrame()->sequence_number(), 30u);
  EXPECT_EQ(rig.records[3].GetSignalFrame()->timestamp(), 5030u);

  WritePresence(rig.records[1], 32, {0}, {{32, 0, 1.2f, 1, 10}});
  rig.Run();
  EXPECT_EQ(rig.Combined(), (std::vector<float>{32, 0, 1.2f, 1, 10}));
}

TEST(AppLogicCombinerNode, nothing_present_gives_the_first_sequence_and_100_with_a_snappy_parent) {
  Rig rig(0);
  WritePresence(rig.records[1], 40, {0}, {{40, 0, 0, 0, 0}});
  WriteSnappy(rig.records[2], 41, {41, 0, 0, 0, 0}, {41, 0, 0, 0, 0}, {0.0f, 0.0f});
  rig.Run();
  EXPECT_EQ(rig.Combined(), (std::vector<float>{40, 0, 0, 0, 0}));
  EXPECT_EQ(rig.Out(kPercent), (std::vector<float>{100.0f}));
  rig.Run({1});
  EXPECT_EQ(rig.Out(kPercent), (std::vector<float>{0.0f}));
}

TEST(AppLogicCombinerNode, mode_1_with_only_snappy_frames_writes_decision_0_unchanged) {
  Rig rig(1);
  WriteSnappy(rig.records[2], 7, {7, 1, 2.0f, 1, 5}, {7, 1, 2.0f, 1, 7}, {50.0f, 60.0f});
  rig.Run({2});
  EXPECT_EQ(rig.Combined(), (std::vector<float>{0, 0, 0, 0, 0}));
  EXPECT_EQ(rig.Out(kPercent), (std::vector<float>{100.0f}));
  // The time of the first parent read.
  EXPECT_EQ(ReadDouble(rig.records[3], kPresence, kTime), 12.5);
}

TEST(AppLogicCombinerNode, modes_2_and_3_pass_their_decision_through) {
  for (const int32_t mode : {2, 3}) {
    Rig rig(mode);
    WriteSnappy(rig.records[2], 9, {9, 1, 2.0f, 0, 0}, {8, 2, 3.0f, 1, 7}, {50.0f, 60.0f});
    rig.Run({2});
    EXPECT_EQ(rig.Combined(),
              mode == 2 ? (std::vector<float>{9, 1, 2.0f, 0, 0}) : (std::vector<float>{8, 2, 3.0f, 1, 7}));
  }
}

TEST(AppLogicCombinerNode, a_duplicated_id_uses_its_first_position) {
  Rig rig(2);
  WritePresence(rig.records[1], 3, {1, 1}, {{3, 1, 1.0f, 1, 5}, {4, 2, 9.0f, 1, 5}});
  rig.Run({1});
  EXPECT_EQ(rig.Combined(), (std::vector<float>{3, 1, 1.0f, 1, 5}));
}

TEST(AppLogicCombinerNode, parents_without_decisions_are_skipped) {
  TestKit::LogCapture log;
  Rig rig(2);
  // Record 1 never written (a snappy tracker before its first update).
  WriteSnappy(rig.records[2], 11, {11, 0, 4.0f, 1, 5}, {}, {10.0f, 20.0f});
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  EXPECT_EQ(rig.records[3].GetSignalFrame()->sequence_number(), 11u);
  // Another signal, then ids past the values.
  WritePresence(rig.records[1], 12, {2}, {{12, 0, 0, 1, 7}}, std::nullopt, std::nullopt, 0x2E86554B);
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  EXPECT_EQ(rig.records[3].GetSignalFrame()->sequence_number(), 11u);
  WritePresence(rig.records[1], 13, {1, 2}, {{13, 2, 7.0f, 1, 5}});
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  EXPECT_EQ(rig.Combined(), (std::vector<float>{11, 0, 4.0f, 1, 5}));
  EXPECT_TRUE(log.Contains("carries 2 output ids but 5 decision values"));
  // No parent with a decision: nothing to write.
  Rig empty(0);
  EXPECT_EQ(empty.Run(), ProcessResult::Break);
  EXPECT_EQ(empty.node.Process(empty.records, std::vector<uint32_t>{}, 3), ProcessResult::Break);
}

TEST(AppLogicCombinerNode, percentages_need_two_values) {
  Rig rig(2);
  WritePresence(rig.records[1], 1, {1}, {{1, 0, 1.0f, 1, 5}}, std::vector<float>{90.0f});
  WriteSnappy(rig.records[2], 1, {1, 0, 1.0f, 1, 5}, {}, {40.0f, 30.0f});
  rig.Run();
  EXPECT_EQ(rig.Out(kPercent), (std::vector<float>{40.0f}));
}

TEST(AppLogicCombinerNode, decision_values_convert_with_saturation) {
  Rig rig(2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  WritePresence(rig.records[1], 1, {1}, {{nan, 258.0f, 1.0f, 5e9f, -1.0f}});
  rig.Run({1});
  const steadfastOutputImpl& d = rig.node.Outputs().at(1);
  EXPECT_EQ(d.GetFrameCounter(), 0u);
  EXPECT_EQ(d.GetDirection(), 2);                                                 // 258 keeps its low 8 bits
  EXPECT_EQ(d.GetPresent(), static_cast<uint32_t>(5000000000ull & 0xFFFFFFFFu));  // low 32 bits of 5e9
  EXPECT_EQ(d.GetConfidence(), 0xFFFFFFFFu);                                      // -1
  WritePresence(rig.records[1], 2, {1}, {{1e30f, -1e30f, 0.0f, 0.0f, 0.0f}});
  rig.Run({1});
  EXPECT_EQ(rig.node.Outputs().at(1).GetFrameCounter(), 0xFFFFFFFFu);
  EXPECT_EQ(rig.node.Outputs().at(1).GetDirection(), 0);
}

TEST(AppLogicCombinerNode, block_out_messages_after_build_up) {
  Rig rig(0, true);
  EXPECT_TRUE(rig.node.AutoTrigger());
  EXPECT_FLOAT_EQ(rig.node.DisableTime(), 2.5f);
  rig.node.SetParameters(FlowContext{}, Message(2, 3.5f, 1), {});
  EXPECT_TRUE(rig.node.AutoTrigger());
  EXPECT_EQ(rig.node.Sender(), 2);
  EXPECT_TRUE(rig.node.TriggerState());
  EXPECT_FLOAT_EQ(rig.node.TriggerTime(), 3.5f);
  rig.node.SetParameters(FlowContext{}, Message(0, 4.0f, 0), {});
  EXPECT_FALSE(rig.node.AutoTrigger());
  EXPECT_FALSE(rig.node.TriggerState());

  // Before any message with another sender, any set after build-up switches it off.
  Rig other(0, true);
  other.node.SetParameters(FlowContext{}, MakeSet({{"Unrelated", {{"X", 1}}}}), {});
  EXPECT_FALSE(other.node.AutoTrigger());
}

TEST(AppLogicCombinerNode, combine_mode_outside_0_to_3_is_refused_at_load) {
  auto owner = NodeRegistry::Instance().Find(ser::Fnv1a32("appLogicCombinerNode"))(4);
  const std::vector<SectionRef> sections{{0, 1}};
  EXPECT_EQ(ErrorText([&] {
              owner->SetParameters(FlowContext{}, MakeSet({{"AppLogicCombiner", {{"CombineMode", 7}}}}), sections);
            }),
            "appLogicCombinerNode node 4: CombineMode = 7 refused, expected 0 (first present), 1 (presence3), 2 "
            "(snappy) or 3 (crude)");
  auto& node = dynamic_cast<AppLogicCombinerNode&>(*owner);
  EXPECT_EQ(node.Combiner().combineMode, 1);
}

TEST(AppLogicCombinerNode, min_max_disable_time_keeps_two_values) {
  TestKit::LogCapture log;
  auto owner = NodeRegistry::Instance().Find(ser::Fnv1a32("appLogicCombinerNode"))(4);
  owner->SetParameters(FlowContext{},
                       MakeSet({{"ThresholdingCtrl", {{"MinMaxDisableTime", std::vector<float>{1.0f, 2.0f, 3.0f}}}}}),
                       std::vector<SectionRef>{{0, 1}});
  EXPECT_EQ(dynamic_cast<AppLogicCombinerNode&>(*owner).MinMaxDisableTime(), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_TRUE(log.Contains("MinMaxDisableTime holds 3 values, only the first 2 are used"));
}

}  // namespace

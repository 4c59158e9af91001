// The float/fixed-point converter: the four conversions with their scale, widths, saturation and
// wrap, discarded bits, and the refusals of unset settings, changed frames and missing arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Nodes/FloatFixedPointConverter/FloatFixedPointConverter.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::LogCapture;

namespace {

// A single section reference whose hashed name matches the "fx" key that Configure files the
// parameters under; the node finds its settings through this pairing.
const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("fx")}};

// Settings with a scale of 1.0 * 1 * 1024 * 1 = 1024, so one float unit is 1024 integer steps. The
// type picks the direction: 1 and 2 read floats and write Int32 or Int16, and 3 and 4 read Int32
// or Int16 and write floats.
Parameters Unit(int32_t type) {
  return {
      {"ConversionType", type}, {"Iterations", int32_t{1}}, {"PulsesPerStep", int32_t{1}}, {"FilterGainFactor", 1.0f}};
}

void Configure(FlowNode& node, const Parameters& parameters) {
  node.SetParameters(FlowContext{}, MakeSet({{"fx", parameters}}), kSections);
}

using Slots = TestKit::radar::OneParentSlots;

// A [2, n] integer frame of the given element type, built with the generated builders.
template <class T>
void WriteIntFrame(FrameRecord& record, uint32_t semantic, const std::vector<T>& values) {
  namespace fb = ::flatbuffers;
  // Clearing first makes the builder start empty, so one record can be rewritten for each test.
  record.Clear();
  auto& b = record.builder;
  // Values are stored as interleaved pairs, so 4 values give the shape [2, 2].
  const std::vector<uint16_t> shapeValues{2, static_cast<uint16_t>(values.size() / 2)};
  auto shape = b.CreateVector(shapeValues);
  auto data = b.CreateVector(values);
  // The generated create function takes its fields by position. The zeros fill the fields that
  // come before this type's data vector, which is why Int16 data follows nine zeros and Int32 data
  // follows two.
  fb::Offset<ser::VariantArray> array;
  if constexpr (std::is_same_v<T, int16_t>)
    array = ser::CreateVariantArray(b, ser::VariantType::Int16, shape, 0, 0, 0, 0, 0, 0, 0, 0, 0, data);
  else
    array = ser::CreateVariantArray(b, ser::VariantType::Int32, shape, 0, 0, data);
  std::vector<fb::Offset<ser::SignalArray>> arrays{ser::CreateSignalArray(b, semantic, array)};
  // Arrays inside a signal must be sorted by key, which is why the sorted-table builder is used
  // here.
  std::vector<fb::Offset<ser::Signal>> signals{ser::CreateSignal(b, kTarn, b.CreateVectorOfSortedTables(&arrays))};
  // Sequence number 3 and timestamp 77 are the values that ToFloat expects to find again on the
  // output.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 3, 77, 0, 0, b.CreateVector(signals)));
  record.MarkWritten();
}

// Runs a freshly configured node on one frame, with records[1] as the input and records[2] as the
// output, and returns the Int32 array it wrote.
std::vector<int32_t> ToInt32(const std::vector<float>& iq, const Parameters& parameters) {
  FloatFixedPointConverter node(1);
  Configure(node, parameters);
  Slots s;
  WriteTarnFrame(s.records[1], 0, iq);
  EXPECT_EQ(s.Run(node), ProcessResult::Continue);
  return ReadArray(s.records[2], kTarn, kInt32).ints;
}

std::vector<int16_t> ToInt16(const std::vector<float>& iq, Parameters parameters) {
  FloatFixedPointConverter node(1);
  Configure(node, parameters);
  Slots s;
  WriteTarnFrame(s.records[1], 0, iq);
  EXPECT_EQ(s.Run(node), ProcessResult::Continue);
  return ReadArray(s.records[2], kTarn, kInt16).shorts;
}

template <class T>
std::vector<float> ToFloat(const std::vector<T>& values, const Parameters& parameters) {
  FloatFixedPointConverter node(1);
  Configure(node, parameters);
  Slots s;
  // The array semantic follows the element type, so the node finds the array that matches
  // conversion type 3 or 4.
  WriteIntFrame(s.records[1], std::is_same_v<T, int16_t> ? kInt16 : kInt32, values);
  EXPECT_EQ(s.Run(node), ProcessResult::Continue);
  // The output keeps the input's sequence number and timestamp and adds no state changes.
  EXPECT_EQ(s.records[2].GetSequenceNumber(), 3u);
  EXPECT_EQ(s.records[2].GetTimestamp(), 77u);
  EXPECT_FALSE(HasStateChanges(s.records[2]));
  return ReadArray(s.records[2], kTarn, kBbiq).floats;
}

// Appending can repeat a key that base already holds. The refusal cases (for example
// ConversionType 0 after Unit(1)) show that the node uses the appended value.
Parameters With(Parameters base, const Parameters& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

}  // namespace

TEST(FloatFixedPointConverter, OneIsTenTwentyFourAndBack) {
  // At scale 1024, 0.5 becomes 512 and -1 becomes -1024; the reverse conversions divide by the
  // same scale.
  EXPECT_EQ(ToInt32({1.0f, -1.0f, 0.5f, 0.0f}, Unit(1)), (std::vector<int32_t>{1024, -1024, 512, 0}));
  EXPECT_EQ(ToFloat<int32_t>({1024, -1024, 512, 0}, Unit(3)), (std::vector<float>{1.0f, -1.0f, 0.5f, 0.0f}));
  EXPECT_EQ(ToInt16({1.0f, -1.0f, 0.5f, 0.0f}, Unit(2)), (std::vector<int16_t>{1024, -1024, 512, 0}));
  EXPECT_EQ(ToFloat<int16_t>({1024, -1024, 512, 0}, Unit(4)), (std::vector<float>{1.0f, -1.0f, 0.5f, 0.0f}));
}

TEST(FloatFixedPointConverter, ScaleFollowsTheIntegrationSettings) {
  // x <-> x * FilterGainFactor * Iterations * 1024 * PulsesPerStep, halves rounded away from zero.
  const Parameters chip{{"ConversionType", int32_t{1}},
                        {"Iterations", int32_t{4}},
                        {"PulsesPerStep", int32_t{2}},
                        {"FilterGainFactor", 0.5f}};
  // One integer step at scale 0.5 * 4 * 1024 * 2 = 4096. So 2.5 steps round away from zero to 3,
  // -2.5 steps round to -3, and a value just below half a step rounds to 0.
  const float s = 1.0f / 4096.0f;
  EXPECT_EQ(ToInt32({1.0f, 2.5f * s, -2.5f * s, 0.49999997f * s}, chip), (std::vector<int32_t>{4096, 3, -3, 0}));
}

TEST(FloatFixedPointConverter, Int16WidthClampsOrWraps) {
  const float step = 1.0f / 1024.0f;  // one integer step at unit scale
  // Twelve bits allow the range [-2048, 2047]. These inputs sit at both edges, just past them, far
  // past them, and well inside them.
  const std::vector<float> x{2047 * step, 2048 * step, -2048 * step, -2049 * step, 4095 * step, 100 * step};
  const auto width12 = With(Unit(2), {{"Output_saturation_bits", int32_t{12}}});
  // With no Saturate entry, values clamp to the edges, so 2048 and 4095 both become 2047.
  EXPECT_EQ(ToInt16(x, width12), (std::vector<int16_t>{2047, 2047, -2048, -2048, 2047, 100}));
  // With Saturate set to 0, values wrap modulo 4096: 2048 becomes -2048, -2049 becomes 2047, and
  // 4095 becomes -1.
  EXPECT_EQ(ToInt16(x, With(width12, {{"Saturate", int32_t{0}}})),
            (std::vector<int16_t>{2047, -2048, -2048, 2047, -1, 100}));
}

TEST(FloatFixedPointConverter, DiscardedBitsAreDroppedAndRestored) {
  const auto two = With(Unit(2), {{"Lsbs2Discard", int32_t{2}}});
  // Dropping two bits divides by 4 rounding down: 1024 becomes 256, 3 becomes 0, and -3 becomes -1
  // (not 0).
  EXPECT_EQ(ToInt16({1.0f, -1.0f, 3.0f / 1024, -3.0f / 1024}, two), (std::vector<int16_t>{256, -256, 0, -1}));
  const auto back = With(Unit(4), {{"Lsbs2Discard", int32_t{2}}});
  // Restoring shifts back up, so 1 becomes 4 steps, which is 4/1024.
  EXPECT_EQ(ToFloat<int16_t>({256, -256, 1, 0}, back), (std::vector<float>{1.0f, -1.0f, 4.0f / 1024, 0.0f}));
}

TEST(FloatFixedPointConverter, OutOfRangeValuesSaturateToTheLimits) {
  const float huge = 1e12f;
  const float inf = std::numeric_limits<float>::infinity();
  // Values of 1e12 * 1024 and infinities lie outside the int32 range and clamp to its limits
  // instead of wrapping.
  EXPECT_EQ(ToInt32({huge, -huge, inf, -inf}, Unit(1)),
            (std::vector<int32_t>{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}));
  EXPECT_EQ(ToInt16({huge, -huge, 1e30f, -1e30f}, Unit(2)), (std::vector<int16_t>{32767, -32768, 32767, -32768}));
  // A 20-bit output clamps to [-524288, 524287].
  EXPECT_EQ(ToInt32({huge, -huge}, With(Unit(1), {{"Output_saturation_bits", int32_t{20}}})),
            (std::vector<int32_t>{524287, -524288}));
}

TEST(FloatFixedPointConverter, NanBecomesZeroWithOneWarning) {
  LogCapture log;
  FloatFixedPointConverter node(5);
  Configure(node, Unit(1));
  Slots s;
  // Two frames with two NaNs each give four NaNs, yet the log check below expects the warning only
  // once for the whole node.
  for (uint32_t frame = 0; frame < 2; ++frame) {
    WriteTarnFrame(s.records[1], frame, {NAN, 1.0f, 2.0f, NAN});
    ASSERT_EQ(s.Run(node), ProcessResult::Continue);
    EXPECT_EQ(ReadArray(s.records[2], kTarn, kInt32).ints, (std::vector<int32_t>{0, 1024, 2048, 0}));
  }
  size_t warnings = 0;
  for (const auto& line : log.Lines())
    warnings += line == "FloatFixedPointConverter node 5: NaN in the input converted to 0 (reported once per node)";
  EXPECT_EQ(warnings, 1u);
}

// Every case except Lsbs2Discard is accepted by Configure and refused only when the frame is run.
TEST(FloatFixedPointConverter, RefusesWhatGivesNoDefinedResult) {
  struct Case {
    const char* name;
    Parameters parameters;
    const char* text;
  };
  const std::vector<Case> cases{
      {"no type", With(Unit(1), {{"ConversionType", int32_t{0}}}), "no conversion type selected"},
      {"type 5", With(Unit(1), {{"ConversionType", int32_t{5}}}),
       "No valid conversion selected for floatfixedpointconverter node"},
      {"iterations unset",
       {{"ConversionType", int32_t{1}}, {"PulsesPerStep", int32_t{1}}, {"FilterGainFactor", 1.0f}},
       "FloatFixedPointConverter node 5: Iterations unset refused, expected the chip's non-zero integration "
       "iterations"},
      {"pulses 0", With(Unit(1), {{"PulsesPerStep", int32_t{0}}}),
       "FloatFixedPointConverter node 5: PulsesPerStep 0 refused, expected the chip's non-zero pulses per step"},
      {"gain 0", With(Unit(1), {{"FilterGainFactor", 0.0f}}),
       "FloatFixedPointConverter node 5: FilterGainFactor 0 refused, expected the non-zero gain of the chip's "
       "decimation filter"},
      {"width 33", With(Unit(1), {{"Output_saturation_bits", int32_t{33}}}),
       "FloatFixedPointConverter expected output_saturation_bits [0,32]"},
      {"width 17", With(Unit(2), {{"Output_saturation_bits", int32_t{17}}}),
       "FloatFixedPointConverter expected output_saturation_bits [0,16]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloatFixedPointConverter node(5);
    Configure(node, c.parameters);
    Slots s;
    WriteTarnFrame(s.records[1], 0, {1, 2, 3, 4});
    EXPECT_EQ(ErrorText([&] { s.Run(node); }), c.text);
  }
  FloatFixedPointConverter node(5);
  // Lsbs2Discard is checked when the settings are given, so the refusal is thrown by Configure
  // itself.
  EXPECT_EQ(ErrorText([&] {
              Configure(node, {{"Lsbs2Discard", int32_t{32}}});
            }),
            "FloatFixedPointConverter node 5: Lsbs2Discard 32 refused, expected 0 to 31 bits");
  EXPECT_THROW(Configure(node, {{"Lsbs2Discard", int32_t{-1}}}), FlowConfigurationError);
}

TEST(FloatFixedPointConverter, MissingArraysNameTheExpectedArray) {
  struct Case {
    int32_t type;
    const char* text;
  };
  for (const Case c :
       {Case{1, "FloatFixedPointConverter expected signal SIGNAL_SEMANTIC_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32."},
        Case{2, "FloatFixedPointConverter expected signal SIGNAL_SEMANTIC_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32."},
        Case{3, "FloatFixedPointConverter expected signal SIGNAL_SEMANTIC_TARN / ARRAY_SEMANTIC_BBIQ_INT32."},
        Case{4, "FloatFixedPointConverter expected signal SIGNAL_SEMANTIC_TARN / ARRAY_SEMANTIC_BBIQ_INT16."}}) {
    FloatFixedPointConverter node(5);
    Configure(node, Unit(c.type));
    Slots s;
    // Array semantic 0x1234 is not one the node reads, so each type's error names the array it
    // expected: float for types 1 and 2, Int32 for type 3, Int16 for type 4.
    WriteFrame(s.records[1], 0, 0, kTarn, {{0x1234, {2, 2}, {1, 2, 3, 4}}});
    EXPECT_EQ(ErrorText([&] { s.Run(node); }), c.text) << c.type;
  }
  FloatFixedPointConverter node(5);
  Configure(node, Unit(3));
  Slots s;
  WriteTarnFrame(s.records[1], 0, {1, 2, 3, 4});  // a float array where Int32 is expected
  EXPECT_EQ(ErrorText([&] { s.Run(node); }),
            "FloatFixedPointConverter expected signal SIGNAL_SEMANTIC_TARN / "
            "ARRAY_SEMANTIC_BBIQ_INT32.");
  // With default records and no input written, Process returns Break instead of throwing.
  std::vector<FrameRecord> records(2);
  EXPECT_EQ(node.Process(records, {}, 1), ProcessResult::Break);
}

// Four floats make 2 bins. After the first run the bin count and the conversion type are fixed,
// and later changes are refused at the next run.
TEST(FloatFixedPointConverter, RefusesChangesAfterSetUp) {
  FloatFixedPointConverter node(5);
  Configure(node, Unit(1));
  Slots s;
  WriteTarnFrame(s.records[1], 0, {1, 2, 3, 4});
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  WriteTarnFrame(s.records[1], 1, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(ErrorText([&] { s.Run(node); }),
            "FloatFixedPointConverter node 5: frame of 3 bins refused, the node was set up for 2 bins");
  // The new type is accepted by Configure, and the refusal appears only when the node runs again.
  Configure(node, {{"ConversionType", int32_t{2}}});
  WriteTarnFrame(s.records[1], 2, {1, 2, 3, 4});
  EXPECT_EQ(ErrorText([&] { s.Run(node); }),
            "FloatFixedPointConverter node 5: ConversionType 2 refused, the node was set up for conversion type 1");
}

TEST(FloatFixedPointConverter, TypeNameCreatesItsClass) {
  // The registry is searched by the hashed type name, and the factory it returns builds a node
  // with id 31.
  auto make = [](const char* name) {
    auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32(name));
    EXPECT_TRUE(factory) << name;
    return factory ? factory(31) : nullptr;
  };
  EXPECT_NE(dynamic_cast<FloatFixedPointConverter*>(make("FloatFixedPointConverter").get()), nullptr);
}

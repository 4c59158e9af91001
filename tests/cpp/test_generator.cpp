/*
 * Checks the Generator node, either by running it directly and parsing the size-prefixed
 * SignalFrame flatbuffers it writes into its output record, or by running it inside an
 * InMemoryFlow through RunFlow with an output tap. Parameters come from hand-built parameter sets:
 * Configure puts the given pairs into one section named "gen" and points the node at it through
 * kConfigSections. The tests call SetParameters, then BuildUp, then Process. Where pacing matters
 * they inject FakeTiming, so sleeps are recorded and timestamps move only by those sleeps, not by
 * wall time. Refusals are checked as thrown errors or as logged lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunDriver.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/Generator/Generator.hpp"
#include "kit/LogCapture.hpp"
#include "kit/ParameterSets.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/TestNodes.hpp"

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;
using ser::Fnv1a32;
using TestKit::InMemoryFlow;

namespace {

// ---- parameter sets, built by hand ----

using Value = TestKit::ParameterValue;
using Section = TestKit::SectionSpec;
std::vector<uint8_t> MakeSet(const std::vector<Section>& sections) { return TestKit::MakeParameterSet(sections); }

// Pairs 0 with the hash of "gen", the one section name that Configure writes, so the node reads
// that section of the set.
const std::vector<SectionRef> kConfigSections{{0, Fnv1a32("gen")}};

void Configure(Generator& node, const std::vector<std::pair<std::string, Value>>& parameters) {
  // A default FlowContext is passed. A refused value makes this call throw (see
  // RefusesRatesDelaysAndCountsWithoutMeaning), so callers that expect a refusal wrap it in try.
  node.SetParameters(FlowContext{}, MakeSet({{"gen", parameters}}), kConfigSections);
}

// ---- timing observed instead of waited for ----

class FakeTiming : public GeneratorTiming {
 public:
  // The fake clock never advances by itself; only SleepMilliseconds moves it, so any timestamp
  // difference between frames is exactly the sum of the sleeps asked for in between.
  uint64_t NowMicroseconds() override { return nowUs; }
  // Records each requested wait and advances the clock by ms * 1000 microseconds, e.g. a 33 ms
  // sleep adds 33000, the step FrameRateShowsInTheTimeStampsOfARun expects between stamps.
  void SleepMilliseconds(uint32_t ms) override {
    sleeps.push_back(ms);
    nowUs += uint64_t{ms} * 1000;
  }
  // Starts at 5 s. With default settings no sleep happens, so every frame of the default test is
  // stamped 5'000'000.
  uint64_t nowUs = 5'000'000;
  std::vector<uint32_t> sleeps;
};

// ---- frames ----

struct Frames {
  // Runs the node directly (records [tick, own]) for `count` passes; every pass must continue.
  static std::vector<std::vector<uint8_t>> Run(Generator& node, int count) {
    // Record 0 stands for the tick input and record 1 receives the node's own frame, matching the
    // single input index 0 passed below.
    std::vector<FrameRecord> records(2);
    const uint32_t inputs[] = {0};
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < count; ++i) {
      // A pass that returns EndOfData (a frame limit reached) fails here, so callers keep count
      // within any MaxFrameCount they configure.
      EXPECT_EQ(node.Process(records, inputs, 1), ProcessResult::Continue);
      // Copied into a vector of its own so the returned frames do not refer to the reused record.
      auto bytes = records[1].GetFrameBytes();
      frames.emplace_back(bytes.begin(), bytes.end());
    }
    return frames;
  }
};

const ser::SignalFrame* Parse(const std::vector<uint8_t>& bytes) {
  // The verify failure is only recorded; the root is still returned, so a malformed frame shows up
  // as a failed check plus whatever reads follow.
  EXPECT_TRUE(ser::VerifySizePrefixedSignalFrame(bytes));
  return ser::GetSizePrefixedRoot<ser::SignalFrame>(bytes.data());
}

// The only signal of a frame (checked).
const ser::Signal* OnlySignal(const ser::SignalFrame* frame) {
  EXPECT_NE(frame->signals(), nullptr);
  EXPECT_EQ(frame->signals()->size(), 1u);
  return frame->signals()->Get(0);
}

std::vector<uint16_t> Shape(const ser::VariantArray* array) {
  // An absent shape gives an empty vector, so comparing it with an expected shape fails instead of
  // dereferencing null.
  if (!array->shape()) return {};
  return {array->shape()->begin(), array->shape()->end()};
}

template <class T>
std::vector<T> Values(const flatbuffers::Vector<T>* data) {
  // An absent data vector (another variant type was written) reads as empty, which then fails
  // against the expected values.
  if (!data) return {};
  return {data->begin(), data->end()};
}

using TestKit::LevelGuard;

}  // namespace

// ---- frame contents ----

TEST(Generator, DefaultFramesHoldTwentyFloatsFromTheFrameIndex) {
  Generator node(1);
  auto timing = std::make_shared<FakeTiming>();
  node.SetTiming(timing);
  // BuildUp without any SetParameters, so every setting keeps its default: float data, shape {10,
  // 2}, no state changes, no pacing.
  node.BuildUp();
  const auto frames = Frames::Run(node, 4);

  // Hand-written: frame 3 holds 0.03, 0.04, ..., 0.22.
  const std::vector<float> frame3{0.03f, 0.04f, 0.05f, 0.06f, 0.07f, 0.08f, 0.09f, 0.10f, 0.11f, 0.12f,
                                  0.13f, 0.14f, 0.15f, 0.16f, 0.17f, 0.18f, 0.19f, 0.20f, 0.21f, 0.22f};
  // Frame n has sequence number n, and element i holds 0.01 * (n + i); frame 0 thus starts at 0.0
  // and frame 3 at 0.03.
  for (uint32_t n = 0; n < frames.size(); ++n) {
    SCOPED_TRACE(n);
    const auto* frame = Parse(frames[n]);
    EXPECT_EQ(frame->sequence_number(), n);
    EXPECT_EQ(frame->tag(), 0u);
    // Constant across frames because the default settings make no sleep, so the fake clock stays
    // at its start value.
    EXPECT_EQ(frame->timestamp(), 5'000'000u);
    EXPECT_EQ(frame->state_changes(), nullptr);
    const auto* signal = OnlySignal(frame);
    EXPECT_EQ(signal->signal_semantic(), 0x7CDD4142u);
    ASSERT_EQ(signal->arrays()->size(), 1u);
    EXPECT_EQ(signal->arrays()->Get(0)->array_semantic(), 0xA6C45D85u);
    const auto* array = signal->arrays()->Get(0)->array();
    EXPECT_EQ(array->type(), ser::VariantType::Float);
    EXPECT_EQ(Shape(array), (std::vector<uint16_t>{10, 2}));
    ASSERT_EQ(array->data_float()->size(), 20u);
    EXPECT_FLOAT_EQ(array->data_float()->Get(0), 0.01f * static_cast<float>(n));
  }
  // Frame 3 is compared element by element: i = 19 gives 0.01 * (3 + 19) = 0.22, the last
  // hand-written value.
  const auto values = Values(OnlySignal(Parse(frames[3]))->arrays()->Get(0)->array()->data_float());
  ASSERT_EQ(values.size(), frame3.size());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_FLOAT_EQ(values[i], frame3[i]) << "element " << i;
}

TEST(Generator, DataLengthDoesNotApplyToThePlainFloatFrame) {
  Generator node(1);
  // Without DataType or ArraySemantic the plain float frame keeps its fixed {10, 2} shape, so
  // DataLength 4 has no effect.
  Configure(node, {{"DataLength", int32_t{4}}});
  node.BuildUp();
  const auto frames = Frames::Run(node, 1);
  EXPECT_EQ(Shape(OnlySignal(Parse(frames[0]))->arrays()->Get(0)->array()), (std::vector<uint16_t>{10, 2}));
}

TEST(Generator, IntFramesCountUpByHundredPerFrame) {
  Generator node(1);
  Configure(node, {{"DataType", std::string("int")}, {"DataLength", int32_t{4}}});
  node.BuildUp();
  const auto frames = Frames::Run(node, 3);
  // Element i of frame n is i + 100 n over DataLength * 2 = 8 values, e.g. frame 2, element 7
  // gives 207.
  const std::vector<std::vector<int32_t>> expected{
      {0, 1, 2, 3, 4, 5, 6, 7}, {100, 101, 102, 103, 104, 105, 106, 107}, {200, 201, 202, 203, 204, 205, 206, 207}};
  for (size_t n = 0; n < frames.size(); ++n) {
    const auto* signal = OnlySignal(Parse(frames[n]));
    ASSERT_EQ(signal->arrays()->size(), 1u);
    EXPECT_EQ(signal->arrays()->Get(0)->array_semantic(), 0x95E97E5Eu);  // "int"
    const auto* array = signal->arrays()->Get(0)->array();
    EXPECT_EQ(array->type(), ser::VariantType::Int32);
    // DataLength sets the first dimension; the second stays 2.
    EXPECT_EQ(Shape(array), (std::vector<uint16_t>{4, 2}));
    EXPECT_EQ(Values(array->data_int32()), expected[n]);
  }
}

TEST(Generator, BoolFramesAlternateTrueAndFalse) {
  Generator node(1);
  // DataLength 3 gives a {3, 2} array of six values that alternate 1, 0 and are the same in every
  // frame.
  Configure(node, {{"DataType", std::string("bool")}, {"DataLength", int32_t{3}}});
  node.BuildUp();
  for (const auto& bytes : Frames::Run(node, 3)) {
    const auto* signal = OnlySignal(Parse(bytes));
    EXPECT_EQ(signal->arrays()->Get(0)->array_semantic(), 0xC894953Du);  // "bool"
    const auto* array = signal->arrays()->Get(0)->array();
    EXPECT_EQ(array->type(), ser::VariantType::Bool);
    EXPECT_EQ(Shape(array), (std::vector<uint16_t>{3, 2}));
    EXPECT_EQ(Values(array->data_bool()), (std::vector<uint8_t>{1, 0, 1, 0, 1, 0}));
  }
}

TEST(Generator, RfFramesCarryMasksSamplesAndPackedSequenceNumbers) {
  struct Case {
    uint16_t channels;
    std::vector<uint32_t> txMasks;
    uint32_t rxMask;
  };
  // Two channels alternate the TX mask between 1 and 2 and set RX mask 3; one channel keeps both
  // masks at 1.
  const std::vector<Case> cases{{2, {1, 2, 1, 2}, 3}, {1, {1, 1, 1, 1}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    Generator node(1);
    // Selecting rf_float32 through ArraySemantic alone also sets the layout: three arrays, with
    // DataLength as the samples per channel.
    Configure(node, {{"ArraySemantic", std::string("rf_float32")},
                     {"NumChannels", int32_t{c.channels}},
                     {"DataLength", int32_t{8}}});
    node.BuildUp();
    const auto frames = Frames::Run(node, 4);
    // n * 65537 puts n in both 16-bit halves of the sequence number, e.g. n = 2 gives 0x00020002 =
    // 131074.
    const std::vector<uint32_t> sequence{0, 65537, 131074, 196611};  // n * 65537
    for (uint32_t n = 0; n < 4; ++n) {
      const auto* frame = Parse(frames[n]);
      EXPECT_EQ(frame->sequence_number(), sequence[n]);
      const auto* arrays = OnlySignal(frame)->arrays();
      ASSERT_EQ(arrays->size(), 3u);
      // Stored ascending by array semantic: RX mask, RF samples, TX mask.
      EXPECT_EQ(arrays->Get(0)->array_semantic(), 0x17F316EFu);
      EXPECT_EQ(arrays->Get(1)->array_semantic(), 0x3E8DB7E1u);
      EXPECT_EQ(arrays->Get(2)->array_semantic(), 0x430CD721u);
      const auto* rx = arrays->Get(0)->array();
      const auto* tx = arrays->Get(2)->array();
      EXPECT_EQ(rx->type(), ser::VariantType::UInt32);
      EXPECT_EQ(Shape(rx), (std::vector<uint16_t>{1}));
      EXPECT_EQ(Values(rx->data_uint32()), (std::vector<uint32_t>{c.rxMask}));
      EXPECT_EQ(tx->type(), ser::VariantType::UInt32);
      EXPECT_EQ(Values(tx->data_uint32()), (std::vector<uint32_t>{c.txMasks[n]}));
      const auto* rf = arrays->Get(1)->array();
      EXPECT_EQ(rf->type(), ser::VariantType::Float);
      // Rows are channels and columns are the DataLength samples, so the float count is channels *
      // 8.
      EXPECT_EQ(Shape(rf), (std::vector<uint16_t>{c.channels, 8}));
      ASSERT_EQ(rf->data_float()->size(), c.channels * 8u);
    }
    // Frame 1: 0.01, 0.02, ... over both rows.
    const auto rf = Values(OnlySignal(Parse(frames[1]))->arrays()->Get(1)->array()->data_float());
    const float expected[] = {0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f, 0.07f, 0.08f,
                              0.09f, 0.10f, 0.11f, 0.12f, 0.13f, 0.14f, 0.15f, 0.16f};
    for (size_t i = 0; i < rf.size(); ++i) EXPECT_FLOAT_EQ(rf[i], expected[i]) << "element " << i;
  }
}

TEST(Generator, SignalSemanticIsTheIdOfAnyName) {
  Generator node(1);
  Configure(node, {{"SignalSemantic", std::string("radar_tarn_test")}});
  node.BuildUp();
  // A name with no stored id becomes the Fnv1a32 hash of the text exactly as given.
  EXPECT_EQ(OnlySignal(Parse(Frames::Run(node, 1)[0]))->signal_semantic(), Fnv1a32("radar_tarn_test"));
}

TEST(Generator, TheMultiChannelSignalTakesItsStoredId) {
  for (const char* name : {"radar_wren", "SIGNAL_SEMANTIC_RADAR_WREN"}) {
    Generator node(1);
    Configure(node, {{"SignalSemantic", std::string(name)}});
    node.BuildUp();
    // The short and the prefixed name both map to the same stored id, which is not the hash of
    // either string.
    EXPECT_EQ(OnlySignal(Parse(Frames::Run(node, 1)[0]))->signal_semantic(), 0x5DF51931u) << name;
  }
}

TEST(Generator, ArraySemanticIsReadAfterDataTypeAndLaterSectionsWin) {
  Generator node(1);
  const std::vector<SectionRef> sections{{0, Fnv1a32("first")}, {0, Fnv1a32("second")}};
  // Both sections are listed in kConfig order first then second; within first, ArraySemantic bool
  // follows DataType int.
  node.SetParameters(
      FlowContext{},
      MakeSet({{"first",
                {{"DataType", std::string("int")}, {"ArraySemantic", std::string("bool")}, {"DataLength", int32_t{5}}}},
               {"second", {{"DataLength", int32_t{2}}}}}),
      sections);
  // The later ArraySemantic key overrides the DataType chosen earlier in the same section, turning
  // int into bool.
  EXPECT_EQ(node.GetSettings().dataType, Generator::DataType::Bool);
  EXPECT_EQ(node.GetSettings().arraySemantic, Fnv1a32("bool"));
  // The second section is read after the first, so its DataLength 2 replaces 5 while the keys it
  // lacks keep their values.
  EXPECT_EQ(node.GetSettings().dataLength, 2);
}

// Values of another type leave the settings unchanged, with a Warning naming node, key and both
// types, except an integer for a numeric key that holds it exactly: `FPS = 10;` is 10 frames/s.
TEST(Generator, ValuesOfAnotherTypeAreIgnoredWithAWarningButExactIntegersAreTaken) {
  Generator node(1);
  TestKit::LogCapture log;
  {
    // The reader exists only for the duration of the Configure call below; its scope closes before
    // the settings are checked.
    const Quillon::Serialization::ParameterReader reader("generator node 1");
    Configure(node, {{"DataLength", 4.0f}, {"MaxFrameCount", 3.0f}, {"DataType", int32_t{1}}, {"FPS", int32_t{10}}});
  }
  const auto& s = node.GetSettings();
  // 16 is the default, kept because 4.0f is a Float where an Int32 is expected.
  EXPECT_EQ(s.dataLength, 16);
  EXPECT_FALSE(s.maxFrameCount.has_value());
  EXPECT_EQ(s.dataType, Generator::DataType::Float);
  // FPS given as the exact integer 10 is taken as a rate of 10 frames/s, giving a process delay of
  // 1000 / 10 = 100 ms.
  EXPECT_EQ(s.processDelayMs, 100);
  for (const char* line : {"Parameter type mismatch: generator node 1, key DataLength: Float given, Int32 expected",
                           "Parameter type mismatch: generator node 1, key MaxFrameCount: Float given, Int32 expected",
                           "Parameter type mismatch: generator node 1, key DataType: Int32 given, String expected"})
    EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text();
}

// ---- state changes ----

TEST(Generator, StateChangesCarryTheValueOnceOrOnEveryFrame) {
  struct Case {
    bool single;
    std::vector<bool> carried;
  };
  // With SingleStateChange the value rides only on frame 0; without it every frame carries it.
  for (const Case& c : {Case{true, {true, false, false}}, Case{false, {true, true, true}}}) {
    SCOPED_TRACE(c.single);
    Generator node(1);
    Configure(node, {{"StateChanges", true}, {"SingleStateChange", c.single}});
    node.BuildUp();
    const auto frames = Frames::Run(node, 3);
    for (size_t n = 0; n < frames.size(); ++n) {
      const auto* frame = Parse(frames[n]);
      ASSERT_EQ(frame->state_changes() != nullptr, c.carried[n]) << "frame " << n;
      if (!c.carried[n]) continue;
      // The state changes are a nested size-prefixed ParameterSet stored as bytes inside the
      // frame, so they are verified on their own before reading.
      std::span<const uint8_t> bytes(frame->state_changes()->data(), frame->state_changes()->size());
      ASSERT_TRUE(ser::VerifySizePrefixedParameterSet(bytes));
      const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(bytes.data());
      EXPECT_EQ(set->semantic(), 0u);
      ASSERT_EQ(set->array()->size(), 1u);
      const auto* section = set->array()->Get(0);
      EXPECT_EQ(section->name(), 0xC9CE0927u);  // "ParameterSection"
      ASSERT_EQ(section->parameters()->size(), 1u);
      EXPECT_EQ(section->parameters()->Get(0)->name(), 0x1848BBB0u);  // "Parameter"
      const auto* value = section->parameters()->Get(0)->values();
      EXPECT_EQ(value->type(), ser::VariantType::UInt32);
      EXPECT_EQ(Shape(value), (std::vector<uint16_t>{1}));
      // 42 is the value sent when no StateChangeValue is configured.
      EXPECT_EQ(Values(value->data_uint32()), (std::vector<uint32_t>{42}));
    }
  }
}

TEST(Generator, SingleStateChangeIsSentOncePerNodeEvenAcrossBuildUps) {
  Generator node(1);
  // -2 is an Int32 parameter, but it is sent as a UInt32.
  Configure(node, {{"StateChanges", true}, {"SingleStateChange", true}, {"StateChangeValue", int32_t{-2}}});
  node.BuildUp();
  const auto first = Frames::Run(node, 1);
  const auto* changes = Parse(first[0])->state_changes();
  ASSERT_NE(changes, nullptr);
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(changes->data());
  // The two's-complement bits of -2 read as unsigned give 0xFFFFFFFE.
  EXPECT_EQ(set->array()->Get(0)->parameters()->Get(0)->values()->data_uint32()->Get(0), 0xFFFFFFFEu);
  node.BuildUp();
  // The second BuildUp does not rearm the single change; once sent, it is never sent again by this
  // node.
  EXPECT_EQ(Parse(Frames::Run(node, 1)[0])->state_changes(), nullptr);
}

// ---- pacing, observed through the injected timing ----

TEST(Generator, DelaysComeFromFpsOrProcessDelay) {
  struct Case {
    std::vector<std::pair<std::string, Value>> parameters;
    std::vector<uint32_t> sleeps;  // over BuildUp, three frames and TearDown
  };
  // FPS 30 gives 1000 / 30 = 33.3, sent as a 33 ms sleep per frame. With ProcessDelayMS after FPS,
  // the delay of 10 is used. FPS 0.5 gives 2000 ms and FPS 1000 gives 1 ms. FPS 4000 (0.25 ms) and
  // no settings make no sleep. BuildUp and TearDown delays come first and last around the
  // per-frame ones.
  const std::vector<Case> cases{
      {{{"FPS", 30.0f}}, {33, 33, 33}},
      {{{"FPS", 30.0f}, {"ProcessDelayMS", int32_t{10}}}, {10, 10, 10}},
      {{{"FPS", 0.5f}}, {2000, 2000, 2000}},
      {{{"FPS", 1000.0f}}, {1, 1, 1}},
      {{{"FPS", 4000.0f}}, {}},  // a period below 1 ms: no wait
      {{}, {}},
      {{{"BuildUpDelayMS", int32_t{7}}, {"TearDownDelayMS", int32_t{9}}, {"ProcessDelayMS", int32_t{2}}},
       {7, 2, 2, 2, 9}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Generator node(1);
    auto timing = std::make_shared<FakeTiming>();
    // SetTiming comes before BuildUp so the BuildUp delay is recorded too.
    node.SetTiming(timing);
    Configure(node, cases[i].parameters);
    node.BuildUp();
    Frames::Run(node, 3);
    node.TearDown();
    EXPECT_EQ(timing->sleeps, cases[i].sleeps);
  }
}

TEST(Generator, FrameRateShowsInTheTimeStampsOfARun) {
  InMemoryFlow flow(2);
  // The Root and TapOutput flags let the runner start from this node and pass its frames to the
  // output tap set below.
  auto& generator = flow.Add<Generator>({{0}, 1, NodeFlags::Root | NodeFlags::TapOutput, 0, kConfigSections}, 3);
  flow.Attach();
  auto timing = std::make_shared<FakeTiming>();
  generator.SetTiming(timing);
  // Configured after Attach and SetTiming but before RunFlow; MaxFrameCount 4 ends the run after
  // four frames.
  Configure(generator, {{"FPS", 30.0f}, {"MaxFrameCount", int32_t{4}}});

  std::vector<uint64_t> stamps;
  flow.runner.SetOutputTap([&](uint32_t, std::span<const uint8_t> bytes) {
    stamps.push_back(ser::GetSizePrefixedRoot<ser::SignalFrame>(bytes.data())->timestamp());
    // Returning true keeps the run going; the limit, not the tap, ends it.
    return true;
  });
  RunState state;
  std::ostringstream err;
  RunFlow(flow.runner, state, {}, err);
  EXPECT_FALSE(state.failed) << err.str();
  ASSERT_EQ(stamps.size(), 4u);
  // Each frame waits 33 ms on the fake clock, so stamps differ by exactly 33'000 µs.
  for (size_t i = 1; i < stamps.size(); ++i) EXPECT_EQ(stamps[i] - stamps[i - 1], 33'000u) << i;
}

TEST(Generator, TimeStampsAreSteadyClockMicroseconds) {
  Generator node(1);
  // No SetTiming here, so timestamps come from the real steady clock in microseconds since its
  // epoch, bracketed by readings taken before and after the pass.
  node.BuildUp();
  auto micros = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  const uint64_t before = micros();
  const auto frames = Frames::Run(node, 1);
  const uint64_t after = micros();
  const uint64_t stamp = Parse(frames[0])->timestamp();
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

// ---- frame limit ----

TEST(Generator, MaxFrameCountEndsTheRunAfterThatManyFrames) {
  InMemoryFlow flow(3);
  auto& generator = flow.Add<Generator>({{0}, 1, NodeFlags::Root | NodeFlags::TapOutput, 0, kConfigSections}, 3);
  auto& collector = flow.Add<TestKit::Recorder>({{1}, 2}, 4);
  flow.Attach();
  Configure(generator, {{"DataType", std::string("int")}, {"DataLength", int32_t{1}}, {"MaxFrameCount", int32_t{5}}});

  std::vector<uint32_t> sequence;
  flow.runner.SetOutputTap([&](uint32_t id, std::span<const uint8_t> bytes) {
    // 3 is the id the generator was added with, so the tap sees only generator frames.
    EXPECT_EQ(id, 3u);
    sequence.push_back(ser::GetSizePrefixedRoot<ser::SignalFrame>(bytes.data())->sequence_number());
    return true;
  });
  RunState state;
  std::ostringstream err;
  RunFlow(flow.runner, state, {}, err);
  EXPECT_FALSE(state.failed) << err.str();
  EXPECT_EQ(sequence, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // The collector reads element 0 of each frame: i + 100 n at i = 0.
  ASSERT_EQ(collector.inputValues.size(), 5u);
  // DataLength 1 makes element 0 the first value, 100 n for frame n.
  for (int32_t n = 0; n < 5; ++n) EXPECT_EQ(collector.inputValues[n], std::vector<int32_t>{100 * n});
  // The count is not reset by the run's end, so a further direct pass still reports EndOfData.
  EXPECT_EQ(generator.Process(flow.records, generator.inputs, 1), ProcessResult::EndOfData);
}

TEST(Generator, MaxFrameCountZeroIsUnlimitedAndBuildUpRestartsTheCount) {
  Generator node(1);
  Configure(node, {{"MaxFrameCount", int32_t{0}}});
  node.BuildUp();
  // With MaxFrameCount 0 twelve passes all continue, since Frames::Run fails on any EndOfData.
  Frames::Run(node, 12);
  EXPECT_EQ(node.FrameIndex(), 12u);

  Configure(node, {{"MaxFrameCount", int32_t{2}}});
  // BuildUp resets the frame index to 0, so the limit of 2 counts from here, not from the 12
  // earlier frames.
  node.BuildUp();
  std::vector<FrameRecord> records(2);
  const uint32_t inputs[] = {0};
  EXPECT_EQ(node.Process(records, inputs, 1), ProcessResult::Continue);
  EXPECT_EQ(node.Process(records, inputs, 1), ProcessResult::Continue);
  EXPECT_EQ(node.Process(records, inputs, 1), ProcessResult::EndOfData);
  // EndOfData repeats on every later pass rather than wrapping around.
  EXPECT_EQ(node.Process(records, inputs, 1), ProcessResult::EndOfData);
}

// ---- refusals ----

TEST(Generator, RefusesRatesDelaysAndCountsWithoutMeaning) {
  struct Case {
    std::string key;
    Value value;
    std::string text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // 1e-7 is positive yet refused with the same message as 0. DataLength and NumChannels are
  // refused by a checked conversion whose message names the overflow direction, e.g. 65536 is one
  // past the 16-bit range.
  const std::vector<Case> cases{
      {"FPS", 0.0f, "Generator node 7: FPS = 0 refused, expected a frame rate > 0"},
      {"FPS", -30.0f, "Generator node 7: FPS = -30 refused, expected a frame rate > 0"},
      {"FPS", nan, "Generator node 7: FPS = nan refused, expected a frame rate > 0"},
      {"FPS", inf, "Generator node 7: FPS = inf refused, expected a frame rate > 0"},
      {"FPS", 1e-7f, "Generator node 7: FPS = 1e-07 refused, expected a frame rate > 0"},
      {"ProcessDelayMS", int32_t{-1}, "Generator node 7: ProcessDelayMS = -1 refused, expected a delay >= 0 ms"},
      {"BuildUpDelayMS", int32_t{-5}, "Generator node 7: BuildUpDelayMS = -5 refused, expected a delay >= 0 ms"},
      {"TearDownDelayMS", int32_t{-5}, "Generator node 7: TearDownDelayMS = -5 refused, expected a delay >= 0 ms"},
      {"MaxFrameCount", int32_t{-1},
       "Generator node 7: MaxFrameCount = -1 refused, expected a frame count >= 0 (0: unlimited)"},
      {"DataLength", int32_t{-1}, "bad numeric conversion: negative overflow (value -1)"},
      {"DataLength", int32_t{65536}, "bad numeric conversion: positive overflow (value 65536)"},
      {"NumChannels", int32_t{-2}, "bad numeric conversion: negative overflow (value -2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Generator node(7);
    // Captured only to keep the conversion's logged refusal out of the test output; the captured
    // text is discarded at the end.
    testing::internal::CaptureStdout();  // the checked conversions log their refusal too
    try {
      // DataType int precedes the bad key in the same set, so a Float data type afterwards shows
      // no part of the refused set was applied.
      Configure(node, {{"DataType", std::string("int")}, {c.key, c.value}});
      ADD_FAILURE() << "not refused";
    } catch (const FlowConfigurationError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    testing::internal::GetCapturedStdout();
    // Nothing of a refused set is taken.
    EXPECT_EQ(node.GetSettings().dataType, Generator::DataType::Float);
  }
}

TEST(Generator, DataLengthAndNumChannelsAcceptTheir16BitRange) {
  Generator node(1);
  // Both extremes of the 16-bit range are stored without error at SetParameters; NumChannels 0 is
  // refused only later at BuildUp.
  Configure(node, {{"DataLength", int32_t{65535}}, {"NumChannels", int32_t{0}}});
  EXPECT_EQ(node.GetSettings().dataLength, 65535);
  EXPECT_EQ(node.GetSettings().numChannels, 0);
}

TEST(Generator, RefusesUnknownArraySemanticsAtSetParameters) {
  for (const char* key : {"DataType", "ArraySemantic"}) {
    // A capitalised Float and an empty name are refused just like an unknown semantic, under
    // either key.
    for (const char* name : {"bbiq_float32", "Float", ""}) {
      SCOPED_TRACE(std::string(key) + "=" + name);
      Generator node(1);
      try {
        Configure(node, {{key, std::string(name)}});
        ADD_FAILURE() << "not refused";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Generator node: Unsupported array semantic");
      }
    }
  }
}

TEST(Generator, BuildUpAcceptsOnlyOneOrTwoChannels) {
  // These values pass SetParameters but BuildUp throws, naming the value in the message; the check
  // happens there, not earlier.
  for (int32_t channels : {0, 3, 65535}) {
    SCOPED_TRACE(channels);
    Generator node(1);
    Configure(node, {{"NumChannels", channels}});
    try {
      node.BuildUp();
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Generator node: Unsupported NumChannels " + std::to_string(channels) +
                                           " (generator node 1: NumChannels must be 1 or 2)");
    }
  }
}

// ---- sections ----

TEST(Generator, DeprecatedSectionIsReadWithAWarningBeforeTheNodesSections) {
  Generator node(1);
  LevelGuard level(Quillon::LogLevel::Warning);
  testing::internal::CaptureStdout();
  // The deprecated section is not listed in kConfigSections but is read anyway, before "gen".
  node.SetParameters(FlowContext{},
                     MakeSet({{"Generator", {{"DataLength", int32_t{3}}, {"MaxFrameCount", int32_t{9}}}},
                              {"gen", {{"DataLength", int32_t{5}}}}}),
                     kConfigSections);
  // The warning reaches stdout only because LevelGuard sets the level to Warning for this test.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Generator node: Using deprecated/hard-coded parameter section 'Generator'\n");
  EXPECT_EQ(node.GetSettings().dataLength, 5);
  // 9 comes from the deprecated section and survives because "gen" lacks MaxFrameCount, while
  // DataLength 3 is overwritten by 5.
  EXPECT_EQ(node.GetSettings().maxFrameCount, 9);
}

TEST(Generator, PublishedSetsReachOnlyTheDeprecatedSectionAndBadOnesAreIgnored) {
  Generator node(4);
  LevelGuard level(Quillon::LogLevel::Warning);
  testing::internal::CaptureStdout();
  // With no section references, a published set's "gen" section is not read, so DataLength keeps
  // its default of 16.
  node.SetParameters(FlowContext{}, MakeSet({{"gen", {{"DataLength", int32_t{3}}}}}), {});
  EXPECT_EQ(node.GetSettings().dataLength, 16);
  node.SetParameters(FlowContext{}, MakeSet({{"Generator", {{"DataLength", int32_t{3}}}}}), {});
  EXPECT_EQ(node.GetSettings().dataLength, 3);
  // FPS 0 makes the whole published set invalid, so DataLength 8 is not taken either; unlike
  // Configure, this call logs instead of throwing.
  node.SetParameters(FlowContext{}, MakeSet({{"Generator", {{"DataLength", int32_t{8}}, {"FPS", 0.0f}}}}), {});
  EXPECT_EQ(node.GetSettings().dataLength, 3);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Generator node 4: published parameters ignored: Generator node 4: FPS = 0 refused"),
            std::string::npos)
      << out;
}

TEST(Generator, IsRegisteredAsGenerator) {
  // Looked up by the Fnv1a32 of the type name; the factory builds a node with the given id.
  auto factory = NodeRegistry::Instance().Find(Fnv1a32("generator"));
  ASSERT_TRUE(factory);
  auto node = factory(12);
  ASSERT_NE(dynamic_cast<Generator*>(node.get()), nullptr);
  EXPECT_EQ(node->id, 12u);
  char expected[64];
  // The marker holds sizeof(Generator) as seven zero-padded digits; the buffer of 64 bytes fits
  // that text.
  std::snprintf(expected, sizeof expected, "{SizeInfo:%07zu:generator}", sizeof(Generator));
  std::string marker;
  for (const auto& entry : QueuedBuiltInNodeTypes())
    if (std::string(entry.typeName) == "generator") marker = entry.marker;
  EXPECT_EQ(marker, expected);
}

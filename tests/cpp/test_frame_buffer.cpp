// The frameBuffer node: a window over the last FrameBufferLength input arrays, alone and in a flow.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunDriver.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/Buffers/FrameBuffer.hpp"
#include "cpp/ParameterTestSupport.hpp"
#include "flowfile/ParameterText.hpp"
#include "kit/PublisherNode.hpp"

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;
namespace fb = flatbuffers;
using ParameterTest::ArrayMaker;
using ParameterTest::Floats;
using ParameterTest::Int32s;
using ParameterTest::LogCapture;
using TestKit::InMemoryFlow;

namespace {

// Section 0, identified by the hash of "cfg", which Rig's parameter text names in its [cfg]
// header; constexpr because Fnv1a32 can run at compile time.
constexpr SectionRef kConfig{0, ser::Fnv1a32("cfg")};

// Parses parameter text into the byte form SetParameters takes.
std::vector<uint8_t> ParameterText(const std::string& text) {
  std::vector<uint8_t> bytes;
  ser::ParseParameterText(bytes, text);
  return bytes;
}

// An array for Frame: its semantic id and the ArrayMaker that writes its values into the builder.
struct ArrayIn {
  uint32_t semantic = 0;
  ArrayMaker values;
};
struct SignalIn {
  uint32_t semantic = 0;
  std::vector<ArrayIn> arrays;
};

// A size-prefixed frame with the signals and arrays in the order given (tests give them sorted).
std::vector<uint8_t> Frame(uint32_t sequence, uint64_t timestamp, const std::vector<SignalIn>& signals) {
  // Arrays are written before their signal and signals before the frame, since a flatbuffer needs
  // each child finished before the table that holds it.
  fb::FlatBufferBuilder b;
  std::vector<fb::Offset<ser::Signal>> signalOffsets;
  for (const auto& signal : signals) {
    std::vector<fb::Offset<ser::SignalArray>> arrays;
    for (const auto& array : signal.arrays)
      arrays.push_back(ser::CreateSignalArray(b, array.semantic, array.values(b)));
    signalOffsets.push_back(ser::CreateSignal(b, signal.semantic, b.CreateVector(arrays)));
  }
  // Size-prefixed, so the bytes start with the buffer's length.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, timestamp, 0, 0, b.CreateVector(signalOffsets)));
  // Copies the finished bytes out of the builder, which owns its buffer.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// A 3 x 4 x 2 Float array holding base, base + 1, ..., base + 23.
std::vector<float> Ramp(float base, size_t count = 24) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), base);
  return values;
}

// Frame n carries timestamp 1000 n and values from 100 n, in signal 0, array 0: frame 2 has
// timestamp 2000 and values 200 to 223.
std::vector<uint8_t> RampFrame(uint32_t sequence, std::vector<uint16_t> shape = {3, 4, 2}, size_t count = 24) {
  return Frame(sequence, 1000ull * sequence, {{0, {{0, Floats(Ramp(100.0f * sequence, count), shape)}}}});
}

// What a written output frame holds.
struct Output {
  uint32_t sequence = 0;
  uint64_t timestamp = 0;
  uint32_t tag = 0;
  bool hasStateChanges = false;
  uint32_t signalSemantic = 0;
  uint32_t arraySemantic = 0;
  ser::VariantType type = ser::VariantType::Bool;
  std::vector<uint16_t> shape;
  std::vector<float> values;
};

// Expects one signal with one array. Returns a default Output when the record holds no frame, so a
// failed EXPECT does not lead to dereferencing null.
Output Read(FrameRecord& record) {
  Output out;
  const auto* frame = record.GetSignalFrame();
  EXPECT_NE(frame, nullptr);
  if (frame == nullptr) return out;
  out.sequence = frame->sequence_number();
  out.timestamp = frame->timestamp();
  out.tag = frame->tag();
  out.hasStateChanges = frame->state_changes() != nullptr;
  EXPECT_EQ(frame->signals()->size(), 1u);
  const auto* signal = frame->signals()->Get(0);
  out.signalSemantic = signal->signal_semantic();
  EXPECT_EQ(signal->arrays()->size(), 1u);
  const auto* array = signal->arrays()->Get(0);
  out.arraySemantic = array->array_semantic();
  out.type = array->array()->type();
  out.shape = ParameterTest::ToVector(array->array()->shape());
  // Values are read as Float data only.
  out.values = ParameterTest::ToVector(array->array()->data_float());
  return out;
}

std::vector<float> Concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A frame buffer alone: parent slot 1, own slot 2, configured from section "cfg".
struct Rig {
  // Slot 1 is the input and slot 2 the node's own record; 11 is the node id that configuration
  // errors quote.
  explicit Rig(const std::string& parameterText = "") : flow(3) {
    node = &flow.Add<FrameBuffer>(InMemoryFlow::NodeSpec({1}, 2, 0, 0, {kConfig}), 11u);
    flow.Attach();
    if (!parameterText.empty()) Configure(parameterText);
  }
  void Configure(const std::string& parameterText) {
    // Prefixes [cfg] so the keys land in the section kConfig names, and passes the node's own
    // sections.
    node->SetParameters({}, ParameterText("[cfg] " + parameterText), node->sections);
  }
  ProcessResult Feed(const std::vector<uint8_t>& frame) {
    // Places the frame in the input record and calls Process directly with the node's inputs and
    // output slot, without a runner.
    flow.records[1].Assign(frame);
    return node->Process(flow.records, node->inputs, node->dataSlot);
  }
  FrameRecord& Own() { return flow.records[2]; }

  InMemoryFlow flow;
  FrameBuffer* node = nullptr;
};

}  // namespace

TEST(FrameBuffer, WindowOfThreeFramesOldestFirstStampedLikeTheCurrentInput) {
  Rig rig("FrameBufferLength = 3; OutputSignalSemantic = \"out\"; OutputArraySemantic = \"window\";");
  // Frames 1 and 2 only fill the window: Break, and nothing is written.
  EXPECT_EQ(rig.Feed(RampFrame(1)), ProcessResult::Break);
  EXPECT_TRUE(rig.Own().GetFrameBytes().empty());
  EXPECT_EQ(rig.Feed(RampFrame(2)), ProcessResult::Break);
  EXPECT_TRUE(rig.Own().GetFrameBytes().empty());

  for (uint32_t sequence = 3; sequence <= 5; ++sequence) {
    SCOPED_TRACE(sequence);
    // From frame 3 on, the window is full. Each output has the current frame's sequence and
    // timestamp, and shape 3 prepended to 3 x 4 x 2. Values run oldest first: at sequence 5,
    // 300..323, 400..423, 500..523.
    ASSERT_EQ(rig.Feed(RampFrame(sequence)), ProcessResult::Continue);
    const Output out = Read(rig.Own());
    EXPECT_EQ(out.sequence, sequence);
    EXPECT_EQ(out.timestamp, 1000ull * sequence);
    EXPECT_EQ(out.tag, 0u);
    EXPECT_FALSE(out.hasStateChanges);
    EXPECT_EQ(out.signalSemantic, ser::Fnv1a32("out"));
    EXPECT_EQ(out.arraySemantic, ser::Fnv1a32("window"));
    EXPECT_EQ(out.type, ser::VariantType::Float);
    EXPECT_EQ(out.shape, (std::vector<uint16_t>{3, 3, 4, 2}));
    EXPECT_EQ(out.values,
              Concat({Ramp(100.0f * (sequence - 2)), Ramp(100.0f * (sequence - 1)), Ramp(100.0f * sequence)}));
  }
}

TEST(FrameBuffer, LengthZeroGivesAnEmptyWindowOnEveryFrame) {
  Rig rig;  // nothing configured: length 0, output semantics 0
  for (uint32_t sequence = 1; sequence <= 2; ++sequence) {
    // With length 0 the window is full at once: every frame gives Continue, shape 0 x 3 x 4 x 2
    // and no values.
    ASSERT_EQ(rig.Feed(RampFrame(sequence)), ProcessResult::Continue);
    const Output out = Read(rig.Own());
    EXPECT_EQ(out.sequence, sequence);
    EXPECT_EQ(out.signalSemantic, 0u);
    EXPECT_EQ(out.arraySemantic, 0u);
    EXPECT_EQ(out.shape, (std::vector<uint16_t>{0, 3, 4, 2}));
    EXPECT_TRUE(out.values.empty());
  }
}

TEST(FrameBuffer, LaterFramesAreReadWithTheFirstFramesExtents) {
  Rig rig("FrameBufferLength = 2;");
  // The first frame's 2 x 2 x 2 fixes 8 values per frame and the output shape 2 x 2 x 2 x 2.
  EXPECT_EQ(rig.Feed(RampFrame(1, {2, 2, 2}, 8)), ProcessResult::Break);
  // Another shape, more values: the first 8 values are taken.
  ASSERT_EQ(rig.Feed(RampFrame(2, {4, 2, 2}, 16)), ProcessResult::Continue);
  EXPECT_EQ(Read(rig.Own()).shape, (std::vector<uint16_t>{2, 2, 2, 2}));
  EXPECT_EQ(Read(rig.Own()).values, Concat({Ramp(100, 8), Ramp(200, 8)}));
  // Even with fewer dimensions, as long as the values are there.
  ASSERT_EQ(rig.Feed(RampFrame(3, {8}, 8)), ProcessResult::Continue);
  EXPECT_EQ(Read(rig.Own()).values, Concat({Ramp(200, 8), Ramp(300, 8)}));
}

TEST(FrameBuffer, InputSemanticsSelectTheSignalAndTheArray) {
  // Keyed vectors ascend by semantic, as writers store them.
  auto a = ser::Fnv1a32("a"), b = ser::Fnv1a32("b"), x = ser::Fnv1a32("x"), y = ser::Fnv1a32("y");
  std::vector<SignalIn> signals{{a, {{x, Floats(Ramp(1, 8), {{2, 2, 2}})}, {y, Floats(Ramp(2, 8), {{2, 2, 2}})}}},
                                {b, {{x, Floats(Ramp(3, 8), {{2, 2, 2}})}, {y, Floats(Ramp(4, 8), {{2, 2, 2}})}}}};
  if (a > b) std::swap(signals[0], signals[1]);
  for (auto& signal : signals)
    if (x > y) std::swap(signal.arrays[0], signal.arrays[1]);

  // b and y pick signal b's array y whatever the sort order: values 4 to 11.
  Rig chosen("FrameBufferLength = 1; InputSignalSemantic = \"b\"; InputArraySemantic = \"y\";");
  ASSERT_EQ(chosen.Feed(Frame(1, 0, signals)), ProcessResult::Continue);
  EXPECT_EQ(Read(chosen.Own()).values, Ramp(4, 8));

  // With no input semantics the node takes the first signal and its first array as stored, so the
  // expected ramp depends on which hash is smaller.
  Rig first("FrameBufferLength = 1;");
  ASSERT_EQ(first.Feed(Frame(1, 0, signals)), ProcessResult::Continue);
  EXPECT_EQ(Read(first.Own()).values, a < b ? (x < y ? Ramp(1, 8) : Ramp(2, 8)) : (x < y ? Ramp(3, 8) : Ramp(4, 8)));
}

TEST(FrameBuffer, RefusesInputsItCannotReadAndLeavesItsRecordCleared) {
  const auto grid = [](std::vector<uint16_t> shape, size_t count) { return Floats(Ramp(0, count), shape); };
  struct Case {
    const char* name;
    std::string parameters;
    std::vector<uint8_t> frame;
    std::string error;
  };
  // Each case is refused with a FlowProcessError. In the last case the window-size check fires
  // before the 8-value array is found too short for 64 x 64 x 64 = 262144 values per frame.
  const Case cases[] = {
      {"unknown signal", "InputSignalSemantic = \"nope\";", RampFrame(1), "FrameBuffer: Signal not found"},
      {"unknown array", "InputArraySemantic = \"nope\";", RampFrame(1), "FrameBuffer: Array not found"},
      {"frame without signals", "", Frame(1, 0, {}), "FrameBuffer: Signal not found"},
      {"signal without arrays", "", Frame(1, 0, {{0, {}}}), "FrameBuffer: Array not found"},
      {"two dimensions", "FrameBufferLength = 2;", Frame(1, 0, {{0, {{0, grid({4, 6}, 24)}}}}),
       "FrameBuffer: input array needs at least 3 dimensions, got 2"},
      {"too few values", "FrameBufferLength = 2;", Frame(1, 0, {{0, {{0, grid({2, 2, 2}, 7)}}}}),
       "FrameBuffer: input array too short: 7 values, a frame needs 8"},
      {"not Float", "FrameBufferLength = 2;", Frame(1, 0, {{0, {{0, Int32s({1, 2, 3, 4, 5, 6, 7, 8}, {{2, 2, 2}})}}}}),
       "FrameBuffer: input array must be Float, got Int32"},
      {"window too large", "FrameBufferLength = 65535;", Frame(1, 0, {{0, {{0, grid({64, 64, 64}, 8)}}}}),
       "FrameBuffer: a window of 65535 frames of 262144 values exceeds 536854527 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.parameters);
    // Fills the output record first, so the check after the throw shows the node clears it.
    rig.Own().Assign(RampFrame(9));  // whatever the record held before
    try {
      rig.Feed(c.frame);
      ADD_FAILURE() << "no error";
    } catch (const FlowProcessError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_TRUE(rig.Own().GetFrameBytes().empty());
  }

  Rig twoInputs("FrameBufferLength = 1;");
  // Two input slots, both 1, are refused with a message of their own.
  const uint32_t inputs[2] = {1, 1};
  EXPECT_THROW(
      {
        try {
          // Passes output slot 2 directly.
          twoInputs.node->Process(twoInputs.flow.records, inputs, 2);
        } catch (const FlowProcessError& e) {
          EXPECT_STREQ(e.what(), "FrameBuffer node accepts exactly one signal frame.");
          throw;
        }
      },
      FlowProcessError);
}

TEST(FrameBuffer, AFailingFirstFrameTakesNoShape) {
  Rig rig("FrameBufferLength = 1;");
  // Only two dimensions, so this frame is refused and sets no extents. Frame 2's 1 x 2 x 2 then
  // becomes the frame shape, and the output is 1 x 1 x 2 x 2.
  const auto flat = Frame(1, 0, {{0, {{0, Floats(Ramp(0, 4), {{2, 2}})}}}});
  EXPECT_THROW(rig.Feed(flat), FlowProcessError);
  ASSERT_EQ(rig.Feed(RampFrame(2, {1, 2, 2}, 4)), ProcessResult::Continue);
  EXPECT_EQ(Read(rig.Own()).shape, (std::vector<uint16_t>{1, 1, 2, 2}));
}

TEST(FrameBuffer, ParametersOfTheWrongTypeAreIgnoredAndBadLengthsRefused) {
  Rig rig("FrameBufferLength = 3;");
  rig.Configure("FrameBufferLength = 5.0;");  // Float: ignored, with a Warning
  EXPECT_EQ(rig.node->FrameBufferLength(), 3);
  rig.Configure("FrameBufferLength = 0x4;");  // UInt32: an integer the Int32 key holds exactly, taken
  EXPECT_EQ(rig.node->FrameBufferLength(), 4);
  rig.Configure("FrameBufferLength = 3;");
  // Keys in a section other than [cfg] do not reach the node.
  rig.node->SetParameters({}, ParameterText("[other] FrameBufferLength = 7;"), rig.node->sections);
  EXPECT_EQ(rig.node->FrameBufferLength(), 3);
  // A published set (no sections) is not the node's configuration.
  rig.node->SetParameters({}, ParameterText("[cfg] FrameBufferLength = 7;"), {});
  EXPECT_EQ(rig.node->FrameBufferLength(), 3);

  // -1 and 65536 lie outside 0..65535: each is refused with a message naming the node id, and the
  // earlier length 3 stays.
  for (const char* text : {"FrameBufferLength = -1;", "FrameBufferLength = 65536;"}) {
    SCOPED_TRACE(text);
    try {
      rig.Configure(text);
      ADD_FAILURE() << "accepted";
    } catch (const FlowConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find("frameBuffer node 11: FrameBufferLength = "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("expected 0..65535"), std::string::npos) << e.what();
    }
    EXPECT_EQ(rig.node->FrameBufferLength(), 3);
  }
  // 65535 itself is accepted.
  rig.Configure("FrameBufferLength = 65535;");
  EXPECT_EQ(rig.node->FrameBufferLength(), 65535);

  // A node without sections cannot be configured.
  InMemoryFlow flow(3);
  // An empty section list, so the SetParameters call below throws.
  auto& bare = flow.Add<FrameBuffer>(InMemoryFlow::NodeSpec({1}, 2, 0, 0, {}), 12u);
  EXPECT_THROW(bare.SetParameters({}, ParameterText("[cfg] FrameBufferLength = 1;"), {}), FlowConfigurationError);
}

TEST(FrameBuffer, ANewLengthResizesTheWindowKeepingTheNewestFrames) {
  Rig rig("FrameBufferLength = 2;");
  EXPECT_EQ(rig.Feed(RampFrame(1)), ProcessResult::Break);
  ASSERT_EQ(rig.Feed(RampFrame(2)), ProcessResult::Continue);

  // Growing from 2 to 4 keeps frames 1 and 2, so frame 3 gives Break and frame 4 completes a
  // window based at 100, 200, 300 and 400.
  rig.Configure("FrameBufferLength = 4;");  // grows: two more frames before it is full again
  EXPECT_EQ(rig.Feed(RampFrame(3)), ProcessResult::Break);
  ASSERT_EQ(rig.Feed(RampFrame(4)), ProcessResult::Continue);
  EXPECT_EQ(Read(rig.Own()).shape, (std::vector<uint16_t>{4, 3, 4, 2}));
  EXPECT_EQ(Read(rig.Own()).values, Concat({Ramp(100), Ramp(200), Ramp(300), Ramp(400)}));

  rig.Configure("FrameBufferLength = 1;");  // shrinks: only the newest frame stays
  ASSERT_EQ(rig.Feed(RampFrame(5)), ProcessResult::Continue);
  EXPECT_EQ(Read(rig.Own()).shape, (std::vector<uint16_t>{1, 3, 4, 2}));
  EXPECT_EQ(Read(rig.Own()).values, Ramp(500));
}

TEST(FrameBuffer, WorksInPlace) {
  InMemoryFlow flow(2);
  // InPlace, with input and data slot both 1: the window replaces the input frame in record 1.
  auto& node = flow.Add<FrameBuffer>(InMemoryFlow::NodeSpec({1}, 1, NodeFlags::InPlace, 0, {kConfig}), 13u);
  flow.Attach();
  node.SetParameters({}, ParameterText("[cfg] FrameBufferLength = 1;"), node.sections);
  flow.records[1].Assign(RampFrame(1));
  ASSERT_EQ(node.Process(flow.records, node.inputs, node.dataSlot), ProcessResult::Continue);
  EXPECT_EQ(Read(flow.records[1]).values, Ramp(100));
}

TEST(FrameBuffer, LogsItsBuildUpAndTearDown) {
  LogCapture log;
  Rig rig;
  rig.node->BuildUp();
  rig.node->TearDown();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"FrameBuffer waits for late build up", "FrameBuffer TearDown!"}));
}

namespace {
// Writes 3 x 4 x 2 ramp frames 1, 2, ... stamped like the tick; EndOfData after `count`.
class RampSource : public FlowNode {
 public:
  // Sends count frames, numbered from 1, before EndOfData.
  RampSource(uint32_t id, uint32_t count) : FlowNode(id), count_(count) {}
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t>, uint32_t slot) override {
    // Tested before the increment, so a count of 5 sends frames 1 to 5 and the sixth call ends the
    // data.
    if (sent_ == count_) return ProcessResult::EndOfData;
    ++sent_;
    records[slot].Assign(RampFrame(sent_));
    return ProcessResult::Continue;
  }

 private:
  uint32_t count_ = 0;
  uint32_t sent_ = 0;
};

}  // namespace

TEST(FrameBuffer, InAFlowTheWindowReachesTheTapFromTheThirdFrameOn) {
  InMemoryFlow flow(3);
  // The root source writes record 1; the buffer reads it and writes record 2, which is tapped
  // because of TapOutput.
  flow.Add<RampSource>(InMemoryFlow::NodeSpec({0}, 1, NodeFlags::Root), 1u, 5u);
  auto& buffer = flow.Add<FrameBuffer>(InMemoryFlow::NodeSpec({1}, 2, NodeFlags::TapOutput, 0, {kConfig}), 2u);
  flow.Attach();
  buffer.SetParameters({}, ParameterText("[cfg] FrameBufferLength = 3;"), buffer.sections);
  std::vector<std::pair<uint32_t, std::vector<float>>> tapped;
  // The tap copies each frame it sees into a record so its values can be read.
  flow.runner.SetOutputTap([&](uint32_t nodeId, std::span<const uint8_t> frame) {
    FrameRecord copy;
    copy.Assign(frame);
    tapped.emplace_back(nodeId, Read(copy).values);
    return true;
  });
  RunState state;
  std::ostringstream err;
  RunFlow(flow.runner, state, {}, err);
  EXPECT_FALSE(state.failed) << err.str();
  // Five frames go in, but frames 1 and 2 end in Break, so only frames 3, 4 and 5 reach the tap.
  ASSERT_EQ(tapped.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tapped[i].first, 2u);
    // Frame i + 3 is the newest: for i = 0 the window holds the ramps based at 100, 200 and 300.
    const float newest = 100.0f * static_cast<float>(i + 3);
    EXPECT_EQ(tapped[i].second, Concat({Ramp(newest - 200), Ramp(newest - 100), Ramp(newest)}));
  }
}

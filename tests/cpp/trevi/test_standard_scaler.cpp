// The standard scaler: its configuration and refusals, the scaled array, and the sets it ignores.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/Trevi/StandardScaler.hpp"
#include "cpp/trevi/ClassifierTestSupport.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::classifier;
using Quillon::Corvane::TestKit::ErrorText;
namespace radar = Quillon::Corvane::TestKit::radar;
namespace ser = Quillon::Serialization;

namespace {

// Hashes of the semantic texts that Complete gives, used both to write the input and to read the
// output.
const uint32_t kFeatures = ser::Fnv1a32("features");
const uint32_t kValues = ser::Fnv1a32("values");

// The defaults give mean {1, 2} and deviation {2, 4}, so input (3, 6) scales to ((3 - 1) / 2, (6 -
// 2) / 4) = (1, 1).
Parameters Complete(std::vector<float> mean = {1.0f, 2.0f}, std::vector<float> deviation = {2.0f, 4.0f}) {
  return {{"InputSignalSemantic", std::string("features")},
          {"InputArraySemantic", std::string("values")},
          {"Mean", mean},
          {"StandardDeviation", deviation}};
}

// Node 7, with input in records[0] and output in records[1].
struct Rig {
  StandardScaler node{7};
  std::vector<FrameRecord> records = std::vector<FrameRecord>(2);
  std::vector<uint32_t> parent{0};

  explicit Rig(const Parameters& parameters = Complete()) {
    node.SetParameters(FlowContext{}, MakeSet({{"Scaler", parameters}}), Refs({"Scaler"}));
    // BuildUp follows the parameters; on an unconfigured node it throws, as a later test shows.
    node.BuildUp();
  }
  // Writes one Float array of x.size() values with timestamp 900 plus the sequence (903 by
  // default). It then reads the result back under the same signal and array ids as the input.
  radar::ArrayView Scale(const std::vector<float>& x, uint32_t sequence = 3) {
    radar::WriteFrame(records[0], sequence, 900 + sequence, kFeatures,
                      {{kValues, {static_cast<uint16_t>(x.size())}, x}});
    EXPECT_EQ(node.Process(records, parent, 1), ProcessResult::Continue);
    return radar::ReadArray(records[1], kFeatures, kValues);
  }
};

TEST(StandardScaler, IsRegisteredUnderItsNameHash) {
  EXPECT_TRUE(NodeRegistry::Instance().Find(ser::Fnv1a32("StandardScaler")));
}

TEST(StandardScaler, SubtractsTheMeanAndDividesByTheDeviationIntoAColumn) {
  Rig rig;
  const auto out = rig.Scale({3.0f, 6.0f});
  EXPECT_EQ(out.type, ser::VariantType::Float);
  // A flat input comes back as a column, shaped {n, 1}.
  EXPECT_EQ(out.shape, (std::vector<uint16_t>{2, 1}));
  EXPECT_EQ(out.floats, (std::vector<float>{1.0f, 1.0f}));
  const auto* frame = rig.records[1].GetSignalFrame();
  EXPECT_EQ(frame->sequence_number(), 3u);
  // Sequence and timestamp are taken from the input frame.
  EXPECT_EQ(frame->timestamp(), 903u);
  EXPECT_EQ(frame->tag(), 0u);
  EXPECT_EQ(frame->state_changes(), nullptr);
  EXPECT_EQ(frame->signals()->size(), 1u);
}

TEST(StandardScaler, ScalesInFloat32WithTheReciprocalOfEachDeviation) {
  // The values are chosen where dividing by the deviation and multiplying by its float32
  // reciprocal can round differently, so the check can tell the two apart.
  const std::vector<float> mean{0.1f, -3.5f, 1e6f}, deviation{3.0f, 0.7f, 1e-3f}, x{0.7f, 2.25f, 1000001.0f};
  Rig rig(Complete(mean, deviation));
  const auto out = rig.Scale(x);
  ASSERT_EQ(out.floats.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // volatile forces each step to be rounded to float, so the expected value matches a float32
    // computation rather than one kept at wider precision.
    const volatile float inverse = 1.0f / deviation[i];
    const volatile float difference = x[i] - mean[i];
    EXPECT_EQ(out.floats[i], difference * inverse) << i;
  }
}

TEST(StandardScaler, FewerValuesThanMeansUseTheFirstOnes) {
  // Three means but one value: only the first mean and deviation are used, giving (5 - 1) × 1 = 4
  // in shape {1, 1}.
  Rig rig(Complete({1.0f, 2.0f, 3.0f}, {1.0f, 1.0f, 1.0f}));
  const auto out = rig.Scale({5.0f});
  EXPECT_EQ(out.shape, (std::vector<uint16_t>{1, 1}));
  EXPECT_EQ(out.floats, (std::vector<float>{4.0f}));
}

TEST(StandardScaler, ADeviationOfZeroGivesInfinityOrNaN) {
  // A zero deviation's reciprocal is +infinity. (3 - 1) × inf gives +inf, while (2 - 2) × inf is 0
  // × inf, which is NaN.
  Rig rig(Complete({1.0f, 2.0f}, {0.0f, 0.0f}));
  const auto out = rig.Scale({3.0f, 2.0f});
  EXPECT_TRUE(std::isinf(out.floats[0]) && out.floats[0] > 0);
  EXPECT_TRUE(std::isnan(out.floats[1]));
}

TEST(StandardScaler, EachIncompleteSectionIsRefusedWithItsText) {
  // Copies Complete() without the named key.
  const auto without = [](const char* key) {
    Parameters p;
    for (const auto& entry : Complete())
      if (entry.first != key) p.push_back(entry);
    return p;
  };
  // Copies Complete() with the named key's value replaced, keeping its position.
  const auto with = [](const char* key, Value value) {
    Parameters p = Complete();
    for (auto& entry : p)
      if (entry.first == key) entry.second = std::move(value);
    return p;
  };
  // Each case pairs a section with the exact message it must throw. A key of the wrong type, or an
  // empty string vector, counts as not defined. An Int32 mean counts as empty. The size mismatch
  // text names both counts, mean first.
  struct Case {
    Parameters parameters;
    std::string text;
  } cases[] = {
      {without("InputSignalSemantic"), "InputSignalSemantic not defined"},
      {with("InputSignalSemantic", std::vector<int32_t>{5}), "InputSignalSemantic not defined"},
      {with("InputSignalSemantic", std::vector<std::string>{}), "InputSignalSemantic not defined"},
      {without("InputArraySemantic"), "InputArraySemantic not defined"},
      {without("Mean"), "Mean empty"},
      {with("Mean", std::vector<float>{}), "Mean empty"},
      {with("Mean", std::vector<int32_t>{1, 2}), "Mean empty"},
      {without("StandardDeviation"), "StandardDeviation empty"},
      {with("StandardDeviation", std::vector<float>{1.0f, 2.0f, 3.0f}),
       "Size of mean and standard deviation is not equal: 2 != 3"},
  };
  for (const auto& c : cases) {
    StandardScaler node(7);
    const auto set = MakeSet({{"Scaler", c.parameters}});
    // A fresh node for each case, so nothing left from an earlier case can mask a refusal.
    EXPECT_THROW(node.SetParameters(FlowContext{}, set, Refs({"Scaler"})), FlowConfigurationError) << c.text;
    EXPECT_EQ(ErrorText([&] { node.SetParameters(FlowContext{}, set, Refs({"Scaler"})); }), c.text);
    // A refused first section leaves the node unconfigured, and BuildUp then refuses with its own
    // text.
    EXPECT_FALSE(node.Initialised());
    EXPECT_EQ(ErrorText([&] { node.BuildUp(); }), "StandardScaler not initialized. Never got expected param section.");
  }
}

TEST(StandardScaler, ARefusedSectionKeepsThePreviousConfiguration) {
  Rig rig;
  // One mean against two deviations.
  const auto bad = MakeSet({{"Scaler", Complete({1.0f}, {1.0f, 2.0f})}});
  EXPECT_THROW(rig.node.SetParameters(FlowContext{}, bad, Refs({"Scaler"})), FlowConfigurationError);
  // The means from the constructor's section still hold, and so does their scaling.
  EXPECT_EQ(rig.node.Means(), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(rig.Scale({3.0f, 6.0f}).floats, (std::vector<float>{1.0f, 1.0f}));
}

TEST(StandardScaler, ASecondSetReplacesTheMeansAndDeviations) {
  Rig rig;
  // A one-value section replaces both vectors.
  rig.node.SetParameters(FlowContext{}, MakeSet({{"Scaler", Complete({10.0f}, {5.0f})}}), Refs({"Scaler"}));
  EXPECT_EQ(rig.node.Means(), (std::vector<float>{10.0f}));
  // The node keeps 1 / 5 = 0.2 rather than the deviation itself.
  EXPECT_EQ(rig.node.InverseDeviations(), (std::vector<float>{0.2f}));
  // (20 - 10) × 0.2 = 2.
  EXPECT_EQ(rig.Scale({20.0f}).floats, (std::vector<float>{2.0f}));
  // Two values now exceed the single mean.
  EXPECT_THROW(rig.Scale({20.0f, 1.0f}), FlowProcessError);
}

TEST(StandardScaler, ReadsOnlyItsFirstSection) {
  StandardScaler node(7);
  // The second section is complete, but only the first reference names the node's section.
  node.SetParameters(FlowContext{}, MakeSet({{"Other", Complete()}}), Refs({"Scaler", "Other"}));
  EXPECT_FALSE(node.Initialised());
  // With "Scaler" present, only it is read: mean 4, and the ids come from its texts.
  node.SetParameters(FlowContext{}, MakeSet({{"Scaler", Complete({4.0f}, {2.0f})}, {"Other", Complete()}}),
                     Refs({"Scaler", "Other"}));
  EXPECT_EQ(node.Means(), (std::vector<float>{4.0f}));
  EXPECT_EQ(node.InputSignal(), kFeatures);
  EXPECT_EQ(node.InputArray(), kValues);
}

TEST(StandardScaler, SetsWithoutSectionReferencesAreIgnored) {
  // Published sets come without references: a complete section there changes nothing, an
  // incomplete one refuses nothing, and an unconfigured node stays unconfigured.
  Rig rig;
  rig.node.SetParameters(FlowContext{}, MakeSet({{"Scaler", Complete({10.0f}, {5.0f})}}), {});
  rig.node.SetParameters(FlowContext{}, MakeSet({{"Scaler", {{"Mean", std::vector<float>{1.0f}}}}}), {});
  rig.node.SetParameters(FlowContext{}, MakeSet({{"TrackSort", {{"IDVec", std::vector<int32_t>{1}}}}}), {});
  EXPECT_EQ(rig.node.Means(), (std::vector<float>{1.0f, 2.0f}));
  // A node never configured stays unconfigured after a set without references.
  StandardScaler fresh(8);
  fresh.SetParameters(FlowContext{}, MakeSet({{"Scaler", Complete()}}), {});
  EXPECT_FALSE(fresh.Initialised());
  // Neither bytes that are no set nor a set without the section change anything either.
  const std::vector<uint8_t> garbage{9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Even with a reference, bytes that don't parse as a set raise no exception.
  rig.node.SetParameters(FlowContext{}, garbage, Refs({"Scaler"}));
  // An empty set with the reference likewise leaves the node as it was.
  rig.node.SetParameters(FlowContext{}, MakeSet({}), Refs({"Scaler"}));
  EXPECT_EQ(rig.node.Means(), (std::vector<float>{1.0f, 2.0f}));
}

TEST(StandardScaler, RefusesInputsItCannotScale) {
  Rig rig;
  // Three values against two means.
  EXPECT_THROW(rig.Scale({1.0f, 2.0f, 3.0f}), FlowProcessError);
  EXPECT_NE(ErrorText([&] {
              rig.Scale({1.0f, 2.0f, 3.0f});
            }).find("holds 3 values but only 2 means"),
            std::string::npos);

  // Input under another signal id.
  radar::WriteFrame(rig.records[0], 1, 1, ser::Fnv1a32("other"), {{kValues, {2}, {1.0f, 2.0f}}});
  EXPECT_EQ(ErrorText([&] { rig.node.Process(rig.records, rig.parent, 1); }), "StandardScaler: Signal not found");
  // The signal is right, but the array id is another.
  radar::WriteFrame(rig.records[0], 1, 1, kFeatures, {{ser::Fnv1a32("other"), {2}, {1.0f, 2.0f}}});
  EXPECT_EQ(ErrorText([&] { rig.node.Process(rig.records, rig.parent, 1); }), "StandardScaler: Array not found");
  // Int32 values where Float is needed.
  radar::WriteFrame(rig.records[0], 1, 1, kFeatures, {}, {}, {{kValues, {2}, {1, 2}}});
  EXPECT_NE(ErrorText([&] { rig.node.Process(rig.records, rig.parent, 1); }).find("Int32, not Float"),
            std::string::npos);
  rig.records[0].Clear();  // a parent that never wrote a frame
  EXPECT_EQ(ErrorText([&] { rig.node.Process(rig.records, rig.parent, 1); }), "StandardScaler: Signal not found");
  std::vector<uint32_t> none;
  // Without any parent the scaler refuses with an error.
  EXPECT_THROW(rig.node.Process(rig.records, none, 1), FlowProcessError);
}

TEST(StandardScaler, FindsAnArrayOfAnUnsortedSignal) {
  Rig rig;
  // Arrays stored against their order: the binary search misses, the linear one finds it.
  auto& b = rig.records[0].builder;
  // The frame is built by hand so that the array order can run against ascending semantics.
  rig.records[0].Clear();
  const auto array = [&b](uint32_t semantic, float v) {
    const uint16_t one = 1;
    return ser::CreateSignalArray(
        b, semantic,
        ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&one, 1), 0, 0, 0, b.CreateVector(&v, 1)));
  };
  // Two arrays whose semantics sort above kValues come first; the next assertion confirms that
  // ordering.
  std::vector<flatbuffers::Offset<ser::SignalArray>> arrays{array(0xFFFFFFF0u, 0.0f), array(0xFFFFFFF1u, 0.0f),
                                                            array(kValues, 5.0f)};
  ASSERT_LT(kValues, 0xFFFFFFF0u);
  std::vector<flatbuffers::Offset<ser::Signal>> signals{ser::CreateSignal(b, kFeatures, b.CreateVector(arrays))};
  // CreateVector keeps the arrays in the order given, unlike a sorted-table vector.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, b.CreateVector(signals)));
  // Marks the record as holding the frame built directly in its builder.
  rig.records[0].MarkWritten();
  ASSERT_EQ(rig.node.Process(rig.records, rig.parent, 1), ProcessResult::Continue);
  // (5 - 1) / 2 = 2, so the misplaced array was found.
  EXPECT_EQ(radar::ReadArray(rig.records[1], kFeatures, kValues).floats, (std::vector<float>{2.0f}));
}

}  // namespace

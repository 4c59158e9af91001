// The ML classifier: warm-up, the most probable class, per-class thresholds, the published
// classification, its settings and refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/Trevi/MLClassifier.hpp"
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

// Frames written by Run carry these hashes of the texts that Settings gives as semantics, so the
// node finds its input only if it hashes those texts the same way.
const uint32_t kModel = ser::Fnv1a32("model");
const uint32_t kProbabilities = ser::Fnv1a32("probabilities");

// Builds one "Classifier" section. The thresholds, one per class, also fix how many probabilities
// a frame must hold: three against two thresholds is refused below. The warm-up count goes in as a
// one-element Int32 vector. The defaults give no warm-up and no published sets.
Parameters Settings(std::vector<float> thresholds, int32_t warmup = 0, bool publish = false) {
  return {{"InputSignalSemantic", std::string("model")},
          {"InputArraySemantic", std::string("probabilities")},
          {"WarmupCount", std::vector<int32_t>{warmup}},
          {"PublishClassification", publish},
          {"ClassificationThresholds", std::move(thresholds)}};
}

// Drives node 11 with records[0] as the parent's input and records[1] as the node's own output
// slot; parent lists the one parent record by index.
struct Rig {
  CapturingServices services;
  MLClassifier node{11};
  std::vector<FrameRecord> records = std::vector<FrameRecord>(2);
  std::vector<uint32_t> parent{0};

  explicit Rig(const Parameters& parameters) {
    // Points publishing at the capturing services, so each published set lands in services.events,
    // where Published() reads it.
    node.services = &services;
    // The reference naming "Classifier" is required: sets passed without references are ignored,
    // as a later test shows.
    node.SetParameters(FlowContext{}, MakeSet({{"Classifier", parameters}}), Refs({"Classifier"}));
  }
  // Writes one frame with a single Float array of shape {p.size()}. The timestamp is 70 plus the
  // sequence, so sequence 4 gives 74, as checked later.
  ProcessResult Run(const std::vector<float>& p, uint32_t sequence = 1) {
    radar::WriteFrame(records[0], sequence, 70 + sequence, kModel,
                      {{kProbabilities, {static_cast<uint16_t>(p.size())}, p}});
    // Slot 1 is where the node writes; the parent record is reached through parent[0].
    return node.Process(records, parent, 1);
  }
  // The class of the output frame; -2 when the record holds none.
  int32_t Output() {
    // Reads at the node's fixed output ids, not at the configured input semantics.
    const auto out = radar::ReadArray(records[1], MLClassifierIds::kSignal, MLClassifierIds::kArray);
    // -2 and -3 are kept apart from -1, the node's value before any class is taken, so an absent
    // or malformed output can't pass for a real class.
    if (!out.present) return -2;
    EXPECT_EQ(out.type, ser::VariantType::Int32);
    EXPECT_EQ(out.shape, (std::vector<uint16_t>{1}));
    return out.ints.size() == 1 ? out.ints[0] : -3;
  }
  // Decodes each captured set in publication order. Every set must be well formed, carry the
  // classifier's name hash as semantic (see the registration test), and carry the fixed section
  // and key. Its value is the published class.
  std::vector<int32_t> Published() const {
    std::vector<int32_t> classes;
    for (const auto& bytes : services.events.sets) {
      const OneValueSet set = ReadOneValueSet(bytes);
      EXPECT_TRUE(set.wellFormed);
      EXPECT_EQ(set.semantic, 0x08FF7C89u);
      EXPECT_EQ(set.section, 0x7CB8F834u);
      EXPECT_EQ(set.key, 0xDED095CCu);
      classes.push_back(set.value);
    }
    return classes;
  }
};

TEST(MLClassifier, IsRegisteredUnderItsNameHash) {
  // Pins the registered id to the hash of the node's name.
  EXPECT_EQ(ser::Fnv1a32("MLClassifier"), 0x08FF7C89u);
  EXPECT_TRUE(NodeRegistry::Instance().Find(0x08FF7C89u));
}

TEST(MLClassifier, StartsWithTheDocumentedSettings) {
  MLClassifier node(1);
  const auto& s = node.Configuration();
  EXPECT_EQ(s.inputSignal + s.inputArray + s.warmupCount, 0u);
  EXPECT_TRUE(s.thresholds.empty());
  EXPECT_FALSE(s.publishClassification);
  EXPECT_TRUE(s.sendClassificationAsArray);
  // Stays -1 until some frame's winner reaches its threshold.
  EXPECT_EQ(node.CurrentClass(), -1);
}

TEST(MLClassifier, AnswersTheWarmUpWithBreakAndClassifiesAfterIt) {
  // Zero thresholds let any winner switch at once, so only the warm-up count of 3 decides when
  // output appears.
  Rig rig(Settings({0.0f, 0.0f}, 3));
  for (uint32_t k = 1; k <= 3; ++k) {
    // Unread: even a frame without the signal passes the warm-up.
    rig.records[0].Clear();
    // During the warm-up the node returns Break without reading its input, so even a cleared
    // record passes, and nothing reaches the output record.
    EXPECT_EQ(rig.node.Process(rig.records, rig.parent, 1), ProcessResult::Break) << k;
    EXPECT_EQ(rig.Output(), -2);
  }
  // After three warm-up calls the fourth frame is classified: 0.8 beats 0.2, giving class 1.
  EXPECT_EQ(rig.Run({0.2f, 0.8f}, 4), ProcessResult::Continue);
  EXPECT_EQ(rig.Output(), 1);
  const auto* frame = rig.records[1].GetSignalFrame();
  // The header comes from the input frame: sequence 4 and timestamp 70 + 4 = 74, with tag 0 and no
  // state changes.
  EXPECT_EQ(frame->sequence_number(), 4u);
  EXPECT_EQ(frame->timestamp(), 74u);
  EXPECT_EQ(frame->tag(), 0u);
  EXPECT_EQ(frame->state_changes(), nullptr);
}

TEST(MLClassifier, TheLowestIndexWinsATie) {
  Rig rig(Settings({0.0f, 0.0f, 0.0f}));
  // 0.4 against 0.4: the earlier index keeps the lead, so a later equal value never replaces the
  // winner.
  EXPECT_EQ(rig.Run({0.4f, 0.4f, 0.2f}), ProcessResult::Continue);
  EXPECT_EQ(rig.Output(), 0);
  // The same rule holds between indices 1 and 2 at 0.45 each.
  rig.Run({0.1f, 0.45f, 0.45f});
  EXPECT_EQ(rig.Output(), 1);
}

TEST(MLClassifier, AWinnerBelowItsThresholdIsOutputButDoesNotSwitch) {
  // Class 0 switches at 0.5 and class 1 only at 0.9; publishing is on.
  Rig rig(Settings({0.5f, 0.9f}, 0, true));
  // 0.6 reaches 0.5, so the node takes class 0 and publishes it once.
  rig.Run({0.6f, 0.4f});
  ASSERT_EQ(rig.node.CurrentClass(), 0);
  ASSERT_EQ(rig.Published(), (std::vector<int32_t>{0}));
  // Class 1 wins with 0.85 but stays under 0.9. The frame still reports 1, while the current class
  // and the published list don't move.
  rig.Run({0.15f, 0.85f});
  EXPECT_EQ(rig.Output(), 1);
  EXPECT_EQ(rig.node.CurrentClass(), 0);
  EXPECT_EQ(rig.Published(), (std::vector<int32_t>{0}));
  // Reaching the threshold exactly switches and publishes; staying does not publish again.
  rig.Run({0.1f, 0.9f});
  rig.Run({0.05f, 0.95f});
  EXPECT_EQ(rig.node.CurrentClass(), 1);
  EXPECT_EQ(rig.Published(), (std::vector<int32_t>{0, 1}));
}

TEST(MLClassifier, TheFirstPassingFramePublishesItsClass) {
  // Both thresholds are at 0.7, with publishing on.
  Rig rig(Settings({0.7f, 0.7f}, 0, true));
  rig.Run({0.6f, 0.4f});  // below: nothing yet, the current class stays -1
  EXPECT_TRUE(rig.Published().empty());
  EXPECT_EQ(rig.node.CurrentClass(), -1);
  rig.Run({0.75f, 0.25f});
  EXPECT_EQ(rig.Published(), (std::vector<int32_t>{0}));
  // Each set is sent with the node itself as sender.
  EXPECT_EQ(rig.services.events.senders, (std::vector<FlowNode*>{&rig.node}));
}

TEST(MLClassifier, SwitchesWithoutPublishingUnlessAsked) {
  // Publishing is left off: the switch to class 1 (0.7 reaches 0.5) happens without any set.
  Rig rig(Settings({0.5f, 0.5f}));
  rig.Run({0.6f, 0.4f});
  rig.Run({0.3f, 0.7f});
  EXPECT_EQ(rig.node.CurrentClass(), 1);
  EXPECT_TRUE(rig.services.events.sets.empty());
}

TEST(MLClassifier, WithoutSendClassificationAsArrayTheRecordStaysEmpty) {
  Parameters p = Settings({0.0f, 0.0f});
  // Appended after Settings, so this is the only change to the default section.
  p.push_back({"SendClassificationAsArray", false});
  Rig rig(p);
  rig.Run({0.6f, 0.4f});
  EXPECT_EQ(rig.Output(), -2);
  // No frame is written at all, not even a header, yet the current class is still updated to 0.
  EXPECT_EQ(rig.records[1].GetSignalFrame(), nullptr);
  EXPECT_EQ(rig.node.CurrentClass(), 0);
}

TEST(MLClassifier, ANegativeWarmupCountIsRefusedWithTheCheckedConversion) {
  MLClassifier node(3);
  TestKit::LogCapture log;
  // A warm-up of -1 can't become the unsigned count.
  const auto set = MakeSet({{"Classifier", Settings({0.5f}, -1)}});
  EXPECT_THROW(node.SetParameters(FlowContext{}, set, Refs({"Classifier"})), FlowConfigurationError);
  // The log text comes from the checked conversion.
  EXPECT_TRUE(log.Contains("Parameter with value -1 is out of range for target type: ")) << log.Text();
  // Nothing of the refused section was taken.
  EXPECT_TRUE(node.Configuration().thresholds.empty());
  EXPECT_EQ(node.Configuration().inputSignal, 0u);
}

TEST(MLClassifier, KeysOfAnotherTypeAreIgnoredAndThresholdsAreReplaced) {
  // Starts from thresholds {0.1, 0.2, 0.3}, warm-up 2 and publishing on.
  Rig rig(Settings({0.1f, 0.2f, 0.3f}, 2, true));
  // Every key here has a type the node doesn't read for that key, so each is skipped and the
  // earlier value stays.
  rig.node.SetParameters(FlowContext{},
                         MakeSet({{"Classifier",
                                   {{"InputSignalSemantic", std::vector<int32_t>{4}},
                                    {"WarmupCount", std::vector<float>{9.0f}},
                                    {"PublishClassification", std::vector<int32_t>{0}},
                                    {"ClassificationThresholds", std::vector<int32_t>{1, 2}}}}}),
                         Refs({"Classifier"}));
  auto s = rig.node.Configuration();
  EXPECT_EQ(s.inputSignal, kModel);
  EXPECT_EQ(s.warmupCount, 2u);
  EXPECT_TRUE(s.publishClassification);
  EXPECT_EQ(s.thresholds, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  // A later section holding only thresholds replaces the whole vector: three values become one.
  rig.node.SetParameters(FlowContext{},
                         MakeSet({{"Classifier", {{"ClassificationThresholds", std::vector<float>{0.9f}}}}}),
                         Refs({"Classifier"}));
  EXPECT_EQ(rig.node.Configuration().thresholds, (std::vector<float>{0.9f}));
}

TEST(MLClassifier, SetsWithoutSectionReferencesAreIgnored) {
  Rig rig(Settings({0.5f, 0.5f}));
  // Without references, even a section with a refused warm-up count (-5) throws nothing and
  // changes nothing.
  rig.node.SetParameters(FlowContext{}, MakeSet({{"Classifier", Settings({0.1f}, -5)}}), {});
  rig.node.SetParameters(FlowContext{}, MakeSet({{"TrackSort", {{"IDVec", std::vector<int32_t>{1, 2}}}}}), {});
  EXPECT_EQ(rig.node.Configuration().thresholds, (std::vector<float>{0.5f, 0.5f}));
  // The configuration from the constructor still classifies: 0.8 beats 0.2.
  EXPECT_EQ(rig.Run({0.2f, 0.8f}), ProcessResult::Continue);
  EXPECT_EQ(rig.Output(), 1);
}

TEST(MLClassifier, RefusesWhatItCannotClassify) {
  // Each case builds a fresh rig, writes the parent record, and expects a FlowProcessError. Its
  // text must equal `text`, or contain it when `part` is set.
  struct Case {
    const char* what;
    Parameters settings;
    std::function<void(FrameRecord&)> write;
    std::string text;  // whole text, or a part of it when `part`
    bool part = false;
  } cases[] = {
      {"no signal", Settings({0.5f, 0.5f}),
       [](FrameRecord& r) {
         // The array is right, but the frame's signal is another one, so the signal lookup fails.
         radar::WriteFrame(r, 1, 1, ser::Fnv1a32("x"), {{kProbabilities, {2}, {0.5f, 0.5f}}});
       },
       "MLClassifier: Signal not found"},
      {"no frame", Settings({0.5f, 0.5f}), [](FrameRecord& r) { r.Clear(); }, "MLClassifier: Signal not found"},
      {"no array", Settings({0.5f, 0.5f}),
       [](FrameRecord& r) {
         // The signal is right, but the array sits under another semantic.
         radar::WriteFrame(r, 1, 1, kModel, {{ser::Fnv1a32("x"), {2}, {0.5f, 0.5f}}});
       },
       "MLClassifier: Array not found"},
      {"Int32 probabilities", Settings({0.5f, 0.5f}),
       [](FrameRecord& r) {
         // Same semantic, but Int32 values; the message names the type it found.
         radar::WriteFrame(r, 1, 1, kModel, {}, {}, {{kProbabilities, {2}, {0, 1}}});
       },
       "the probabilities are Int32, not Float", true},
      {"UInt32 probabilities", Settings({0.5f}),
       [](FrameRecord& r) {
         // A UInt32 array is refused the same way.
         radar::WriteFrame(r, 1, 1, kModel, {}, {{kProbabilities, {1}}});
       },
       "the probabilities are UInt32, not Float", true},
      {"no class configured",
       {{"InputSignalSemantic", std::string("model")}, {"InputArraySemantic", std::string("probabilities")}},
       [](FrameRecord& r) {
         radar::WriteFrame(r, 1, 1, kModel, {{kProbabilities, {0}, {}}});
       },
       "no class configured",
       true},
      {"three for two", Settings({0.5f, 0.5f}),
       [](FrameRecord& r) {
         // Three probabilities against the two classes the thresholds define.
         radar::WriteFrame(r, 1, 1, kModel, {{kProbabilities, {3}, {0.1f, 0.2f, 0.7f}}});
       },
       "MLClassifier: Number of probabilities not equal to configured number of classes"},
  };
  for (const auto& c : cases) {
    Rig rig(c.settings);
    c.write(rig.records[0]);
    // Process runs a second time to capture the message, so the refusal must leave the node
    // refusing the same input again with the same text.
    EXPECT_THROW(rig.node.Process(rig.records, rig.parent, 1), FlowProcessError) << c.what;
    const std::string text = ErrorText([&] { rig.node.Process(rig.records, rig.parent, 1); });
    if (c.part) {
      EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.what;
    }
  }
}

}  // namespace

// The state machine override: the decision table, the published "MLPresence" set, the copied
// state frame, what it reads from which parent, its settings and refusals; then in a run.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/Trevi/MLClassifier.hpp"
#include "Nodes/Trevi/StateMachineOverride.hpp"
#include "Nodes/Trevi/TreviStateMachineNode.hpp"
#include "cpp/trevi/ClassifierTestSupport.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::classifier;
using Quillon::Corvane::TestKit::ErrorText;
namespace radar = Quillon::Corvane::TestKit::radar;
namespace ser = Quillon::Serialization;

namespace {

// The ids a TreviState node writes its state under; the in-run feed uses them.
constexpr uint32_t kStateSignal = TreviStateIds::kSignalState;
constexpr uint32_t kStateArray = TreviStateIds::kArraySequenceAndState;
// Output ids. The same texts go into Settings, so the node must hash them the same way.
const uint32_t kOutSignal = ser::Fnv1a32("MLDecision");
const uint32_t kOutArray = ser::Fnv1a32("StateClassDecided");

// Entry order matters: tests erase entry 6 (NoPresenceClassLabels) and entry 4
// (OutputMLSigSemantic) by index. Labels 1 and 3 mean no presence; 0 and 2 mean presence.
Parameters Settings(std::vector<int32_t> noPresence = {1, 3}) {
  return {
      {"InputSMSigSemantic", std::string("TreviStateText")},  {"InputSMArrSemantic", std::string("StateArrayText")},
      {"InputMLSigSemantic", std::string("ClassSignalText")}, {"InputMLArrSemantic", std::string("ClassArrayText")},
      {"OutputMLSigSemantic", std::string("MLDecision")},     {"OutputMLArrSemantic", std::string("StateClassDecided")},
      {"NoPresenceClassLabels", std::move(noPresence)},       {"PresenceClassLabels", std::vector<int32_t>{0, 2}}};
}
// Input ids, as hashed from the texts in Settings.
const uint32_t kSmSig = ser::Fnv1a32("TreviStateText");
const uint32_t kSmArr = ser::Fnv1a32("StateArrayText");
const uint32_t kMlSig = ser::Fnv1a32("ClassSignalText");
const uint32_t kMlArr = ser::Fnv1a32("ClassArrayText");

// A state machine's frame: the state pair [sequence, state] and the distance pair, as it writes them.
void WriteState(FrameRecord& record, uint32_t sequence, uint32_t state, uint32_t signal = kSmSig,
                uint32_t array = kSmArr) {
  // The state pair is [sequence × 10, state] as UInt32, with the Float pair at the next array id.
  // The timestamp is 4000 + sequence, so sequence 9 gives 4009.
  radar::WriteFrame(record, sequence, 4000 + sequence, signal, {{array + 1, {2}, {1.5f, 80.0f}}},
                    {{array, {sequence * 10, state}}});
}
void WriteClass(FrameRecord& record, uint32_t sequence, int32_t label, uint32_t signal = kMlSig,
                uint32_t array = kMlArr) {
  // One Int32 label with timestamp 6000 + sequence, so a header taken from this frame can be told
  // apart from a state frame's.
  radar::WriteFrame(record, sequence, 6000 + sequence, signal, {}, {}, {{array, {1}, {label}}});
}

// Node 21, with records[0] for the state parent, records[1] for the class parent and records[2]
// for its own output.
struct Rig {
  CapturingServices services;
  StateMachineOverride node{21};
  std::vector<FrameRecord> records = std::vector<FrameRecord>(3);
  std::vector<uint32_t> parents{0, 1};

  explicit Rig(const Parameters& parameters = Settings()) {
    node.services = &services;
    node.SetParameters(FlowContext{}, MakeSet({{"Override", parameters}}), Refs({"Override"}));
    node.BuildUp();
  }
  // Slot 2 is the node's output record.
  ProcessResult Run() { return node.Process(records, parents, 2); }
  // Writes a state and a class with the same sequence, then runs.
  ProcessResult Decide(uint32_t state, int32_t label, uint32_t sequence = 5) {
    WriteState(records[0], sequence, state);
    WriteClass(records[1], sequence, label);
    return Run();
  }
  // The output is [state, label, decided] as three Int32 values.
  std::vector<int32_t> Output() {
    const auto out = radar::ReadArray(records[2], kOutSignal, kOutArray);
    EXPECT_EQ(out.type, ser::VariantType::Int32);
    EXPECT_EQ(out.shape, (std::vector<uint16_t>{3}));
    return out.ints;
  }
  // Every published set must be well formed, carry value 2 (the overriding state) and carry the
  // fixed semantic, section and key. The count returned is the number of captured sets.
  size_t Overrides() const {
    for (const auto& bytes : services.events.sets) {
      const OneValueSet set = ReadOneValueSet(bytes);
      EXPECT_TRUE(set.wellFormed);
      EXPECT_EQ(set.semantic, 0xD0DEAA09u);
      EXPECT_EQ(set.section, 0xC46494B4u);
      EXPECT_EQ(set.key, 0x25686AAAu);
      EXPECT_EQ(set.value, 2);
    }
    return services.events.sets.size();
  }
};

TEST(StateMachineOverride, IsRegisteredUnderItsNameHashAndUsesTheDocumentedIds) {
  // The registered name starts with a lower-case s.
  EXPECT_TRUE(NodeRegistry::Instance().Find(ser::Fnv1a32("statemachineOverride")));
  EXPECT_EQ(ser::Fnv1a32("MLPresence"), StateMachineOverrideIds::kPresenceSetSemantic);
}

TEST(StateMachineOverride, StartsWithTheDocumentedValues) {
  StateMachineOverride node(1);
  // Both label pairs and all three output values start at -1.
  EXPECT_EQ(node.NoPresenceClasses(), (std::array<int32_t, 2>{-1, -1}));
  EXPECT_EQ(node.PresenceClasses(), (std::array<int32_t, 2>{-1, -1}));
  EXPECT_EQ(node.OutputValues(), (std::array<int32_t, 3>{-1, -1, -1}));
  const auto& ids = node.Configuration();
  EXPECT_EQ(ids.stateSignal + ids.stateArray + ids.classSignal + ids.classArray + ids.outputSignal + ids.outputArray,
            0u);
}

TEST(StateMachineOverride, DecidesByTheTable) {
  // Each case gives the state, the class label, the decided state and the number of sets
  // published.
  struct Case {
    uint32_t state;
    int32_t label;
    int32_t decided;
    size_t published;
  } cases[] = {
      {4, 1, 2, 1}, {3, 3, 2, 1}, {4, 0, 4, 0}, {3, 2, 3, 0},  // 2 is a presence class: no part in it
      {2, 1, 2, 0}, {2, 0, 2, 0}, {1, 3, 1, 0}, {0, 1, 0, 0},
  };
  // The cases follow one table. With state 4 or 3 and a no-presence label (1 or 3), the decision
  // becomes 2 and one set is published. A presence label keeps state 4 or 3. States 2, 1 and 0
  // pass unchanged whatever the label.
  for (const auto& c : cases) {
    Rig rig;
    // Sequence 9 lets the header checks tell the state frame from the class frame.
    ASSERT_EQ(rig.Decide(c.state, c.label, 9), ProcessResult::Continue);
    EXPECT_EQ(rig.Output(), (std::vector<int32_t>{static_cast<int32_t>(c.state), c.label, c.decided}))
        << c.state << " " << c.label;
    EXPECT_EQ(rig.Overrides(), c.published) << c.state << " " << c.label;
    // The header is the state frame's.
    const auto* frame = rig.records[2].GetSignalFrame();
    EXPECT_EQ(frame->sequence_number(), 9u);
    // 4009 is the state frame's timestamp; the class frame's would be 6009.
    EXPECT_EQ(frame->timestamp(), 4009u);
    EXPECT_EQ(frame->tag(), 0u);
    EXPECT_EQ(frame->state_changes(), nullptr);
  }
}

TEST(StateMachineOverride, PublishesOnEveryOverridingCall) {
  Rig rig;
  for (uint32_t k = 1; k <= 3; ++k) {
    // Each overriding call publishes again, even when the decision hasn't changed, so the count
    // grows by one per call.
    rig.Decide(4, 1, k);
    EXPECT_EQ(rig.Output(), (std::vector<int32_t>{4, 1, 2}));
    EXPECT_EQ(rig.Overrides(), k);
  }
  // The sender is the node itself.
  EXPECT_EQ(rig.services.events.senders.front(), &rig.node);
}

TEST(StateMachineOverride, ClassMinusOneOverridesWithTheDefaultLabels) {
  Parameters p = Settings();
  // Removes NoPresenceClassLabels, leaving the default pair -1, -1.
  p.erase(p.begin() + 6);  // no NoPresenceClassLabels: -1, -1
  Rig rig(p);
  // Label -1 now matches a no-presence label, so state 3 becomes 2 and a set is published.
  rig.Decide(3, -1);
  EXPECT_EQ(rig.Output(), (std::vector<int32_t>{3, -1, 2}));
  EXPECT_EQ(rig.Overrides(), 1u);
}

TEST(StateMachineOverride, AStateAloneIsCopiedByteForByte) {
  Rig rig;
  WriteState(rig.records[0], 12, 4);
  rig.records[1].Clear();  // a classifier that never wrote (still in its warm-up)
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  const auto in = rig.records[0].GetFrameBytes();
  const auto out = rig.records[2].GetFrameBytes();
  // With no class, the output frame is the state frame's bytes unchanged.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), std::vector<uint8_t>(in.begin(), in.end()));
  EXPECT_EQ(rig.Overrides(), 0u);
  // From the second parent as well, with the first one holding a frame of other signals.
  WriteClass(rig.records[0], 1, 1, ser::Fnv1a32("unrelated"));
  WriteState(rig.records[1], 13, 3);
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  const auto second = rig.records[2].GetFrameBytes();
  const auto source = rig.records[1].GetFrameBytes();
  // The state is found by its signal id in either parent, not by the parent's position.
  EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.end()), std::vector<uint8_t>(source.begin(), source.end()));
}

TEST(StateMachineOverride, WithoutAStateItAnswersBreakAndSaysWhy) {
  Rig rig;
  TestKit::LogCapture log;
  // A class without a state: the node logs the label it got and breaks.
  WriteClass(rig.records[1], 3, 1);
  rig.records[0].Clear();
  WriteState(rig.records[2], 1, 4);  // an earlier output: not left behind for the children
  EXPECT_EQ(rig.Run(), ProcessResult::Break);
  EXPECT_TRUE(log.Contains("StateMachineOverride node received class 1 but no TreviState")) << log.Text();
  EXPECT_EQ(rig.records[2].GetSignalFrame(), nullptr);
  rig.records[1].Clear();
  // With both parents empty the node also breaks, logging that it got nothing.
  EXPECT_EQ(rig.Run(), ProcessResult::Break);
  EXPECT_TRUE(log.Contains("StateMachineOverride node received nothing!"));
  EXPECT_EQ(rig.Overrides(), 0u);
}

TEST(StateMachineOverride, BothKindsInOneParentAndTheSecondParentWins) {
  Rig rig;
  // Parent 0 carries a state and a class; parent 1 carries another state: the second state wins,
  // and its frame gives the header.
  auto& b = rig.records[0].builder;
  // Parent 0 is built by hand so that one frame holds both a state signal and a class signal.
  rig.records[0].Clear();
  // State pair [0, 4]: state 4.
  const auto u = b.CreateVector(std::vector<uint32_t>{0, 4});
  // Label 3, a no-presence class.
  const auto i = b.CreateVector(std::vector<int32_t>{3});
  const uint16_t two = 2, one = 1;
  const auto stateArray = ser::CreateSignalArray(
      b, kSmArr, ser::CreateVariantArray(b, ser::VariantType::UInt32, b.CreateVector(&two, 1), 0, u));
  const auto classArray = ser::CreateSignalArray(
      b, kMlArr, ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(&one, 1), 0, 0, i));
  std::vector<flatbuffers::Offset<ser::Signal>> signals{
      ser::CreateSignal(b, kSmSig, b.CreateVector(std::vector{stateArray})),
      ser::CreateSignal(b, kMlSig, b.CreateVector(std::vector{classArray}))};
  // The signal vector is stored sorted by CreateVectorOfSortedTables.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, b.CreateVectorOfSortedTables(&signals)));
  rig.records[0].MarkWritten();
  WriteState(rig.records[1], 30, 3);
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  // State 3 comes from parent 1 and label 3 from parent 0, so the state is overridden to 2.
  EXPECT_EQ(rig.Output(), (std::vector<int32_t>{3, 3, 2}));
  // The header comes from parent 1's state frame (sequence 30).
  EXPECT_EQ(rig.records[2].GetSignalFrame()->sequence_number(), 30u);
  // Alone, parent 0 decides with its own class.
  rig.records[1].Clear();
  // Alone, parent 0 supplies state 4 and label 3, and the decision is 2.
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  EXPECT_EQ(rig.Output(), (std::vector<int32_t>{4, 3, 2}));
}

TEST(StateMachineOverride, KeepsTheLastStateAndClassButRecomputesWhatArrived) {
  Rig rig;
  // State 4 with presence label 0 keeps 4.
  rig.Decide(4, 0);
  EXPECT_EQ(rig.Output(), (std::vector<int32_t>{4, 0, 4}));
  // The class parent now holds nothing: the state is copied through, no decision is made.
  rig.records[1].Clear();
  WriteState(rig.records[0], 6, 3);
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  // The state frame is copied: sequence 6 gives the pair [60, 3].
  EXPECT_EQ(radar::ReadArray(rig.records[2], kSmSig, kSmArr).uints, (std::vector<uint32_t>{60, 3}));
  // The stored output values still hold the previous decision; nothing is recomputed without a
  // class.
  EXPECT_EQ(rig.node.OutputValues(), (std::array<int32_t, 3>{4, 0, 4}));
}

TEST(StateMachineOverride, RefusesMalformedStateAndClassArrays) {
  // Each case writes both parents and expects a FlowProcessError whose text contains `part` and
  // the node id 21. No set may be published.
  struct Case {
    const char* what;
    std::function<void(FrameRecord&, FrameRecord&)> write;
    const char* part;
  } cases[] = {
      {"state of one value",
       [](FrameRecord& s, FrameRecord& c) {
         // A state array of one UInt32 value where a pair is needed.
         radar::WriteFrame(s, 1, 1, kSmSig, {}, {{kSmArr, {4}}});
         WriteClass(c, 1, 1);
       },
       "is UInt32 with 1 values; needs UInt32 with at least 2"},
      {"state as Int32",
       [](FrameRecord& s, FrameRecord& c) {
         // The state pair is written as Int32; the message then counts zero values.
         radar::WriteFrame(s, 1, 1, kSmSig, {}, {}, {{kSmArr, {2}, {0, 4}}});
         WriteClass(c, 1, 1);
       },
       "is Int32 with 0 values; needs UInt32"},
      {"state as Float",
       [](FrameRecord& s, FrameRecord&) {
         // A Float state and no class at all: the state array is checked even when no class
         // arrived.
         radar::WriteFrame(s, 1, 1, kSmSig, {{kSmArr, {2}, {0.0f, 4.0f}}});
       },
       "is Float with 0 values"},
      {"class as UInt32",
       [](FrameRecord& s, FrameRecord& c) {
         WriteState(s, 1, 4);
         // The label is written as UInt32.
         radar::WriteFrame(c, 1, 1, kMlSig, {}, {{kMlArr, {1}}});
       },
       "the class array"},
      {"class empty",
       [](FrameRecord& s, FrameRecord& c) {
         WriteState(s, 1, 4);
         // An Int32 class array with no value.
         radar::WriteFrame(c, 1, 1, kMlSig, {}, {}, {{kMlArr, {0}, {}}});
       },
       "is Int32 with 0 values; needs Int32 with 1"},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.write(rig.records[0], rig.records[1]);
    EXPECT_THROW(rig.Run(), FlowProcessError) << c.what;
    const std::string text = ErrorText([&] { rig.Run(); });
    EXPECT_NE(text.find(c.part), std::string::npos) << c.what << ": " << text;
    EXPECT_NE(text.find("StateMachineOverride node 21"), std::string::npos) << text;
    EXPECT_EQ(rig.Overrides(), 0u);
  }
}

TEST(StateMachineOverride, AcceptsOnlyTwoParents) {
  Rig rig;
  // One parent and three parents are both refused with the same text.
  for (std::vector<uint32_t> parents : {std::vector<uint32_t>{0}, std::vector<uint32_t>{0, 1, 1}}) {
    EXPECT_EQ(ErrorText([&] { rig.node.Process(rig.records, parents, 2); }),
              "StateMachineOverride node accepts only two inputs");
  }
}

TEST(StateMachineOverride, TakesAHexadecimalTextAsTheIdItself) {
  // A text of 0x or 0X followed by one to eight hex digits, in either letter case, becomes the id
  // itself. Anything else is hashed like any other text: no digits, more than 32 bits, a non-hex
  // digit, or no prefix.
  struct Case {
    const char* text;
    uint32_t id;
  } cases[] = {
      {"0x6D7517FA", 0x6D7517FAu},
      {"0x1d612fb2", 0x1D612FB2u},
      {"0X5", 5u},
      {"0x", ser::Fnv1a32("0x")},                    // no digits
      {"0x123456789", ser::Fnv1a32("0x123456789")},  // more than 32 bits
      {"0x12G4", ser::Fnv1a32("0x12G4")},
      {"6D7517FA", ser::Fnv1a32("6D7517FA")},
      {"TreviState", ser::Fnv1a32("TreviState")},
  };
  for (const auto& c : cases) {
    StateMachineOverride node(1);
    // Only InputSMSigSemantic is set, so each node reads this one text.
    node.SetParameters(FlowContext{}, MakeSet({{"Override", {{"InputSMSigSemantic", std::string(c.text)}}}}),
                       Refs({"Override"}));
    EXPECT_EQ(node.Configuration().stateSignal, c.id) << c.text;
  }
}

TEST(StateMachineOverride, ReadsLabelsOfExactlyTwoAndIgnoresOtherTypes) {
  Rig rig;
  TestKit::LogCapture log;
  // Each key has the wrong size or type, so each is skipped.
  rig.node.SetParameters(FlowContext{},
                         MakeSet({{"Override",
                                   {{"NoPresenceClassLabels", std::vector<int32_t>{5, 6, 7}},
                                    {"PresenceClassLabels", std::vector<float>{1.0f, 2.0f}},
                                    {"InputSMSigSemantic", std::vector<int32_t>{1}},
                                    {"OutputMLArrSemantic", std::vector<std::string>{}}}}}),
                         Refs({"Override"}));
  // Three labels against the two the node holds; the log gives the expected size before the found
  // one.
  EXPECT_TRUE(log.Contains("Parameter size mismatch: 2 3")) << log.Text();
  EXPECT_TRUE(log.Contains("Parameter type mismatch: Float != Int32")) << log.Text();
  // Both label pairs and both ids keep the values from Settings.
  EXPECT_EQ(rig.node.NoPresenceClasses(), (std::array<int32_t, 2>{1, 3}));
  EXPECT_EQ(rig.node.PresenceClasses(), (std::array<int32_t, 2>{0, 2}));
  EXPECT_EQ(rig.node.Configuration().stateSignal, kSmSig);
  EXPECT_EQ(rig.node.Configuration().outputArray, kOutArray);
}

TEST(StateMachineOverride, SetsWithoutSectionReferencesAreIgnored) {
  Rig rig;
  // Without references, the {0, 0} labels are not taken.
  rig.node.SetParameters(FlowContext{}, MakeSet({{"Override", Settings({0, 0})}}), {});
  rig.node.SetParameters(FlowContext{}, MakeSet({{"TrackSort", {{"IDVec", std::vector<int32_t>{1}}}}}), {});
  EXPECT_EQ(rig.node.NoPresenceClasses(), (std::array<int32_t, 2>{1, 3}));
  // Labels 1 and 3 still mean no presence, so state 4 with label 1 becomes 2.
  rig.Decide(4, 1);
  EXPECT_EQ(rig.Output(), (std::vector<int32_t>{4, 1, 2}));
}

TEST(StateMachineOverride, BuildUpWarnsWhenTheOutputIdsAreUnset) {
  TestKit::LogCapture log;
  {
    Rig rig;
    // BuildUp logs on every build, but warns only when an output id is missing.
    EXPECT_TRUE(log.Contains("StateMachineOverride build up!"));
    EXPECT_FALSE(log.Contains("OutputMLSigSemantic or OutputMLArrSemantic not set"));
    // TearDown logs as well.
    rig.node.TearDown();
    EXPECT_TRUE(log.Contains("StateMachineOverride TearDown!"));
  }
  log.Clear();
  Parameters p = Settings();
  p.erase(p.begin() + 4);  // no OutputMLSigSemantic
  Rig rig(p);
  // The warning carries the node id.
  EXPECT_TRUE(log.Contains("StateMachineOverride node 21: OutputMLSigSemantic or OutputMLArrSemantic not set"))
      << log.Text();
  rig.Decide(4, 1);
  // The output is still written, under signal id 0.
  EXPECT_EQ(radar::ReadArray(rig.records[2], 0, kOutArray).ints, (std::vector<int32_t>{4, 1, 2}));
}

// In a run: the state machine's and the classifier's own frame layouts, the classifier still
// in its warm-up (its record never written) under AnyParent, and a subscriber counting the sets.
class StateFeed : public FlowNode {
 public:
  // A root node that writes one state per call from `states`, under the ids a TreviState node
  // uses. Sequences run from 1, so the pairs are [10 × (k + 1), state].
  StateFeed(uint32_t id, std::vector<uint32_t> states) : FlowNode(id), states_(std::move(states)) {}
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t>, uint32_t slot) override {
    // After the last state it reports EndOfData.
    if (k_ == states_.size()) return ProcessResult::EndOfData;
    WriteState(records[slot], k_ + 1, states_[k_], kStateSignal, kStateArray);
    ++k_;
    return ProcessResult::Continue;
  }

 private:
  std::vector<uint32_t> states_;
  size_t k_ = 0;
};

// A root node that writes one label per call under the classifier's fixed output ids, with
// sequence k + 1. A label of -9 gives Break with nothing written.
class ClassFeed : public FlowNode {
 public:
  ClassFeed(uint32_t id, std::vector<int32_t> labels) : FlowNode(id), labels_(std::move(labels)) {}
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t>, uint32_t slot) override {
    // k_ advances before the checks, so a Break call still uses up its label.
    const size_t k = k_++;
    if (k >= labels_.size()) return ProcessResult::EndOfData;
    if (labels_[k] == -9) return ProcessResult::Break;  // warming up: nothing written
    WriteClass(records[slot], static_cast<uint32_t>(k + 1), labels_[k], MLClassifierIds::kSignal,
               MLClassifierIds::kArray);
    return ProcessResult::Continue;
  }

 private:
  std::vector<int32_t> labels_;
  size_t k_ = 0;
};

// Keeps a copy of its first input's frame bytes from each call, for reading after the run.
class Collector : public FlowNode {
 public:
  using FlowNode::FlowNode;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t) override {
    const auto bytes = records[inputs[0]].GetFrameBytes();
    frames.emplace_back(bytes.begin(), bytes.end());
    return ProcessResult::Continue;
  }
  std::vector<std::vector<uint8_t>> frames;
};

TEST(StateMachineOverride, InARunBesideTheStateMachineAndTheClassifier) {
  TestKit::InMemoryFlow flow(6);
  // Seven ticks; the first two labels are -9, so the class feed writes nothing on those ticks.
  const std::vector<uint32_t> states{1, 2, 3, 4, 4, 3, 2};
  const std::vector<int32_t> labels{-9, -9, 1, 1, 0, 3, 1};
  flow.Add<StateFeed>({{0}, 1, NodeFlags::Root}, 1u, states);
  flow.Add<ClassFeed>({{0}, 2, NodeFlags::Root}, 2u, labels);
  const std::vector<SectionRef> overrideSection{{0, ser::Fnv1a32("Override")}};
  // The override takes the state feed's and the class feed's records as parents. AnyParent lets it
  // run on ticks where only the state feed wrote.
  auto& node = flow.Add<StateMachineOverride>({{1, 2}, 3, 0, ProcessPolicy::AnyParent, overrideSection}, 3u);
  auto& collector = flow.Add<Collector>({{3}, 4}, 4u);
  auto& listener = flow.Add<TestKit::PublisherNode>(
      {{0}, 5, NodeFlags::Subscribe, ProcessPolicy::AllParents, {SectionRef{0, 1}}, {0xD0DEAA09u}}, 5u,
      TestKit::BuildParameterSet(0), TestKit::PublisherNode::Options{false, false, false});
  flow.Attach();
  // Parameters are given after Attach, with the input ids as hex texts, so the node takes them as
  // numbers.
  node.SetParameters(FlowContext{},
                     MakeSet({{"Override",
                               {{"InputSMSigSemantic", std::string("0x6D7517FA")},
                                {"InputSMArrSemantic", std::string("0x1d612fb2")},
                                {"InputMLSigSemantic", std::string("0x5C1EEE69")},
                                {"InputMLArrSemantic", std::string("0XEF39AA23")},
                                {"OutputMLSigSemantic", std::string("MLDecision")},
                                {"OutputMLArrSemantic", std::string("StateClassDecided")},
                                {"NoPresenceClassLabels", std::vector<int32_t>{1, 3}}}}}),
                     overrideSection);
  // The ids of the two nodes' frames are no hash of a text: the flow gives them as numbers.
  EXPECT_EQ(node.Configuration().stateSignal, kStateSignal);
  EXPECT_EQ(node.Configuration().stateArray, kStateArray);
  EXPECT_EQ(node.Configuration().classSignal, MLClassifierIds::kSignal);
  EXPECT_EQ(node.Configuration().classArray, MLClassifierIds::kArray);
  // BuildUp comes after configuration. Each tick then resets the tick frame and processes the
  // whole flow once.
  flow.runner.BuildUp();
  for (size_t tick = 0; tick < states.size(); ++tick) {
    flow.runner.ResetTickFrame();
    flow.runner.Process({}, {}, 0);
  }
  flow.runner.TearDown();

  // One frame per tick, the two warm-up ticks included.
  ASSERT_EQ(collector.frames.size(), states.size());
  std::vector<std::vector<int32_t>> decisions;
  for (size_t k = 0; k < states.size(); ++k) {
    FrameRecord record;
    record.Assign(collector.frames[k]);
    const auto out = radar::ReadArray(record, kOutSignal, kOutArray);
    if (k < 2) {
      // The classifier never wrote: the state frame itself.
      EXPECT_FALSE(out.present);
      // The copied pair is [10 × (k + 1), states[k]].
      EXPECT_EQ(radar::ReadArray(record, kStateSignal, kStateArray).uints,
                (std::vector<uint32_t>{static_cast<uint32_t>(k + 1) * 10, states[k]}));
      continue;
    }
    decisions.push_back(out.ints);
  }
  // Ticks 2 to 6 pair states 3, 4, 4, 3, 2 with labels 1, 1, 0, 3, 1. No-presence labels on states
  // 3 and 4 give 2, label 0 keeps 4, and state 2 passes unchanged.
  EXPECT_EQ(decisions, (std::vector<std::vector<int32_t>>{{3, 1, 2}, {4, 1, 2}, {4, 0, 4}, {3, 3, 2}, {2, 1, 2}}));
  // Three ticks override (2, 3 and 5), so three sets arrive, each with value 2.
  ASSERT_EQ(listener.received.size(), 3u);
  for (const auto& set : listener.received) {
    EXPECT_EQ(TestKit::ParameterSetSemantic(set), 0xD0DEAA09);
    EXPECT_EQ(ReadOneValueSet(set).value, 2);
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/NodeParameterDelivery.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "ParameterTestSupport.hpp"
#include "kit/LogCapture.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/TestNodes.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Records each set with the section span it came with.
class SectionRecorder : public FlowNode {
 public:
  explicit SectionRecorder(uint32_t id) : FlowNode(id) {}
  void SetParameters(const FlowContext& context, std::span<const uint8_t> set,
                     std::span<const SectionRef> sectionRefs) override {
    sets.emplace_back(set.begin(), set.end());
    places.push_back(set.data());
    sectionData.push_back(sectionRefs.data());
    sectionSizes.push_back(sectionRefs.size());
    rootdirs.push_back(context.rootdir);
    if (calls != nullptr) calls->push_back(id);
  }
  std::vector<uint32_t>* calls = nullptr;  // shared by several recorders: who was called when
  std::vector<Bytes> sets;
  std::vector<const uint8_t*> places;  // where each set was handed
  std::vector<const SectionRef*> sectionData;
  std::vector<size_t> sectionSizes;
  std::vector<std::string> rootdirs;
};

// Judges its settings once a delivery is complete: how many sets it had by then, and a refusal
// while it holds fewer than `needed`.
class CheckedRecorder : public SectionRecorder, public DeliveredParametersCheck {
 public:
  using SectionRecorder::SectionRecorder;
  void CheckDeliveredParameters() const override {
    checkedAfter.push_back(sets.size());
    if (sets.size() < needed)
      ThrowFlowConfigurationError("node " + std::to_string(id) + ": " + std::to_string(sets.size()) + " sets");
  }
  size_t needed = 0;
  mutable std::vector<size_t> checkedAfter;
};

class LogicErrorNode : public FlowNode {
 public:
  LogicErrorNode() : FlowNode(1) {}
  void SetParameters(const FlowContext&, std::span<const uint8_t>, std::span<const SectionRef>) override {
    throw std::logic_error("logic fault");
  }
};

const SectionRef kSections[] = {{0, 11}, {5, 12}};

// Sets with different semantics so that their bytes differ.
const Bytes kSetA = BuildParameterSet(1, 11, 1, 100);
const Bytes kSetB = BuildParameterSet(2, 12, 2, 200);
const Bytes kSetC = BuildParameterSet(3, 11, 3, 300);

// A set whose root offset points past its end.
Bytes Corrupt(Bytes set) {
  set[4] = 0xF0;
  set[5] = 0x00;
  return set;
}

// `set` with `pad` bytes more inside its size prefix: a set of any length, after which the next one
// may start on any byte.
Bytes Padded(Bytes set, size_t pad) {
  set.insert(set.end(), pad, 0xEE);
  flatbuffers::WriteScalar<uint32_t>(set.data(), static_cast<uint32_t>(set.size() - 4));
  return set;
}

// Sets holding Double values, of every length mod 8: laid one after another, they start on every
// 4-byte boundary and every odd byte.
std::vector<Bytes> SetsOfEveryLengthMod8() {
  std::vector<Bytes> sets;
  for (size_t pad = 0; pad < 8; ++pad) {
    sets.push_back(Padded(ParameterTest::BuildSet({ParameterTest::Section{
                              11, std::vector<ParameterTest::Param>{{1, ParameterTest::Doubles({0.5 + pad})}}}}),
                          pad));
  }
  return sets;
}

// `bytes` copied to `start` bytes past an 8-aligned address of `storage`.
std::span<const uint8_t> PlacedAt(size_t start, const Bytes& bytes, std::vector<uint64_t>& storage) {
  storage.assign((start + bytes.size()) / sizeof(uint64_t) + 1, 0);
  uint8_t* at = reinterpret_cast<uint8_t*>(storage.data()) + start;
  std::copy(bytes.begin(), bytes.end(), at);
  return {at, bytes.size()};
}

// Calls SetNodeParameters and returns "ok" or the exception type and text.
std::string Deliver(FlowNode& node, const Bytes& global, const Bytes& own) {
  try {
    SetNodeParameters(node, FlowContext{"/flows", ""}, global, own);
    return "ok";
  } catch (const FlowConfigurationError& e) {
    return std::string("FlowConfigurationError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

}  // namespace

TEST(NodeParameterDelivery, DeliversGlobalSetsThenOwnSetsWithTheNodesSections) {
  SectionRecorder node(1);
  node.sections = kSections;
  EXPECT_EQ(Deliver(node, Concat({kSetA, kSetB}), kSetC), "ok");
  ASSERT_EQ(node.sets.size(), 3u);
  EXPECT_EQ(node.sets[0], kSetA);
  EXPECT_EQ(node.sets[1], kSetB);
  EXPECT_EQ(node.sets[2], kSetC);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(node.sectionData[i], node.sections.data());
    EXPECT_EQ(node.sectionSizes[i], 2u);
    EXPECT_EQ(node.rootdirs[i], "/flows");
  }
}

// Every set reaches every node from an 8-aligned address, whatever the place of the bytes and the
// lengths of the sets before it: where it lies when it starts so, else from the one copy the
// delivery keeps for all the nodes (a large set every node is handed is never copied per node).
TEST(NodeParameterDelivery, EverySetIsHandedAlignedFromOneCopyForAllTheNodes) {
  const std::vector<Bytes> sets = SetsOfEveryLengthMod8();
  Bytes all;
  for (const Bytes& set : sets) all.insert(all.end(), set.begin(), set.end());
  for (size_t start = 0; start < 8; start += 4) {  // parameter bytes start on a 4-byte boundary
    for (const bool own : {false, true}) {
      SCOPED_TRACE(std::to_string(start) + (own ? " own" : " global"));
      std::vector<uint64_t> storage;
      const std::span<const uint8_t> bytes = PlacedAt(start, all, storage);
      VerifiedParameterSets verified;
      std::vector<std::unique_ptr<SectionRecorder>> nodes;
      for (uint32_t id = 1; id <= 3; ++id) {
        nodes.push_back(std::make_unique<SectionRecorder>(id));
        nodes.back()->sections = kSections;
        SetNodeParameters(*nodes.back(), FlowContext{}, own ? std::span<const uint8_t>() : bytes,
                          own ? bytes : std::span<const uint8_t>(), &verified);
      }
      size_t offset = 0;
      for (size_t k = 0; k < sets.size(); ++k) {
        const std::span<const uint8_t> inPlace = bytes.subspan(offset, sets[k].size());
        offset += sets[k].size();
        const VerifiedParameterSets::Set* kept = verified.Find(inPlace);
        ASSERT_NE(kept, nullptr) << k;
        const uint8_t* expected = reinterpret_cast<uintptr_t>(inPlace.data()) % 8 == 0
                                      ? inPlace.data()
                                      : reinterpret_cast<const uint8_t*>(kept->aligned.data());
        for (const auto& node : nodes) {
          ASSERT_EQ(node->sets.size(), sets.size());
          EXPECT_EQ(node->sets[k], sets[k]) << k;
          EXPECT_EQ(reinterpret_cast<uintptr_t>(node->places[k]) % 8, 0u) << k;
          EXPECT_EQ(node->places[k], expected) << k;
        }
      }
    }
  }
}

TEST(NodeParameterDelivery, OutcomeTable) {
  Bytes prefixFFFFFFFF{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes prefixFFFFFFFC{0xFC, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};  // wraps to 0 in 32 bits
  Bytes tooLong = kSetA;
  tooLong[0] = static_cast<uint8_t>(tooLong[0] + 1);
  Bytes zeroRoot{4, 0, 0, 0, 0, 0, 0, 0};

  struct Case {
    const char* name;
    Bytes global;
    Bytes own;
    std::string outcome;
    size_t delivered;
  };
  const Case cases[] = {
      {"no bytes at all", {}, {}, "ok", 0},
      {"1 global byte", {1}, {}, "FlowConfigurationError: Global parameters size too small", 0},
      {"3 global bytes", {1, 2, 3}, kSetA, "FlowConfigurationError: Global parameters size too small", 0},
      {"4 global bytes are ignored", {1, 2, 3, 4}, {}, "ok", 0},
      {"2 stray bytes after the own sets", {}, Concat({kSetA, kSetB, {9, 9}}), "ok", 2},
      {"4 stray bytes after the global set", Concat({kSetA, {9, 9, 9, 9}}), {}, "ok", 1},
      {"prefix larger than the rest",
       tooLong,
       {},
       "FlowConfigurationError: Error setting parameters: FB buffer is incomplete",
       0},
      {"prefix 0xFFFFFFFF",
       {},
       prefixFFFFFFFF,
       "FlowConfigurationError: Error setting parameters: FB buffer is incomplete",
       0},
      {"prefix 0xFFFFFFFC does not wrap",
       {},
       prefixFFFFFFFC,
       "FlowConfigurationError: Error setting parameters: FB buffer is incomplete",
       0},
      {"set that does not verify", Concat({kSetA, Corrupt(kSetB)}), kSetC,
       "FlowConfigurationError: Error setting parameters: FB buffer verify failed", 1},
      {"root offset 0", {}, zeroRoot, "FlowConfigurationError: Error setting parameters: FB buffer verify failed", 0},
      {"bad own set after good global", kSetA, Corrupt(kSetB),
       "FlowConfigurationError: Error setting parameters: FB buffer verify failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionRecorder node(1);
    node.sections = kSections;
    EXPECT_EQ(Deliver(node, c.global, c.own), c.outcome);
    EXPECT_EQ(node.sets.size(), c.delivered);
  }
}

TEST(NodeParameterDelivery, ShortGlobalBytesAreLoggedAsError) {
  LevelGuard level(Quillon::LogLevel::Warning);
  SectionRecorder node(1);
  node.sections = kSections;
  testing::internal::CaptureStdout();
  Deliver(node, {1, 2, 3}, {});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Global parameters size too small: 3\n");
}

TEST(NodeParameterDelivery, MissingGlobalBytesAreLoggedAtDebugLevel) {
  SectionRecorder node(1);
  node.sections = kSections;
  {
    LevelGuard level(Quillon::LogLevel::Debug);
    testing::internal::CaptureStdout();
    Deliver(node, {}, kSetA);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No global parameters configured\n");
  }
  {
    LevelGuard level(Quillon::LogLevel::Info);
    testing::internal::CaptureStdout();
    Deliver(node, {}, kSetA);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

TEST(NodeParameterDelivery, NodeWithoutSectionsIsRefusedEvenWithoutBytes) {
  SectionRecorder node(1);
  EXPECT_EQ(Deliver(node, {}, {}), "FlowConfigurationError: Error setting parameters: Node has no sections");
  EXPECT_EQ(Deliver(node, kSetA, kSetB), "FlowConfigurationError: Error setting parameters: Node has no sections");
  EXPECT_TRUE(node.sets.empty());
}

TEST(NodeParameterDelivery, NodeFailuresAreRewrappedOnlyWhenRuntimeErrors) {
  Thrower thrower(1, Thrower::Phase::SetParameters, "bad key");
  thrower.sections = kSections;
  EXPECT_EQ(Deliver(thrower, kSetA, {}), "FlowConfigurationError: Error setting parameters: bad key");

  LogicErrorNode logic;
  logic.sections = kSections;
  EXPECT_THROW(SetNodeParameters(logic, FlowContext{}, kSetA, {}), std::logic_error);
  EXPECT_EQ(Deliver(logic, kSetA, {}), "other: logic fault");
}

TEST(NodeParameterDelivery, ANodesCheckJudgesTheSettingsOnceItsOwnSetsAreIn) {
  CheckedRecorder node(4);
  node.sections = kSections;
  EXPECT_EQ(Deliver(node, Concat({kSetA, kSetB}), kSetC), "ok");
  EXPECT_EQ(Deliver(node, {}, {}), "ok");  // checked even when nothing came
  EXPECT_EQ(node.checkedAfter, (std::vector<size_t>{3, 3}));
  node.needed = 5;
  EXPECT_EQ(Deliver(node, kSetA, {}), "FlowConfigurationError: Error setting parameters: node 4: 4 sets");
}

TEST(FBEnumerator, HandsOutEachVerifiedSetWithItsPrefix) {
  const Bytes all = Concat({kSetA, kSetB, {7, 7, 7}});
  FBEnumerator enumerator(all);
  std::vector<Bytes> seen;
  enumerator.MoveNext([&](std::span<const uint8_t> set) { seen.emplace_back(set.begin(), set.end()); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], kSetA);
  EXPECT_EQ(seen[1], kSetB);
  EXPECT_EQ(enumerator.Current().data(), all.data() + kSetA.size());
  EXPECT_EQ(enumerator.Current().size(), kSetB.size());
}

TEST(FBEnumerator, ErrorsAreRuntimeErrorsWithFixedTexts) {
  const Bytes incomplete{9, 0, 0, 0, 1, 2, 3, 4, 5};
  try {
    FBEnumerator(incomplete).MoveNext([](std::span<const uint8_t>) {});
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FB buffer is incomplete");
  }
  const Bytes corrupt = Corrupt(kSetA);
  try {
    FBEnumerator(corrupt).MoveNext([](std::span<const uint8_t>) {});
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FB buffer verify failed");
  }
}

// A set of many sections delivered with a record of verified sets is searched by its section ids
// during the delivery: every lookup answers as std::upper_bound over the ids says (the last of
// equal ids), in place and in a copy made for alignment, and at the first delivery and a later one.
TEST(FBEnumerator, ASetOfManySectionsIsSearchedByItsIdsWithTheSameAnswers) {
  using ParameterTest::Section;
  std::mt19937 rng(11);
  std::vector<uint32_t> ids = {0u, 0u, 1u, 0xFFFFFFFFu, 0xFFFFFFFFu};
  for (int i = 0; i < 3000; ++i) ids.push_back(i % 5 == 0 ? ids[rng() % ids.size()] : rng());
  std::sort(ids.begin(), ids.end());
  std::vector<Section> sections;
  // Each section's parameter holds its place: which of equal ids was found shows.
  for (size_t i = 0; i < ids.size(); ++i)
    sections.push_back(Section{
        ids[i], std::vector<ParameterTest::Param>{ParameterTest::Param{1, ParameterTest::Int32s({int32_t(i)})}}});
  const Bytes large = ParameterTest::BuildSet(sections);
  // Three bytes of a set of one section before it: the large set no longer starts 8-aligned.
  const Bytes small = ParameterTest::BuildSet({Section{5, std::nullopt}});
  const Bytes all = Concat({large, small, large});
  std::vector<uint32_t> asked = ids;
  for (int i = 0; i < 3000; ++i) asked.push_back(i % 3 == 0 ? ids[rng() % ids.size()] + 1 : rng());

  VerifiedParameterSets verified;
  for (int delivery = 0; delivery < 2; ++delivery) {
    size_t indexedSets = 0;
    FBEnumerator(all, "", &verified).MoveNext([&](std::span<const uint8_t> set) {
      const auto* root = flatbuffers::GetSizePrefixedRoot<ser::ParameterSet>(set.data());
      if (root->array()->size() < 1000) {
        EXPECT_EQ(ser::detail::indexedSet.set, nullptr);
        return;
      }
      ASSERT_EQ(ser::detail::indexedSet.set, root);
      ASSERT_EQ(ser::detail::indexedSet.ids.size(), root->array()->size());
      ++indexedSets;
      for (const uint32_t id : asked) {
        const auto* section = ser::FindSection(root, id);
        const auto after = std::upper_bound(ids.begin(), ids.end(), id);
        if (after == ids.begin() || after[-1] != id) {
          ASSERT_EQ(section, nullptr) << id;
          continue;
        }
        ASSERT_NE(section, nullptr) << id;
        ASSERT_EQ(ser::GetInt32At(ser::FindParameterValueById(section, 1), 0), int32_t(after - ids.begin() - 1)) << id;
      }
    });
    EXPECT_EQ(indexedSets, 2u);
    EXPECT_EQ(ser::detail::indexedSet.set, nullptr);  // none outside a delivery
  }
}

// A flow of many nodes verifies a set per node: each is known by where it lies and how long it is,
// never by a neighbour or a set of another length at the same place, and the first ids stay.
TEST(VerifiedParameterSets, KnowsEachElementByItsPlaceAndLengthThroughGrowth) {
  const Bytes bytes(20000, 0);
  VerifiedParameterSets verified;
  std::mt19937 rng(3);
  std::vector<std::pair<size_t, size_t>> added;
  for (size_t offset = 0; offset + 16 <= bytes.size(); offset += 1 + rng() % 4) {
    const size_t length = 4 + rng() % 12;
    added.emplace_back(offset, length);
    const std::vector<uint32_t>& ids =
        verified.Add({bytes.data() + offset, length}, {uint32_t(offset), uint32_t(length)}).ids;
    ASSERT_EQ(ids, (std::vector<uint32_t>{uint32_t(offset), uint32_t(length)}));
  }
  ASSERT_GT(added.size(), 5000u);
  for (const auto& [offset, length] : added) {
    const VerifiedParameterSets::Set* set = verified.Find({bytes.data() + offset, length});
    ASSERT_NE(set, nullptr) << offset;
    ASSERT_EQ(set->ids, (std::vector<uint32_t>{uint32_t(offset), uint32_t(length)}));
    ASSERT_EQ(verified.Find({bytes.data() + offset, length + 100}), nullptr) << offset;
  }
  EXPECT_EQ(verified.Find({bytes.data() + bytes.size() - 1, 1}), nullptr);
  const auto& [offset, length] = added.front();
  EXPECT_EQ(verified.Add({bytes.data() + offset, length}, {99}).ids,
            (std::vector<uint32_t>{uint32_t(offset), uint32_t(length)}));
}

// ---- delivery of Flow.set_parameters through the runner ----

TEST(RunnerParameterDelivery, HandsEverySetInOrderToEachNodeInTurn) {
  InMemoryFlow flow(3);
  std::vector<uint32_t> calls;
  auto& first = flow.Add<SectionRecorder>({{0}, 1, NodeFlags::Root, 0, {{0, 11}}}, 1);
  auto& second = flow.Add<SectionRecorder>({{1}, 2, 0, 0, {{0, 12}, {0, 13}}}, 2);
  first.calls = second.calls = &calls;
  flow.Attach();
  // Three sets; the stray bytes after the last one are ignored, as at load.
  const Bytes block = Concat({kSetA, kSetB, kSetC, {7, 7}});
  const SectionRef ignored[] = {{9, 9}};
  flow.runner.SetParameters(FlowContext{"/r", ""}, block, ignored);
  EXPECT_EQ(calls, (std::vector<uint32_t>{1, 1, 1, 2, 2, 2}));  // node by node, as at load
  for (SectionRecorder* node : {&first, &second}) {
    EXPECT_EQ(node->sets, (std::vector<Bytes>{kSetA, kSetB, kSetC}));
    for (size_t i = 0; i < node->sets.size(); ++i) {
      EXPECT_EQ(node->sectionData[i], node->sections.data());
      EXPECT_EQ(node->rootdirs[i], "/r");
    }
  }
  flow.runner.SetParameters(FlowContext{}, {}, {});
  EXPECT_EQ(first.sets.size(), 3u);  // empty bytes deliver nothing
}

// Flow.set_parameters and a published set: each set reaches every node from one 8-aligned place,
// whatever the place of the bytes given (a published set holding Doubles off the boundary included).
TEST(RunnerParameterDelivery, SetsGivenOffTheBoundaryReachEveryNodeAlignedFromOnePlace) {
  const std::vector<Bytes> sets = SetsOfEveryLengthMod8();
  Bytes all;
  for (const Bytes& set : sets) all.insert(all.end(), set.begin(), set.end());
  for (size_t start = 0; start < 8; ++start) {
    SCOPED_TRACE(start);
    InMemoryFlow flow(4);
    auto& publisher = flow.Add<SectionRecorder>({{0}, 1, NodeFlags::Root}, 1);
    auto& first = flow.Add<SectionRecorder>({{1}, 2, NodeFlags::Subscribe}, 2);
    auto& second = flow.Add<SectionRecorder>({{1}, 3, NodeFlags::Subscribe}, 3);
    flow.Attach();
    std::vector<uint64_t> storage;
    flow.runner.SetParameters(FlowContext{}, PlacedAt(start, all, storage), {});
    for (const SectionRecorder* node : {&publisher, &first, &second}) {
      ASSERT_EQ(node->sets, sets);
      for (size_t k = 0; k < sets.size(); ++k) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(node->places[k]) % 8, 0u) << k;
        EXPECT_EQ(node->places[k], publisher.places[k]) << k;
      }
    }
    flow.runner.Publish(&publisher, PlacedAt(start, sets[3], storage));
    for (const SectionRecorder* node : {&first, &second}) {
      ASSERT_EQ(node->sets.size(), sets.size() + 1);
      EXPECT_EQ(node->sets.back(), sets[3]);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(node->places.back()) % 8, 0u);
      EXPECT_EQ(node->places.back(), first.places.back());
    }
  }
}

TEST(RunnerParameterDelivery, BytesThatDoNotWalkAreRefusedAfterTheSetsBeforeThem) {
  const Bytes corruptSecond = Concat({kSetA, Corrupt(kSetB)});
  const Bytes shortSecond = Concat({kSetA, Bytes{0x40, 0, 0, 0, 1, 2, 3, 4}});
  // (bytes, error text)
  const std::pair<const Bytes*, const char*> cases[] = {{&corruptSecond, "FB buffer verify failed"},
                                                        {&shortSecond, "FB buffer is incomplete"}};
  for (const auto& [bytes, text] : cases) {
    InMemoryFlow flow(2);
    auto& node = flow.Add<SectionRecorder>({{0}, 1, NodeFlags::Root}, 1);
    flow.Attach();
    try {
      flow.runner.SetParameters(FlowContext{}, *bytes, {});
      ADD_FAILURE() << "expected an exception for " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), text);
    }
    EXPECT_EQ(node.sets, std::vector<Bytes>{kSetA}) << text;
  }
}

TEST(RunnerParameterDelivery, NodeWithoutSectionsStopsTheDeliveryUnwrapped) {
  InMemoryFlow flow(4);
  auto& before = flow.Add<SectionRecorder>({{0}, 1, NodeFlags::Root}, 1);
  flow.Add<SectionRecorder>({{1}, 2, 0, 0, {}}, 2);
  auto& after = flow.Add<SectionRecorder>({{1}, 3}, 3);
  flow.Attach();
  try {
    flow.runner.SetParameters(FlowContext{}, kSetA, {});
    FAIL() << "expected FlowConfigurationError";
  } catch (const FlowConfigurationError& e) {
    EXPECT_STREQ(e.what(), "Node has no sections");
  }
  EXPECT_EQ(before.sets.size(), 1u);
  EXPECT_TRUE(after.sets.empty());
}

TEST(RunnerParameterDelivery, ANodesCheckJudgesTheSettingsOnceTheBlockIsIn) {
  InMemoryFlow flow(3);
  auto& first = flow.Add<CheckedRecorder>({{0}, 1, NodeFlags::Root}, 1);
  auto& second = flow.Add<SectionRecorder>({{1}, 2}, 2);
  flow.Attach();
  flow.runner.SetParameters(FlowContext{}, Concat({kSetA, kSetB}), {});
  EXPECT_EQ(first.checkedAfter, std::vector<size_t>{2});
  first.needed = 5;
  try {
    flow.runner.SetParameters(FlowContext{}, kSetC, {});
    FAIL() << "expected FlowConfigurationError";
  } catch (const FlowConfigurationError& e) {
    EXPECT_STREQ(e.what(), "node 1: 3 sets");  // unwrapped, as the node's own errors here
  }
  EXPECT_EQ(second.sets.size(), 2u);  // the refusal stops the delivery at that node
}

TEST(RunnerParameterDelivery, NodeErrorsKeepTheirKindAndNameTheNode) {
  InMemoryFlow flow(2);
  flow.Add<Thrower>({{0}, 1, NodeFlags::Root}, 1, Thrower::Phase::SetParameters, "bad key");
  flow.Attach();
  try {
    flow.runner.SetParameters(FlowContext{}, kSetA, {});
    FAIL() << "expected FlowConfigurationError";
  } catch (const FlowConfigurationError& e) {
    EXPECT_STREQ(e.what(), "node 1 in SetParameters: bad key");
  }
}

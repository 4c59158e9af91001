#pragma once
// Kit nodes and helpers around published parameter sets, plus a flow held in memory so kit nodes
// can be run by a FlowRunner without a flow file.
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FlowSharedMemoryImpl.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "kit/TestNodes.hpp"

namespace Quillon::Corvane::TestKit {

// A finished size-prefixed ParameterSet with one section holding one Int32 parameter [value].
// semantic 0 leaves the field out of the table.
inline std::vector<uint8_t> BuildParameterSet(uint32_t semantic, uint32_t section = 1, uint32_t key = 1,
                                              int32_t value = 0) {
  flatbuffers::FlatBufferBuilder b(256);
  auto data = b.CreateVector(&value, 1);
  auto values = ser::CreateVariantArray(b, ser::VariantType::Int32, 0, 0, 0, data);
  std::vector<flatbuffers::Offset<ser::Parameter>> parameters{ser::CreateParameter(b, key, values)};
  auto parametersVec = b.CreateVector(parameters);
  std::vector<flatbuffers::Offset<ser::ParameterSection>> sections{
      ser::CreateParameterSection(b, section, parametersVec)};
  auto sectionsVec = b.CreateVector(sections);
  b.FinishSizePrefixed(ser::CreateParameterSet(b, sectionsVec, semantic));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The semantic of a size-prefixed ParameterSet (0 when absent); -1 when the bytes do not verify.
inline int64_t ParameterSetSemantic(std::span<const uint8_t> set) {
  if (!ser::VerifySizePrefixedParameterSet(set)) return -1;
  return ser::GetSizePrefixedRoot<ser::ParameterSet>(set.data())->semantic();
}

// Publishes its set through its services: on every Process (then writes a counting frame and
// returns Continue), optionally in BuildUp and in TearDown, and optionally again whenever it
// receives a set (two such nodes publish to each other without end). Records every set it receives.
class PublisherNode : public FlowNode {
 public:
  struct Options {
    bool publishInProcess = true;
    bool publishInBuildUp = false;
    bool republishOnReceive = false;
    bool publishInTearDown = false;
  };

  PublisherNode(uint32_t id, std::vector<uint8_t> set) : PublisherNode(id, std::move(set), Options{}) {}
  PublisherNode(uint32_t id, std::vector<uint8_t> set, Options options)
      : FlowNode(id), set_(std::move(set)), options_(options) {}

  void BuildUp() override {
    if (options_.publishInBuildUp) Publish();
  }
  void TearDown() override {
    if (options_.publishInTearDown) Publish();
  }
  void SetParameters(const FlowContext& context, std::span<const uint8_t> set,
                     std::span<const SectionRef> sectionRefs) override {
    received.emplace_back(set.begin(), set.end());
    receivedContexts.push_back(context);
    receivedSectionCounts.push_back(sectionRefs.size());
    if (options_.republishOnReceive) Publish();
  }
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t slot) override {
    if (options_.publishInProcess) Publish();
    ++processCount;
    if (!(flags & NodeFlags::InPlace))
      WriteCountingFrame(records[slot], processCount, 0, static_cast<int32_t>(processCount));
    (void)inputs;
    return ProcessResult::Continue;
  }

  void Publish() { services->GetEvents().Publish(this, set_); }

  std::vector<std::vector<uint8_t>> received;
  std::vector<FlowContext> receivedContexts;
  std::vector<size_t> receivedSectionCounts;
  uint32_t processCount = 0;

 private:
  std::vector<uint8_t> set_;
  Options options_;
};

// A flow held in memory: records, nodes in processing order, ranges and shared memory, with the
// per-node fields the linear-flow set-up would fill. Call Attach() once every node is added.
class InMemoryFlow {
 public:
  explicit InMemoryFlow(size_t recordCount) : records(recordCount) {}

  // What the linear-flow set-up would fill in; by default one section {semantic 0, section 1}.
  struct NodeSpec {
    NodeSpec(std::vector<uint32_t> inputs_, uint32_t dataSlot_, uint32_t flags_ = 0,
             int32_t processPolicy_ = ProcessPolicy::AllParents, std::vector<SectionRef> sections_ = {SectionRef{0, 1}},
             std::vector<uint32_t> subscriptions_ = {})
        : inputs(std::move(inputs_)),
          dataSlot(dataSlot_),
          flags(flags_),
          processPolicy(processPolicy_),
          sections(std::move(sections_)),
          subscriptions(std::move(subscriptions_)) {}
    std::vector<uint32_t> inputs;
    uint32_t dataSlot = 0;
    uint32_t flags = 0;
    int32_t processPolicy = ProcessPolicy::AllParents;
    std::vector<SectionRef> sections;
    std::vector<uint32_t> subscriptions;
  };

  template <class Node, class... Args>
  Node& Add(NodeSpec desc, Args&&... args) {
    auto node = std::make_shared<Node>(std::forward<Args>(args)...);
    inputStore_.push_back(std::move(desc.inputs));
    sectionStore_.push_back(std::move(desc.sections));
    subscriptionStore_.push_back(std::move(desc.subscriptions));
    node->inputs = inputStore_.back();
    node->sections = sectionStore_.back();
    node->subscriptions = subscriptionStore_.back();
    node->dataSlot = desc.dataSlot;
    node->flags = desc.flags;
    node->processPolicy = desc.processPolicy;
    Node& ref = *node;
    nodes.push_back(std::move(node));
    return ref;
  }

  // One plain range over every node when no range was added.
  void Attach() {
    if (ranges.empty() && !nodes.empty()) ranges.push_back({0, nodes.size(), false});
    runner.Attach({records, nodes, ranges, &memory});
  }

  std::vector<FrameRecord> records;
  std::vector<std::shared_ptr<FlowNode>> nodes;
  std::vector<RuntimeRange> ranges;
  FlowSharedMemoryImpl memory;
  FlowRunner runner;

 private:
  // Deques: the nodes' spans point into these and must not move.
  std::deque<std::vector<uint32_t>> inputStore_;
  std::deque<std::vector<SectionRef>> sectionStore_;
  std::deque<std::vector<uint32_t>> subscriptionStore_;
};

}  // namespace Quillon::Corvane::TestKit

// The linear flow serializer: loading and saving files, the consistency checks of a loaded flow,
// bringing a flow to life (nodes, records, ranges, blocks, root directory, parameters) and
// attaching it to a runner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunDriver.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/NodeFactoryNative.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Serializer/LinearFlowSerializer.hpp"
#include "Serializer/ParameterFilePacking.hpp"
#include "flowfile/ParameterText.hpp"
#include "fuzz/SetReference.hpp"
#include "kit/FileContent.hpp"
#include "kit/ScratchFolder.hpp"
#include "kit/TestNodes.hpp"

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;
namespace fs = std::filesystem;

namespace {

using TestKit::ScratchFolder;
using TestKit::WriteBytes;

// Test node types, made through the registry like any other.
int constructed = 0;

// Test node that sets nonzero flag bits in its constructor and counts every construction, so the
// tests can see both what node set-up overwrites and whether any node was made at all.
class FlaggedNode : public TestKit::Recorder {
 public:
  // Runs once for each node the registry makes. Tests that expect no node to be made reset
  // `constructed` to zero first and read it afterwards.
  explicit FlaggedNode(uint32_t id) : Recorder(id) {
    flags = 0xABC00015;  // high bits of its own, low bits that set-up must overwrite
    ++constructed;
  }
};

// Runs during static initialisation, before any test, so every flow that uses
// "serializerTest.node" can be built by a serializer given a null factory. The bool exists only to
// force the registration to run.
const bool registered = [] {
  NodeRegistry::Register(ser::Fnv1a32("serializerTest.node"),
                         [](uint32_t id) -> std::shared_ptr<FlowNode> { return std::make_shared<FlaggedNode>(id); });
  return true;
}();

// Builds one node record. Its id is the FNV-1a hash of its name, which is why the expected error
// texts below carry those hashes. It gets exactly one section reference, (0, hash of name);
// parameter delivery fails with "Node has no sections" when that list is empty.
std::unique_ptr<ser::NodeModelT> Node(const std::string& name, std::vector<uint32_t> inputs, uint32_t dataSlot,
                                      uint8_t flags = 0, std::string type = "serializerTest.node") {
  auto node = std::make_unique<ser::NodeModelT>();
  node->id = ser::Fnv1a32(name.c_str());
  node->name = name;
  node->type = std::move(type);
  node->inputs = std::move(inputs);
  node->data_slot = dataSlot;
  node->flags = flags;
  node->sections = {ser::SectionRef(0, ser::Fnv1a32(name.c_str()))};
  return node;
}

// Compiles parameter text into bytes. The tests append several of these results into one vector to
// hold several sets, and later read each delivered set as a size-prefixed ParameterSet.
std::vector<uint8_t> ParameterText(const std::string& text) {
  std::vector<uint8_t> bytes;
  ser::ParseParameterText(bytes, text);
  return bytes;
}

// source (root) -> a -> b, all in one plain range.
ser::LinearFlowT ThreeNodeFlow() {
  // Slots are frame records. Slot 0 is the tick frame the root reads. Each node writes its
  // data_slot, so the three nodes use slots 1 to 3 and need record_count 4.
  ser::LinearFlowT flow;
  flow.nodes.push_back(Node("source", {0}, 1, NodeFlags::Root));
  // The flags 0x22 on `a` carry no meaning in these tests beyond being checked later: they must
  // land in the low bits of the created node's flags.
  flow.nodes.push_back(Node("a", {1}, 2, 0x22));
  // `b` reads both a's frame (slot 2) and the root's (slot 1). It is the only node with TapOutput,
  // so it is the only node an output tap hears from.
  flow.nodes.push_back(Node("b", {2, 1}, 3, NodeFlags::TapOutput));
  flow.ranges = {ser::ProcessingRange(0, 3, false)};
  flow.record_count = 4;
  return flow;
}

// Packs `flow` as it stands, bypassing the serializer's own checks: a file from elsewhere.
std::vector<uint8_t> PackUnchecked(const ser::LinearFlowT& flow) {
  // Packs the object form directly with flatbuffers. The consistency tests use this to produce
  // well-formed files that the serializer's own checks never saw.
  flatbuffers::FlatBufferBuilder b;
  b.Finish(ser::LinearFlow::Pack(b, &flow));
  // Copies the finished bytes out, because the builder's storage ends with `b`.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Returns the message of the FlowLoadError that `action` throws, or a marker text when nothing is
// thrown. Any other exception type passes through and fails the test.
template <class F>
std::string FlowLoadErrorOf(F&& action) {
  try {
    action();
  } catch (const FlowLoadError& e) {
    return e.what();
  }
  return "<no FlowLoadError>";
}

}  // namespace

// Even though the file is missing, Load records the file's folder before it fails, while the held
// flow stays null.
TEST(LinearFlowSerializer, MissingFileIsAFileErrorNamingThePathAfterTheFolderWasRecorded) {
  ScratchFolder dir;
  const std::string path = dir.File("nowhere/missing.cvl");
  // A null factory still makes registered types, as the FlaggedNode flags checked in later tests
  // show.
  LinearFlowSerializer serializer(nullptr);
  try {
    serializer.Load(path);
    FAIL() << "loaded";
  } catch (const FileError& e) {
    EXPECT_EQ(e.GetFileName(), path);
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
  }
  EXPECT_EQ(serializer.FileFolder(), dir.Path() / "nowhere");
  EXPECT_EQ(serializer.GetLinearFlow(), nullptr);
}

TEST(LinearFlowSerializer, UnreadableAndUnwritablePathsAreFileErrors) {
  ScratchFolder dir;
  // Reading a directory as a file must throw FileError rather than return bytes.
  EXPECT_THROW(LinearFlowSerializer::ReadAll(dir.Path().string()), FileError);  // a folder
  LinearFlowSerializer serializer(nullptr);
  serializer.BuildLinearFlow(ThreeNodeFlow());
  // The parent folders do not exist, so opening the output file fails and Save must report this
  // exact path.
  const std::string bad = dir.File("no/such/folder/out.cvl");
  try {
    serializer.Save(bad);
    FAIL() << "saved";
  } catch (const FileError& e) {
    EXPECT_EQ(e.GetFileName(), bad);
  }
}

TEST(LinearFlowSerializer, ReadAllReturnsEveryByte) {
  ScratchFolder dir;
  std::vector<uint8_t> bytes(200000);
  // Because 7 is odd, i*7 mod 256 repeats only every 256 bytes, so a lost, doubled or shifted byte
  // anywhere in the 200000 would change the result.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  WriteBytes(dir.File("blob"), bytes);
  EXPECT_EQ(LinearFlowSerializer::ReadAll(dir.File("blob")), bytes);
}

TEST(LinearFlowSerializer, AFailedLoadKeepsTheFlowHeldBefore) {
  ScratchFolder dir;
  LinearFlowSerializer serializer(nullptr);
  serializer.BuildLinearFlow(ThreeNodeFlow());
  // The held bytes are copied out, so the comparison after the failed load does not depend on a
  // view into storage that a load could replace.
  const std::vector<uint8_t> before(serializer.GetBuffer().begin(), serializer.GetBuffer().end());
  // Eight bytes that do not form a linear flow, so Load must throw FlowLoadError instead of
  // replacing the held buffer.
  WriteBytes(dir.File("bad.cvl"), {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_THROW(serializer.Load(dir.File("bad.cvl")), FlowLoadError);
  EXPECT_EQ(std::vector<uint8_t>(serializer.GetBuffer().begin(), serializer.GetBuffer().end()), before);
}

TEST(LinearFlowSerializer, InconsistentFlowsAreRefusedBeforeAnyNodeIsMade) {
  struct Case {
    const char* name;
    void (*breakIt)(ser::LinearFlowT&);
    const char* text;
  };
  const Case cases[] = {
      {"no records", [](ser::LinearFlowT& f) { f.record_count = 0; }, "Linear flow has 3 nodes but no frame records"},
      {"too many records", [](ser::LinearFlowT& f) { f.record_count = 5; },
       "Linear flow record count 5 exceeds what its 3 nodes can use (at most 4)"},
      {"data slot", [](ser::LinearFlowT& f) { f.nodes[1]->data_slot = 4; },
       "Node 'a' (id 3826002220): data slot 4 is not below the record count 4"},
      {"input slot",
       [](ser::LinearFlowT& f) {
         // 9 is at or above record_count 4. Slot 2 stays valid, so the message names only 9.
         f.nodes[2]->inputs = {2, 9};
       },
       "Node 'b' (id 3876335077): input slot 9 is not below the record count 4"},
      {"range past the nodes", [](ser::LinearFlowT& f) { f.ranges = {ser::ProcessingRange(0, 4, false)}; },
       "Processing range 0 [0, 4) lies outside the 3 nodes"},
      {"range backwards", [](ser::LinearFlowT& f) { f.ranges.push_back(ser::ProcessingRange(3, 2, false)); },
       "Processing range 1 [3, 2) ends before it begins"},
      // A pass runs the ranges in order: each node in one of them, the first holding a root.
      {"no range", [](ser::LinearFlowT& f) { f.ranges.clear(); },
       "Linear flow has 3 nodes but no processing range: no node would run"},
      {"range ending before the last node", [](ser::LinearFlowT& f) { f.ranges = {ser::ProcessingRange(0, 2, false)}; },
       "The processing ranges end at node 2 of the 3 nodes: Node 'b' (id 3876335077) lies in no range and would "
       "never run"},
      {"empty range", [](ser::LinearFlowT& f) { f.ranges = {ser::ProcessingRange(0, 0, false)}; },
       "The processing ranges end at node 0 of the 3 nodes: Node 'source' (id 466561496) lies in no range and would "
       "never run"},
      {"range starting behind the first node",
       [](ser::LinearFlowT& f) { f.ranges = {ser::ProcessingRange(1, 3, false)}; },
       "Processing range 0 [1, 3) starts behind node 0, where the ranges before it end: Node 'source' (id "
       "466561496) lies in no range and would never run"},
      {"ranges apart",
       [](ser::LinearFlowT& f) {
         // Leaves a gap at node 1, so `a` would belong to no range.
         f.ranges = {ser::ProcessingRange(0, 1, false), ser::ProcessingRange(2, 3, false)};
       },
       "Processing range 1 [2, 3) starts behind node 1, where the ranges before it end: Node 'a' (id 3826002220) "
       "lies in no range and would never run"},
      {"ranges overlapping",
       [](ser::LinearFlowT& f) {
         // Both ranges cover node 1, so `a` would run twice in one pass.
         f.ranges = {ser::ProcessingRange(0, 2, false), ser::ProcessingRange(1, 3, false)};
       },
       "Processing range 1 [1, 3) overlaps the ranges before it, which reach node 2: Node 'a' (id 3826002220) would "
       "run twice in a pass"},
      {"first range without a root", [](ser::LinearFlowT& f) { f.nodes[0]->flags = 0; },
       "Processing range 0 [0, 3), the first that holds nodes, holds no root: a pass starts at the roots, which run "
       "on the tick frame, and its nodes would wait for frames not written yet"},
      {"a root reading another node's frame", [](ser::LinearFlowT& f) { f.nodes[1]->flags |= NodeFlags::Root; },
       "Node 'a' (id 3826002220) is marked a root but does not read the tick frame (slot 0) alone: a root reads no "
       "other node's frame"},
      {"subgraph node without inputs",
       [](ser::LinearFlowT& f) {
         // The second range is marked as a subgraph, and `b` inside it loses its inputs, which a
         // subgraph node must have.
         f.ranges = {ser::ProcessingRange(0, 1, false), ser::ProcessingRange(1, 3, true)};
         f.nodes[2]->inputs.clear();
       },
       "Node 'b' (id 3876335077) in subgraph Processing range 1 [1, 3) has no inputs"},
      {"parameter file past the flow's",
       [](ser::LinearFlowT& f) {
         // The flow holds one parameter file, so index 0 is valid and index 1 is one past the end.
         f.parameter_files.push_back(std::make_unique<ser::ParameterFileT>());
         f.parameter_files[0]->parameters = ParameterText("[a]\nk = 1;\n");
         f.nodes[1]->parameter_files = {0, 1};
       },
       "Node 'a' (id 3826002220): parameter file 1 is not below the flow's 1 parameter files"},
      {"parameter file of a flow without", [](ser::LinearFlowT& f) { f.nodes[2]->parameter_files = {0}; },
       "Node 'b' (id 3876335077): parameter file 0 is not below the flow's 0 parameter files"},
      {"duplicate node ids", [](ser::LinearFlowT& f) { f.nodes[2]->id = f.nodes[0]->id; },
       "Duplicate node id 466561496: Node 'source' (id 466561496) and Node 'b' (id 466561496)"},
      // The first node in order whose id an earlier one has, named with the first of that id.
      {"one id three times",
       [](ser::LinearFlowT& f) {
         // All three nodes now carry b's id. The first repeat in node order is `a`, so the message
         // pairs it with `source`, the first node holding that id, and never mentions `b`.
         f.nodes[0]->id = f.nodes[2]->id;
         f.nodes[1]->id = f.nodes[2]->id;
       },
       "Duplicate node id 3876335077: Node 'source' (id 3876335077) and Node 'a' (id 3876335077)"},
      {"two ids twice",
       [](ser::LinearFlowT& f) {
         // Ids become 7, 5, 5, and then 7 again on a fourth node copied from `source`. Both ids
         // repeat, but `b` (index 2) repeats before the copy (index 3), so id 5 is reported.
         f.nodes[0]->id = 7;
         f.nodes[1]->id = 5;
         f.nodes[2]->id = 5;
         f.nodes.push_back(std::make_unique<ser::NodeModelT>(*f.nodes[0]));
         f.record_count = 5;
       },
       "Duplicate node id 5: Node 'a' (id 5) and Node 'b' (id 5)"},
      {"a repeated id after a bad slot",
       [](ser::LinearFlowT& f) {
         // A slot error and a repeated id in the same flow: a's bad slot is reported because `a`
         // comes before `b` in node order.
         f.nodes[1]->data_slot = 4;
         f.nodes[2]->id = f.nodes[0]->id;
       },
       "Node 'a' (id 3826002220): data slot 4 is not below the record count 4"},
      {"a repeated id before a bad slot",
       [](ser::LinearFlowT& f) {
         // The repeated id now sits on `a`, ahead of b's bad slot, so the duplicate is reported.
         // The checks report whichever broken node comes first, whatever the kind of error.
         f.nodes[1]->id = f.nodes[0]->id;
         f.nodes[2]->data_slot = 4;
       },
       "Duplicate node id 466561496: Node 'source' (id 466561496) and Node 'a' (id 466561496)"},
  };
  // Pins the hashes the expected messages spell out, so a change in hashing fails here instead of
  // as a mismatch in every message.
  ASSERT_EQ(ser::Fnv1a32("a"), 3826002220u);
  ASSERT_EQ(ser::Fnv1a32("b"), 3876335077u);
  ASSERT_EQ(ser::Fnv1a32("source"), 466561496u);

  ScratchFolder dir;
  // Each broken flow goes through all three entry points: Load from a file, BuildLinearFlow from
  // the object form, and CreateMemoryBlocks on raw bytes. All three must refuse it with the same
  // text and keep no flow or node.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ser::LinearFlowT flow = ThreeNodeFlow();
    c.breakIt(flow);
    const auto bytes = PackUnchecked(flow);
    // Proves the refusal comes from the consistency checks and not from flatbuffers verification.
    ASSERT_TRUE(VerifyLinearFlowBuffer(bytes));  // the file is well-formed, only inconsistent
    WriteBytes(dir.File("broken.cvl"), bytes);
    constructed = 0;

    LinearFlowSerializer loader(nullptr);
    EXPECT_EQ(FlowLoadErrorOf([&] { loader.Load(dir.File("broken.cvl")); }), c.text);
    EXPECT_EQ(loader.GetLinearFlow(), nullptr);

    LinearFlowSerializer builder(nullptr);
    EXPECT_EQ(FlowLoadErrorOf([&] { builder.BuildLinearFlow(flow); }), c.text);
    EXPECT_EQ(builder.GetLinearFlow(), nullptr);

    LinearFlowSerializer direct(nullptr);
    EXPECT_EQ(FlowLoadErrorOf([&] { direct.CreateMemoryBlocks(flatbuffers::GetRoot<ser::LinearFlow>(bytes.data())); }),
              c.text);
    EXPECT_TRUE(direct.Nodes().empty());
    EXPECT_EQ(constructed, 0);
  }
}

TEST(LinearFlowSerializer, CreateMemoryBlocksAppliesTheNodeRecords) {
  ser::LinearFlowT flow = ThreeNodeFlow();
  // A negative policy, two subscriptions and two section references, so that each of these fields
  // is checked to reach the node unchanged.
  flow.nodes[1]->process_policy = -1;
  flow.nodes[1]->subscriptions = {10, 20};
  flow.nodes[1]->sections = {ser::SectionRef(5, 6), ser::SectionRef(7, 8)};
  // Splits the flow into a plain range holding the root and a subgraph range of `a` and `b`. Both
  // subgraph nodes keep their inputs, so the checks pass.
  flow.ranges = {ser::ProcessingRange(0, 1, false), ser::ProcessingRange(1, 3, true)};
  LinearFlowSerializer serializer(nullptr);
  serializer.BuildLinearFlow(std::move(flow));
  serializer.CreateMemoryBlocks(serializer.GetLinearFlow());

  const auto buffer = serializer.GetBuffer();
  // True when a pointer falls inside the serializer's held buffer. Nodes whose arrays pass this
  // point into that buffer, so those arrays are only valid while the serializer keeps it.
  auto inBuffer = [&](const void* p) { return p >= buffer.data() && p < buffer.data() + buffer.size(); };
  ASSERT_EQ(serializer.Nodes().size(), 3u);
  EXPECT_EQ(serializer.Records().size(), 4u);
  const FlowNode& a = *serializer.Nodes()[1];
  EXPECT_EQ(a.id, ser::Fnv1a32("a"));
  EXPECT_EQ(a.processPolicy, -1);
  // The constructor set 0xABC00015. Set-up replaced the low bits 0x15 with the record's 0x22 and
  // kept 0xABC00000.
  EXPECT_EQ(a.flags, 0xABC00000u | 0x22);
  EXPECT_EQ(serializer.Nodes()[0]->flags, 0xABC00000u | NodeFlags::Root);
  ASSERT_EQ(a.subscriptions.size(), 2u);
  EXPECT_EQ(a.subscriptions[1], 20u);
  EXPECT_TRUE(inBuffer(a.subscriptions.data()));  // read in place
  ASSERT_EQ(a.inputs.size(), 1u);
  EXPECT_TRUE(inBuffer(a.inputs.data()));
  EXPECT_EQ(a.dataSlot, 2u);
  ASSERT_EQ(a.sections.size(), 2u);
  EXPECT_EQ(a.sections[1].semantic, 7u);
  EXPECT_EQ(a.sections[1].section, 8u);
  EXPECT_EQ(serializer.Nodes()[2]->inputs.size(), 2u);
  ASSERT_EQ(serializer.Ranges().size(), 2u);
  EXPECT_EQ(serializer.Ranges()[1].begin, 1u);
  EXPECT_EQ(serializer.Ranges()[1].end, 3u);
  EXPECT_TRUE(serializer.Ranges()[1].subgraph);
  // The flow declares no memory blocks, so the shared memory holds neither block entries nor
  // bytes.
  EXPECT_TRUE(serializer.SharedMemory().Blocks().empty());
  EXPECT_TRUE(serializer.SharedMemory().Buffer().empty());

  // Again from scratch: the earlier nodes are released.
  std::weak_ptr<FlowNode> old = serializer.Nodes()[0];
  // A second call rebuilds every node. The weak pointer expiring shows that no copy of the old
  // node survives elsewhere.
  serializer.CreateMemoryBlocks(serializer.GetLinearFlow());
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(serializer.Nodes().size(), 3u);
  // A null flow clears the nodes and records instead of failing.
  serializer.CreateMemoryBlocks(nullptr);
  EXPECT_TRUE(serializer.Nodes().empty());
  EXPECT_TRUE(serializer.Records().empty());
}

TEST(LinearFlowSerializer, MemoryBlocksKeepTheFirstOfAnIdAndAreLaidOut) {
  ser::LinearFlowT flow = ThreeNodeFlow();
  // Id 7 appears twice. Only the first entry (size 10, alignment 4, model 0x11) must survive, and
  // the second entry's size 99 must never count toward the buffer.
  flow.memory_blocks = {ser::MemoryBlockEntry(7, 10, 4, 0x11), ser::MemoryBlockEntry(3, 5, 8, 0),
                        ser::MemoryBlockEntry(7, 99, 16, 0x22)};
  LinearFlowSerializer serializer(nullptr);
  serializer.BuildLinearFlow(std::move(flow));
  serializer.CreateMemoryBlocks(serializer.GetLinearFlow());
  const auto& blocks = serializer.SharedMemory().Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks.at(7).size, 10u);
  EXPECT_EQ(blocks.at(7).alignment, 4u);
  EXPECT_EQ(blocks.at(7).memoryModel, 0x11);
  // The buffer holds 25 bytes, the sizes of the two kept blocks (10 and 5) plus padding that the
  // test spells out as 3 and 7.
  EXPECT_EQ(serializer.SharedMemory().Buffer().size(), 10u + 3u + 5u + 7u);
}

TEST(LinearFlowSerializer, BadBlockAlignmentFailsAfterEveryNodeWasCreated) {
  // 0 and the two values that are not powers of two (3 and 12) are each refused with the same
  // text.
  for (uint16_t alignment : {0, 3, 12}) {
    SCOPED_TRACE(alignment);
    ser::LinearFlowT flow = ThreeNodeFlow();
    flow.memory_blocks = {ser::MemoryBlockEntry(1, 8, 8, 0), ser::MemoryBlockEntry(2, 8, alignment, 0)};
    LinearFlowSerializer serializer(nullptr);
    serializer.BuildLinearFlow(std::move(flow));
    try {
      serializer.CreateMemoryBlocks(serializer.GetLinearFlow());
      FAIL() << "accepted";
    } catch (const FlowConfigurationError& e) {
      EXPECT_STREQ(e.what(), "SharedMemory block alignment must be a non zero integer of power of 2");
    }
    // Nodes and ranges are already in place when the block alignment is rejected, so blocks are
    // handled last, and a rejected block leaves no block registered.
    EXPECT_EQ(serializer.Nodes().size(), 3u);
    EXPECT_EQ(serializer.Ranges().size(), 1u);
    EXPECT_TRUE(serializer.SharedMemory().Blocks().empty());
  }
}

TEST(LinearFlowSerializer, AFactoryFailureKeepsTheNodesMadeBeforeAndSetsNoRanges) {
  ser::LinearFlowT flow = ThreeNodeFlow();
  // Only `a` has a type the registry cannot make, so `source` is created before the failure and
  // `b` is never reached.
  flow.nodes[1]->type = "serializerTest.unknown";
  LinearFlowSerializer serializer(nullptr);
  serializer.BuildLinearFlow(std::move(flow));
  try {
    serializer.CreateMemoryBlocks(serializer.GetLinearFlow());
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("unsupported node type serializerTest.unknown (")) << e.what();
  }
  // Nodes made before the failing one are kept, while the ranges, which are set after all nodes,
  // stay empty.
  EXPECT_EQ(serializer.Nodes().size(), 1u);
  EXPECT_TRUE(serializer.Ranges().empty());
  // One node against a flow of three: parameter delivery refuses to pair nodes with records by
  // position.
  EXPECT_THROW(serializer.SetParameters(), std::logic_error);  // the nodes do not match the flow
}

TEST(LinearFlowSerializer, NodesComeFromTheGivenFactory) {
  // A factory that makes plain Recorder nodes and counts its calls. Given to the serializer, it
  // replaces the registry for every node.
  struct CountingFactory : NodeFactoryNative {
    std::shared_ptr<FlowNode> Create(const ser::NodeModel& record) override {
      ++calls;
      return std::make_shared<TestKit::Recorder>(record.id());
    }
    int calls = 0;
  } factory;
  LinearFlowSerializer serializer(&factory);
  serializer.BuildLinearFlow(ThreeNodeFlow());
  serializer.CreateMemoryBlocks(serializer.GetLinearFlow());
  // One call for each of the three node records.
  EXPECT_EQ(factory.calls, 3);
}

TEST(LinearFlowSerializer, RootDirectoryIsTheExplicitOneElseTheFolderOfTheLoadedFile) {
  ScratchFolder dir;
  LinearFlowSerializer built(nullptr);
  // The directory is passed with its flag false, meaning not explicit. A flow built in memory and
  // never loaded therefore has an empty root directory.
  built.BuildLinearFlow(ThreeNodeFlow(), FlowRootDirectory{"/where/the/xml/is", false});
  built.CreateMemoryBlocks(built.GetLinearFlow());
  EXPECT_EQ(built.Context().rootdir, "");  // run directly: no explicit root directory
  EXPECT_EQ(built.Context().flowName, "");
  built.Save(dir.File("flow.cvl"));

  LinearFlowSerializer loaded(nullptr);
  loaded.Load(dir.File("flow.cvl"));
  loaded.CreateMemoryBlocks(loaded.GetLinearFlow());
  // A loaded file without an explicit root takes its own folder as the root directory.
  EXPECT_EQ(loaded.Context().rootdir, dir.Path().string());

  LinearFlowSerializer explicitRoot(nullptr);
  // With the flag true, the directory is stored in the saved file and wins over the folder of the
  // reloaded file.
  explicitRoot.BuildLinearFlow(ThreeNodeFlow(), FlowRootDirectory{"/data/flows", true});
  explicitRoot.Save(dir.File("explicit.cvl"));
  LinearFlowSerializer reloaded(nullptr);
  reloaded.Load(dir.File("explicit.cvl"));
  reloaded.CreateMemoryBlocks(reloaded.GetLinearFlow());
  EXPECT_EQ(reloaded.Context().rootdir, "/data/flows");

  // A relative path is made absolute against the current directory.
  const auto cwd = fs::current_path();
  // The current directory is restored right after the load, so later tests run from where they
  // started.
  fs::current_path(dir.Path());
  LinearFlowSerializer relative(nullptr);
  relative.Load("flow.cvl");
  fs::current_path(cwd);
  // A relative name still records an absolute folder.
  EXPECT_EQ(relative.FileFolder(), dir.Path());
}

TEST(LinearFlowSerializer, SetupRunnerDeliversGlobalThenOwnParametersWithTheContext) {
  ScratchFolder dir;
  ser::LinearFlowT flow = ThreeNodeFlow();
  // Two compiled sets appended into one global block. Each must reach the nodes as a separate set.
  flow.global_parameters = ParameterText("[g1]\nk = 1;\n");
  const auto second = ParameterText("[g2]\nk = 2;\n");
  flow.global_parameters.insert(flow.global_parameters.end(), second.begin(), second.end());
  flow.nodes[1]->parameters = ParameterText("[own]\nk = 3;\n");
  LinearFlowSerializer built(nullptr);
  built.BuildLinearFlow(std::move(flow));
  built.Save(dir.File("params.cvl"));

  LinearFlowSerializer serializer(nullptr);
  serializer.Load(dir.File("params.cvl"));
  FlowRunner runner;
  // Attaches records, nodes, roots and shared memory to the runner, then delivers parameters, with
  // no call to CreateMemoryBlocks needed first.
  serializer.SetupRunner(runner);

  EXPECT_EQ(runner.Records().size(), 4u);
  EXPECT_EQ(runner.Nodes().size(), 3u);
  // Only `source` carries the Root flag.
  EXPECT_EQ(runner.RootCount(), 1u);
  // The runner gets a pointer to the serializer's own shared memory, so the serializer must
  // outlive the runner's use of it.
  EXPECT_EQ(runner.GetSharedMemory(), &serializer.SharedMemory());
  const auto& a = dynamic_cast<TestKit::Recorder&>(*serializer.Nodes()[1]);
  EXPECT_EQ(a.services, static_cast<FlowServices*>(&runner));
  // Two global sets first, then a's own set: three in that order.
  ASSERT_EQ(a.parameterSets.size(), 3u);
  auto firstSection = [](const std::vector<uint8_t>& set) {
    return ser::GetSizePrefixedRoot<ser::ParameterSet>(set.data())->array()->Get(0)->name();
  };
  EXPECT_EQ(firstSection(a.parameterSets[0]), ser::Fnv1a32("g1"));
  EXPECT_EQ(firstSection(a.parameterSets[1]), ser::Fnv1a32("g2"));
  EXPECT_EQ(firstSection(a.parameterSets[2]), ser::Fnv1a32("own"));
  // The context handed with each set carries the folder of the loaded file as its root directory.
  EXPECT_EQ(a.contexts[2].rootdir, dir.Path().string());
  // `source` has no parameters of its own, so it receives only the two global sets.
  EXPECT_EQ(dynamic_cast<TestKit::Recorder&>(*serializer.Nodes()[0]).parameterSets.size(), 2u);
}

// Each node is handed the global sets, then its files in the order it lists them; a file that
// several nodes list, first or after another, is held once in the compiled flow, and a flow whose
// nodes hold all their sets joined in `parameters` (as files written before held them) reads alike.
TEST(LinearFlowSerializer, ANodesFilesAreHandedInOrderAndAFileManyListIsHeldOnce) {
  const auto common = std::make_shared<const std::vector<uint8_t>>(ParameterText("[common]\nk = 1;\n"));
  const auto ownA = std::make_shared<const std::vector<uint8_t>>(ParameterText("[ownA]\nk = 2;\n"));
  const auto ownB = std::make_shared<const std::vector<uint8_t>>(ParameterText("[ownB]\nk = 3;\n"));
  // Node 0 lists {common}, node 1 lists {common, ownA} and node 2 lists {ownB, common, ownA}. Each
  // node must receive the global set, then its files in exactly this order.
  const std::vector<ParameterFileList> files = {{common}, {common, ownA}, {ownB, common, ownA}};
  const std::vector<std::vector<std::string>> handed = {
      {"global", "common"}, {"global", "common", "ownA"}, {"global", "ownB", "common", "ownA"}};
  auto flowOf = [](bool joined, std::span<const ParameterFileList> nodeFiles) {
    ser::LinearFlowT flow = ThreeNodeFlow();
    flow.global_parameters = ParameterText("[global]\nk = 0;\n");
    for (size_t k = 0; joined && k < nodeFiles.size(); ++k) {
      for (const auto& file : nodeFiles[k]) {
        flow.nodes[k]->parameters.insert(flow.nodes[k]->parameters.end(), file->begin(), file->end());
      }
    }
    return flow;
  };
  ScratchFolder dir;
  for (const bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "joined, as files written before" : "each file once");
    LinearFlowSerializer built(nullptr);
    // In the joined case, an empty span of files is passed, so each node's bytes stay inside its
    // own `parameters`.
    built.BuildLinearFlow(flowOf(joined, files), {}, std::nullopt,
                          joined ? std::span<const ParameterFileList>() : std::span(files));
    built.Save(dir.File("files.cvl"));
    LinearFlowSerializer serializer(nullptr);
    serializer.Load(dir.File("files.cvl"));
    const ser::LinearFlow* flow = serializer.GetLinearFlow();
    std::set<const uint8_t*> commonPlaces;
    size_t commonCount = 0;
    for (uint32_t k = 0; k < 3; ++k) {
      // Lists a node's parameter bytes as spans of the loaded buffer. Comparing bytes with
      // `common` finds each occurrence of that file, and the addresses show whether the
      // occurrences share storage.
      for (const std::span<const uint8_t> file : NodeParameterFiles(*flow, *flow->nodes()->Get(k))) {
        if (std::equal(file.begin(), file.end(), common->begin(), common->end())) {
          commonPlaces.insert(file.data());
          ++commonCount;
        }
      }
    }
    EXPECT_EQ(commonCount, joined ? 1u : 3u);  // joined, only the node listing the common file alone holds it so
    if (!joined) {
      EXPECT_EQ(commonPlaces.size(), 1u);  // one vector for the three nodes
      ASSERT_NE(flow->parameter_files(), nullptr);
      // Files listed after another file are held once in the flow: common (after ownB) and ownA
      // (after common) make two. ownB is listed only first, so it is not among them.
      EXPECT_EQ(flow->parameter_files()->size(), 2u);  // common and ownA, each listed after another file
    }
    FlowRunner runner;
    serializer.SetupRunner(runner);
    for (size_t k = 0; k < 3; ++k) {
      std::vector<std::string> sections;
      // Each delivered set is named by hashing candidate section names and matching them against
      // the set's first section, since the set stores only the hash.
      for (const auto& set : dynamic_cast<TestKit::Recorder&>(*serializer.Nodes()[k]).parameterSets) {
        const uint32_t id = ser::GetSizePrefixedRoot<ser::ParameterSet>(set.data())->array()->Get(0)->name();
        for (const char* name : {"global", "common", "ownA", "ownB"}) {
          if (ser::Fnv1a32(name) == id) sections.emplace_back(name);
        }
      }
      EXPECT_EQ(sections, handed[k]) << k;
    }
  }
}

TEST(LinearFlowSerializer, ParameterFailureOfANodeStopsTheDelivery) {
  ser::LinearFlowT flow = ThreeNodeFlow();
  // With no section reference, a's parameter delivery fails and the remaining delivery stops.
  flow.nodes[1]->sections.clear();
  LinearFlowSerializer serializer(nullptr);
  serializer.BuildLinearFlow(std::move(flow));
  FlowRunner runner;
  try {
    serializer.SetupRunner(runner);
    FAIL() << "accepted";
  } catch (const FlowConfigurationError& e) {
    // The delivery error is wrapped in a FlowConfigurationError with this prefix.
    EXPECT_STREQ(e.what(), "Error setting parameters: Node has no sections");
  }
  EXPECT_EQ(runner.Nodes().size(), 3u);  // attached before the delivery
}

// A set that does not verify is refused in words that say no more than that: the refusal adds which
// set it is and the part of the flow that holds it (the flow's parameters, a node's own, a file the
// flow holds for the nodes that list it after their first).
TEST(LinearFlowSerializer, ABrokenSetIsNamedWithThePartOfTheFlowThatHoldsIt) {
  const auto set = [](const std::string& section) { return ParameterText("[" + section + "]\nk = 1;\n"); };
  const auto joined = [](std::vector<uint8_t> first, const std::vector<uint8_t>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  const std::vector<uint8_t> broken = {8, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::vector<uint8_t> cut = {0x40, 0, 0, 0, 1, 2, 3, 4};  // a size prefix past the end
  // Two different refusals: a set that fails verification, and a set whose size prefix runs past
  // the end. Each continues with which set was refused and where it is held.
  const std::string verify = "Error setting parameters: FB buffer verify failed (";
  const std::string incomplete = "Error setting parameters: FB buffer is incomplete (";
  const struct {
    const char* name;
    std::vector<uint8_t> global;
    // As in BuildLinearFlow's file handling, the first file becomes the node's own parameters and
    // each later file is held by the flow.
    std::vector<std::vector<uint8_t>> filesOfA;  // node a's files: its `parameters`, then files the flow holds
    std::string text;
  } cases[] = {
      {"the flow's first set", broken, {}, verify + "set 1 of the flow's parameters)"},
      {"the flow's second set, cut", joined(set("g"), cut), {}, incomplete + "set 2 of the flow's parameters)"},
      {"a node's own",
       set("g"),
       {joined(set("a"), broken)},
       verify + "set 2 of the own parameters of Node 'a' (id 3826002220))"},
      {"a file the flow holds",
       set("g"),
       {set("a"), joined(broken, set("a"))},
       verify + "set 1 of parameter file 0 of the flow, which Node 'a' (id 3826002220) lists)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ser::LinearFlowT flow = ThreeNodeFlow();
    flow.global_parameters = c.global;
    // One file list per node. Only node 1 (`a`) gets files, so every refusal names `a` or the
    // flow's own parameters.
    std::vector<ParameterFileList> files(3);
    for (const auto& file : c.filesOfA) files[1].push_back(std::make_shared<const std::vector<uint8_t>>(file));
    LinearFlowSerializer serializer(nullptr);
    serializer.BuildLinearFlow(std::move(flow), {}, std::nullopt, files);
    FlowRunner runner;
    try {
      serializer.SetupRunner(runner);
      FAIL() << "accepted";
    } catch (const FlowConfigurationError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

// A legal set of more tables than the flatbuffers verifier's 1,000,000 is delivered: a set is
// bounded by its size, a table per 4 bytes, not by a count of its own.
TEST(LinearFlowSerializer, ASetOfMoreThanAMillionTablesIsDelivered) {
  constexpr uint32_t kSections = 1000000;  // with the set's root, 1,000,001 tables
  ser::LinearFlowT flow;
  // A single root node: record_count 2 covers the tick slot plus its one data slot.
  flow.nodes.push_back(Node("source", {0}, 1, NodeFlags::Root));
  flow.ranges = {ser::ProcessingRange(0, 1, false)};
  flow.record_count = 2;
  flow.global_parameters = Quillon::Corvane::Fuzz::ManySectionsSet(kSections);
  LinearFlowSerializer serializer(nullptr);
  serializer.BuildLinearFlow(std::move(flow));
  FlowRunner runner;
  serializer.SetupRunner(runner);
  const auto& source = dynamic_cast<TestKit::Recorder&>(*serializer.Nodes()[0]);
  ASSERT_EQ(source.parameterSets.size(), 1u);
  // The whole set arrives intact rather than being refused by a table limit.
  EXPECT_EQ(ser::GetSizePrefixedRoot<ser::ParameterSet>(source.parameterSets[0].data())->array()->size(), kSections);
}

TEST(LinearFlowSerializer, AnEmptyFlowBuiltFromADescriptionRunsAsANoOp) {
  LinearFlowSerializer serializer(nullptr);
  // A flow with no nodes passes the consistency checks, since the record and range rules only
  // apply once there are nodes.
  serializer.BuildLinearFlow(ser::LinearFlowT{});
  FlowRunner runner;
  serializer.SetupRunner(runner);
  EXPECT_TRUE(serializer.Nodes().empty());
  EXPECT_TRUE(serializer.Records().empty());
  EXPECT_TRUE(serializer.Ranges().empty());

  RunState state;
  std::ostringstream err;
  // With no nodes, the run ends at once: zero ticks, no failure and nothing written to the error
  // stream.
  RunFlow(runner, state, {}, err);
  EXPECT_EQ(state.ticks, 0u);
  EXPECT_FALSE(state.failed);
  EXPECT_EQ(err.str(), "");
}

TEST(LinearFlowSerializer, LoadedFlowRunsThroughTheRunDriver) {
  ScratchFolder dir;
  ser::LinearFlowT flow = ThreeNodeFlow();
  LinearFlowSerializer built(nullptr);
  built.BuildLinearFlow(std::move(flow));
  built.Save(dir.File("run.cvl"));

  LinearFlowSerializer serializer(nullptr);
  serializer.Load(dir.File("run.cvl"));
  FlowRunner runner;
  serializer.SetupRunner(runner);
  int tapped = 0;
  // Only `b` has TapOutput, so each call is from `b`. The tap returns true for its first four
  // calls and false on the fifth.
  runner.SetOutputTap([&](uint32_t nodeId, std::span<const uint8_t>) {
    EXPECT_EQ(nodeId, ser::Fnv1a32("b"));
    return ++tapped < 5;
  });
  RunState state;
  std::ostringstream err;
  // The tap's false ends the run, so exactly five passes happen, and the run must still close the
  // nodes down.
  RunFlow(runner, state, {}, err);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(tapped, 5);
  const auto& b = dynamic_cast<TestKit::Recorder&>(*serializer.Nodes()[2]);
  // Each tap call followed one process call of `b`, and five passes give five calls.
  EXPECT_EQ(b.processCount, 5u);
  // TearDown is the last call `b` receives, even though the tap ended the run.
  EXPECT_EQ(b.calls.back(), "TearDown");
}

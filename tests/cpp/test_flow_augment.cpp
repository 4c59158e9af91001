// Augment flows merged in front of, behind or in place of nodes of a flow: the compiled order, data
// slots and inputs of the result, the attach checks and their texts, nesting, the augment file, and
// the merge of subgraphs and resources.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Serializer/LinearFlowSerializer.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "flowfile/ParameterText.hpp"

namespace {

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;
namespace fs = std::filesystem;
using ser::Fnv1a32;

// Tests that augment flows (Pre or Post, given as include lists, as elements in the flow file or
// in a separate augment file) merge into a receiving flow as expected. LoadFlow turns fixture
// names into paths under the augment fixture folder and hands them to FlowBuildContext::Load. The
// compiled LinearFlowT is rendered node by node through Describe and compared with hand-worked
// tables. Refusals are caught as FlowConfigurationError or FlowLoadError and their texts compared
// whole or by prefix. Further tests inspect the model after a replacement, the merged resources
// and parameters, and the augment list builders; each case builds a fresh FlowBuildContext, so no
// state carries between cases.
const fs::path AugmentFolder = fs::path(CORVANE_TEST_DATA_DIR) / "flows" / "augment";

// Used both to build load arguments and to build expected messages, so the paths in the expected
// texts are exactly the ones Load was given.
std::string Fixture(const std::string& name) { return (AugmentFolder / name).string(); }

// The cases fill this by position (flow, include flows, include ids, augment file), so the field
// order must stay as it is; names are relative to AugmentFolder.
struct LoadArguments {
  std::string flow;
  std::vector<std::string> includeFlows = {};
  std::vector<std::string> includeFlowIds = {};
  std::optional<std::string> augment = std::nullopt;
};

// Include flows and the augment file are turned into fixture paths, while include ids are passed
// as they stand because they name nodes, not files.
void LoadFlow(FlowBuildContext& context, const LoadArguments& arguments) {
  std::vector<std::string> includes;
  for (const std::string& name : arguments.includeFlows) includes.push_back(Fixture(name));
  std::optional<std::string> augment;
  if (arguments.augment) augment = Fixture(*arguments.augment);
  context.Load(Fixture(arguments.flow), std::nullopt, {}, includes, arguments.includeFlowIds, augment);
}

// One node of the compiled flow as "name slot [inputs]".
std::string Describe(const ser::NodeModelT& node) {
  // For example, a node "fuse" in slot 3 reading slots 2 and 1 gives "fuse 3 [2,1]"; the comma is
  // written only before the second and later inputs.
  std::ostringstream text;
  text << node.name << " " << node.data_slot << " [";
  for (size_t i = 0; i < node.inputs.size(); ++i) text << (i ? "," : "") << node.inputs[i];
  text << "]";
  return text.str();
}

// In every case here, recordCount is one more than the highest slot used: PostInPlaceOfSink uses
// slots up to 2 and expects 3, the two-Pre case uses up to 4 and expects 5.
struct OrderCase {
  std::string what;
  LoadArguments load;
  std::vector<std::string> nodes;  // in processing order, as Describe gives them
  uint32_t recordCount;
};

// Worked out by hand from the fixtures. Vertices are numbered in creation order (the receiving
// flow's nodes, then the augment flow's new nodes); the order is the reverse of the depth-first
// finishing order from vertex 0 on; each node takes the lowest slot no later node still reads.
const std::vector<std::string> PreInPlaceOfSource = {"radar 1 [0]", "camera 2 [0]", "fuse 3 [2,1]", "scale 1 [3]",
                                                     "sink 2 [1]"};
// Traced with the slot rule: radar takes 1 and camera takes 2; fuse reads both, so it cannot take
// 1 or 2 and takes 3. Source reads only 3, so it reuses 1. Scale reads 1 and takes 2, and sink
// reads 2 and takes 1 again.
const std::vector<std::string> PreInFrontOfSource = {"radar 1 [0]",  "camera 2 [0]", "fuse 3 [2,1]",
                                                     "source 1 [3]", "scale 2 [1]",  "sink 1 [2]"};
// Here source stays a root that reads the tick frame 0, and scale gains the Pre leaf's slot 3 as a
// second input after its own parent's slot 1.
const std::vector<std::string> PreInFrontOfScale = {"radar 1 [0]",  "camera 2 [0]",  "fuse 3 [2,1]",
                                                    "source 1 [0]", "scale 2 [1,3]", "sink 1 [2]"};
// Display and archive both read record's slot 1 and both write slot 2: display is a leaf that no
// later node reads, so archive may take its slot.
const std::vector<std::string> PostInPlaceOfSink = {"source 1 [0]", "scale 2 [1]", "record 1 [2]", "display 2 [1]",
                                                    "archive 2 [1]"};
// Sink stays behind scale and reads slot 2 last, so slot 2 is still in use when display and
// archive run, and they take 3 instead.
const std::vector<std::string> PostBehindScale = {"source 1 [0]",  "scale 2 [1]",   "record 1 [2]",
                                                  "display 3 [1]", "archive 3 [1]", "sink 1 [2]"};

// Cases with include flows but no ids attach in Auto mode; the last case lists pre.xml before
// calibration.xml, and its expected order starts with calib.
const std::vector<OrderCase> OrderCases = {
    {"replace: the Pre leaf takes source's vertex and edges", {"replace.xml"}, PreInPlaceOfSource, 4},
    {"default namespace: plain replace elements count", {"default-namespace.xml"}, PreInPlaceOfSource, 4},
    {"append: source stays, fed by the Pre leaf", {"append.xml"}, PreInFrontOfSource, 4},
    {"Auto on a node without parents replaces it", {"main.xml", {"pre.xml"}, {"source"}}, PreInPlaceOfSource, 4},
    {"Auto without ids attaches to the single root", {"main.xml", {"pre.xml"}}, PreInPlaceOfSource, 4},
    {"Auto on a node with parents appends in front of it", {"main.xml", {"pre.xml"}, {"scale"}}, PreInFrontOfScale, 4},
    {"Post Auto without ids replaces the single sink", {"main.xml", {"post.xml"}}, PostInPlaceOfSink, 3},
    {"Post Auto on a node with children appends behind it", {"main.xml", {"post.xml"}, {"scale"}}, PostBehindScale, 4},
    {"the element's type overrides the augment flow's own", {"post-typed-by-element.xml"}, PostBehindScale, 4},
    {"an augment file replaces the flow's own elements",
     {"replace.xml", {}, {}, "augment-post.xml"},
     PostBehindScale,
     4},
    {"an augment file without elements leaves the flow's own in force",
     {"replace.xml", {}, {}, "augment-empty.xml"},
     PreInPlaceOfSource,
     4},
    {"replace with two ids: the first is replaced, the leaf also feeds the second",
     {"replace-two-ids.xml"},
     {"radar 1 [0]", "camera 2 [0]", "fuse 3 [2,1]", "right 1 [3]", "join 2 [3,1]"},
     4},
    {"a nested augment flow is merged into its augment flow first",
     {"nested.xml"},
     {"calib 1 [0]", "radar 2 [0]", "camera 3 [1]", "fuse 1 [3,2]", "scale 2 [1]", "sink 1 [2]"},
     4},
    {"two Pre flows without ids both attach to the source as read from the file",
     {"main.xml", {"pre.xml", "calibration.xml"}},
     {"calib 1 [0]", "radar 2 [0]", "camera 3 [0]", "fuse 4 [3,2,1]", "scale 1 [4]", "sink 2 [1]"},
     5},
};

// Besides order and slots, each node's id must equal the FNV-1a 32 hash of its name, so a merged
// node keeps a name-derived id.
TEST(FlowAugment, MergedFlowsCompileToTheHandWorkedOrderAndInputs) {
  for (const OrderCase& c : OrderCases) {
    SCOPED_TRACE(c.what);
    FlowBuildContext context;
    LoadFlow(context, c.load);
    ser::LinearFlowT flow;
    MakeLinearFlowObject(context, flow);
    std::vector<std::string> nodes;
    for (const auto& node : flow.nodes) {
      nodes.push_back(Describe(*node));
      EXPECT_EQ(node->id, Fnv1a32(node->name));
      // Only nodes without parents read the tick frame, and only they carry the root flag.
      const bool root = (node->flags & NodeFlags::Root) != 0;
      // Root flag and inputs must agree both ways: a node carries Root exactly when its only input
      // is slot 0.
      EXPECT_EQ(root, node->inputs == std::vector<uint32_t>{0}) << node->name;
    }
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(flow.record_count, c.recordCount);
    // Every node is reachable by name, and by nothing else.
    EXPECT_EQ(context.Model().NodeNames().size(), c.nodes.size());
    EXPECT_EQ(context.Model().NodeModels().Size(), c.nodes.size());
  }
}

// Goes through the serialized buffer rather than the object form; the expected names are the
// nested case's order from OrderCases.
TEST(FlowAugment, MergedFlowBuildsAVerifiedLinearFlow) {
  FlowBuildContext context;
  LoadFlow(context, {"nested.xml"});
  LinearFlowSerializer serializer(nullptr);
  BuildLinearFlow(serializer, context);
  ASSERT_TRUE(VerifyLinearFlowBuffer(serializer.GetBuffer()));
  const ser::LinearFlow* flow = serializer.GetLinearFlow();
  ASSERT_NE(flow, nullptr);
  ASSERT_NE(flow->nodes(), nullptr);
  std::vector<std::string> names;
  for (const ser::NodeModel* node : *flow->nodes()) names.push_back(node->name()->str());
  EXPECT_EQ(names, (std::vector<std::string>{"calib", "radar", "camera", "fuse", "scale", "sink"}));
}

// Kind selects which of the two caught exception types is expected; with exact false only the
// first text.size() characters of the message are compared.
struct ErrorCase {
  std::string what;
  LoadArguments load;
  enum Kind { Configuration, Load } kind;
  std::string text;
  bool exact = true;  // else: the text starts the message
};

// Every expected text is built with Fixture, so the compared messages carry the same full paths
// that LoadFlow passed to Load.
TEST(FlowAugment, RefusalsCarryTheirTexts) {
  const std::vector<ErrorCase> cases = {
      {"Pre flow with two leaves",
       {"main.xml", {"pre-two-leaves.xml"}},
       ErrorCase::Configuration,
       "Pre-Flow " + Fixture("pre-two-leaves.xml") + " (joined to flow file " + Fixture("main.xml") +
           ") must have none or one leaf/sink node; it has 2: 'camera' (flow file " + Fixture("pre-two-leaves.xml") +
           ", line 4), 'radar' (flow file " + Fixture("pre-two-leaves.xml") + ", line 5)"},
      {"Post flow with two roots",
       {"main.xml", {"post-two-roots.xml"}},
       ErrorCase::Configuration,
       "Post-Flow " + Fixture("post-two-roots.xml") + " (joined to flow file " + Fixture("main.xml") +
           ") must have none or one root/source node; it has 2: 'record' (flow file " + Fixture("post-two-roots.xml") +
           ", line 4), 'display' (flow file " + Fixture("post-two-roots.xml") + ", line 5)"},
      {"receiver with two roots and no node id",
       {"two-roots.xml", {"pre.xml"}},
       ErrorCase::Configuration,
       "Main-Flow " + Fixture("two-roots.xml") + " must have only one root/source node for Pre-Flow " +
           Fixture("pre.xml") + " to join without a nodeId naming where; it has 2: 'left' (flow file " +
           Fixture("two-roots.xml") + ", line 5), 'right' (flow file " + Fixture("two-roots.xml") + ", line 6)"},
      {"receiver with two leaves and no node id",
       {"pre-two-leaves.xml", {"post.xml"}},
       ErrorCase::Configuration,
       "Main-Flow " + Fixture("pre-two-leaves.xml") + " must have only one leaf/sink node for Post-Flow " +
           Fixture("post.xml") + " to join without a nodeId naming where; it has 2: 'camera' (flow file " +
           Fixture("pre-two-leaves.xml") + ", line 4), 'radar' (flow file " + Fixture("pre-two-leaves.xml") +
           ", line 5)"},
      {"augment flow without type",
       {"main.xml", {"untyped.xml"}},
       ErrorCase::Load,
       "Multiple Main-Flow is not supported: the augment flow " + Fixture("untyped.xml") +
           " is of type Main; an augment flow is of type Pre or Post"},
      {"unknown node id",
       {"main.xml", {"pre.xml"}, {"nosuch"}},
       ErrorCase::Configuration,
       "Pre-Flow " + Fixture("pre.xml") + " (joined to flow file " + Fixture("main.xml") +
           "): the include flow id names 'nosuch', which is no node of the flow it joins"},
      {"nodeId ending in a comma",
       {"trailing-comma.xml"},
       ErrorCase::Configuration,
       "Pre-Flow " + Fixture("pre.xml") + " (joined to flow file " + Fixture("trailing-comma.xml") +
           "): nodeId='source,' (flow file " + Fixture("trailing-comma.xml") +
           ", line 3) holds an empty name: its names are separated by commas and spaces, with none before the "
           "first or after the last"},
      // nest5.xml does not exist: the depth is refused before the file would be opened.
      {"fifth nesting level",
       {"nest0.xml"},
       ErrorCase::Load,
       "Augment flow nesting level > 4 is not supported (augment flow " + Fixture("nest5.xml") +
           ", joined at flow file " + Fixture("nest4.xml") + ", line 4, would join at level 5)"},
      {"fourth nesting level is still opened",
       {"nest1.xml"},
       ErrorCase::Load,
       "Error while opening flow file " + Fixture("nest5.xml") + ": File was not found (joined at flow file " +
           Fixture("nest4.xml") + ", line 4)"},
      {"augment file binding another namespace",
       {"main.xml", {}, {}, "augment-wrong-namespace.xml"},
       ErrorCase::Load,
       "Wrong augment File namespace. use: 'urn:quillon:corvane:graph:augment:1.0' (augment file " +
           Fixture("augment-wrong-namespace.xml") + ", line 2: its 'graph' element binds no prefix to that text)"},
      {"augment file missing",
       {"main.xml", {}, {}, "absent.xml"},
       ErrorCase::Load,
       "Error while opening augment flow file " + Fixture("absent.xml") + ": File was not found"},
      {"augment node named like a receiving node",
       {"main.xml", {"pre-collides.xml"}, {"sink"}},
       ErrorCase::Configuration,
       "Duplicate node name 'scale' in flow file " + Fixture("pre-collides.xml") + ", line 6: Pre-Flow " +
           Fixture("pre-collides.xml") + " has a node of the name that flow file " + Fixture("main.xml") +
           " (or an augment flow merged into it before) already holds, in flow file " + Fixture("main.xml") +
           ", line 6"},
      {"Pre flow whose nodes form a cycle",
       {"main.xml", {"pre-cycle.xml"}},
       ErrorCase::Configuration,
       "Pre-Flow " + Fixture("pre-cycle.xml") + " (joined to flow file " + Fixture("main.xml") +
           ") has nodes but no leaf/sink node",
       false},
      {"public parameter declared by both flows",
       {"res-main.xml", {"res-pre-duplicate.xml"}},
       ErrorCase::Configuration,
       "Duplicate public parameter name and section combination. (public parameter 'gain' of section 'main' is "
       "declared twice): Pre-Flow " +
           Fixture("res-pre-duplicate.xml") + " (joined to flow file " + Fixture("res-main.xml") +
           ") declares it in flow file " + Fixture("res-pre-duplicate.xml") +
           ", line 5, and so does the flow it joins, in flow file " + Fixture("res-main.xml") + ", line 20"},
  };
  // A case that loads without throwing is reported and skipped by continue, so its empty message
  // is never compared; an exception of any other type leaves the loop and fails the test.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    FlowBuildContext context;
    std::string message;
    try {
      LoadFlow(context, c.load);
      ADD_FAILURE() << "loaded";
      continue;
    } catch (const FlowConfigurationError& error) {
      EXPECT_EQ(c.kind, ErrorCase::Configuration) << error.what();
      message = error.what();
    } catch (const FlowLoadError& error) {
      EXPECT_EQ(c.kind, ErrorCase::Load) << error.what();
      message = error.what();
    }
    if (c.exact) {
      EXPECT_EQ(message, c.text);
    } else {
      // Prefix comparison: if the message is shorter than the expected text, substr yields the
      // whole shorter message and the comparison fails rather than throwing.
      EXPECT_EQ(message.substr(0, c.text.size()), c.text) << message;
    }
  }
}

// The Pre leaf fuse takes over source's vertex 0, and camera, as the first new vertex, gets 3,
// after the receiving flow's vertices 0 to 2. The capture subgraph pair therefore runs from vertex
// 3 to vertex 0.
TEST(FlowAugment, ReplacedNodeIsGoneAndMergedSubgraphsFollowTheirNodes) {
  FlowBuildContext context;
  LoadFlow(context, {"main.xml", {"pre-subgraph.xml"}});
  EXPECT_EQ(context.Model().NodeNames().count("source"), 0u);
  EXPECT_EQ(context.Model().NodeModels().FindById(Fnv1a32("source")), nullptr);
  // The Pre leaf sits on source's vertex 0; camera is the first new vertex.
  EXPECT_EQ(context.Model().NodeNames().at("fuse"), 0u);
  EXPECT_EQ(context.Model().NodeNames().at("camera"), 3u);
  ASSERT_EQ(context.Model().SubgraphPairs().size(), 1u);
  EXPECT_EQ(context.Model().SubgraphPairs()[0].begin, 3u);
  EXPECT_EQ(context.Model().SubgraphPairs()[0].end, 0u);
  EXPECT_EQ(context.Model().SubgraphNames(), std::vector<std::string>{"capture"});

  ser::LinearFlowT flow;
  MakeLinearFlowObject(context, flow);
  std::vector<std::string> nodes;
  for (const auto& node : flow.nodes) nodes.push_back(Describe(*node));
  EXPECT_EQ(nodes, PreInPlaceOfSource);
  // In compiled order camera and fuse sit at positions 1 and 2; the second range starts at 1, ends
  // at 3 and is the subgraph, and the flags of those two nodes mark its first and last node, with
  // camera also keeping Root.
  ASSERT_EQ(flow.ranges.size(), 3u);
  EXPECT_EQ(flow.ranges[0].begin(), 0u);
  EXPECT_EQ(flow.ranges[1].begin(), 1u);
  EXPECT_EQ(flow.ranges[1].end(), 3u);
  EXPECT_TRUE(flow.ranges[1].subgraph());
  EXPECT_FALSE(flow.ranges[2].subgraph());
  EXPECT_EQ(flow.nodes[1]->flags, NodeFlags::Root | NodeFlags::SubgraphFirst);
  EXPECT_EQ(flow.nodes[2]->flags, NodeFlags::SubgraphLast);
}

// Reads a .par fixture whole as text and converts it with ParseParameterText, so expectations are
// built the same way as the flow's own parameter bytes.
std::vector<uint8_t> ParameterBytes(const std::string& parFile) {
  std::ifstream in(Fixture(parFile), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<uint8_t> bytes;
  ser::ParseParameterText(bytes, text.str());
  return bytes;
}

// A Pre flow without nodes leaves the compiled nodes as the receiving flow's own, yet still adds
// its parameter sets, memory blocks and public parameters.
TEST(FlowAugment, ANodelessPreFlowAddsOnlyItsResources) {
  FlowBuildContext context;
  LoadFlow(context, {"res-main.xml", {"res-pre.xml"}});

  ser::LinearFlowT flow;
  MakeLinearFlowObject(context, flow);
  std::vector<std::string> nodes;
  for (const auto& node : flow.nodes) nodes.push_back(Describe(*node));
  EXPECT_EQ(nodes, (std::vector<std::string>{"source 1 [0]", "sink 2 [1]"}));

  // The augment flow's parameter sets follow the receiving flow's.
  std::vector<uint8_t> expected = ParameterBytes("res-main.par");
  // Expected global parameters are the receiving flow's bytes followed directly by the Pre flow's
  // bytes, in that order.
  const std::vector<uint8_t> pre = ParameterBytes("res-pre.par");
  expected.insert(expected.end(), pre.begin(), pre.end());
  EXPECT_EQ(flow.global_parameters, expected);

  // A block id both flows declare keeps the receiving flow's block.
  ASSERT_EQ(context.Resources().MemoryBlocks().size(), 2u);
  // frames is declared by both flows and keeps the receiving flow's size 1024 and alignment 64;
  // extra comes only from the Pre flow.
  EXPECT_EQ(context.Resources().MemoryBlocks().at(Fnv1a32("frames")).size, 1024u);
  EXPECT_EQ(context.Resources().MemoryBlocks().at(Fnv1a32("frames")).alignment, 64u);
  EXPECT_EQ(context.Resources().MemoryBlocks().at(Fnv1a32("extra")).size, 32u);
  EXPECT_EQ(context.Resources().MemoryBlocks().at(Fnv1a32("extra")).alignment, 8u);
  EXPECT_EQ(flow.memory_blocks.size(), 2u);

  ASSERT_EQ(flow.public_parameters.size(), 2u);
  EXPECT_EQ(flow.public_parameters[0]->name, "gain");
  EXPECT_EQ(flow.public_parameters[1]->name, "rate");
  EXPECT_EQ(flow.public_parameters[1]->section, "pre");

  // The receiving flow keeps its own context.
  EXPECT_EQ(context.GetFlowContext().flowName, "res-main");
}

TEST(FlowAugment, IncludeListPairsFlowsWithIdsAndAugmentFileResolvesAgainstItsFolder) {
  // Ids pair with include paths by position: only the first entry gets "x"; the empty second path
  // and the third get no ids. Every entry is in Auto mode, with augment and type left unset.
  const auto entries = FlowBuildContext::BuildAugmentListFromIncludes({"a.xml", "", "b.xml"}, {"x"});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "a.xml");
  EXPECT_EQ(entries[0].attachIds, std::vector<std::string>{"x"});
  EXPECT_TRUE(entries[1].attachIds.empty());
  EXPECT_EQ(entries[2].path, "b.xml");
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.mode, AugmentAuto);
    EXPECT_FALSE(entry.augment);
    EXPECT_FALSE(entry.type);
  }

  FlowBuildContext context;
  // With an augment file given, the include "ignored.xml" does not appear in the result; the
  // single entry comes from the file, its path resolved against the file's folder, with its nodeId
  // and Append mode.
  const auto fromFile = context.BuildAugmentList({"ignored.xml"}, {}, Fixture("augment-post.xml"));
  ASSERT_EQ(fromFile.size(), 1u);
  EXPECT_EQ(fromFile[0].path, Fixture("post.xml"));
  EXPECT_EQ(fromFile[0].attachIds, std::vector<std::string>{"scale"});
  EXPECT_EQ(fromFile[0].mode, AugmentAppend);
}

}  // namespace

// Reading XML flow files: scope files, variables, includes, options, parameter files, the load's
// error texts, and the object form of the linear flow built from the result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include "Core/CorvaneExceptions.hpp"
#include "Core/NodeParameterDelivery.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "FlowTestSupport.hpp"
#include "Serializer/LinearFlowSerializer.hpp"
#include "Serializer/ParameterFilePacking.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "flowfile/FlowDocumentSupport.hpp"
#include "flowfile/ParameterText.hpp"

namespace {

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;
namespace fs = std::filesystem;
using FlowTest::LogCapture;
using FlowTest::ScratchFolder;
using ser::Fnv1a32;

// The fixture flows live under the build-configured test data folder, and ForEachFixtureFlow walks
// this whole tree.
const fs::path FixtureFolder = fs::path(CORVANE_TEST_DATA_DIR) / "flows";

// The values of one parameter of a blob of size-prefixed parameter sets, as text
// "<type>:<v1>,<v2>..."; "" when the blob has no such parameter.
std::string ParameterValue(const std::vector<uint8_t>& blob, const std::string& section, const std::string& key) {
  // The blob is a run of sets, each a 4-byte little-endian size followed by that many bytes. The
  // loop stops once fewer than 4 bytes remain, so a short tail is never read as a set.
  size_t offset = 0;
  while (offset + 4 <= blob.size()) {
    const uint32_t size = flatbuffers::ReadScalar<uint32_t>(blob.data() + offset);
    // GetSizePrefixedRoot takes the address of the size prefix itself, so the offset passed is the
    // prefix's and not the payload's.
    const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(blob.data() + offset);
    // The offset advances before the null check, so the walk stays in step even when a set with no
    // array is skipped by the continue.
    offset += 4 + size;
    if (!set->array()) continue;
    for (const ser::ParameterSection* s : *set->array()) {
      // Sections and parameters are matched by the FNV-1a hash of their names, so the texts passed
      // in are hashed before they are compared.
      if (s->name() != Fnv1a32(section) || !s->parameters()) continue;
      for (const ser::Parameter* p : *s->parameters()) {
        if (p->name() != Fnv1a32(key)) continue;
        const ser::VariantArray* values = p->values();
        // The prefix is the variant type's name, which is why the tests expect texts such as
        // "Float:1.500000,".
        std::string text = ser::VariantTypeName(static_cast<uint32_t>(values->type()));
        text += ":";
        // The data vectors are tried in this order and the first non-null one is printed. A value
        // of any other kind comes out as its type name and a colon with no values.
        if (values->data_string()) {
          for (const auto* v : *values->data_string()) text += v->str() + ",";
        } else if (values->data_float()) {
          // std::to_string prints six decimals, so a gain of 1.5 reads as "1.500000".
          for (float v : *values->data_float()) text += std::to_string(v) + ",";
        } else if (values->data_bool()) {
          for (bool v : *values->data_bool()) text += v ? "true," : "false,";
        } else if (values->data_int32()) {
          for (int32_t v : *values->data_int32()) text += std::to_string(v) + ",";
        }
        // The first matching parameter is returned, so a later set holding the same key is never
        // reached.
        return text;
      }
    }
  }
  // An empty result means the key is absent, which differs from a found key with no values
  // ("Type:").
  return "";
}

// Counts sets by hopping from size prefix to size prefix without parsing them. A blob of 0 to 3
// bytes counts as zero sets.
size_t ParameterSetCount(const std::vector<uint8_t>& blob) {
  size_t count = 0;
  for (size_t offset = 0; offset + 4 <= blob.size(); ++count) {
    offset += 4 + flatbuffers::ReadScalar<uint32_t>(blob.data() + offset);
  }
  return count;
}

// gain=9 is expected to lose to the scope file's 1.5, and label=fromcli is expected to reach the
// global Label parameter.
void LoadAcceptanceFlow(FlowBuildContext& context) {
  context.Load((FixtureFolder / "acceptance/flow.xml").string(), (FixtureFolder / "acceptance/scope.xml").string(),
               {"dirs.fixtures=" + FixtureFolder.string(), "gain=9", "label=fromcli"});
}

// One row of the acceptance flow's expected table. It is compared field by field with the
// in-memory record and again with the packed linear-flow node.
struct ExpectedNode {
  std::string name;
  std::string type;
  int32_t implementation;
  uint32_t flags;
  int32_t processPolicy;
  uint32_t dataSlot;
  // The data slots the node reads; sink reads two of them, slots 2 and 1.
  std::vector<uint32_t> inputs;
};

// Worked out by hand from the fixture: the order is the reverse of the depth-first finishing order
// (sink, mark, checks.Checker, scale, source.main); checks.Checker reuses the source's slot once
// scale has read it; mark works in place on scale's slot, which sink still reads.
const std::vector<ExpectedNode> AcceptanceNodes = {
    {"source.main", "source", 0, NodeFlags::Root, 0, 1, {0}},
    {"scale", "scale", 0, 0, 1, 2, {1}},
    {"checks.Checker", "checks.Checker", 2, 0, 0, 1, {2}},
    {"mark", "mark", 0, NodeFlags::InPlace | NodeFlags::Subscribe, 0, 2, {2}},
    {"sink", "sink", 0, NodeFlags::TapOutput, 0, 3, {2, 1}},
};

// Compares the records, in processing order, with the hand-worked table. It then checks the
// subscriptions, sections, parameter values, paths and resources that the load derived.
TEST(FlowDocument, AcceptanceFlowLoadsAsItsTableSays) {
  FlowBuildContext context;
  LoadAcceptanceFlow(context);

  // Comparing the sizes first lets the indexed loop below run without going past the end of either
  // vector.
  ASSERT_EQ(context.Ordering().ProcessingOrder().size(), AcceptanceNodes.size());
  for (size_t i = 0; i < AcceptanceNodes.size(); ++i) {
    const ExpectedNode& expected = AcceptanceNodes[i];
    const NodeModelRecord& record = context.GetNodeModel(context.Ordering().ProcessingOrder()[i]);
    // SCOPED_TRACE tags every failure in this pass with the node's name, since the same checks run
    // five times.
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(record.name, expected.name);
    // A node's id is the FNV-1a hash of its full name, dots included.
    EXPECT_EQ(record.id, Fnv1a32(expected.name));
    EXPECT_EQ(record.type, expected.type);
    EXPECT_EQ(record.implementation, expected.implementation);
    EXPECT_EQ(record.flags, expected.flags);
    EXPECT_EQ(record.processPolicy, expected.processPolicy);
    EXPECT_EQ(record.dataSlot, expected.dataSlot);
    EXPECT_EQ(record.inputs, expected.inputs);
  }
  // Slots 0 to 3 appear in the table's slots and inputs, which matches the four records.
  EXPECT_EQ(context.Ordering().RecordCount(), 4u);
  ASSERT_EQ(context.Ordering().ProcessingRanges().size(), 1u);
  // One processing range covers all five nodes, so it ends at index 5.
  EXPECT_EQ(context.Ordering().ProcessingRanges()[0].end, 5u);

  // NodeNames maps a name to its vertex, and GetNodeModel maps that vertex to its record. at()
  // throws on an unknown name, so a missing node fails the test.
  const NodeModelRecord& mark = context.GetNodeModel(context.Model().NodeNames().at("mark"));
  EXPECT_EQ(mark.subscriptions, std::vector<uint32_t>{Fnv1a32("presence")});
  const NodeModelRecord& sink = context.GetNodeModel(context.Model().NodeNames().at("sink"));
  ASSERT_EQ(sink.sections.size(), 1u);
  EXPECT_EQ(sink.sections[0].section, Fnv1a32("out"));

  // The scope file's gain (1.5) replaced the command line's (9); the nested include brought the
  // scale's parameter file; the sink's file name came from a scope variable.
  const NodeModelRecord& scale = context.GetNodeModel(context.Model().NodeNames().at("scale"));
  // Joined gives the node's sets as one blob of size-prefixed sets, the layout ParameterValue
  // walks.
  EXPECT_EQ(ParameterValue(scale.parameters.Joined(), "scale", "Gain"), "Float:1.500000,");
  EXPECT_EQ(ParameterValue(sink.parameters.Joined(), "out", "Enabled"), "Bool:true,");
  EXPECT_TRUE(context.GetNodeModel(context.Model().NodeNames().at("source.main")).parameters.empty());
  // The expected Home value follows the environment at test time, and an unset HOME is expected as
  // an empty string.
  const char* home = std::getenv("HOME");
  EXPECT_EQ(ParameterValue(context.Resources().GlobalParameters(), "global", "Home"),
            std::string("String:") + (home ? home : "") + ",");
  EXPECT_EQ(ParameterValue(context.Resources().GlobalParameters(), "global", "Label"), "String:fromcli,");
  EXPECT_EQ(ParameterSetCount(context.Resources().GlobalParameters()), 1u);  // notes.json is skipped

  // A non-empty ExplicitRootDirectory means the flow named its root;
  // RootDirectoryIsWrittenOnlyWhenTheFlowNamesOne covers the case where it does not.
  EXPECT_EQ(context.ExplicitRootDirectory(), (FixtureFolder / "acceptance").string());
  EXPECT_EQ(context.GetFlowContext().rootdir, (FixtureFolder / "acceptance").string());
  EXPECT_EQ(context.GetFlowContext().flowName, "flow");
  // The Graphviz path is relative: a folder, then the flow name with .dot. GraphvizOutputOption
  // checks this rule case by case.
  EXPECT_EQ(context.GraphvizOutputPath(), fs::path("dot/flow.dot"));
  EXPECT_EQ(context.GetFlowType(), FlowTypeMain);

  // Memory blocks are keyed by the FNV-1a hash of the block's name.
  ASSERT_EQ(context.Resources().MemoryBlocks().size(), 1u);
  const MemoryBlock& block = context.Resources().MemoryBlocks().at(Fnv1a32("frames"));
  EXPECT_EQ(block.size, 1024u);
  EXPECT_EQ(block.alignment, 64u);
  // Only the low byte of the model name's hash is stored, so the expected value is masked the same
  // way.
  EXPECT_EQ(block.memoryModel, Fnv1a32("host") & 0xFF);
  ASSERT_EQ(context.Resources().PublicParameters().size(), 1u);
  // std::get throws if the public parameter holds any other kind of range, which fails the test.
  EXPECT_EQ(std::get<PublicParameterFloatRange>(context.Resources().PublicParameters()[0].info).stride, 0.5f);
}

// Packs the loaded context into a linear-flow buffer and verifies it. Every packed node must match
// the same table as the records, so the record form and the packed form agree.
TEST(FlowDocument, AcceptanceFlowCompilesToALinearFlow) {
  FlowBuildContext context;
  LoadAcceptanceFlow(context);
  LinearFlowSerializer serializer(nullptr);
  BuildLinearFlow(serializer, context);
  const ser::LinearFlow* flow = serializer.GetLinearFlow();
  ASSERT_NE(flow, nullptr);
  // The buffer is verified before any field is read, so a malformed buffer fails here and is never
  // walked.
  ASSERT_TRUE(VerifyLinearFlowBuffer(serializer.GetBuffer()));
  ASSERT_NE(flow->nodes(), nullptr);
  ASSERT_EQ(flow->nodes()->size(), AcceptanceNodes.size());
  for (size_t i = 0; i < AcceptanceNodes.size(); ++i) {
    const ser::NodeModel* node = flow->nodes()->Get(i);
    const ExpectedNode& expected = AcceptanceNodes[i];
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(node->name()->str(), expected.name);
    EXPECT_EQ(node->id(), Fnv1a32(expected.name));
    EXPECT_EQ(node->type()->str(), expected.type);
    EXPECT_EQ(node->implementation(), expected.implementation);
    EXPECT_EQ(node->flags(), expected.flags);
    EXPECT_EQ(node->process_policy(), expected.processPolicy);
    EXPECT_EQ(node->data_slot(), expected.dataSlot);
    ASSERT_NE(node->inputs(), nullptr);
    EXPECT_EQ(std::vector<uint32_t>(node->inputs()->begin(), node->inputs()->end()), expected.inputs);
  }
  EXPECT_EQ(flow->record_count(), 4u);
  ASSERT_NE(flow->ranges(), nullptr);
  EXPECT_EQ(flow->ranges()->size(), 1u);
  ASSERT_NE(flow->context(), nullptr);
  ASSERT_NE(flow->context()->root_dir(), nullptr);
  EXPECT_EQ(flow->context()->root_dir()->str(), (FixtureFolder / "acceptance").string());
  ASSERT_NE(flow->memory_blocks(), nullptr);
  EXPECT_EQ(flow->memory_blocks()->Get(0)->size(), 1024u);
  ASSERT_NE(flow->global_parameters(), nullptr);
  // Only the byte counts of the global parameters are compared here, not their contents.
  EXPECT_EQ(flow->global_parameters()->size(), context.Resources().GlobalParameters().size());
  ASSERT_NE(flow->public_parameters(), nullptr);
  EXPECT_EQ(flow->public_parameters()->Get(0)->info_type(), ser::PublicParameterInfo::NumericalFloat);
  // Index 1 is scale because the packed nodes keep the processing order the table lists.
  const ser::NodeModel* scale = flow->nodes()->Get(1);
  ASSERT_NE(scale->parameters(), nullptr);
  // The packed bytes of scale must equal its record's joined sets exactly.
  EXPECT_EQ(std::vector<uint8_t>(scale->parameters()->begin(), scale->parameters()->end()),
            context.GetNodeModel(context.Model().NodeNames().at("scale")).parameters.Joined());
}

// Calls `each` with every fixture flow that loads (with the acceptance flow's scope and variables),
// under a trace naming its file; returns how many loaded.
size_t ForEachFixtureFlow(const std::function<void(const FlowBuildContext&)>& each) {
  // Each file gets a fresh context, so one file's load has no effect on the next.
  size_t loaded = 0;
  for (const auto& entry : fs::recursive_directory_iterator(FixtureFolder)) {
    // Only .xml files are tried; parameter files and other fixtures in the tree are passed over.
    if (entry.path().extension() != ".xml") continue;
    FlowBuildContext context;
    try {
      // Every file is loaded with the acceptance scope and variables, so a flow that needs
      // anything else fails and is skipped by the catch.
      context.Load(entry.path().string(), (FixtureFolder / "acceptance/scope.xml").string(),
                   {"dirs.fixtures=" + FixtureFolder.string(), "gain=9", "label=fromcli"});
    } catch (const std::exception&) {
      continue;  // a fragment, a scope file or a flow made to be refused
    }
    // The trace is set only after a successful load, so any failure inside each names the flow
    // file.
    SCOPED_TRACE(entry.path().string());
    each(context);
    ++loaded;
  }
  return loaded;
}

TEST(FlowDocument, ALinearFlowPackedFromTheRecordsHasTheBytesOfItsObjectForm) {
  // Every fixture flow that loads (with the acceptance flow's scope and variables), each way of
  // writing the root directory: the bytes the object form packs, its nodes' files given as their
  // records hold them.
  const size_t compared = ForEachFixtureFlow([](const FlowBuildContext& context) {
    // The records' file lists are collected in processing order, the order of the packed nodes, so
    // the i-th list belongs to the i-th node.
    std::vector<ParameterFileList> parameters;
    for (const FlowVertex vertex : context.Ordering().ProcessingOrder()) {
      const auto files = context.GetNodeModel(vertex).parameters.Files();
      parameters.emplace_back(files.begin(), files.end());
    }
    // The three choices are to leave the root directory to the default, to force writing it and to
    // force leaving it out. Both build paths must agree under each choice.
    for (const std::optional<bool> write :
         {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
      LinearFlowSerializer packed(nullptr);
      BuildLinearFlow(packed, context, write);
      ser::LinearFlowT object;
      MakeLinearFlowObject(context, object, write);
      // The object's nodes lose their inline parameters, so the file lists passed separately are
      // their only source, as in the direct build.
      for (auto& node : object.nodes) node->parameters.clear();
      LinearFlowSerializer fromObject(nullptr);
      // The pair passed is the root directory and whether the flow named it, the two facts the
      // direct build reads from the context.
      fromObject.BuildLinearFlow(std::move(object),
                                 {context.GetFlowContext().rootdir, !context.ExplicitRootDirectory().empty()}, write,
                                 parameters.empty() ? std::span<const ParameterFileList>() : std::span(parameters));
      // Whole byte vectors are compared, so both build paths must produce identical buffers, not
      // merely equivalent content.
      ASSERT_EQ(std::vector<uint8_t>(packed.GetBuffer().begin(), packed.GetBuffer().end()),
                std::vector<uint8_t>(fromObject.GetBuffer().begin(), fromObject.GetBuffer().end()));
    }
  });
  // More than 20 comparisons means the loop did not quietly skip most fixtures through failed
  // loads.
  EXPECT_GT(compared, 20u);
}

// Every set a node of a fixture flow is handed starts 8-aligned: where the linear flow holds it, or
// the one copy the delivery keeps for all the nodes (never a copy per node); the flow's own buffer
// and its parameter vectors start 8-aligned, built or read back from its .cvl file.
TEST(FlowDocument, EverySetAFixtureFlowHandsItsNodesStartsAlignedWithoutACopyPerNode) {
  // A node that only records where each set it is handed starts, so the test compares addresses
  // instead of contents.
  struct Places : FlowNode {
    Places() : FlowNode(1) {}
    void SetParameters(const FlowContext&, std::span<const uint8_t> set, std::span<const SectionRef>) override {
      places.push_back(set.data());
    }
    std::vector<const uint8_t*> places;
  };
  // An address counts as aligned when it is a multiple of alignof(uint64_t).
  const auto aligned = [](const void* at) { return reinterpret_cast<uintptr_t>(at) % alignof(uint64_t) == 0; };
  // Where each set of `bytes` lies.
  const auto elements = [](std::span<const uint8_t> bytes) {
    // Splits the bytes into their size-prefixed sets, each span including its 4-byte prefix. With
    // the strict less-than, a lone prefix with no payload after it is not taken as a set.
    std::vector<std::span<const uint8_t>> found;
    for (size_t at = 0; at + 4 < bytes.size();) {
      const size_t size = 4 + flatbuffers::ReadScalar<uint32_t>(bytes.data() + at);
      found.push_back(bytes.subspan(at, size));
      at += size;
    }
    return found;
  };
  // Places ignores the sections it is handed, so one fixed reference serves every node.
  const SectionRef sections[] = {{0, 1}};
  ScratchFolder folder;
  size_t handed = 0;
  const size_t flows = ForEachFixtureFlow([&](const FlowBuildContext& context) {
    LinearFlowSerializer built(nullptr);
    BuildLinearFlow(built, context);
    if (built.GetLinearFlow()->nodes() == nullptr) return;  // a .cvl file of no node is refused
    // Saving and reading back checks that the alignment survives the .cvl file, not just the
    // in-memory build.
    built.Save(folder.File("flow.cvl"));
    LinearFlowSerializer read(nullptr);
    read.Load(folder.File("flow.cvl"));
    for (const LinearFlowSerializer* serializer : {&built, &read}) {
      ASSERT_TRUE(aligned(serializer->GetBuffer().data()));
      const ser::LinearFlow* flow = serializer->GetLinearFlow();
      // bytesOf checks a vector's alignment as a side effect and returns its bytes as a span,
      // empty when the vector is absent.
      const auto bytesOf = [&](const flatbuffers::Vector<uint8_t>* vector) {
        if (vector == nullptr) return std::span<const uint8_t>();
        EXPECT_TRUE(aligned(vector->data()));
        return std::span<const uint8_t>(vector->data(), vector->size());
      };
      const std::span<const uint8_t> global = bytesOf(flow->global_parameters());
      VerifiedParameterSets verified;
      for (const ser::NodeModel* model : *flow->nodes()) {
        // Called only for its alignment check on the node's own vector and on every parameter
        // file's vector.
        bytesOf(model->parameters());
        if (flow->parameter_files() != nullptr) {
          for (const ser::ParameterFile* file : *flow->parameter_files()) bytesOf(file->parameters());
        }
        // The node's files as spans into the flow. Together with the global bytes they make up
        // every set the node should be handed.
        const std::vector<std::span<const uint8_t>> own = NodeParameterFiles(*flow, *model);
        Places node;
        node.sections = sections;
        // The same VerifiedParameterSets serves every node, so an unaligned set is copied once and
        // later nodes are handed that same copy.
        SetNodeParameterFiles(node, FlowContext{}, global, own, &verified);
        // The expected order is every global set first, then each file's sets in the order the
        // node lists the files.
        std::vector<std::span<const uint8_t>> expected = elements(global);
        for (const std::span<const uint8_t> file : own) {
          for (const auto& element : elements(file)) expected.push_back(element);
        }
        ASSERT_EQ(node.places.size(), expected.size());
        for (size_t k = 0; k < expected.size(); ++k) {
          // Every set handed must have been recorded by the delivery, whether it was aligned in
          // place or not.
          const VerifiedParameterSets::Set* kept = verified.Find(expected[k]);
          ASSERT_NE(kept, nullptr);
          EXPECT_TRUE(aligned(node.places[k])) << k;
          // An aligned set must be handed in place, and an unaligned one from its kept aligned
          // copy; any other address fails.
          EXPECT_EQ(node.places[k], aligned(expected[k].data())
                                        ? expected[k].data()
                                        : reinterpret_cast<const uint8_t*>(kept->aligned.data()))
              << k;
          ++handed;
        }
      }
    }
  });
  // The thresholds stop the test from passing on a tree where few flows load or few sets are
  // handed.
  EXPECT_GT(flows, 20u);
  EXPECT_GT(handed, 100u);
}

// With no rootDir, the root defaults to the folder that holds the flow file. The object form
// writes that root only when told to with true.
TEST(FlowDocument, RootDirectoryIsWrittenOnlyWhenTheFlowNamesOne) {
  ScratchFolder folder;
  const fs::path flow = folder.Write("plain.xml", R"(<graph><processing defaultImpl="CPP"><a/></processing></graph>)");
  FlowBuildContext context;
  // std::nullopt means no scope file, and the empty list means no variables.
  context.Load(flow.string(), std::nullopt, {});
  EXPECT_EQ(context.GetFlowContext().rootdir, folder.Path().string());
  EXPECT_TRUE(context.ExplicitRootDirectory().empty());
  ser::LinearFlowT object;
  MakeLinearFlowObject(context, object);
  ASSERT_NE(object.context, nullptr);
  // By default the unnamed root is left out, as an empty string.
  EXPECT_EQ(object.context->root_dir, "");
  MakeLinearFlowObject(context, object, true);
  EXPECT_EQ(object.context->root_dir, folder.Path().string());
  ASSERT_EQ(object.nodes.size(), 1u);
  // A lone node reads slot 0, the same input as the acceptance flow's root node.
  EXPECT_EQ(object.nodes[0]->inputs, std::vector<uint32_t>{0});

  FlowBuildContext acceptance;
  LoadAcceptanceFlow(acceptance);
  // false leaves the root out even though the acceptance flow names one.
  MakeLinearFlowObject(acceptance, object, false);
  EXPECT_EQ(object.context->root_dir, "");
}

// Each case loads a flow that must fail and compares the whole message. The message names the file
// and the reason and, for an include, the chain of files and lines that led to it.
TEST(FlowDocument, ErrorTexts) {
  ScratchFolder folder;
  folder.Write("ok.xml", "<graph/>");
  folder.Write("broken.xml", "<graph><processing></graph>");
  folder.Write("emptyinclude.xml", "<graph><processing><?include?></processing></graph>");
  folder.Write("nofragment.xml", "<graph><processing><?include missing.xml?></processing></graph>");
  folder.Write("nesting.xml", "<graph/>");
  folder.Write("fragmentofnone.xml", "<graph><processing><?include ofnone.xml ?></processing></graph>");
  folder.Write("ofnone.xml", "<!-- one line before -->\n<?include missing.xml?>");
  folder.Write("blankinclude.xml", "<graph><processing><?include\tblank.xml\r\n?></processing></graph>");
  folder.Write("blank.xml", "\n\n<?include   ?>");
  const std::string root = folder.Path().string();
  struct Case {
    std::string flow;
    std::optional<std::string> scope;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"absent.xml", std::nullopt, "Error while opening flow file " + root + "/absent.xml: File was not found"},
      {"broken.xml", std::nullopt,
       "Error while opening flow file " + root +
           "/broken.xml: Start-end tags mismatch at line 1, column 20: </graph> where </processing> was expected "
           "(<processing> opened at line 1, column 8)"},
      {"ok.xml", root + "/absent-scope.xml",
       "Error while opening scope file " + root + "/absent-scope.xml: File was not found"},
      {"emptyinclude.xml", std::nullopt,
       "Error while parsing include PI; empty path (an include in flow file " + root + "/emptyinclude.xml, line 1)"},
      {"nofragment.xml", std::nullopt,
       "Error while opening include flow fragment file " + root + "/missing.xml: File was not found (included by " +
           "flow file " + root + "/nofragment.xml, line 1)"},
      {"fragmentofnone.xml", std::nullopt,
       "Error while opening include flow fragment file " + root + "/missing.xml: File was not found (included by " +
           "include fragment " + root + "/ofnone.xml, line 2, of flow file " + root + "/fragmentofnone.xml)"},
      {"blankinclude.xml", std::nullopt,
       "Error while parsing include PI; empty path (an include in include fragment " + root +
           "/blank.xml, line 3, of flow file " + root + "/blankinclude.xml)"},
  };
  for (const auto& c : cases) {
    FlowBuildContext context;
    try {
      context.Load(root + "/" + c.flow, c.scope, {});
      // Reaching this line means the load succeeded where it had to fail.
      ADD_FAILURE() << c.flow << " loaded";
    } catch (const FlowLoadError& error) {
      // Only FlowLoadError is caught, so any other exception type escapes and fails the test.
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  FlowBuildContext deep;
  try {
    // The last argument makes this load join at level 5, one past the four levels the message
    // allows.
    deep.Load(root + "/nesting.xml", std::nullopt, {}, {}, {}, std::nullopt, 5);
    ADD_FAILURE() << "depth 5 loaded";
  } catch (const FlowLoadError& error) {
    EXPECT_EQ(std::string(error.what()), "Augment flow nesting level > 4 is not supported (augment flow " + root +
                                             "/nesting.xml would join at level 5)");
  }
}

TEST(FlowDocument, ParameterFileErrors) {
  ScratchFolder folder;
  folder.Write("bad.par", "[s]\nk = ;\n");
  // The variable is expanded inside the parameter file, and its value "a;b" holds a semicolon,
  // which the check refuses.
  folder.Write("semicolon.par", "[s]\nk = ${sep};\n");
  fs::create_directories(folder.Path() / "folder.parb");
  // Rewrites flow.xml naming the one file and returns its path. Calling it again inside an
  // expected text rewrites the same content.
  auto flowWith = [&](const std::string& file) {
    return folder.Write(
        "flow.xml", "<graph><configuration><parameters><file>" + file + "</file></parameters></configuration></graph>");
  };
  {
    FlowBuildContext context;
    try {
      context.Load(flowWith("bad.par").string(), std::nullopt, {});
      ADD_FAILURE() << "loaded";
    } catch (const FlowConfigurationError& error) {
      // Where the flow lists the file follows what its text holds wrong.
      EXPECT_EQ(
          std::string(error.what()),
          "FlowConfigurationError: bad.par syntax error in line 2:1\nk = ;\n^- here (a parameter file listed by the "
          "flow's configuration in flow file " +
              flowWith("bad.par").string() + ", line 1)");
    }
  }
  {
    FlowBuildContext context;
    try {
      context.Load(flowWith("semicolon.par").string(), std::nullopt, {"sep=a;b"});
      ADD_FAILURE() << "loaded";
    } catch (const FlowConfigurationError&) {
      // This handler comes before the runtime_error one, so a configuration error is reported as
      // the wrong kind instead of being compared as text.
      ADD_FAILURE() << "the check's error is no configuration error";
    } catch (const std::runtime_error& error) {
      // The check's text, then the line of the file that holds the reference, then where the flow
      // lists the file.
      EXPECT_EQ(std::string(error.what()),
                "Variable sep used in parameter file contained one of \";{}. We're trying to protect you from "
                "yourself. (parameter file " +
                    (folder.Path() / "semicolon.par").string() +
                    ", line 2) (a parameter file listed by the flow's configuration in flow file " +
                    flowWith("semicolon.par").string() + ", line 1)");
    }
  }
  // The reasons are the system's texts for a missing file and for a directory, tried for each
  // parameter extension.
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {"absent.parb", "No such file or directory"},
      {"absent.parfb", "No such file or directory"},
      {"absent.par", "No such file or directory"},
      {"folder.parb", "Is a directory"},
  };
  for (const auto& [file, reason] : unreadable) {
    FlowBuildContext context;
    try {
      context.Load(flowWith(file).string(), std::nullopt, {});
      ADD_FAILURE() << file << " loaded";
    } catch (const FileError& error) {
      // GetFileName holds the resolved path alone, while the message adds who listed the file.
      EXPECT_EQ(error.GetFileName(), (folder.Path() / file).string());
      // Who lists the file, too: the flow's configuration of this flow file, at its line.
      EXPECT_EQ(std::string(error.what()),
                reason + " (a parameter file listed by the flow's configuration in flow file " +
                    (folder.Path() / "flow.xml").string() + ", line 1): " + (folder.Path() / file).string());
    }
  }
}

TEST(FlowDocument, ParameterFilesAreChosenByExactExtension) {
  ScratchFolder folder;
  folder.Write("a.par", "[s]\nk = 1;\n");
  folder.Write("b.PAR", "not read");
  folder.Write("c.json", "not read");
  folder.Write("d", "not read");
  std::vector<uint8_t> binary;
  // Both texts are parsed into the same vector, so the .parb file holds two sets; a.par's one set
  // makes the three counted below.
  ser::ParseParameterText(binary, "[t]\nm = 2;\n");
  ser::ParseParameterText(binary, "[t]\nn = 3;\n");
  {
    std::ofstream out(folder.Path() / "e.parb", std::ios::binary);
    out.write(reinterpret_cast<const char*>(binary.data()), static_cast<std::streamsize>(binary.size()));
  }
  const fs::path flow = folder.Write(
      "flow.xml",
      "<graph><configuration><parameters><file>a.par</file><file>b.PAR</file><file>c.json</file><file>d</file>"
      "<file>" +
          (folder.Path() / "e.parb").string() + "</file></parameters></configuration></graph>");
  FlowBuildContext context;
  context.Load(flow.string(), std::nullopt, {});
  // Three sets means b.PAR, c.json and d were passed over without an error.
  EXPECT_EQ(ParameterSetCount(context.Resources().GlobalParameters()), 3u);
  EXPECT_EQ(ParameterValue(context.Resources().GlobalParameters(), "s", "k"), "Int32:1,");
  // Set t's key n shows that the second set of the .parb file was read as well.
  EXPECT_EQ(ParameterValue(context.Resources().GlobalParameters(), "t", "n"), "Int32:3,");
}

TEST(FlowDocument, IncludeCyclesAreRefusedNamingTheFragment) {
  ScratchFolder folder;
  folder.Write("self.xml", "<a><?include self.xml?></a>");
  folder.Write("one.xml", "<b><?include two.xml?></b>");
  folder.Write("two.xml", "<?include sub/../one.xml?><c/>");  // a top-level include, spelled differently
  // Creating sub lets the spelling sub/../one.xml lead back to one.xml, so the cycle must be found
  // despite the different path text.
  folder.Write("sub/.keep", "");
  for (const std::string fragment : {"self.xml", "one.xml"}) {
    const fs::path flow =
        folder.Write("flow.xml", "<graph><processing><?include " + fragment + "?></processing></graph>");
    FlowBuildContext context;
    try {
      context.Load(flow.string(), std::nullopt, {});
      ADD_FAILURE() << fragment << " loaded";
    } catch (const FlowLoadError& error) {
      const std::string text = error.what();
      // The message is checked by substring: it must name the flow file and the fragment that
      // starts the cycle.
      EXPECT_NE(text.find("Include cycle in flow file " + flow.string()), std::string::npos) << text;
      EXPECT_NE(text.find(fragment), std::string::npos) << text;
    }
  }
}

TEST(FlowDocument, IncludeReplacesTheInstructionWithACommentAndTheFragment) {
  ScratchFolder folder;
  folder.Write("three.xml", "<first/><second><?include inner.xml?></second><third/>");
  folder.Write("inner.xml", "<?include leaf.xml?><innerElement/>");
  folder.Write("leaf.xml", "<leaf/>");
  FlowBuildContext context;
  // Gives the context a flow file in the scratch folder, against which the includes below resolve.
  FlowTest::PretendFlowFile(context, folder.Path() / "flow.xml");
  pugi::xml_document document;
  FlowTest::ParseDocument(
      document, "<graph><processing><before/><?include three.xml?><?other keep?><after/></processing></graph>");
  EXPECT_TRUE(context.ExpandIncludes(document.document_element()));
  std::vector<std::string> children;
  for (pugi::xml_node child : document.document_element().child("processing").children()) {
    // Each child is written as its type number, name and value, so elements, comments and
    // instructions compare in one list.
    children.push_back(std::to_string(child.type()) + ":" + child.name() + ":" + child.value());
  }
  // The inserted comment has no name and holds the fragment's full path as its value.
  const std::string comment = std::to_string(pugi::node_comment) + "::" + (folder.Path() / "three.xml").string();
  const std::string element = std::to_string(pugi::node_element) + ":";
  // The fragment's three top-level elements take the instruction's place after the comment, and
  // the unrelated "other" instruction is kept.
  EXPECT_EQ(children, (std::vector<std::string>{element + "before:", comment, element + "first:", element + "second:",
                                                element + "third:", std::to_string(pugi::node_pi) + ":other:keep",
                                                element + "after:"}));
  // Includes inside later elements and at a fragment's top level are expanded as well.
  const pugi::xml_node second = document.document_element().child("processing").child("second");
  EXPECT_TRUE(second.child("innerElement"));
  EXPECT_TRUE(second.child("leaf"));
  // No processing instruction is left anywhere under second, so the nested includes were all
  // expanded.
  EXPECT_FALSE(second.find_node([](pugi::xml_node n) { return n.type() == pugi::node_pi; }));
}

TEST(FlowDocument, RelativeRootDirectoryResolvesAgainstTheCurrentDirectory) {
  ScratchFolder folder;
  folder.Write("work/data/frag.xml", "<fromData/>");
  folder.Write("work/data/p.par", "[s]\nk = 1;\n");
  folder.Write("flows/frag.xml", "<fromFlowFolder/>");
  const fs::path flow =
      folder.Write("flows/flow.xml",
                   R"(<graph><configuration><parameters rootDir="data"><file>p.par</file></parameters></configuration>
         <processing defaultImpl="CPP"><?include frag.xml?></processing></graph>)");
  // The working directory belongs to the whole process, so it is restored on every path to keep it
  // from leaking into later tests.
  const fs::path previous = fs::current_path();
  fs::current_path(folder.Path() / "work");
  FlowBuildContext context;
  try {
    context.Load(flow.string(), std::nullopt, {});
  } catch (...) {
    fs::current_path(previous);
    throw;
  }
  fs::current_path(previous);
  // frag.xml came from work/data, the current directory joined with rootDir, and not from the
  // flow's own folder.
  EXPECT_EQ(context.Model().NodeNames().count("fromData"), 1u);
  EXPECT_EQ(context.Model().NodeNames().count("fromFlowFolder"), 0u);
  EXPECT_EQ(ParameterSetCount(context.Resources().GlobalParameters()), 1u);
  // rootdir keeps the relative text as written.
  EXPECT_EQ(context.GetFlowContext().rootdir, "data");
}

TEST(FlowDocument, GraphvizOutputOption) {
  struct Case {
    std::string flowName;
    std::string options;
    fs::path expected;
  };
  // A target without .dot is taken as a folder and gets the flow's name, so radar.test.xml gives
  // radar.dot. The last outputDotFile wins and variables are expanded; an empty target gives
  // flow.dot, and no option gives an empty path.
  const std::vector<Case> cases = {
      {"flow.xml", "<outputDotFile>out/graph.dot</outputDotFile>", "out/graph.dot"},
      {"flow.xml", "<outputDotFile>out</outputDotFile>", "out/flow.dot"},
      {"radar.test.xml", "<outputDotFile>out</outputDotFile>", "out/radar.dot"},
      {"flow.xml", "<outputDotFile></outputDotFile>", "flow.dot"},
      {"flow.xml", "<outputDotFile>a.dot</outputDotFile><other>x</other><outputDotFile>${dir}</outputDotFile>",
       "d/flow.dot"},
      {"flow.xml", "<other>x</other>", ""},
  };
  for (const auto& c : cases) {
    ScratchFolder folder;
    const fs::path flow = folder.Write(c.flowName, "<graph><options>" + c.options + "</options></graph>");
    FlowBuildContext context;
    // dir=d feeds the ${dir} of the fifth case.
    context.Load(flow.string(), std::nullopt, {"dir=d"});
    EXPECT_EQ(context.GraphvizOutputPath(), c.expected) << c.options;
  }
}

// A root element other than graph yields no vertices, yet there is one record and no processing
// range.
TEST(FlowDocument, FlowWithoutGraphRootIsEmpty) {
  ScratchFolder folder;
  const fs::path flow = folder.Write("other.xml", "<flow><processing><a/></processing></flow>");
  FlowBuildContext context;
  context.Load(flow.string(), std::nullopt, {});
  EXPECT_EQ(context.VertexCount(), 0u);
  EXPECT_EQ(context.Ordering().RecordCount(), 1u);
  EXPECT_TRUE(context.Ordering().ProcessingRanges().empty());
}

TEST(FlowDocument, UnknownFlowTypeIsRefused) {
  ScratchFolder folder;
  const fs::path badType = folder.Write("badtype.xml", R"(<graph type="Side"/>)");
  // Side is none of Main, Pre and Post, so the load throws FlowConfigurationError.
  EXPECT_THROW(FlowBuildContext().Load(badType.string(), std::nullopt, {}), FlowConfigurationError);
}

// A listed file's path is resolved and its extension judged as text, as the filesystem library
// resolves and ends it: against folders with and without a trailing separator, for absolute and
// relative paths, dotted names and names that are no file.
TEST(FlowDocument, AListedPathResolvesAndEndsAsTheFilesystemLibrarySays) {
  // The directories mix trailing separators, dot segments, doubled slashes and a dotted folder
  // name. With empty, dot-only and absolute texts, every odd form is compared with what
  // std::filesystem gives.
  for (const std::string directory : {"", "/", "/a", "/a/", "/a/.", "a/b", "/a//", "/a.d"}) {
    for (const std::string text :
         {"",   "x.par", "/x.par", "./x.par",    "../x.par", "a/b.par", "a/b.par/", ".par",  "..par",     "x..par", ".",
          "..", "a/.",   "a/..",   "x.tar.parb", "x",        "x.",      ".x.par",   "d.d/x", "//x.parfb", "a b.par"}) {
      SCOPED_TRACE("'" + directory + "' and '" + text + "'");
      // Under operator/, an absolute text replaces the directory, and ResolvedPath must do the
      // same.
      const fs::path expected = fs::path(directory) / fs::path(text);
      const std::string resolved = ResolvedPath(directory, text);
      EXPECT_EQ(resolved, expected.native());
      // A leading dot belongs to the stem, so ".par" has no extension, while "..par" and
      // "x.tar.parb" end in ".par" and ".parb".
      EXPECT_EQ(PathExtension(resolved), expected.extension().native());
    }
  }
}

// A flow that lists one parameter file for every node: the file is read and parsed once, every node
// holds the same sets, and the linear flow holds them once, 8-aligned.
TEST(FlowDocument, AParameterFileListedByManyNodesIsReadOnceAndHeldOnce) {
  ScratchFolder folder;
  constexpr int kNodes = 12;
  std::string text;
  std::string processing;
  std::string connections;
  // Node w<i> gets its own section with WaitMS i+1, and the connections chain w0 to w1, w1 to w2
  // and so on.
  for (int i = 0; i < kNodes; ++i) {
    const std::string name = "wait.w" + std::to_string(i);
    text += "[" + name + "]\nWaitMS = " + std::to_string(i + 1) + ";\n";
    processing += "<" + name + "><parameters><file>all.par</file></parameters></" + name + ">";
    if (i > 0) connections += "<wait.w" + std::to_string(i - 1) + " to=\"" + name + "\"/>";
  }
  folder.Write("all.par", text);
  const fs::path flowFile =
      folder.Write("flow.xml",
                   "<graph><configuration><parameters><file>all.par</file></parameters></configuration>"
                   "<processing>" +
                       processing + "</processing><connections>" + connections + "</connections></graph>");
  FlowBuildContext context;
  context.Load(flowFile.string(), std::nullopt, {});
  // One read, even though the flow's configuration and all twelve nodes list all.par.
  EXPECT_EQ(context.ParameterFileReads(), 1u);
  ASSERT_EQ(context.ParameterTexts().size(), 1u);
  EXPECT_EQ(context.ParameterTexts()[0].Nodes().size(), static_cast<size_t>(kNodes));
  // The one text is marked as listed by the flow as well as by its twelve nodes.
  EXPECT_TRUE(context.ParameterTexts()[0].byFlow);
  EXPECT_EQ(context.ParameterTexts()[0].Sections().size(), static_cast<size_t>(kNodes));

  const NodeModelRecord& first = context.GetNodeModel(context.Model().NodeNames().at("wait.w0"));
  const NodeModelRecord& last = context.GetNodeModel(context.Model().NodeNames().at("wait.w11"));
  ASSERT_EQ(first.parameters.Files().size(), 1u);
  ASSERT_EQ(last.parameters.Files().size(), 1u);
  // The first and the last node hold the same file entry.
  EXPECT_EQ(first.parameters.Files()[0], last.parameters.Files()[0]);
  EXPECT_EQ(ParameterValue(last.parameters.Joined(), "wait.w11", "WaitMS"), "Int32:12,");
  // The global sets and a node's joined sets are the same bytes, since both come only from
  // all.par.
  EXPECT_EQ(context.Resources().GlobalParameters(), first.parameters.Joined());

  LinearFlowSerializer serializer(nullptr);
  BuildLinearFlow(serializer, context);
  const ser::LinearFlow* flow = serializer.GetLinearFlow();
  ASSERT_NE(flow, nullptr);
  ASSERT_TRUE(VerifyLinearFlowBuffer(serializer.GetBuffer()));
  ASSERT_EQ(flow->nodes()->size(), static_cast<uint32_t>(kNodes));
  // Node 0's parameters vector is the one stored copy.
  const auto* shared = flow->nodes()->Get(0)->parameters();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(shared->begin(), shared->end()), first.parameters.Joined());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(shared->data()) % alignof(uint64_t), 0u);
  // Every other node points at that very vector in the buffer, so the sets are stored once.
  for (uint32_t i = 1; i < flow->nodes()->size(); ++i) EXPECT_EQ(flow->nodes()->Get(i)->parameters(), shared);
  // The object form still holds every node's own copy.
  ser::LinearFlowT object;
  MakeLinearFlowObject(context, object);
  // The object form does no sharing, so its last node still holds a full copy.
  EXPECT_EQ(object.nodes.back()->parameters, first.parameters.Joined());
}

// Nodes that list a common file beside one of their own, before or after it: the common file is
// read once, every record holds that one copy among its files, and the linear flow holds it once,
// built and read back from its .cvl file, never a copy per node. Each node reads the global sets
// first, then its files in the order it lists them, a later set's key replacing an earlier one's.
TEST(FlowDocument, AFileManyNodesListBesideTheirOwnIsReadOnceAndHeldOnce) {
  ScratchFolder folder;
  constexpr int kNodes = 12;
  // The common file gives every node its WaitMS (1 to 12) and holds a section of many keys, so that
  // a copy of it per node would show in the size of the linear flow.
  std::string common = "[bulk]\n";
  // 400 keys make the common file large, and commonSize below measures it.
  for (int k = 0; k < 400; ++k) common += "Key" + std::to_string(k) + " = " + std::to_string(k) + ";\n";
  std::string processing;
  std::string connections;
  for (int i = 0; i < kNodes; ++i) {
    const std::string name = "wait.w" + std::to_string(i);
    common += "[" + name + "]\nWaitMS = " + std::to_string(i + 1) + ";\n";
    // w0 lists the common file alone, w1 to w9 the common file then their own, w10 its own then the
    // common file, w11 none.
    std::string files;
    // A node's own file gives it WaitMS 100+i, so it can be told apart from the common file's i+1.
    if (i >= 1 && i <= 10) folder.Write(name + ".par", "[" + name + "]\nWaitMS = " + std::to_string(100 + i) + ";\n");
    if (i <= 9) files += "<file>common.par</file>";
    if (i >= 1 && i <= 10) files += "<file>" + name + ".par</file>";
    if (i == 10) files += "<file>common.par</file>";
    processing +=
        "<" + name + ">" + (files.empty() ? "" : "<parameters>" + files + "</parameters>") + "</" + name + ">";
    if (i > 0) connections += "<wait.w" + std::to_string(i - 1) + " to=\"" + name + "\"/>";
  }
  folder.Write("common.par", common);
  // The global file gives w1 WaitMS 700 and Extra 7, and gives w11 WaitMS 711. w11 lists no file,
  // so its global value stands.
  folder.Write("global.par", "[wait.w1]\nWaitMS = 700;\nExtra = 7;\n[wait.w11]\nWaitMS = 711;\n");
  const fs::path flowFile =
      folder.Write("flow.xml",
                   "<graph><configuration><parameters><file>global.par</file></parameters></configuration>"
                   "<processing>" +
                       processing + "</processing><connections>" + connections + "</connections></graph>");
  FlowBuildContext context;
  context.Load(flowFile.string(), std::nullopt, {});
  EXPECT_EQ(context.ParameterFileReads(), 12u);  // the global file, the common one, ten own files

  const auto record = [&](int i) -> const NodeModelRecord& {
    return context.GetNodeModel(context.Model().NodeNames().at("wait.w" + std::to_string(i)));
  };
  ASSERT_EQ(record(0).parameters.Files().size(), 1u);
  // w0 lists only the common file, so its single entry is the shared copy the other nodes are
  // compared with.
  const ParameterBytes::File& commonFile = record(0).parameters.Files()[0];
  const size_t commonSize = commonFile->size();
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(record(i).parameters.Files().size(), 2u);
    // w10 lists the common file second, so that file sits at index 1 there.
    EXPECT_EQ(record(i).parameters.Files()[i == 10 ? 1 : 0], commonFile);  // the one copy
  }
  EXPECT_TRUE(record(11).parameters.empty());

  LinearFlowSerializer built(nullptr);
  BuildLinearFlow(built, context);
  built.Save(folder.File("flow.cvl"));
  LinearFlowSerializer read(nullptr);
  read.Load(folder.File("flow.cvl"));
  for (const LinearFlowSerializer* serializer : {&built, &read}) {
    SCOPED_TRACE(serializer == &built ? "built" : "read back");
    const ser::LinearFlow* flow = serializer->GetLinearFlow();
    ASSERT_NE(flow, nullptr);
    // A second copy of the common file would push the buffer past twice its size.
    EXPECT_LT(serializer->GetBuffer().size(), 2 * commonSize);
    const std::span<const uint8_t> global(flow->global_parameters()->data(), flow->global_parameters()->size());
    VerifiedParameterSets verified;
    std::set<const uint8_t*> commonPlaces;  // where each node is handed the common file's set
    for (int i = 0; i < kNodes; ++i) {
      SCOPED_TRACE(i);
      const ser::NodeModel* model = flow->nodes()->Get(static_cast<uint32_t>(i));
      ASSERT_EQ(model->name()->str(), "wait.w" + std::to_string(i));
      // What the node reads: each key the last set it is handed gives.
      struct Reader : FlowNode {
        Reader() : FlowNode(1) {}
        void SetParameters(const FlowContext&, std::span<const uint8_t> set, std::span<const SectionRef>) override {
          const std::vector<uint8_t> bytes(set.begin(), set.end());
          for (const char* key : {"WaitMS", "Extra"}) {
            // Each later set overwrites earlier values, so what remains is what the last set
            // holding the key gave.
            if (std::string value = ParameterValue(bytes, name, key); !value.empty()) values[key] = value;
          }
          // Only the common file holds bulk's Key0, so this records where the node was handed that
          // file's set.
          if (!ParameterValue(bytes, "bulk", "Key0").empty()) commonAt = set.data();
        }
        std::string name;
        std::map<std::string, std::string> values;
        const uint8_t* commonAt = nullptr;
      } node;
      node.name = model->name()->str();
      // The node's single section is the hash of its own name, the section its parameter files
      // name.
      const SectionRef sections[] = {{0, Fnv1a32(node.name)}};
      node.sections = sections;
      SetNodeParameterFiles(node, FlowContext{}, global, NodeParameterFiles(*flow, *model), &verified);
      // w0 and w10 get i+1 from the common file; w10 lists it last, so 11 replaces its own 110. w1
      // to w9 get 100+i from their own file, which replaces both global and common values. w11
      // gets 711 from the global file.
      const int expected = i == 11 ? 711 : i >= 1 && i <= 9 ? 100 + i : i + 1;
      EXPECT_EQ(node.values["WaitMS"], "Int32:" + std::to_string(expected) + ",");
      // Only w1 keeps Extra, from the global file, since no later set names it.
      EXPECT_EQ(node.values.count("Extra"), i == 1 ? 1u : 0u);
      if (i == 11) continue;
      ASSERT_NE(node.commonAt, nullptr);
      commonPlaces.insert(node.commonAt);
    }
    // A single address means every node was handed the same common set, not a copy.
    EXPECT_EQ(commonPlaces.size(), 1u);
  }
}

}  // namespace

namespace {

// A document's text as code points, written in an encoding by the plain rules of each (a UTF-16
// unit left alone when it is a surrogate): the XML library reads the bytes, the test knows the text.
std::vector<uint8_t> Encoded(const std::u32string& text, pugi::xml_encoding encoding) {
  // Appends the bytes code point by code point. No BOM is added here; the caller puts U+FEFF into
  // the text when it wants one.
  std::vector<uint8_t> bytes;
  // Writes one 16-bit unit in the encoding's byte order, low byte first for little-endian.
  auto unit16 = [&bytes, encoding](uint32_t unit) {
    const auto high = static_cast<uint8_t>(unit >> 8);
    const auto low = static_cast<uint8_t>(unit);
    bytes.insert(bytes.end(), encoding == pugi::encoding_utf16_le ? std::initializer_list<uint8_t>{low, high}
                                                                  : std::initializer_list<uint8_t>{high, low});
  };
  for (const char32_t c : text) {
    switch (encoding) {
      case pugi::encoding_utf8:
        // UTF-8 lead and continuation bytes: U+00E9 gives 0xC0|0x03 = 0xC3 and 0x80|0x29 = 0xA9.
        if (c < 0x80) {
          bytes.push_back(static_cast<uint8_t>(c));
        } else if (c < 0x800) {
          bytes.insert(bytes.end(), {static_cast<uint8_t>(0xC0 | (c >> 6)), static_cast<uint8_t>(0x80 | (c & 0x3F))});
        } else if (c < 0x10000) {
          bytes.insert(bytes.end(),
                       {static_cast<uint8_t>(0xE0 | (c >> 12)), static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)),
                        static_cast<uint8_t>(0x80 | (c & 0x3F))});
        } else {
          bytes.insert(bytes.end(),
                       {static_cast<uint8_t>(0xF0 | (c >> 18)), static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)),
                        static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)), static_cast<uint8_t>(0x80 | (c & 0x3F))});
        }
        break;
      // Latin-1 keeps only the low byte of each code point.
      case pugi::encoding_latin1:
        bytes.push_back(static_cast<uint8_t>(c));
        break;
      case pugi::encoding_utf16_le:
      case pugi::encoding_utf16_be:
        // For U+1D11E: 0x1D11E-0x10000 = 0xD11E. Its top ten bits, 0x34, give 0xD834, and its low
        // ten bits, 0x11E, give 0xDD1E.
        if (c >= 0x10000) {
          unit16(0xD800 + ((c - 0x10000) >> 10));
          unit16(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
          unit16(c);
        }
        break;
      // Four bytes per code point, low byte first for little-endian.
      default:  // UTF-32
        for (int shift :
             encoding == pugi::encoding_utf32_le ? std::vector<int>{0, 8, 16, 24} : std::vector<int>{24, 16, 8, 0})
          bytes.push_back(static_cast<uint8_t>(c >> shift));
    }
  }
  return bytes;
}

}  // namespace

// The text the parser's offsets count in, for every encoding it reads: at the offset it gives of
// each element, attribute-bearing tag and instruction stands that node's name, and the line ends
// before it, of any kind, are the lines the test wrote before it.
TEST(FlowDocument, ParsedTextPlacesEveryNodeTheParserReads) {
  // Lines, with the element each holds (named after its line) and its line end.
  struct Line {
    std::u32string text;
    std::u32string end;
  };
  // Each line's element or instruction name ends in its line number, so the check below compares
  // the name's digits with the line counted in the parsed text.
  const std::vector<Line> lines = {
      {U"<?xml version=\"1.0\" encoding=\"$\"?>", U"\n"},
      {U"<!-- caf\u00e9 \u00fc\u00df ${wide} -->", U"\r\n"},
      {U"<line3 a=\"v\u00e4lue\">", U"\r"},
      {U"  <line4 b=\"${wide}\"/><?line4pi x?>", U"\n"},
      {U"  <line5\u00e9 c=\"1\"", U"\r\n"},
      {U"      d=\"2\">text \u00e0 ${wide}</line5\u00e9>", U"\r"},
      {U"", U"\r"},
      {U"  <line8/>", U"\n"},
      {U"</line3>", U"\n"},
  };
  const std::vector<std::pair<pugi::xml_encoding, std::string>> encodings = {
      {pugi::encoding_utf8, "UTF-8"},      {pugi::encoding_latin1, "ISO-8859-1"}, {pugi::encoding_utf16_le, "UTF-16"},
      {pugi::encoding_utf16_be, "UTF-16"}, {pugi::encoding_utf32_le, "UTF-32"},   {pugi::encoding_utf32_be, "UTF-32"},
  };
  for (const auto& [encoding, declared] : encodings) {
    for (const bool bom : {false, true}) {
      // A BOM is never written for Latin-1, which has no byte for U+FEFF.
      if (encoding == pugi::encoding_latin1 && bom) continue;
      // Beyond the basic plane where the encoding has room; Latin-1 has none beyond U+00FF.
      const std::u32string wide = encoding == pugi::encoding_latin1 ? U"\u00ff" : U"\u2603 \U0001D11E \u4e2d";
      std::u32string text = bom ? U"\uFEFF" : U"";
      for (const Line& line : lines) {
        std::u32string written = line.text;
        // Every ${wide} is replaced; 7 is the length of "${wide}".
        for (size_t at; (at = written.find(U"${wide}")) != std::u32string::npos;) written.replace(at, 7, wide);
        // Once ${wide} is gone, the one remaining $ is the placeholder for the declared encoding.
        if (const size_t at = written.find(U'$'); at != std::u32string::npos) {
          written.replace(at, 1, std::u32string(declared.begin(), declared.end()));
        }
        text += written + line.end;
      }
      std::vector<uint8_t> bytes = Encoded(text, encoding);
      const bool utf16 = encoding == pugi::encoding_utf16_le || encoding == pugi::encoding_utf16_be;
      if (utf16) bytes.push_back(0x41);  // an odd byte behind the last unit, which the parser drops
      SCOPED_TRACE(declared + (bom ? " with BOM" : "") + " " + std::to_string(encoding));

      pugi::xml_document document;
      // parse_pi keeps instructions, so line4pi is among the nodes checked.
      const pugi::xml_parse_result result =
          document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_pi);
      ASSERT_TRUE(result) << result.description();
      // The parser must detect the encoding by itself, from the BOM or the declaration.
      ASSERT_EQ(result.encoding, encoding);
      // ParsedText gives the text the parser's offsets count in, so each node's offset must land
      // on its name there.
      const std::string parsed = ParsedText(bytes, result.encoding);
      size_t checked = 0;
      // Walks the tree depth-first without recursion: down to the first child, otherwise up until
      // a next sibling exists.
      for (pugi::xml_node node = document.first_child(); node;) {
        if (node.type() == pugi::node_element || node.type() == pugi::node_pi) {
          const std::string name = node.name();
          const ptrdiff_t offset = node.offset_debug();
          ASSERT_GE(offset, 0) << name;
          EXPECT_EQ(parsed.substr(static_cast<size_t>(offset), name.size()), name);
          // Each name says the line it stands on.
          const size_t digits = name.find_first_of("0123456789");
          ASSERT_NE(digits, std::string::npos) << name;
          // LineEnds counts the \n, \r\n and \r before the offset, so one more gives the node's
          // line.
          EXPECT_EQ(1 + LineEnds(parsed, 0, static_cast<size_t>(offset)), std::stoul(name.substr(digits))) << name;
          ++checked;
        }
        if (node.first_child()) {
          node = node.first_child();
          continue;
        }
        while (node && !node.next_sibling()) node = node.parent();
        if (node) node = node.next_sibling();
      }
      // Five nodes: line3, line4, line4pi, line5é and line8.
      EXPECT_EQ(checked, 5u);
    }
  }
}

TEST(FlowDocument, ParsedTextDropsWhatTheParserDrops) {
  // An unpaired surrogate in UTF-16 and a UTF-16 file's odd last byte are dropped; UTF-8 is taken as
  // it is, invalid bytes and all.
  const std::vector<uint8_t> loneSurrogate = {'<', 0, 'a', 0, 0x00, 0xD8, '/', 0, '>', 0};
  // The lone unit 0xD800, stored as 0x00 0xD8 in little-endian, vanishes and leaves "<a/>".
  EXPECT_EQ(ParsedText(loneSurrogate, pugi::encoding_utf16_le), "<a/>");
  const std::vector<uint8_t> reversedPair = {0xDC, 0x00, 0xD8, 0x00, 0x00, 'x'};
  // A low surrogate before a high one is no pair, so both are dropped and only "x" remains.
  EXPECT_EQ(ParsedText(reversedPair, pugi::encoding_utf16_be), "x");
  const std::vector<uint8_t> odd = {'<', 0, 'a', 0, '/', 0, '>', 0, '!'};
  EXPECT_EQ(ParsedText(odd, pugi::encoding_utf16_le), "<a/>");
  const std::vector<uint8_t> raw = {'<', 'a', 0xFF, 0xC3, '/', '>'};
  EXPECT_EQ(ParsedText(raw, pugi::encoding_utf8), std::string(raw.begin(), raw.end()));
  // Latin-1 0xE9 comes out as its two UTF-8 bytes.
  EXPECT_EQ(ParsedText(std::vector<uint8_t>{0xE9}, pugi::encoding_latin1), "\xC3\xA9");
  // What the parser makes of them: the same text, where offsets are concerned.
  for (const auto& [bytes, encoding] : std::vector<std::pair<std::vector<uint8_t>, pugi::xml_encoding>>{
           {loneSurrogate, pugi::encoding_utf16_le}, {odd, pugi::encoding_utf16_le}}) {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, encoding));
    // Offsets count in the text after the drop: "<" stands at 0 and "a" at 1.
    EXPECT_EQ(document.first_child().offset_debug(), 1);
    EXPECT_STREQ(document.first_child().name(), "a");
  }
}

TEST(FlowDocument, LineEndsCountEachKindOnce) {
  // Up to index 7 the text holds a \n, a \r\n and a \r, each counted once, for 3.
  EXPECT_EQ(LineEnds("a\nb\r\nc\rd", 0, 7), 3u);
  EXPECT_EQ(LineEnds("a\r\nb", 0, 2), 0u);  // the \r of a \r\n is counted with its \n
  // In "a\r\nb", index 2 is the \n of the pair, which alone ends the line, so the count is 1.
  EXPECT_EQ(LineEnds("a\r\nb", 2, 4), 1u);
  // A lone \r at the end of the range counts as a line end.
  EXPECT_EQ(LineEnds("a\r", 0, 2), 1u);
  // \r, then \r\n, then \n: three line ends.
  EXPECT_EQ(LineEnds("\r\r\n\n", 0, 4), 3u);
}

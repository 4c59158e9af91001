// Running in place is a capability a node type declares: a flow giving processInplace="true" (or
// passThrough="true") to a built-in type that declares it shares its parent's record, also through a
// compiled .cvl; on a type that does not declare it the flow still loads, with one Warning naming
// the node, its type and the attribute, and the node gets a record of its own. (What the declared
// types give in place is compared with their own-record runs in tests/python/test_in_place_nodes.py.)
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Serializer/LinearFlowSerializer.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "kit/LogCapture.hpp"
#include "kit/ScratchFolder.hpp"

using namespace Quillon::Corvane;

namespace {

constexpr const char* kIgnored = "ignored, node type";

struct Slots {
  uint32_t feed = 0;
  uint32_t node = 0;
  uint32_t nodeFlags = 0;
};

Slots SlotsOf(const Quillon::Serialization::LinearFlow& flow, const std::string& node) {
  Slots slots;
  for (const auto* record : *flow.nodes()) {
    if (record->name()->str() == "passthrough.feed") slots.feed = record->data_slot();
    if (record->name()->str() == node) {
      slots.node = record->data_slot();
      slots.nodeFlags = record->flags();
    }
  }
  return slots;
}

struct Loaded {
  Slots compiled;  // as the XML reader compiled them
  Slots reloaded;  // from the .cvl saved of the compiled flow
  std::vector<std::string> warnings;
};

// The flow: a passthrough feeding one node of `type` with `attribute` (empty: none); compiled,
// saved as .cvl and read back, and the nodes of both made, as a load does before the parameters
// are delivered.
Loaded LoadNodesOf(const std::string& type, const std::string& attribute) {
  const TestKit::ScratchFolder scratch("corvane-in-place");
  const std::string node = type + ".under_test";
  const std::string flow = "<graph><processing defaultImpl=\"CPP\"><passthrough.feed/><" + node + " " + attribute +
                           "/></processing><connections><passthrough.feed to=\"" + node + "\"/></connections></graph>";
  Loaded loaded;
  TestKit::LogCapture log;
  const TestKit::LevelGuard warningsOnly(static_cast<int>(Quillon::LogLevel::Warning));  // a Warning it is
  FlowBuildContext context;
  context.Load(scratch.Write("flow.xml", flow).string(), std::nullopt, {});
  LinearFlowSerializer serializer(nullptr);
  BuildLinearFlow(serializer, context);
  for (const std::string& line : log.Lines())
    if (line.find(kIgnored) != std::string::npos) loaded.warnings.push_back(line);
  serializer.CreateMemoryBlocks(serializer.GetLinearFlow());
  loaded.compiled = SlotsOf(*serializer.GetLinearFlow(), node);

  const std::string cvl = (scratch.Path() / "flow.cvl").string();
  serializer.Save(cvl);
  LinearFlowSerializer reader(nullptr);
  reader.Load(cvl);
  reader.CreateMemoryBlocks(reader.GetLinearFlow());
  loaded.reloaded = SlotsOf(*reader.GetLinearFlow(), node);
  return loaded;
}

void ExpectWarningNames(const Loaded& loaded, const std::string& type, const std::string& attribute) {
  ASSERT_EQ(loaded.warnings.size(), 1u);
  const std::string& text = loaded.warnings[0];
  EXPECT_NE(text.find("'" + type + ".under_test'"), std::string::npos) << text;  // the node
  EXPECT_NE(text.find("\"" + type + "\""), std::string::npos) << text;           // its type
  EXPECT_NE(text.find(attribute), std::string::npos) << text;                    // the attribute
}

}  // namespace

TEST(InPlaceDeclarations, EveryBuiltInTypeRunsInPlaceOnlyWhenItDeclaresItAndLoadsEitherWay) {
  RegisterBuiltInNodeTypes();  // as the first lookup of a load does
  size_t supported = 0;
  size_t refused = 0;
  for (const BuiltInNodeType& entry : QueuedBuiltInNodeTypes()) {
    const std::string type = entry.typeName;
    SCOPED_TRACE(type);
    // Every declared type loads both ways; the declaration is the registry's for the loaded type.
    ASSERT_EQ(NodeRegistry::Instance().InPlaceSupport(Quillon::Serialization::Fnv1a32(type.c_str())), entry.inPlace);
    const Loaded own = LoadNodesOf(type, "");
    EXPECT_TRUE(own.warnings.empty());
    EXPECT_NE(own.compiled.node, own.compiled.feed);

    const Loaded inPlace = LoadNodesOf(type, "processInplace=\"true\"");
    if (entry.inPlace == InPlace::Supported) {
      ++supported;
      EXPECT_TRUE(inPlace.warnings.empty());
      EXPECT_EQ(inPlace.compiled.node, inPlace.compiled.feed);  // the parent's record
      EXPECT_TRUE(inPlace.compiled.nodeFlags & NodeFlags::InPlace);
    } else {
      ++refused;
      ExpectWarningNames(inPlace, type, "processInplace=\"true\"");
      EXPECT_NE(inPlace.compiled.node, inPlace.compiled.feed);  // a record of its own
      EXPECT_FALSE(inPlace.compiled.nodeFlags & NodeFlags::InPlace);
    }
    // The compiled .cvl keeps the slots and flags.
    EXPECT_EQ(inPlace.reloaded.feed, inPlace.compiled.feed);
    EXPECT_EQ(inPlace.reloaded.node, inPlace.compiled.node);
    EXPECT_EQ(inPlace.reloaded.nodeFlags, inPlace.compiled.nodeFlags);
  }
  EXPECT_GE(supported, 40u);
  EXPECT_GE(refused, 50u);
}

TEST(InPlaceDeclarations, PassThroughIsIgnoredLikeProcessInplaceOnATypeThatDoesNotRunInPlace) {
  const Loaded loaded = LoadNodesOf("HeatMap", "passThrough=\"1\"");
  ExpectWarningNames(loaded, "HeatMap", "passThrough=\"1\"");
  EXPECT_NE(loaded.compiled.node, loaded.compiled.feed);
  // A type that runs in place shares its parent's record with passThrough too.
  const Loaded sink = LoadNodesOf("fileSink", "passThrough=\"true\"");
  EXPECT_TRUE(sink.warnings.empty());
  EXPECT_EQ(sink.compiled.node, sink.compiled.feed);
}

TEST(InPlaceDeclarations, ARootMarkedInPlaceTakesTheTickFrameOnlyWhenItsTypeRunsInPlace) {
  const TestKit::ScratchFolder scratch("corvane-in-place-root");
  const std::string flow =
      "<graph><processing defaultImpl=\"CPP\"><generator.g processInplace=\"true\"/>"
      "<wait.w processInplace=\"true\"/><fileSink.out/></processing><connections>"
      "<generator.g to=\"fileSink.out\"/><wait.w to=\"fileSink.out\"/></connections></graph>";
  TestKit::LogCapture log;
  const TestKit::LevelGuard warningsOnly(static_cast<int>(Quillon::LogLevel::Warning));
  FlowBuildContext context;
  context.Load(scratch.Write("flow.xml", flow).string(), std::nullopt, {});
  LinearFlowSerializer serializer(nullptr);
  BuildLinearFlow(serializer, context);
  serializer.CreateMemoryBlocks(serializer.GetLinearFlow());
  size_t warnings = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find(kIgnored) == std::string::npos) continue;
    ++warnings;
    EXPECT_NE(line.find("'generator.g'"), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 1u);
  const auto& linear = *serializer.GetLinearFlow();
  const Slots generator = SlotsOf(linear, "generator.g");
  const Slots wait = SlotsOf(linear, "wait.w");
  EXPECT_NE(generator.node, 0u);  // a source writes a record of its own, never the tick frame
  EXPECT_FALSE(generator.nodeFlags & NodeFlags::InPlace);
  EXPECT_EQ(wait.node, 0u);  // a forwarder in place as a root shares the tick frame's record
  EXPECT_TRUE(wait.nodeFlags & NodeFlags::InPlace);
}

TEST(InPlaceDeclarations, TheDeclaredTypesAreTheOnesWrittenForIt) {
  std::vector<std::string> declared;
  for (const BuiltInNodeType& entry : QueuedBuiltInNodeTypes())
    if (entry.inPlace == InPlace::Supported) declared.push_back(entry.typeName);
  for (const char* type : {"StaticRemovalInplace_IIR", "pnCorrInplace", "mtiPostScaling_64", "SingleFrequencyEstimator",
                           "IF_DownConv_Node_ulpp", "passthrough", "wait", "syncGate", "frameDecimator",
                           "checkSequenceNumber", "fileSink", "zmqSink", "multicastSink"})
    EXPECT_NE(std::find(declared.begin(), declared.end(), type), declared.end()) << type;
  for (const char* type : {"HeatMap", "AppLogicSimpleNode", "MultiChannelRadarDataTransformer", "generator", "tracker"})
    EXPECT_EQ(std::find(declared.begin(), declared.end(), type), declared.end()) << type;
}

// Running in place is a capability a node type declares: a flow giving processInplace="true" to a
// built-in type that does not declare it is refused at load, naming the node, its type and the
// attribute; a type that declares it loads. (What the declared types give in place is compared with
// their own-record runs in tests/python/test_in_place_nodes.py.)
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Serializer/LinearFlowSerializer.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "kit/ScratchFolder.hpp"

using namespace Quillon::Corvane;

namespace {

// The flow: a passthrough feeding one node of `type`, in place or not; compiled and its nodes made,
// as a load does before the parameters are delivered.
void LoadNodesOf(const std::string& type, bool inPlace) {
  const TestKit::ScratchFolder scratch("corvane-in-place");
  const std::string flow = "<graph><processing defaultImpl=\"CPP\"><passthrough.feed/><" + type + ".under_test" +
                           (inPlace ? " processInplace=\"true\"" : "") +
                           "/></processing><connections><passthrough.feed to=\"" + type +
                           ".under_test\"/></connections></graph>";
  FlowBuildContext context;
  context.Load(scratch.Write("flow.xml", flow).string(), std::nullopt, {});
  LinearFlowSerializer serializer(nullptr);
  BuildLinearFlow(serializer, context);
  serializer.CreateMemoryBlocks(serializer.GetLinearFlow());
}

}  // namespace

TEST(InPlaceDeclarations, EveryBuiltInTypeIsRefusedInPlaceUnlessItDeclaresIt) {
  RegisterBuiltInNodeTypes();  // as the first lookup of a load does
  size_t supported = 0;
  size_t refused = 0;
  for (const BuiltInNodeType& entry : QueuedBuiltInNodeTypes()) {
    const std::string type = entry.typeName;
    SCOPED_TRACE(type);
    // Every declared type loads both ways; the declaration is the registry's for the loaded type.
    ASSERT_EQ(NodeRegistry::Instance().InPlaceSupport(Quillon::Serialization::Fnv1a32(type.c_str())), entry.inPlace);
    EXPECT_NO_THROW(LoadNodesOf(type, false));
    if (entry.inPlace == InPlace::Supported) {
      ++supported;
      EXPECT_NO_THROW(LoadNodesOf(type, true));
      continue;
    }
    ++refused;
    try {
      LoadNodesOf(type, true);
      ADD_FAILURE() << type << " loads in place";
    } catch (const FlowConfigurationError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(type + ".under_test"), std::string::npos) << text;       // the node
      EXPECT_NE(text.find("\"" + type + "\""), std::string::npos) << text;         // its type
      EXPECT_NE(text.find("processInplace=\"true\""), std::string::npos) << text;  // the attribute
    }
  }
  // The in-place types of the signal chain, and everything else refused.
  EXPECT_GE(supported, 30u);
  EXPECT_GE(refused, 60u);
}

TEST(InPlaceDeclarations, TheDeclaredTypesAreTheOnesWrittenForIt) {
  std::vector<std::string> declared;
  for (const BuiltInNodeType& entry : QueuedBuiltInNodeTypes())
    if (entry.inPlace == InPlace::Supported) declared.push_back(entry.typeName);
  for (const char* type : {"StaticRemovalInplace_IIR", "pnCorrInplace", "mtiPostScaling_64", "SingleFrequencyEstimator",
                           "IF_DownConv_Node_ulpp", "passthrough"})
    EXPECT_NE(std::find(declared.begin(), declared.end(), type), declared.end()) << type;
  for (const char* type : {"HeatMap", "AppLogicSimpleNode", "MultiChannelRadarDataTransformer", "fileSink", "tracker"})
    EXPECT_EQ(std::find(declared.begin(), declared.end(), type), declared.end()) << type;
}

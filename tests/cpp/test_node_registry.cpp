// The node registry, the two node factories and the built-in registrations with their markers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Common/EnvironmentVariables.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/NodeFactoryNative.hpp"
#include "Core/NodeNames.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/Sync/SyncBuffer.hpp"
#include "Nodes/Sync/SyncGate.hpp"
#include "Nodes/Sync/Wait.hpp"

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;

namespace {

// Node classes whose type tells which factory made them.
class NodeA : public FlowNode {
 public:
  explicit NodeA(uint32_t id) : FlowNode(id) {}
};
class NodeB : public FlowNode {
 public:
  explicit NodeB(uint32_t id) : FlowNode(id) {}
};
class PluginGate : public FlowNode {
 public:
  explicit PluginGate(uint32_t id) : FlowNode(id) {}
};

std::shared_ptr<FlowNode> MakeA(uint32_t id) { return std::make_shared<NodeA>(id); }
std::shared_ptr<FlowNode> MakeB(uint32_t id) { return std::make_shared<NodeB>(id); }
std::shared_ptr<FlowNode> MakePluginGate(uint32_t id) { return std::make_shared<PluginGate>(id); }

// A plug-in loaded at start-up, before the built-in node types reach the registry, registers a
// type under a built-in name: its factory must win.
const bool pluginRegistered = NodeRegistry::Register(ser::Fnv1a32("syncGate"), &MakePluginGate);

// One NodeModel table in its own buffer.
class Record {
 public:
  Record(uint32_t id, const char* type, std::optional<int8_t> implementation, const char* name = nullptr) {
    auto typeOffset = type ? builder_.CreateString(type) : flatbuffers::Offset<flatbuffers::String>();
    auto nameOffset = name ? builder_.CreateString(name) : flatbuffers::Offset<flatbuffers::String>();
    ser::NodeModelBuilder node(builder_);
    node.add_id(id);
    if (name) node.add_name(nameOffset);
    if (type) node.add_type(typeOffset);
    if (implementation) builder_.AddElement<int8_t>(ser::NodeModel::VT_IMPLEMENTATION, *implementation);
    builder_.Finish(node.Finish());
  }
  const ser::NodeModel& operator*() const { return *flatbuffers::GetRoot<ser::NodeModel>(builder_.GetBufferPointer()); }
  bool HasImplementationField() const {
    return flatbuffers::GetRoot<flatbuffers::Table>(builder_.GetBufferPointer())
        ->CheckField(ser::NodeModel::VT_IMPLEMENTATION);
  }

 private:
  flatbuffers::FlatBufferBuilder builder_;
};

std::string ErrorOf(NodeFactoryNative& factory, const Record& record) {
  try {
    factory.Create(*record);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

std::vector<char> OwnExecutable() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ExpectedMarker(size_t size, const char* name) {
  char text[128];
  std::snprintf(text, sizeof text, "{SizeInfo:%07zu:%s}", size, name);
  return text;
}

}  // namespace

TEST(NodeRegistry, FirstRegistrationOfAnIdWins) {
  const uint32_t id = ser::Fnv1a32("registryTest.keepFirst");
  NodeRegistry::Register(id, &MakeA);
  NodeRegistry::Register(id, &MakeB);
  NodeRegistry::Instance().Insert(id, [](uint32_t nodeId) { return std::make_shared<NodeB>(nodeId); });
  const auto factory = NodeRegistry::Instance().Find(id);
  ASSERT_TRUE(factory);
  auto node = factory(42);
  EXPECT_NE(dynamic_cast<NodeA*>(node.get()), nullptr);
  EXPECT_EQ(node->id, 42u);
  EXPECT_FALSE(NodeRegistry::Instance().Find(ser::Fnv1a32("registryTest.neverRegistered")));
}

TEST(NodeRegistry, ImplementationTypeNames) {
  EXPECT_STREQ(ImplementationTypeName(-1), "__unknown__");
  EXPECT_STREQ(ImplementationTypeName(0), "CPP");
  EXPECT_STREQ(ImplementationTypeName(1), "MATLAB");
  EXPECT_STREQ(ImplementationTypeName(2), "PYTHON");
  EXPECT_STREQ(ImplementationTypeName(3), "JULIA");
  EXPECT_STREQ(ImplementationTypeName(4), "");
  EXPECT_STREQ(ImplementationTypeName(-2), "");
}

TEST(NodeFactoryNative, CreatesRegisteredTypesAndRefusesTheRestWithTheirTexts) {
  NodeRegistry::Register(ser::Fnv1a32("registryTest.typeA"), &MakeA);
  NodeFactoryNative factory;

  const Record absent(11, "registryTest.typeA", std::nullopt);
  ASSERT_FALSE(absent.HasImplementationField());
  auto node = factory.Create(*absent);
  EXPECT_NE(dynamic_cast<NodeA*>(node.get()), nullptr);
  EXPECT_EQ(node->id, 11u);
  EXPECT_EQ(factory.Create(*Record(12, "registryTest.typeA", 0))->id, 12u);

  struct Case {
    const char* type;
    std::optional<int8_t> implementation;
    const char* text;
  };
  const Case cases[] = {
      {"registryTest.unknownType", std::nullopt, "unsupported node type registryTest.unknownType"},
      {"RegistryTest.typeA", 0, "unsupported node type RegistryTest.typeA"},  // names are case-sensitive
      {"registryTest.typeA", 1, "unsupported node implementation type MATLAB"},
      {"registryTest.typeA", 2, "unsupported node implementation type PYTHON"},
      {"registryTest.typeA", 3, "unsupported node implementation type JULIA"},
      {"registryTest.typeA", -1, "unsupported node implementation type __unknown__"},
      {"registryTest.typeA", 7, "unsupported node implementation type "},
      {nullptr, 0, "Node record 5 names no node type"},
  };
  // An unknown type goes on with where plug-in types come from (and the closest built-in types).
  const auto path = Quillon::Environment::Get("CORVANE_NODE_PATH");
  const std::string plugins = std::string(" (a plug-in type is found in the folders of CORVANE_NODE_PATH, ") +
                              (path ? "now '" + *path + "'" : std::string("which is unset")) + ")";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const bool unknownType = std::string(c.text).starts_with("unsupported node type ");
    EXPECT_EQ(ErrorOf(factory, Record(5, c.type, c.implementation)), c.text + (unknownType ? plugins : ""));
  }
}

TEST(NodeFactoryNative, TypeNamesAreHashedWithSignedBytes) {
  // Independent reference: FNV-1a-32 of the single byte 0xE9 taken as a signed char.
  EXPECT_EQ(ser::Fnv1a32("\xE9"), 0xEBF38B44u);
  NodeRegistry::Register(0xEBF38B44u, &MakeB);
  NodeFactoryNative factory;
  auto node = factory.Create(*Record(3, "\xE9", 0));
  EXPECT_NE(dynamic_cast<NodeB*>(node.get()), nullptr);
}

TEST(NodeFactoryNative, ExceptionsOfANodeConstructorPassUnchanged) {
  NodeRegistry::Register(ser::Fnv1a32("registryTest.throwing"),
                         [](uint32_t) -> std::shared_ptr<FlowNode> { throw std::logic_error("constructor says no"); });
  NodeFactoryNative factory;
  EXPECT_THROW(
      {
        try {
          factory.Create(*Record(1, "registryTest.throwing", 0));
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "constructor says no");
          throw;
        }
      },
      std::logic_error);
}

TEST(NodeFactoryPython, MakesPythonNodesByNameAndDefersTheRest) {
  struct Made {
    uint32_t id;
    std::string name;
    std::string flowFile;
  };
  std::vector<Made> made;
  NodeFactoryPython::SetPythonNodeMaker([&](uint32_t id, const std::string& name, const std::string& flowFile) {
    made.push_back({id, name, flowFile});
    return std::make_shared<NodeB>(id);
  });
  NodeFactoryPython factory;

  EXPECT_EQ(factory.Create(*Record(21, "pkg.mod.Cls", 2, "pkg.mod.Cls"))->id, 21u);
  factory.SetFlowFile("flows/f.xml");
  EXPECT_EQ(factory.Create(*Record(22, nullptr, 2, ".Cls"))->id, 22u);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].name, "pkg.mod.Cls");
  EXPECT_EQ(made[0].flowFile, "");
  EXPECT_EQ(made[1].name, ".Cls");
  EXPECT_EQ(made[1].flowFile, "flows/f.xml");  // the node names it in its messages

  // Not PYTHON: the native road.
  NodeRegistry::Register(ser::Fnv1a32("registryTest.typeA"), &MakeA);
  EXPECT_NE(dynamic_cast<NodeA*>(factory.Create(*Record(23, "registryTest.typeA", std::nullopt)).get()), nullptr);
  EXPECT_EQ(ErrorOf(factory, Record(24, "registryTest.typeA", 1)), "unsupported node implementation type MATLAB");

  // A name without '.' (the empty one included) is refused before anything is made.
  for (const char* name : {"Cls", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(name ? name : "<absent>");
    ::testing::internal::CaptureStdout();
    try {
      factory.Create(*Record(25, "Cls", 2, name));
      ADD_FAILURE() << "accepted";
    } catch (const FlowConfigurationError& e) {
      // The rule first, then the node and its flow file.
      EXPECT_EQ(e.what(), "Python node name must be on the form [moduleN.]module.class[.instance]: node '" +
                              std::string(name ? name : "") +
                              "' in flow file flows/f.xml names no module (an element with impl=\"PYTHON\" is "
                              "named module.Class)");
    }
    const std::string rule = "; Python node name must be on the form [moduleN.]module.class[.instance]\n";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(name ? name : "") + rule);
  }
  EXPECT_EQ(made.size(), 2u);
  NodeFactoryPython::SetPythonNodeMaker({});
}

TEST(NodeFactoryPython, WithoutThePythonModulePythonRecordsAreRefused) {
  NodeFactoryPython::SetPythonNodeMaker({});
  NodeFactoryPython factory;
  EXPECT_EQ(ErrorOf(factory, Record(1, "a.B", 2, "a.B")), "unsupported node implementation type PYTHON");
}

TEST(BuiltInNodeTypes, SyncAndWaitNamesCreateTheirClassesWithTheGivenId) {
  // Ids from an independent computation of FNV-1a-32.
  EXPECT_EQ(ser::Fnv1a32("wait"), 0x892E4CA0u);
  EXPECT_EQ(ser::Fnv1a32("syncBuffer"), 0xF5C35FC4u);

  NodeFactoryNative factory;
  auto wait = factory.Create(*Record(101, "wait", 0));
  EXPECT_NE(dynamic_cast<Wait*>(wait.get()), nullptr);
  EXPECT_EQ(wait->id, 101u);
  auto buffer = factory.Create(*Record(102, "syncBuffer", 0));
  EXPECT_NE(dynamic_cast<SyncBuffer*>(buffer.get()), nullptr);
  EXPECT_EQ(buffer->id, 102u);
  EXPECT_TRUE(ErrorOf(factory, Record(103, "Wait", 0)).starts_with("unsupported node type Wait (closest: 'wait'"));
  // A named record: the node, the flow file and the closest built-in types.
  factory.SetFlowFile("/flows/f.xml");
  EXPECT_TRUE(ErrorOf(factory, Record(104, "wiat", 0, "wiat.w"))
                  .starts_with("unsupported node type wiat (node 'wiat.w' in flow file /flows/f.xml; closest: 'wait'"))
      << ErrorOf(factory, Record(104, "wiat", 0, "wiat.w"));
  EXPECT_EQ(ErrorOf(factory, Record(105, "wait", -1, "wait.w")),
            "unsupported node implementation type __unknown__ (node 'wait.w' in flow file /flows/f.xml)");
  // Texts naming a node made from a flow by its id give its name after the id.
  EXPECT_EQ(NamedNode(106), "node 106");
  auto named = factory.Create(*Record(106, "wait", 0, "wait.named"));
  EXPECT_EQ(NamedNode(106), "wait node 106 (wait.named)");
  EXPECT_EQ(WithNodeName("Error setting parameters: wait node 106: refused"),
            "Error setting parameters: wait node 106 (wait.named): refused");
  EXPECT_EQ(WithNodeName("wait node 107: refused"), "wait node 107: refused");
  EXPECT_EQ(WithNodeName("no node 106 here"), "no node 106 here");
  // What a node logs under its own prefix gets its name as well.
  testing::internal::CaptureStdout();
  CVLOG(Quillon::LogLevel::Warning) << NodeErrorPrefix("wait", 106) << "published set ignored";
  CVLOG(Quillon::LogLevel::Warning) << NodeErrorPrefix("wait", 107) << "published set ignored";
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "wait node 106 (wait.named): published set ignored\nwait node 107: published set ignored\n");

  // A name is kept while a node of the id lives (in any flow), then dropped: a process loading
  // flows of ever new names does not grow.
  const std::size_t before = NodeNames::Size();
  auto again = factory.Create(*Record(106, "wait", 0, "wait.named"));
  EXPECT_EQ(NodeNames::Size(), before);
  named.reset();
  EXPECT_EQ(NamedNode(106), "wait node 106 (wait.named)");
  again.reset();
  EXPECT_EQ(NamedNode(106), "node 106");
  EXPECT_EQ(NodeNames::Size(), before - 1);
  for (uint32_t id = 1000; id < 1100; ++id) {
    const std::string name = "wait.n" + std::to_string(id);
    auto node = factory.Create(*Record(id, "wait", 0, name.c_str()));
    EXPECT_EQ(NamedNode(id), "wait node " + std::to_string(id) + " (wait.n" + std::to_string(id) + ")");
  }
  EXPECT_EQ(NodeNames::Size(), before - 1);

  std::vector<std::string> names;
  for (const auto& entry : QueuedBuiltInNodeTypes()) names.push_back(entry.typeName);
  EXPECT_NE(std::find(names.begin(), names.end(), "syncGate"), names.end());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(BuiltInNodeTypes, NodesOfOneIdInTwoFlowsKeepTheirOwnNames) {
  // Ids are hashes: two flows may hold nodes of one id under different names (as generator.g10009
  // and generator.g1980046 are).
  NodeFactoryNative factory;
  const uint32_t id = 4242;
  const int first = 0;
  const int second = 0;
  std::shared_ptr<FlowNode> a;
  std::shared_ptr<FlowNode> b;
  {
    const NodeNames::FlowScope scope(&first);
    a = factory.Create(*Record(id, "wait", 0, "wait.first"));
  }
  {
    const NodeNames::FlowScope scope(&second);
    b = factory.Create(*Record(id, "wait", 0, "wait.second"));
  }
  const std::string text = "wait node 4242: refused";
  {
    const NodeNames::FlowScope scope(&first);
    EXPECT_EQ(NamedNode(id), "wait node 4242 (wait.first)");
    EXPECT_EQ(WithNodeName(text), "wait node 4242 (wait.first): refused");
    {
      const NodeNames::FlowScope nested(&second);  // a flow run by a node of the first
      EXPECT_EQ(NamedNode(id), "wait node 4242 (wait.second)");
    }
    EXPECT_EQ(NamedNode(id), "wait node 4242 (wait.first)");
  }
  // Outside both flows neither name is sure: none is given.
  EXPECT_EQ(NamedNode(id), "node 4242");
  EXPECT_EQ(WithNodeName(text), text);
  a.reset();
  EXPECT_EQ(NamedNode(id), "wait node 4242 (wait.second)");
  b.reset();
  EXPECT_EQ(NamedNode(id), "node 4242");
}

TEST(BuiltInNodeTypes, NodeNamesAnswerAsAListOfTheLivingNodesWould) {
  // Random entering, leaving and lookups over three flows and outside any, with few ids so that
  // they repeat within a flow and across flows; lookups come early and late, so that a flow's table
  // by id is made at a lookup and then kept through later entering and leaving. Each answer is held
  // against a plain list of the living nodes, read as NodeNames says it reads them.
  struct Living {
    uint32_t id;
    std::string type;
    std::string name;
    const void* flow;
    NodeNames::Handle handle;
  };
  const int flows[3] = {0, 0, 0};
  const void* const flowOf[4] = {&flows[0], &flows[1], &flows[2], nullptr};
  std::vector<Living> living;
  std::mt19937 random(5);
  const size_t idsBefore = NodeNames::Size();
  const auto expected = [&living](uint32_t id, const void* active) -> std::pair<std::string, std::string> {
    if (active != nullptr) {
      for (const Living& node : living) {
        if (node.id == id && node.flow == active) return {node.type, node.name};
      }
    }
    const Living* first = nullptr;
    for (const Living& node : living) {
      if (node.id != id) continue;
      if (first == nullptr) {
        first = &node;
      } else if (node.type != first->type || node.name != first->name) {
        return {};
      }
    }
    return first == nullptr ? std::pair<std::string, std::string>{} : std::pair{first->type, first->name};
  };
  for (int step = 0; step < 4000; ++step) {
    const uint32_t id = 900000 + static_cast<uint32_t>(random() % 12);
    const void* flow = flowOf[random() % 4];
    const int what = static_cast<int>(random() % 10);
    if (what < 5 || living.empty()) {
      // Names of one id differ at times, in one flow too (a long name does not fit a string's own room).
      const std::string name = (random() % 4 == 0 ? "wait.a-name-longer-than-a-short-string-holds." : "w.") +
                               std::to_string(id % 7 + random() % 2);
      const NodeNames::FlowScope scope(flow);
      living.push_back({id, "wait", name, flow, NodeNames::Enter(id, "wait", name, flow)});
    } else if (what < 8) {
      const size_t at = random() % living.size();
      NodeNames::Leave(living[at].handle);
      living.erase(living.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      const NodeNames::FlowScope scope(flow);
      ASSERT_EQ(NodeNames::Find(id), expected(id, flow)) << "step " << step;
    }
  }
  std::vector<uint32_t> ids;
  for (const Living& node : living) ids.push_back(node.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(NodeNames::Size(), idsBefore + static_cast<size_t>(std::unique(ids.begin(), ids.end()) - ids.begin()));
  for (const Living& node : living) NodeNames::Leave(node.handle);
  EXPECT_EQ(NodeNames::Size(), idsBefore);
  EXPECT_EQ(NodeNames::Find(900000), (std::pair<std::string, std::string>{}));
}

TEST(BuiltInNodeTypes, APluginRegisteredBeforeStartUpKeepsItsType) {
  ASSERT_TRUE(pluginRegistered);
  RegisterBuiltInNodeTypes();
  NodeFactoryNative factory;
  auto gate = factory.Create(*Record(7, "syncGate", 0));
  EXPECT_NE(dynamic_cast<PluginGate*>(gate.get()), nullptr);
  EXPECT_EQ(dynamic_cast<SyncGate*>(gate.get()), nullptr);
}

TEST(BuiltInNodeTypes, EachRegistrationLeavesItsSizeMarkerInTheBinary) {
  const auto image = OwnExecutable();
  ASSERT_FALSE(image.empty());
  const std::pair<size_t, const char*> expected[] = {
      {sizeof(Wait), "wait"}, {sizeof(SyncGate), "syncGate"}, {sizeof(SyncBuffer), "syncBuffer"}};
  for (const auto& [size, name] : expected) {
    const std::string marker = ExpectedMarker(size, name);
    SCOPED_TRACE(marker);
    EXPECT_NE(std::search(image.begin(), image.end(), marker.begin(), marker.end()), image.end());
  }
  for (const auto& entry : QueuedBuiltInNodeTypes()) {
    EXPECT_EQ(std::string(entry.marker).rfind("{SizeInfo:", 0), 0u) << entry.marker;
    EXPECT_EQ(std::string(entry.marker).substr(18), std::string(entry.typeName) + "}");
  }
}

TEST(BuiltInNodeTypes, MarkerTextIsBuiltAtCompileTime) {
  constexpr auto marker = MakeSizeInfoMarker<1234, NodeTypeName("abc")>();
  static_assert(marker.size() == sizeof("{SizeInfo:0001234:abc}"));
  EXPECT_STREQ(marker.data(), "{SizeInfo:0001234:abc}");
}

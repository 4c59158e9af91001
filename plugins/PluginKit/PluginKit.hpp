#pragma once
// The host interface of a node plug-in, compiled into every plug-in library.
//
// A plug-in links the kit (plugins/PluginKit/cmake/CorvanePluginKit.cmake, corvane_add_plugin):
// PluginKit.cpp (the kit's stamp, its node-type map, the FactoryFunctions export, the type names
// and declared key tables with the NodeTypeNames and NodeKeyTables exports, the log facade's
// outputter and the converter lookup through the host), PluginKitInject.cpp (the
// InjectLogOutputter, InjectSignalFrameConverters and InjectReadingNode exports) and its own
// build of the framework pieces it uses: the reporting level, the count of dropped data, the frame
// record's reading step and the schema readers and builders. It must not compile Common/Log.cpp:
// the kit defines the log facade's outputter itself, so CVLOG in plug-in code gates by the
// plug-in's reporting level (CORVANE_REPORTING_LEVEL) and the injected proxy, and writes through
// the host. Without the proxy the plug-in's log lines are dropped, and reading a record whose
// native form is newer throws "ProxyConverters not available for Get". Build plug-ins with the
// host's compiler and standard library.
//
// The stamp: every plug-in records the kit's release (CORVANE_PLUGIN_KIT_STAMP, in PluginKit.cpp),
// and every source of it that includes the node interface the interface mark of the headers, its
// build and the layout of what crosses to the host (Core/PluginNotes.hpp). The module reads them
// from the library's file and loads no plug-in that differs, with a Warning naming the file and
// what differs; none of its code runs. Sources need RTTI (corvane_add_plugin refuses -fno-rtti).
//
// Registering a node type, as the last lines of the node's .cpp:
//
//   CORVANE_PLUGIN_NODE("myNode", MyPlugin::MyNode)
//
// It inserts the type into the plug-in's map (the first registration of a name wins) and leaves
// the marker "{SizeInfo:NNNNNNN:myNode}" (sizeof the class, seven digits) in read-only data.
//
// Declaring what a type reads, so that a flow load names a misspelled key or section of its nodes
// (a type without a table is not checked), in the text form of Core/NodeKeyTable.hpp:
//
//   CORVANE_PLUGIN_KEY_TABLES("type myNode\nframes own\nany: Rate Gain\n")
//
// The `frames` line says what a node of the type does with the frames it is fed: `own`, a source;
// `tick`, it passes its input on (as a root, the tick frame); `parents`, it needs its parents'
// frames, and a node of it that would see the tick frame alone (no parent, or only roots that pass
// the tick on before it) fails the load. Without the line (`unknown`) the type is not judged.
//
// The kit's NodeKeyTables export hands the host every declared table when it loads the plug-in. The
// plug-ins of this source tree have theirs generated from the parameter tables atop their headers
// (scripts/node_catalogue.py --emit-plugin-keys, cmake/plugin_kit.cmake).
#include <cstdint>
#include <memory>

#include "Common/Log.hpp"
#include "Core/Corvane.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/PluginProxies.hpp"

namespace Quillon::Corvane::PluginKit {

// The plug-in's node types, what its FactoryFunctions export hands the host.
NodeFactoryMap& Factories();

// Adds a node type under the Fnv1a32 id of its name; the first registration of an id wins. The
// marker is kept with the type (nothing reads it). The result only lets it initialise a static.
bool RegisterNodeType(const char* typeName, NodeFactoryFunction factory, const char* sizeMarker);

// Adds key tables (Core/NodeKeyTable.hpp's text form) to those the NodeKeyTables export hands the
// host. The text must live as long as the plug-in (a literal). The result only lets it initialise a
// static.
bool DeclareNodeKeyTables(const char* text);

// The proxies the host injected; null until it did.
ILogOutputter* InjectedLogOutputter();
ISignalFrameConverters* InjectedSignalFrameConverters();

// Stores the proxies; called by the inject exports. A null pointer turns the service off again.
void SetLogOutputter(ILogOutputter* outputter);
void SetSignalFrameConverters(ISignalFrameConverters* converters);

template <NodeTypeName Name, class Node>
class NodeRegistrar {
 public:
  static std::shared_ptr<FlowNode> Create(uint32_t nodeId) { return std::make_shared<Node>(nodeId); }

  static constexpr auto marker = MakeSizeInfoMarker<sizeof(Node), Name>();

  NodeRegistrar() { RegisterNodeType(Name.text, &Create, marker.data()); }
};

}  // namespace Quillon::Corvane::PluginKit

#define CORVANE_PLUGIN_CONCAT_(a, b) a##b
#define CORVANE_PLUGIN_NAME_(line) CORVANE_PLUGIN_CONCAT_(corvanePluginNodeType_, line)

#define CORVANE_PLUGIN_KEY_TABLES(text)                           \
  namespace {                                                     \
  [[maybe_unused]] const bool CORVANE_PLUGIN_NAME_(__COUNTER__) = \
      ::Quillon::Corvane::PluginKit::DeclareNodeKeyTables(text);  \
  }

// The class comes last so that template instances with commas need no extra parentheses.
#define CORVANE_PLUGIN_NODE(typeName, ...)                                                                         \
  namespace {                                                                                                      \
  [[maybe_unused]] const ::Quillon::Corvane::PluginKit::NodeRegistrar<typeName, __VA_ARGS__> CORVANE_PLUGIN_NAME_( \
      __COUNTER__){};                                                                                              \
  }

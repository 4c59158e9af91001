#pragma once
// The host interface of a node plug-in, compiled into every plug-in library.
//
// A plug-in compiles PluginKit.cpp (its node-type map, the FactoryFunctions export, and the log
// facade's outputter), Common/LogLevel.cpp and Common/EnvironmentVariables.cpp and, to receive the host's proxies,
// PluginKitInject.cpp (the InjectLogOutputter and InjectSignalFrameConverters exports). It must not compile
// Common/Log.cpp: the kit defines the log facade's outputter itself, so CVLOG in plug-in code gates by the plug-in's
// reporting level (CORVANE_REPORTING_LEVEL) and the injected proxy, and writes through the host. Without the proxy the
// plug-in's log lines are dropped. Build plug-ins with the host's compiler and standard library.
//
// Registering a node type, as the last lines of the node's .cpp:
//
//   CORVANE_PLUGIN_NODE("myNode", MyPlugin::MyNode)
#include <cstdint>
#include <memory>

#include "Common/Log.hpp"
#include "Core/Corvane.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/PluginProxies.hpp"

namespace Quillon::Corvane::PluginKit {

// The plug-in's node types, what its FactoryFunctions export hands the host.
NodeFactoryMap& Factories();

// Adds a node type under the Fnv1a32 id of its name; the first registration of an id wins. The
// result only lets it initialise a static.
bool RegisterNodeType(const char* typeName, NodeFactory factory);

template <class Node>
bool RegisterNode(const char* typeName) {
  return RegisterNodeType(typeName,
                          [](uint32_t nodeId) -> std::shared_ptr<FlowNode> { return std::make_shared<Node>(nodeId); });
}

// The proxies the host injected; null until it did.
ILogOutputter* InjectedLogOutputter();
ISignalFrameConverters* InjectedSignalFrameConverters();

// Stores the proxies; called by the inject exports.
void SetLogOutputter(ILogOutputter* outputter);
void SetSignalFrameConverters(ISignalFrameConverters* converters);

// Converter lookups and registrations through the host's table. Without the proxy: std::runtime_error
// "ProxyConverters not available for Get" (or "... for Register").
SignalFrameConverter GetSignalFrameConverter(int32_t id);
void RegisterSignalFrameConverter(int32_t id, SignalFrameToFlatbuffer toFlatbuffer,
                                  SignalFrameFromFlatbuffer fromFlatbuffer);

}  // namespace Quillon::Corvane::PluginKit

#define CORVANE_PLUGIN_CONCAT_(a, b) a##b
#define CORVANE_PLUGIN_NAME_(line) CORVANE_PLUGIN_CONCAT_(corvanePluginNodeType_, line)

// The class comes last so that template instances with commas need no extra parentheses.
#define CORVANE_PLUGIN_NODE(typeName, ...)                                \
  namespace {                                                             \
  [[maybe_unused]] const bool CORVANE_PLUGIN_NAME_(__COUNTER__) =         \
      ::Quillon::Corvane::PluginKit::RegisterNode<__VA_ARGS__>(typeName); \
  }

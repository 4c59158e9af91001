// The plug-in side of the host interface: the stamp of the kit (its release and interface mark),
// node-type map and FactoryFunctions export, the type names and the declared key tables with their
// exports, the stored proxies, the log facade's outputter, which writes through the host's proxy,
// and the converter lookup, which asks the host's table through its proxy.
#include "plugins/PluginKit/PluginKit.hpp"

#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"

namespace Quillon::Corvane::PluginKit {

namespace {

// Plain pointers, constant-initialised: the host's proxies outlive the plug-in.
ILogOutputter* g_logOutputter = nullptr;
ISignalFrameConverters* g_converters = nullptr;

const NodeFactoryMap& FactoryFunctionsEntry() { return Factories(); }

// Referenced here so that no link step drops a marker as unused.
std::vector<const char*>& SizeMarkers() {
  static std::vector<const char*> markers;
  return markers;
}

std::vector<const char*>& TypeNames() {
  static std::vector<const char*> names;
  return names;
}

std::vector<const char*>& DeclaredKeyTables() {
  static std::vector<const char*> texts;
  return texts;
}

// Every declared table in one text, joined once: the host reads it after the static initialisers
// that declare them have run.
const char* NodeKeyTablesEntry() {
  static const std::string joined = [] {
    std::string text;
    for (const char* declared : DeclaredKeyTables()) (text += declared) += '\n';
    return text;
  }();
  return joined.c_str();
}

const char* NodeTypeNamesEntry() {
  static const std::string joined = [] {
    std::string text;
    for (const char* name : TypeNames()) (text += name) += '\n';
    return text;
  }();
  return joined.c_str();
}

}  // namespace

NodeFactoryMap& Factories() {
  static NodeFactoryMap factories;
  return factories;
}

bool RegisterNodeType(const char* typeName, NodeFactoryFunction factory, const char* sizeMarker) {
  Factories().try_emplace(Serialization::Fnv1a32(typeName), NodeFactory(factory));
  TypeNames().push_back(typeName);
  SizeMarkers().push_back(sizeMarker);
  return true;
}

bool DeclareNodeKeyTables(const char* text) {
  if (text != nullptr) DeclaredKeyTables().push_back(text);
  return true;
}

ILogOutputter* InjectedLogOutputter() { return g_logOutputter; }
ISignalFrameConverters* InjectedSignalFrameConverters() { return g_converters; }
void SetLogOutputter(ILogOutputter* outputter) { g_logOutputter = outputter; }
void SetSignalFrameConverters(ISignalFrameConverters* converters) { g_converters = converters; }

}  // namespace Quillon::Corvane::PluginKit

// The release of the kit (set by its CMake functions) and the interface mark of its headers: the host
// loads no plug-in whose mark is not its own.
#ifndef CORVANE_PLUGIN_KIT_VERSION
#error "CORVANE_PLUGIN_KIT_VERSION: the kit's release, defined by corvane_add_plugin's kit targets"
#endif
CORVANE_PLUGIN_KIT_STAMP(CORVANE_PLUGIN_KIT_VERSION)

// The required export: a variable holding the address of the function that hands out the map.
CORVANE_PLUGIN_EXPORT const Quillon::Corvane::PluginFactoryFunctionsFn FactoryFunctions =
    &Quillon::Corvane::PluginKit::FactoryFunctionsEntry;

// The optional export of the tables the plug-in's sources declare (CORVANE_PLUGIN_KEY_TABLES); an
// empty text when they declare none.
CORVANE_PLUGIN_EXPORT const Quillon::Corvane::PluginNodeKeyTablesFn NodeKeyTables =
    &Quillon::Corvane::PluginKit::NodeKeyTablesEntry;

// The names of the registered types, so that the host's messages can name them.
CORVANE_PLUGIN_EXPORT const Quillon::Corvane::PluginNodeTypeNamesFn NodeTypeNames =
    &Quillon::Corvane::PluginKit::NodeTypeNamesEntry;

// The plug-in's copy of the log facade (declared in Common/Log.hpp): the gate is the plug-in's own
// reporting level and the host proxy's state; lines go to the host.
namespace Quillon {

std::ostream& LogOutputter::Stream() {
  // Plug-in code writes lines through Output only; this stream swallows anything else.
  static std::ostream discard(nullptr);
  return discard;
}

bool LogOutputter::IsEnabled() {
  ILogOutputter* outputter = Corvane::PluginKit::InjectedLogOutputter();
  return outputter != nullptr && outputter->IsEnabled();
}

void LogOutputter::Output(uint32_t level, const std::string& text) {
  if (ILogOutputter* outputter = Corvane::PluginKit::InjectedLogOutputter()) outputter->Output(level, text);
}

}  // namespace Quillon

// The plug-in's build of the converter table (declared in Core/FrameRecord.hpp): the host's table,
// reached through the injected proxy. The frame record's reading step asks it for converter 1.
namespace Quillon::Corvane {

SignalFrameConverter SignalFrameConverterRegistry::Get(int32_t id) {
  ISignalFrameConverters* converters = PluginKit::InjectedSignalFrameConverters();
  if (converters == nullptr) ThrowRuntimeError("ProxyConverters not available for Get");
  return converters->Get(id);
}

void SignalFrameConverterRegistry::Register(int32_t id, SignalFrameToFlatbuffer toFlatbuffer,
                                            SignalFrameFromFlatbuffer fromFlatbuffer) {
  ISignalFrameConverters* converters = PluginKit::InjectedSignalFrameConverters();
  if (converters == nullptr) ThrowRuntimeError("ProxyConverters not available for Register");
  converters->Register(id, toFlatbuffer, fromFlatbuffer);
}

}  // namespace Quillon::Corvane

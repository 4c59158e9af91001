// The plug-in side of the host interface: node-type map and FactoryFunctions export, the stored
// proxies, and the log facade's outputter, which writes through the host's proxy.
#include "plugins/PluginKit/PluginKit.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "Core/Serialization/Fnv1a32.hpp"

namespace Quillon::Corvane::PluginKit {

namespace {

// Plain pointers, constant-initialised: the host's proxies outlive the plug-in.
ILogOutputter* g_logOutputter = nullptr;
ISignalFrameConverters* g_converters = nullptr;

const NodeFactoryMap& FactoryFunctionsEntry() { return Factories(); }

}  // namespace

NodeFactoryMap& Factories() {
  static NodeFactoryMap factories;
  return factories;
}

bool RegisterNodeType(const char* typeName, NodeFactory factory) {
  Factories().try_emplace(Serialization::Fnv1a32(typeName), std::move(factory));
  return true;
}

ILogOutputter* InjectedLogOutputter() { return g_logOutputter; }
ISignalFrameConverters* InjectedSignalFrameConverters() { return g_converters; }
void SetLogOutputter(ILogOutputter* outputter) { g_logOutputter = outputter; }
void SetSignalFrameConverters(ISignalFrameConverters* converters) { g_converters = converters; }

SignalFrameConverter GetSignalFrameConverter(int32_t id) {
  if (g_converters == nullptr) throw std::runtime_error("ProxyConverters not available for Get");
  return g_converters->Get(id);
}

void RegisterSignalFrameConverter(int32_t id, SignalFrameToFlatbuffer toFlatbuffer,
                                  SignalFrameFromFlatbuffer fromFlatbuffer) {
  if (g_converters == nullptr) throw std::runtime_error("ProxyConverters not available for Register");
  g_converters->Register(id, toFlatbuffer, fromFlatbuffer);
}

}  // namespace Quillon::Corvane::PluginKit

// The required export: a variable holding the address of the function that hands out the map.
extern "C" __attribute__((visibility("default"))) const Quillon::Corvane::PluginFactoryFunctionsFn FactoryFunctions =
    &Quillon::Corvane::PluginKit::FactoryFunctionsEntry;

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

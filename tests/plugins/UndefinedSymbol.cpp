// A plug-in library that cannot be loaded (f/undefined.so): it needs a function no library defines,
// as one linked against a library missing at run time. Built without --no-undefined.
#include "Core/PluginProxies.hpp"

extern "C" int CorvaneFunctionNobodyDefines();

namespace UndefinedSymbol {

const Quillon::Corvane::NodeFactoryMap& Factories() {
  static const Quillon::Corvane::NodeFactoryMap factories;
  [[maybe_unused]] static const int value = CorvaneFunctionNobodyDefines();
  return factories;
}

}  // namespace UndefinedSymbol

CORVANE_PLUGIN_EXPORT const Quillon::Corvane::PluginFactoryFunctionsFn FactoryFunctions = &UndefinedSymbol::Factories;
CORVANE_PLUGIN_KIT_STAMP("test")

// Libraries that break the plug-in contract, one per MISBEHAVIOUR value (c/*.so):
//   1 throwing.so        FactoryFunctions throws something that is no std::exception
//   2 injectthrows.so    InjectLogOutputter throws a std::runtime_error
//   3 nullexport.so      FactoryFunctions holds a null address
//   4 functionexport.so  FactoryFunctions is a function, not a variable holding one
//   5 oldkit.so          FactoryFunctions alone (with the stamp), as a plug-in built without the
//                        NodeKeyTables export: its type "oldKitType" has no key table
//   6 badtables.so       NodeKeyTables holds a text that is no key table: its type "badTablesType"
//                        has none
//   7 unmarked.so        FactoryFunctions and InjectLogOutputter, but no kit stamp: its sources'
//                        notes agree with the module's, so its type "unmarkedType" loads
// The first four offer the type "misbehavingType" wherever they get that far. All but the last
// carry the stamp of this tree's kit, so that the loader gets past it to their fault.
#include <stdexcept>

#include "Core/PluginProxies.hpp"
#include "Core/Serialization/Fnv1a32.hpp"

namespace MisbehavingPlugin {

using namespace Quillon::Corvane;

class MisbehavingType : public FlowNode {
 public:
  using FlowNode::FlowNode;
};

const NodeFactoryMap& Factories() {
  static const NodeFactoryMap factories{
      {Quillon::Serialization::Fnv1a32("misbehavingType"),
       [](uint32_t nodeId) -> std::shared_ptr<FlowNode> { return std::make_shared<MisbehavingType>(nodeId); }}};
  return factories;
}

// One type of the given name.
template <const char* Name>
const NodeFactoryMap& NamedFactories() {
  static const NodeFactoryMap factories{
      {Quillon::Serialization::Fnv1a32(Name),
       [](uint32_t nodeId) -> std::shared_ptr<FlowNode> { return std::make_shared<MisbehavingType>(nodeId); }}};
  return factories;
}
[[maybe_unused]] constexpr char kOldKitType[] = "oldKitType";
[[maybe_unused]] constexpr char kBadTablesType[] = "badTablesType";
[[maybe_unused]] constexpr char kUnmarkedType[] = "unmarkedType";

[[maybe_unused]] void IgnoredInject(Quillon::ILogOutputter*) {}

[[maybe_unused]] const char* BadTables() { return "type badTablesType\nfixed: Key\n"; }

[[maybe_unused]] const NodeFactoryMap& ThrowingFactories() { throw 42; }

[[maybe_unused]] void ThrowingInject(Quillon::ILogOutputter*) { throw std::runtime_error("inject refused"); }

}  // namespace MisbehavingPlugin

using Quillon::Corvane::NodeFactoryMap;
using Quillon::Corvane::PluginFactoryFunctionsFn;
using Quillon::Corvane::PluginInjectLogOutputterFn;

#if MISBEHAVIOUR == 1
CORVANE_PLUGIN_EXPORT const PluginFactoryFunctionsFn FactoryFunctions = &MisbehavingPlugin::ThrowingFactories;
#elif MISBEHAVIOUR == 2
CORVANE_PLUGIN_EXPORT const PluginFactoryFunctionsFn FactoryFunctions = &MisbehavingPlugin::Factories;
CORVANE_PLUGIN_EXPORT const PluginInjectLogOutputterFn InjectLogOutputter = &MisbehavingPlugin::ThrowingInject;
#elif MISBEHAVIOUR == 3
CORVANE_PLUGIN_EXPORT const PluginFactoryFunctionsFn FactoryFunctions = nullptr;
#elif MISBEHAVIOUR == 4
extern "C" __attribute__((visibility("default"))) const NodeFactoryMap& FactoryFunctions() {
  return MisbehavingPlugin::Factories();
}
#elif MISBEHAVIOUR == 5
CORVANE_PLUGIN_EXPORT const PluginFactoryFunctionsFn FactoryFunctions =
    &MisbehavingPlugin::NamedFactories<MisbehavingPlugin::kOldKitType>;
#elif MISBEHAVIOUR == 6
CORVANE_PLUGIN_EXPORT const PluginFactoryFunctionsFn FactoryFunctions =
    &MisbehavingPlugin::NamedFactories<MisbehavingPlugin::kBadTablesType>;
CORVANE_PLUGIN_EXPORT const Quillon::Corvane::PluginNodeKeyTablesFn NodeKeyTables = &MisbehavingPlugin::BadTables;
#elif MISBEHAVIOUR == 7
CORVANE_PLUGIN_EXPORT const PluginFactoryFunctionsFn FactoryFunctions =
    &MisbehavingPlugin::NamedFactories<MisbehavingPlugin::kUnmarkedType>;
CORVANE_PLUGIN_EXPORT const PluginInjectLogOutputterFn InjectLogOutputter = &MisbehavingPlugin::IgnoredInject;
#else
#error "MISBEHAVIOUR must be 1 to 7"
#endif

#if MISBEHAVIOUR != 7
CORVANE_PLUGIN_KIT_STAMP("test")
#endif

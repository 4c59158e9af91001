#include "Core/NodeStartUp.hpp"

#include <mutex>

#include "Core/BuiltInNodeTypes.hpp"
#include "Core/PluginLoader.hpp"
#include "Core/Serialization/Fnv1a32.hpp"

namespace Quillon::Corvane {

namespace {
NodeFactoryFunction g_pythonNodeHostFactory = nullptr;
}

void SetPythonNodeHostFactory(NodeFactoryFunction factory) { g_pythonNodeHostFactory = factory; }

void StartUpNodeTypes(const std::filesystem::path& moduleFolder, PluginHost host) {
  static std::once_flag once;
  std::call_once(once, [&moduleFolder, host] {
    LoadPluginsAtStartup(moduleFolder, host);
    RegisterBuiltInNodeTypesInOrder();
    // Marks the queue as inserted, so that a later lookup does not insert it again.
    RegisterBuiltInNodeTypes();
    if (g_pythonNodeHostFactory)
      NodeRegistry::Register(Serialization::Fnv1a32("pythonNodeHost"), g_pythonNodeHostFactory);
  });
}

}  // namespace Quillon::Corvane

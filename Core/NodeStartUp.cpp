#include "Core/NodeStartUp.hpp"

#include <mutex>

#include "Core/Serialization/Fnv1a32.hpp"

namespace Quillon::Corvane {

namespace {
NodeFactoryFunction g_pythonNodeHostFactory = nullptr;
}

void SetPythonNodeHostFactory(NodeFactoryFunction factory) { g_pythonNodeHostFactory = factory; }

void StartUpNodeTypes(const std::filesystem::path& /*moduleFolder*/) {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterBuiltInNodeTypes();
    if (g_pythonNodeHostFactory) NodeRegistry::Register(Serialization::Fnv1a32("pythonNodeHost"), g_pythonNodeHostFactory);
  });
}

}  // namespace Quillon::Corvane

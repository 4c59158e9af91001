#include "Core/NodeStartUp.hpp"

#include <mutex>

#include "Core/NodeRegistry.hpp"

namespace Quillon::Corvane {

void StartUpNodeTypes(const std::filesystem::path& /*moduleFolder*/) {
  static std::once_flag once;
  std::call_once(once, [] { RegisterBuiltInNodeTypes(); });
}

}  // namespace Quillon::Corvane

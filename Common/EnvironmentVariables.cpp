#include "Common/EnvironmentVariables.hpp"

#include <cstdlib>

namespace Quillon::Environment {

std::optional<std::string> Get(const std::string& name) {
  // getenv cannot fail the way a private-copy runtime call can, so there is no error path here.
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool IsSetEmpty(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr && *value == '\0';
}

}  // namespace Quillon::Environment

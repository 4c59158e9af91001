#include "python/VersionCheck.hpp"

namespace Quillon::Corvane::Python {

std::optional<std::string> InterpreterVersionMismatch(std::string_view builtFor, std::string_view interpreterVersion) {
  const bool samePrefix = interpreterVersion.substr(0, builtFor.size()) == builtFor;
  const bool nextIsDigit = interpreterVersion.size() > builtFor.size() && interpreterVersion[builtFor.size()] >= '0' &&
                           interpreterVersion[builtFor.size()] <= '9';
  if (samePrefix && !nextIsDigit) return std::nullopt;
  return "Python version mismatch: module was compiled for Python " + std::string(builtFor) +
         ", but the interpreter version is incompatible: " + std::string(interpreterVersion) + ".";
}

}  // namespace Quillon::Corvane::Python

// A plug-in that imports a symbol only a sanitizer runtime defines (h/sanitized.so), as one built
// with -fsanitize=thread does: in a process without that runtime the loader refuses it unloaded.
// Built without --no-undefined; its initialiser prints a line.
#include <cstdio>

#include "Core/PluginProxies.hpp"

extern "C" void __tsan_init();

namespace SanitizerImport {

int Initialise() {
  std::puts("sanitized.so initialiser ran");
  std::fflush(stdout);
  return 1;
}
[[maybe_unused]] const int initialised = Initialise();

const Quillon::Corvane::NodeFactoryMap& Factories() {
  static const Quillon::Corvane::NodeFactoryMap factories;
  return factories;
}

}  // namespace SanitizerImport

// Kept: the library's only use of the runtime.
extern "C" __attribute__((visibility("default"))) void (*const CorvaneSanitizerEntry)() = &__tsan_init;
CORVANE_PLUGIN_EXPORT const Quillon::Corvane::PluginFactoryFunctionsFn FactoryFunctions = &SanitizerImport::Factories;
CORVANE_PLUGIN_KIT_STAMP("test")

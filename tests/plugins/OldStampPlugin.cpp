// A plug-in as a kit before the notes built it (c/oldstamp.so): the exports FactoryFunctions and
// PluginInterfaceMark and no note, no framework header. Its initialiser prints a line: the loader
// must refuse it without loading it.
#include <cstdint>
#include <cstdio>

namespace OldStampPlugin {

int Initialise() {
  std::puts("oldstamp.so initialiser ran");
  std::fflush(stdout);
  return 1;
}
[[maybe_unused]] const int initialised = Initialise();

void* Never() { return nullptr; }

}  // namespace OldStampPlugin

// As the kit declared them: clang's AddressSanitizer would pad the variables and their symbols' sizes.
#if defined(__clang__)
#define OLD_STAMP_EXPORT extern "C" __attribute__((visibility("default"), no_sanitize("address")))
#else
#define OLD_STAMP_EXPORT extern "C" __attribute__((visibility("default")))
#endif
OLD_STAMP_EXPORT void* (*const FactoryFunctions)() = &OldStampPlugin::Never;
OLD_STAMP_EXPORT const uint64_t PluginInterfaceMark = 0x5EED;

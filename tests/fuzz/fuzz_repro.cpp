// libFuzzer harness: see Fuzz::ReproProgram in FuzzTargets.hpp for what an input is and what is checked.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzTargets.hpp"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  static Quillon::Corvane::Fuzz::QuietLog quiet;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return Quillon::Corvane::Fuzz::RunHarness(&Quillon::Corvane::Fuzz::ReproProgram, data, size);
}

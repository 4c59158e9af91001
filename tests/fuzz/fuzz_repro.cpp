// libFuzzer harness: see Fuzz::ReproProgram in FuzzTargets.hpp for what an input is and what is
// checked. A program compiles in memory of at most a constant times its text (the parsed JSON and
// the byte code), beyond a fixed amount for the file and the error texts.
#include <cstddef>
#include <cstdint>

#include "fuzz/AllocationPeak.hpp"
#include "fuzz/FuzzTargets.hpp"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  static Quillon::Corvane::Fuzz::QuietLog quiet;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quillon::Corvane::Fuzz;
  AllocationPeak::Bounded(size, 64, 1 << 20, [&] { RunHarness(&ReproProgram, data, size); });
  return 0;
}

// libFuzzer harness: see Fuzz::PluginFileImage in FuzzTargets.hpp for what an input is and what is
// checked. The file is read in memory of at most a constant times its size beyond a fixed amount.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/AllocationPeak.hpp"
#include "fuzz/FuzzTargets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Quillon::Corvane::Fuzz::Outcome outcome;
  Quillon::Corvane::Fuzz::AllocationPeak::Bounded(size, 64, 1 << 16, [&] {
    outcome = Quillon::Corvane::Fuzz::PluginFileImage({data, size});
  });
  if (outcome.verdict == Quillon::Corvane::Fuzz::Verdict::Fault) {
    std::fprintf(stderr, "==FAULT== %s\n", outcome.text.c_str());
    std::abort();
  }
  return 0;
}

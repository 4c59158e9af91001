// libFuzzer harness: see Fuzz::TarnBenchConfiguration in TarnBenchTarget.hpp for what an input is and
// what is checked. Built apart from the other harnesses: it links only TarnBench's core.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/TarnBenchTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto outcome = Quillon::Corvane::Fuzz::TarnBenchConfiguration({data, size});
  if (outcome.verdict == Quillon::Corvane::Fuzz::Verdict::Fault) {
    std::fprintf(stderr, "==FAULT== %s\n", outcome.text.c_str());
    std::abort();
  }
  return 0;
}

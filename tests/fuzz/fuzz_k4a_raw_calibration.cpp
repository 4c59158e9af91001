// libFuzzer harness: see Fuzz::K4aRawCalibration in K4aCalibrationTarget.hpp for what an input is
// and what is checked. Built apart from the other harnesses: it links only the depth-camera stand-in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/K4aCalibrationTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto outcome = Quillon::Corvane::Fuzz::K4aRawCalibration({data, size});
  if (outcome.verdict == Quillon::Corvane::Fuzz::Verdict::Fault) {
    std::fprintf(stderr, "==FAULT== %s\n", outcome.text.c_str());
    std::abort();
  }
  return 0;
}

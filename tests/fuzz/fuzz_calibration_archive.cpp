// libFuzzer harness: see Fuzz::CalibrationArchive in CalibrationArchiveTarget.hpp for what an input
// is and what is checked. Built apart from the other harnesses: it links only the calibration store.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/CalibrationArchiveTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto outcome = Quillon::Corvane::Fuzz::CalibrationArchive({data, size});
  if (outcome.verdict == Quillon::Corvane::Fuzz::Verdict::Fault) {
    std::fprintf(stderr, "==FAULT== %s\n", outcome.text.c_str());
    std::abort();
  }
  return 0;
}

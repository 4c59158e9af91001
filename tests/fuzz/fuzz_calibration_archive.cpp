// libFuzzer harness: see Fuzz::CalibrationArchive in CalibrationArchiveTarget.hpp for what an input
// is and what is checked. Built apart from the other harnesses: it links only the calibration store.
// An archive is read in memory of at most a constant times its size (its text and copies of it),
// beyond a fixed amount for the streams and the library's records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/AllocationPeak.hpp"
#include "fuzz/CalibrationArchiveTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Quillon::Corvane::Fuzz::Outcome outcome;
  Quillon::Corvane::Fuzz::AllocationPeak::Bounded(size, 16, 1 << 20, [&] {
    outcome = Quillon::Corvane::Fuzz::CalibrationArchive({data, size});
  });
  if (outcome.verdict == Quillon::Corvane::Fuzz::Verdict::Fault) {
    std::fprintf(stderr, "==FAULT== %s\n", outcome.text.c_str());
    std::abort();
  }
  return 0;
}

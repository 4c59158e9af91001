// The raw calibration decoder's fuzz harness entry code (tests/fuzz/K4aCalibrationTarget.hpp) on its
// seed corpus and on what fuzzing found: seeds are accepted whole, found inputs are no fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "fuzz/K4aCalibrationTarget.hpp"
#include "kit/FileContent.hpp"

namespace {

namespace fs = std::filesystem;
namespace Fuzz = Quillon::Corvane::Fuzz;

const fs::path kFuzzDir = fs::path(CORVANE_TEST_DATA_DIR) / ".." / "fuzz";

using Quillon::Corvane::TestKit::RegularFilesIn;

Fuzz::Outcome Replay(const fs::path& file) {
  const auto bytes = Quillon::Corvane::TestKit::ReadBytes(file);
  return Fuzz::K4aRawCalibration(bytes);
}

TEST(K4aFuzzReplay, SeedsAreAcceptedAndFoundInputsAreNoFault) {
  const auto seeds = RegularFilesIn(kFuzzDir / "corpus" / "fuzz_k4a_raw_calibration");
  ASSERT_FALSE(seeds.empty());
  for (const fs::path& seed : seeds) {
    const Fuzz::Outcome outcome = Replay(seed);
    EXPECT_EQ(outcome.verdict, Fuzz::Verdict::Accepted) << seed << ": " << outcome.text;
  }
  for (const fs::path& found : RegularFilesIn(kFuzzDir / "regressions" / "fuzz_k4a_raw_calibration"))
    EXPECT_NE(Replay(found).verdict, Fuzz::Verdict::Fault) << found;
}

}  // namespace

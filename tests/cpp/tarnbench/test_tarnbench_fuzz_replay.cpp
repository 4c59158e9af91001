// The configuration blob's fuzz harness entry code (tests/fuzz/TarnBenchTarget.hpp) on its seed
// corpus, on what fuzzing found, and on the hand-laid blobs of tests/data/tarnbench: each is read
// whole or refused with its reasons, never a fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TarnBenchTestPlatform.hpp"
#include "fuzz/TarnBenchTarget.hpp"
#include "kit/FileContent.hpp"

namespace {

namespace fs = std::filesystem;
namespace Fuzz = Quillon::Corvane::Fuzz;

// The fuzz inputs lie in "fuzz", beside the test data directory.
const fs::path kFuzzDir = fs::path(CORVANE_TEST_DATA_DIR) / ".." / "fuzz";

using Quillon::Corvane::TestKit::RegularFilesIn;

// Reads the file whole as raw bytes and passes them to the same entry code the fuzzer calls,
// returning its verdict and text.
Fuzz::Outcome Replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const TarnBenchTest::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Fuzz::TarnBenchConfiguration(bytes);
}

TEST(TarnBenchFuzzReplay, SeedsAreReadWholeAndFoundInputsAreNoFault) {
  const auto seeds = RegularFilesIn(kFuzzDir / "corpus" / "fuzz_tarnbench_config");
  ASSERT_FALSE(seeds.empty());
  // Every seed must be accepted. Inputs kept from fuzzing may be refused but must never fault.
  for (const fs::path& seed : seeds) EXPECT_EQ(Replay(seed).verdict, Fuzz::Verdict::Accepted) << seed;
  for (const fs::path& found : RegularFilesIn(kFuzzDir / "regressions" / "fuzz_tarnbench_config"))
    EXPECT_NE(Replay(found).verdict, Fuzz::Verdict::Fault) << found;
}

TEST(TarnBenchFuzzReplay, TheTestBlobsAreAcceptedOrRefusedAsTheyWereMade) {
  for (const fs::path& file : RegularFilesIn(CORVANE_TARNBENCH_DATA_DIR)) {
    // Only .bin blobs are configurations, and frames.bin is skipped. Any name containing "lying"
    // and the three named blobs must be refused, and every other blob must be accepted. The
    // outcome text shows the reasons when a verdict differs.
    if (file.extension() != ".bin" || file.filename() == "frames.bin") continue;
    const std::string name = file.filename().string();
    const bool refused = name.find("lying") != std::string::npos || name == "config_identifier_v003.bin" ||
                         name == "config_root_zero.bin" || name == "config_first_bin_18.bin";
    const Fuzz::Outcome outcome = Replay(file);
    EXPECT_EQ(outcome.verdict, refused ? Fuzz::Verdict::Refused : Fuzz::Verdict::Accepted)
        << name << ": " << outcome.text;
  }
}

}  // namespace

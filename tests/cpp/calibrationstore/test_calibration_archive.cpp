// The calibration archive reader on damaged files: what fuzzing found, and the fuzz harness's entry
// code (tests/fuzz/CalibrationArchiveTarget.hpp) on its seed corpus and findings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/CalibrationArchiveTarget.hpp"
#include "kit/ErrorText.hpp"
#include "kit/FileContent.hpp"
#include "kit/ScratchFolder.hpp"
#include "plugins/CalibrationStore/CalibrationStore.hpp"

namespace {

namespace fs = std::filesystem;
namespace Fuzz = Quillon::Corvane::Fuzz;
using namespace Quillon::Corvane;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::ReadText;
using Quillon::Corvane::TestKit::RegularFilesIn;
using Quillon::Corvane::TestKit::ScratchFolder;

const fs::path kFuzzDir = fs::path(CORVANE_TEST_DATA_DIR) / ".." / "fuzz";
const fs::path kSeeds = kFuzzDir / "corpus" / "fuzz_calibration_archive";

// A seed of the corpus: a whole archive as the store writes it.
std::string GoodArchive() { return ReadText(kSeeds / "marked-nfov-unbinned-720p.txt"); }

// The archive opens with the length of its signature, which the library allocated as a string
// before reading the signature: a damaged length cost its value in memory or escaped as the
// string's own length error. Every length but the signature's is a wrong signature.
TEST(CalibrationArchiveFaults, ASignatureLengthOtherThanTheSignaturesIsAnInvalidSignature) {
  const ScratchFolder folder;
  const fs::path file = folder.Path() / "kinectCamCalib0.txt";
  const std::string rest = GoodArchive().substr(2);  // after "22"
  for (const std::string length :
       {"18446744073709551615", "-22", "4611686018427387904", "99999999999999999999999", "23", "021", " \n 2"}) {
    SCOPED_TRACE(length);
    std::ofstream(file, std::ios::trunc) << length << rest;
    EXPECT_EQ(ErrorText([&] { LoadCalibrationArchive(file); }), "invalid signature");
  }
  for (const std::string length : {"22", "+22", "0022", " \n\t22"}) {
    SCOPED_TRACE(length);
    std::ofstream(file, std::ios::trunc) << length << rest;
    EXPECT_EQ(LoadCalibrationArchive(file).depth_camera_calibration.resolution_width, 640);
  }
  for (const std::string text : {"", "x", "+", "  "}) {
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(ErrorText([&] { LoadCalibrationArchive(file); }), "input stream error") << text;
  }
}

std::string Replaced(std::string text, const std::string& from, const std::string& to, bool last = false) {
  const size_t at = last ? text.rfind(from) : text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Found by fuzz_calibration_archive: a depth mode, colour resolution or lens model number that names
// none of its values was stored in the enumeration as it was (no value of the type: undefined), and
// a count below an array's size left the array's last elements as they were: both are refused, the
// first naming the file, the member and the number.
TEST(CalibrationArchiveFaults, NumbersNamingNoValueAndCountsBelowTheArraysAreRefused) {
  const ScratchFolder folder;
  const fs::path file = folder.Path() / "kinectCamCalib0.txt";
  const std::string good = GoodArchive();
  const std::string zero = " 0.000000000e+00";
  const std::string zeroExtrinsics =
      " 9" + zero + zero + zero + zero + zero + zero + zero + zero + zero + " 3" + zero + zero + zero;
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // after "Calibration archive <file>: "
  };
  const std::vector<Case> cases = {
      {"colour resolution -3", Replaced(good, " 2 1\n", " 2 -3\n", true), "its colour resolution -3 is none of 0 to 6"},
      {"colour resolution 7", Replaced(good, " 2 1\n", " 2 7\n", true), "its colour resolution 7 is none of 0 to 6"},
      {"depth mode 6", Replaced(good, " 2 1\n", " 6 1\n", true), "its depth mode 6 is none of 0 to 5"},
      {"depth mode -1", Replaced(good, " 2 1\n", " -1 1\n", true), "its depth mode -1 is none of 0 to 5"},
      {"lens model 5", Replaced(good, " 0 0 4 14", " 0 0 5 14"), "its lens model type 5 is none of 0 to 4"},
      {"lens model -2147483648", Replaced(good, " 0 0 4 14", " 0 0 -2147483648 14"),
       "its lens model type -2147483648 is none of 0 to 4"},
      // Counts below the size, the elements that follow matching them: the library took these whole.
      {"rotation of 8", Replaced(good, " 9 1.000000000e+00" + zero, " 8 1.000000000e+00"), ""},
      {"translation of 2", Replaced(good, " 3" + zero + zero + zero, " 2" + zero + zero), ""},
      {"row of 3",
       Replaced(good, " 4" + zeroExtrinsics + zeroExtrinsics + zeroExtrinsics + zeroExtrinsics,
                " 3" + zeroExtrinsics + zeroExtrinsics + zeroExtrinsics, true),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::trunc) << c.text;
    const std::string error = ErrorText([&] { LoadCalibrationArchive(file); });
    EXPECT_EQ(error,
              c.error.empty() ? "array size too short" : "Calibration archive " + file.string() + ": " + c.error);
  }
  // Every value of the three enumerations is read.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {" 2 1\n", " 0 0\n"}, {" 2 1\n", " 5 6\n"}, {" 0 0 4 14", " 0 0 0 14"}}) {
    std::ofstream(file, std::ios::trunc) << Replaced(good, from, to, from.back() == '\n');
    EXPECT_NO_THROW(LoadCalibrationArchive(file)) << to;
  }
}

TEST(CalibrationArchiveFuzzReplay, SeedsAreAcceptedAndFoundInputsAreNoFault) {
  const auto seeds = RegularFilesIn(kSeeds);
  ASSERT_FALSE(seeds.empty());
  for (const fs::path& seed : seeds) {
    const Fuzz::Outcome outcome = Fuzz::CalibrationArchive(TestKit::ReadBytes(seed));
    EXPECT_EQ(outcome.verdict, Fuzz::Verdict::Accepted) << seed << ": " << outcome.text;
  }
  for (const fs::path& found : RegularFilesIn(kFuzzDir / "regressions" / "fuzz_calibration_archive")) {
    const Fuzz::Outcome outcome = Fuzz::CalibrationArchive(TestKit::ReadBytes(found));
    EXPECT_NE(outcome.verdict, Fuzz::Verdict::Fault) << found << ": " << outcome.text;
  }
}

}  // namespace

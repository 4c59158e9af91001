// Inputs that fuzzing found to crash, hang or trip a sanitizer in a reader of outside input, fed
// through the same entry code as the fuzz harnesses (tests/fuzz/FuzzTargets.hpp): each must now be
// read or refused with a clear error. The seed corpora are replayed the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flowfile/ParameterGrammar.hpp"
#include "fuzz/FuzzTargets.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Quillon::Corvane;

const fs::path kFuzzDir = CORVANE_FUZZ_DIR;

std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_regular_file() && entry.path().filename().string().front() != '.') files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Feeds every file of `folder` to the target; returns how many there were.
size_t ReplayFolder(const Fuzz::NamedTarget& target, const fs::path& folder) {
  const auto files = FilesIn(folder);
  for (const fs::path& file : files) {
    const std::vector<uint8_t> bytes = ReadBytes(file);
    Fuzz::Outcome outcome;
    {
      Fuzz::QuietLog quiet;
      outcome = target.target(bytes);
    }
    EXPECT_NE(outcome.verdict, Fuzz::Verdict::Fault) << file << ": " << outcome.text;
  }
  return files.size();
}

class FuzzRegressions : public ::testing::TestWithParam<Fuzz::NamedTarget> {};

TEST_P(FuzzRegressions, EveryFoundInputIsReadOrRefusedWithAClearError) {
  ReplayFolder(GetParam(), kFuzzDir / "regressions" / GetParam().name);
}

TEST_P(FuzzRegressions, EverySeedIsReadOrRefusedWithAClearError) {
  EXPECT_GT(ReplayFolder(GetParam(), kFuzzDir / "corpus" / GetParam().name), 0u) << "no seeds";
}

INSTANTIATE_TEST_SUITE_P(Harnesses, FuzzRegressions,
                         ::testing::ValuesIn(Fuzz::Targets().begin(), Fuzz::Targets().end()),
                         [](const ::testing::TestParamInfo<Fuzz::NamedTarget>& info) {
                           return std::string(info.param.name);
                         });

// The fault behind real-with-a-hundred-fraction-zeros: the real parser of the parameter grammar's
// library counted leading zeros against a float's digits and left values past the smallest
// exponent half scaled, so these texts were read as other numbers (or failed an assertion).
TEST(FuzzRegressionValues, RealsWithLeadingZerosOrBelowTheSmallestExponentKeepTheirValue) {
  struct Case {
    std::string text;
    double value;
  };
  const std::string zeros80(80, '0');
  const std::vector<Case> cases = {
      {"0000000001.5", 1.5},
      {"000000001234567.0", 1234567.0},
      {"00000000000000000000001.25d", 1.25},
      {"-0000000000000000000000000000000000000000000000.5", -0.5},
      {"0." + zeros80 + "1", 0.0},                 // below the smallest float: zero
      {"0." + std::string(700, '0') + "1d", 0.0},  // below the smallest double
      {"0." + zeros80 + "1e50", 1e-31},
      {"0." + std::string(100, '0'), 0.0},
      {"1e-9999999999", 0.0},
      {"300061000.5d", 300061000.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto sections = Quillon::Parameters::ParseParameterSections("[S]\nx = " + c.text + ";\n");
    const auto& value = sections.at(0).pairs.at(0).second;
    if (const auto* f = std::get_if<Quillon::Parameters::Matrix<float>>(&value)) {
      EXPECT_EQ(f->at(0).at(0), static_cast<float>(c.value));
    } else {
      EXPECT_EQ(std::get<Quillon::Parameters::Matrix<double>>(value).at(0).at(0), c.value);
    }
  }
}

}  // namespace

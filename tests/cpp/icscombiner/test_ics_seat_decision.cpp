/*
 * Checks ICSSeatDecision, which turns seven beam profiles, per-beam detection flags, per-bin
 * threshold factors, the range window and an optional held result into three seat bins, with NaN
 * for an empty seat. The main test reads tests/data/ics/seat_cases.txt, where every float is
 * written as the hex of its bits so that inputs and expected seats, NaN included, arrive exactly.
 * It replays each line through one shared decision object. Smaller tests cover the static helpers,
 * their error texts and two hand-built profiles.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Nodes/ICSCombiner/ICSSeatDecision.hpp"

using namespace Quillon::Corvane;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// stoul reads the token as base-16 unsigned, and the low 32 bits become the float's bits. A token
// that is not hex throws std::invalid_argument and fails the test.
float FromBits(const std::string& hex) {
  return std::bit_cast<float>(static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
}

// One line of tests/data/ics/seat_cases.txt (written by make_seat_cases.py from the numpy decision).
struct SeatCase {
  std::string name;
  // rows is the length of every profile and of thr. rLo, rHi and B are bin indices, and T is the
  // seat threshold.
  int32_t rows = 0, rLo = 0, rHi = 0, B = 0, radarPos = 0;
  float T = 0;
  bool hasHeld = false;
  // Meaningful only when hasHeld is set, since InputsOf passes nullptr otherwise.
  ICSSeatDecision::Seats held{};
  std::array<bool, 7> detected{};
  std::vector<float> thr;
  std::array<std::vector<float>, 7> profiles;
  ICSSeatDecision::Seats expected{};
};

// Expects the label token first, then count hex floats. A wrong label is reported but its token is
// still consumed, so the values read after it shift.
std::vector<float> ReadFloats(std::istringstream& in, const std::string& label, int32_t count) {
  std::string token;
  in >> token;
  EXPECT_EQ(token, label);
  std::vector<float> values(count);
  for (auto& v : values) {
    in >> token;
    v = FromBits(token);
  }
  return values;
}

std::vector<SeatCase> LoadCases() {
  // A missing file yields no lines and an empty list, which the test catches with its size check.
  std::ifstream file(std::string(CORVANE_TEST_DATA_DIR) + "/ics/seat_cases.txt");
  std::vector<SeatCase> cases;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    std::istringstream in(line);
    SeatCase c;
    std::string token;
    in >> token >> c.name >> c.rows >> c.rLo >> c.rHi >> c.B >> c.radarPos >> token;
    c.T = FromBits(token);
    in >> token;
    c.hasHeld = token == "1";
    // The three held seats are read even when hasHeld is 0, which keeps the token positions fixed.
    for (auto& h : c.held) {
      in >> token;
      h = FromBits(token);
    }
    for (auto&& d : c.detected) {
      in >> token;
      d = token == "1";
    }
    c.thr = ReadFloats(in, "thr", c.rows);
    for (int k = 0; k < 7; ++k) c.profiles[k] = ReadFloats(in, "P" + std::to_string(k), c.rows);
    in >> token;
    // "->" separates the inputs from the three expected seats.
    EXPECT_EQ(token, "->");
    for (auto& s : c.expected) {
      in >> token;
      s = FromBits(token);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

ICSSeatDecision::Inputs InputsOf(const SeatCase& c) {
  ICSSeatDecision::Inputs in;
  for (int k = 0; k < 7; ++k) in.profiles[k] = c.profiles[k];
  in.detected = c.detected;
  in.thresholdFactors = c.thr;
  in.rLo = c.rLo;
  in.rHi = c.rHi;
  in.delimitationBin = c.B;
  in.radarPos = c.radarPos;
  in.seatThreshold = c.T;
  // held points into the SeatCase, so the Inputs must not outlive c. Each one is used within the
  // same loop iteration.
  in.held = c.hasHeld ? &c.held : nullptr;
  return in;
}

// NaN marks an empty seat and never equals itself, so two empty seats must be matched explicitly.
bool SameSeat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

// Every branch of the decision (first, second and third pair, the middle seat in both layouts, the
// back check, the side pair, the level choice, the carry-over) against the numpy decision.
TEST(ICSSeatDecision, AgreesWithTheReferenceOnEveryBranch) {
  const auto cases = LoadCases();
  ASSERT_GT(cases.size(), 50u) << "tests/data/ics/seat_cases.txt missing or short";
  ICSSeatDecision decision;  // one object for all cases: nothing may carry over
  int withSeat = 0;
  for (const auto& c : cases) {
    const auto result = decision.Decide(InputsOf(c));
    for (int s = 0; s < 3; ++s)
      EXPECT_TRUE(SameSeat(result[s], c.expected[s]))
          << c.name << " seat " << s << ": " << result[s] << " expected " << c.expected[s];
    // Counts the cases where the decision placed at least one seat. The check below keeps the data
    // from passing on empty seats alone.
    withSeat += !std::isnan(result[0]) || !std::isnan(result[1]) || !std::isnan(result[2]);
  }
  EXPECT_GT(withSeat, static_cast<int>(cases.size()) / 4);
}

TEST(ICSSeatDecision, Operations) {
  const std::vector<float> a{1, 4, 2}, b{2, 1, 8};
  // The per-element ratios a / b are 0.5, 4 and 0.25, so index 1 is the maximum, and the value
  // returned equals the plain ratio 4.
  const auto [index, value] = ICSSeatDecision::getMaxDiffRatioIndexLog(a, b);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(value, 4.0f);

  const std::vector<float> p{3, 7, 7, 1};
  // The equal maxima at indices 1 and 2 resolve to the first.
  EXPECT_EQ(ICSSeatDecision::getMaxIndex(p), std::make_pair(1, 7.0f));
  EXPECT_EQ(ICSSeatDecision::getMaxIndexInRange(p, 2, 3), std::make_pair(2, 7.0f));
  // With the end before the start, the result is the start index with its value rather than an
  // error.
  EXPECT_EQ(ICSSeatDecision::getMaxIndexInRange(p, 3, 1), std::make_pair(3, 1.0f));  // empty range

  // 10 × log10(0.2) is about -7 dB, whose magnitude is below 10. For 20 it is about 13 dB, which
  // is above 10. NaN makes the comparison false.
  EXPECT_TRUE(ICSSeatDecision::isAbsDbBelow(0.2f, 10.0f));    // -7 dB
  EXPECT_FALSE(ICSSeatDecision::isAbsDbBelow(20.0f, 10.0f));  // 13 dB
  EXPECT_FALSE(ICSSeatDecision::isAbsDbBelow(kNaN, 10.0f));

  EXPECT_TRUE(ICSSeatDecision::isempty(kNaN));
  EXPECT_FALSE(ICSSeatDecision::isempty(0.0f));
}

TEST(ICSSeatDecision, ErrorTexts) {
  const std::vector<float> three{1, 2, 3}, two{1, 2};
  std::vector<float> out;
  // A call that throws anything other than FlowProcessError is not caught here and fails the test
  // through gtest.
  const auto expectText = [](auto&& call, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << "no error for " << text;
    } catch (const FlowProcessError& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  expectText([&] { ICSSeatDecision::isempty(-1.0f); }, "isempty: val must be different from -1");
  expectText([&] { ICSSeatDecision::Divide(three, two, out); }, "operator/: vectors must be of same size");
  expectText([&] { ICSSeatDecision::getMaxDiffRatioIndexLog(three, two); },
             "getMaxDiffIndex: vectors must be of same size");
}

// Flat profiles: no beam detects, no profile has a peak.
TEST(ICSSeatDecision, NothingToSeeGivesThreeEmptySeats) {
  const int rows = 48;
  // Profiles flat at 1, with threshold factors of 4 and a seat threshold of 2, leave no peak and
  // no detection. Each RadarPos gets a fresh decision.
  std::vector<float> flat(rows, 1.0f), thr(rows, 4.0f);
  ICSSeatDecision::Inputs in;
  for (auto& p : in.profiles) p = flat;
  in.thresholdFactors = thr;
  in.rLo = 2;
  in.rHi = 45;
  in.delimitationBin = 25;
  in.seatThreshold = 2.0f;
  for (int radarPos : {0, 1}) {
    in.radarPos = radarPos;
    ICSSeatDecision decision;
    const auto seats = decision.Decide(in);
    for (float s : seats) EXPECT_TRUE(std::isnan(s));
  }
}

// Two peaks of equal power: the strongest is the lower bin. Beam 1 far above beam 2 in the window
// gives seat 0 at beam 1's strongest peak.
TEST(ICSSeatDecision, EqualPeaksTakeTheLowerBin) {
  const int rows = 48;
  std::vector<float> base(rows, 1.0f), thr(rows, 4.0f);
  std::vector<float> beam1 = base;
  beam1[10] = 100.0f;
  beam1[30] = 100.0f;
  ICSSeatDecision::Inputs in;
  for (auto& p : in.profiles) p = base;
  in.profiles[1] = beam1;
  // Only beam 1 is flagged as detected. Its two equal peaks lie at bins 10 and 30, on either side
  // of B = 25.
  in.detected[1] = true;
  in.thresholdFactors = thr;
  in.rLo = 2;
  in.rHi = 45;
  in.delimitationBin = 25;
  in.seatThreshold = 2.0f;
  ICSSeatDecision decision;
  const auto seats = decision.Decide(in);
  EXPECT_EQ(seats[0], 10.0f);
  EXPECT_TRUE(std::isnan(seats[2]));
}

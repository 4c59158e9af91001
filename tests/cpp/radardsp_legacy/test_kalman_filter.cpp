// The tracker's Kalman filter and edge cost against a float32 numpy reference
// (tests/data/tracker/make_kalman_reference.py), plus the fixed cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Nodes/RadarDSP_Legacy/KalmanFilter.hpp"
#include "Nodes/RadarDSP_Legacy/TrellisModule.hpp"

namespace {

// One line of the reference file: a kind word, then the input numbers, then "->" and the expected
// outputs.
struct ReferenceCase {
  std::string kind;
  std::vector<double> in;
  std::vector<double> out;
};

// Each line is split on whitespace: the first token is the kind, numbers before "->" go to in and
// numbers after it go to out. A file that cannot be opened yields an empty list, which the size
// assertion in the test catches. std::stod throws on a token that is not a number.
std::vector<ReferenceCase> LoadReference() {
  std::ifstream file(std::string(CORVANE_TEST_DATA_DIR) + "/tracker/kalman_reference.txt");
  std::vector<ReferenceCase> cases;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream s(line);
    ReferenceCase c;
    s >> c.kind;
    std::string token;
    bool output = false;
    while (s >> token) {
      if (token == "->") {
        output = true;
        continue;
      }
      (output ? c.out : c.in).push_back(std::stod(token));
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// Within 1e-5 relative to the largest magnitude of the expected vector.
void ExpectClose(const float* actual, const double* expected, std::size_t n, const std::string& what) {
  // The tiny floor keeps scale positive, so an all-zero expected vector demands a near-exact
  // match. For expected {2, -8, 0.5} the scale is 8, so every element may differ by at most 8e-5.
  double scale = 1e-30;
  for (std::size_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(expected[i]));
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_LE(std::fabs(actual[i] - expected[i]), 1e-5 * scale)
        << what << " [" << i << "] " << actual[i] << " vs " << expected[i];
}

// Fills row m of a 3x3 table, narrowing each double to float.
void SetRow3(FixedTable<float, 3, 3>& t, uint32_t m, const double* v) {
  for (int i = 0; i < 3; ++i) t[m][i] = static_cast<float>(v[i]);
}

// Reads range, speed and their two variances from four consecutive values. With withResolution it
// also reads the two resolutions from the next two, so one call consumes 4 or 6 inputs.
KalmanMeasurement Measurement(const double* v, bool withResolution) {
  KalmanMeasurement m;
  m.range = static_cast<float>(v[0]);
  m.speed = static_cast<float>(v[1]);
  m.rangeVariance = static_cast<float>(v[2]);
  m.speedVariance = static_cast<float>(v[3]);
  if (withResolution) {
    m.rangeResolution = static_cast<float>(v[4]);
    m.speedResolution = static_cast<float>(v[5]);
  }
  return m;
}

}  // namespace

// Each kind lays out its inputs at fixed offsets in its reference line. The model index m is fixed
// at 1 for predict and 2 for update, and read from in[0] for the gate kinds.
TEST(KalmanReference, matches_numpy_float32_reference) {
  const auto cases = LoadReference();
  // Requiring at least 200 cases catches a missing or truncated file, which LoadReference returns
  // as empty or short.
  ASSERT_GE(cases.size(), 200u) << "reference file missing or short";
  std::size_t checked = 0;
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const ReferenceCase& c = cases[index];
    const std::string what = c.kind + " #" + std::to_string(index);
    const double* in = c.in.data();
    KalmanFilter k;
    if (c.kind == "predict") {
      const uint32_t m = 1;
      k.K_vr[m][0] = static_cast<float>(in[0]);
      k.K_vr[m][1] = static_cast<float>(in[1]);
      k.K_ar[m][0] = static_cast<float>(in[2]);
      k.K_ar[m][1] = static_cast<float>(in[3]);
      k.K_SigmaQ2[m] = static_cast<float>(in[4]);
      // DecayFactors runs before TransitionAndNoise so that F and Q are built with the factors for
      // in[5] frames without detection.
      k.DecayFactors(m, static_cast<int32_t>(in[5]));
      float F[9], Q[9], x[3], P[9], xo[3], Po[9];
      k.TransitionAndNoise(static_cast<float>(in[6]), m, F, Q);
      for (int i = 0; i < 3; ++i) x[i] = static_cast<float>(in[7 + i]);
      for (int i = 0; i < 9; ++i) P[i] = static_cast<float>(in[10 + i]);
      KalmanFilter::Predict(x, P, F, Q, xo, Po);
      ExpectClose(xo, c.out.data(), 3, what + " state");
      ExpectClose(Po, c.out.data() + 3, 9, what + " covariance");
    } else if (c.kind == "inverse") {
      float S[4], Si[4];
      for (int i = 0; i < 4; ++i) S[i] = static_cast<float>(in[i]);
      ASSERT_TRUE(KalmanFilter::InverseInnovation(S, Si)) << what;
      ExpectClose(Si, c.out.data(), 4, what);
    } else if (c.kind == "update") {
      const uint32_t m = 2;
      k.K_Rk[m][0] = static_cast<float>(in[0]);
      k.K_Rk[m][1] = static_cast<float>(in[1]);
      const KalmanMeasurement meas = Measurement(in + 2, false);
      float x[3], P[9], xo[3], Po[9];
      for (int i = 0; i < 3; ++i) x[i] = static_cast<float>(in[6 + i]);
      for (int i = 0; i < 9; ++i) P[i] = static_cast<float>(in[9 + i]);
      // ASSERT stops the test at the first case whose update reports failure, so later cases do
      // not run on a broken filter.
      ASSERT_TRUE(k.Update(meas, m, x, P, xo, Po)) << what;
      ExpectClose(xo, c.out.data(), 3, what + " state");
      ExpectClose(Po, c.out.data() + 3, 9, what + " covariance");
    } else if (c.kind == "gate") {
      const uint32_t m = static_cast<uint32_t>(in[0]);
      SetRow3(k.K_range_1D, m, in + 1);
      SetRow3(k.K_speed_1D, m, in + 4);
      const KalmanMeasurement meas = Measurement(in + 7, true);
      const float pred[3] = {static_cast<float>(in[13]), static_cast<float>(in[14]), static_cast<float>(in[15])};
      float d2[2] = {0, 0}, g2[2] = {0, 0};
      // Gate receives the predicted state, a best-node range and speed from in[16] and in[17], and
      // the measurement. The pass flag in out[0] is compared first; distances and gates are
      // compared only when it passes.
      const bool pass = k.Gate(static_cast<float>(in[18]), pred, static_cast<float>(in[16]), static_cast<float>(in[17]),
                               meas, m, d2, g2);
      ASSERT_EQ(pass, c.out[0] != 0.0) << what;
      if (pass) {
        ExpectClose(d2, c.out.data() + 1, 2, what + " d2");
        ExpectClose(g2, c.out.data() + 3, 2, what + " gates");
      }
    } else if (c.kind == "gatepair") {
      const uint32_t m = static_cast<uint32_t>(in[0]);
      SetRow3(k.K_range_1D, m, in + 1);
      SetRow3(k.K_speed_1D, m, in + 4);
      const KalmanMeasurement a = Measurement(in + 7, false);
      const KalmanMeasurement cl = Measurement(in + 11, true);
      float d2[2] = {0, 0}, g2[2] = {0, 0};
      const bool pass = k.GatePair(static_cast<float>(in[17]), a, cl, m, d2, g2);
      ASSERT_EQ(pass, c.out[0] != 0.0) << what;
      // Only the distances are compared for a pair; g2 is not checked.
      if (pass) ExpectClose(d2, c.out.data() + 1, 2, what + " d2");
    } else if (c.kind == "edge") {
      float cost, llr;
      EdgeCostFrom(static_cast<float>(in[0]), static_cast<float>(in[1]), static_cast<float>(in[2]),
                   static_cast<float>(in[3]), cost, llr);
      const float got[2] = {cost, llr};
      ExpectClose(got, c.out.data(), 2, what);
    } else if (c.kind == "missed") {
      // in[5] holds how many competing distances follow, at most two given the size of the array.
      const std::size_t n = static_cast<std::size_t>(in[5]);
      float competing[2];
      for (std::size_t i = 0; i < n; ++i) competing[i] = static_cast<float>(in[6 + i]);
      const float u = MissedDistance(static_cast<float>(in[0]), competing, n, static_cast<float>(in[1]));
      float cost, llr;
      EdgeCostFrom(u, static_cast<float>(in[2]), static_cast<float>(in[3]), static_cast<float>(in[4]), cost, llr);
      const float got[2] = {cost, llr};
      ExpectClose(got, c.out.data(), 2, what);
    } else {
      // An unknown kind is reported, and it is left out of checked, so the final count also fails.
      ADD_FAILURE() << "unknown case " << c.kind;
      continue;
    }
    ++checked;
  }
  // Every case in the file must reach one of the checkers above.
  EXPECT_EQ(checked, cases.size());
}

// Starting at 0.1 m with speed -2 and a step of 0.1, the prediction crosses zero range. It is
// mirrored: the range stays near 0.1, the distance from 0.1 - 0.2 back to zero, and the speed
// flips to +2. From a zero covariance every predicted entry is non-negative.
TEST(KalmanFilterTest, prediction_through_zero_range_is_mirrored) {
  KalmanFilter k;
  k.K_vr[0][0] = 1.0f;
  k.K_vr[0][1] = 1.0f;
  k.DecayFactors(0, 0);
  float F[9], Q[9];
  k.TransitionAndNoise(0.1f, 0, F, Q);
  const float x[3] = {0.1f, -2.0f, 0.0f};
  const float P[9] = {};
  float xo[3], Po[9];
  KalmanFilter::Predict(x, P, F, Q, xo, Po);
  EXPECT_NEAR(xo[0], 0.1f, 1e-6f);
  EXPECT_FLOAT_EQ(xo[1], 2.0f);
  for (float v : Po) EXPECT_GE(v, 0.0f);
}

// Diagonal matrices invert element by element: 4 gives 0.25 and 0.25 gives 4. For 4e7 the exact
// inverse 2.5e-8 comes back as 1e-6, the floor on the inverse. Off-diagonal entries stay zero.
TEST(KalmanFilterTest, inverse_innovation_of_diagonals_with_its_floor) {
  struct Case {
    float s0, s1, i0, i1;
  };
  const Case cases[] = {{4.0f, 0.25f, 0.25f, 4.0f}, {4e7f, 1.0f, 1e-6f, 1.0f}};
  for (const Case& c : cases) {
    const float S[4] = {c.s0, 0.0f, 0.0f, c.s1};
    float Si[4];
    ASSERT_TRUE(KalmanFilter::InverseInnovation(S, Si));
    EXPECT_FLOAT_EQ(Si[0], c.i0);
    EXPECT_FLOAT_EQ(Si[3], c.i1);
    EXPECT_FLOAT_EQ(Si[1], 0.0f);
    EXPECT_FLOAT_EQ(Si[2], 0.0f);
  }
}

// A zero R with a zero P gives a zero S, and a NaN in P gives a non-finite S. In both cases Update
// returns false and outputs the prediction unchanged. InverseInnovation also rejects an all-zero
// matrix and one with an infinite entry.
TEST(KalmanFilterTest, singular_or_non_finite_innovation_keeps_the_prediction) {
  KalmanFilter k;  // K_Rk all zero: R = 0
  const float x[3] = {2.0f, 0.5f, 0.0f};
  const float singular[9] = {};  // S = 0
  const float nan = std::nanf("");
  const float notFinite[9] = {nan, 0, 0, 0, 1, 0, 0, 0, 1};
  KalmanMeasurement m;
  m.range = 2.2f;
  m.speed = 0.4f;
  for (const float* P : {singular, notFinite}) {
    float xo[3], Po[9];
    EXPECT_FALSE(k.Update(m, 0, x, P, xo, Po));
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(std::isfinite(xo[i]));
      EXPECT_EQ(xo[i], x[i]);
    }
  }
  const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const float infinite[4] = {INFINITY, 0.0f, 0.0f, 1.0f};
  float Si[4];
  EXPECT_FALSE(KalmanFilter::InverseInnovation(zero, Si));
  EXPECT_FALSE(KalmanFilter::InverseInnovation(infinite, Si));
}

// A default filter has every gate constant zero, so the normalised distance is 0/0. Gate and
// GatePair fail, and Gate leaves d2 as it was.
TEST(KalmanFilterTest, non_finite_distance_fails_the_gate) {
  KalmanFilter k;  // every gate bound 0: the normalising variance is 0
  KalmanMeasurement m;
  m.range = 2.0f;
  m.speed = 0.5f;
  const float pred[3] = {2.0f, 0.5f, 0.0f};
  float d2[2] = {-1.0f, -1.0f}, g2[2] = {-1.0f, -1.0f};
  EXPECT_FALSE(k.Gate(0.1f, pred, 2.0f, 0.5f, m, 2, d2, g2));  // 0 / 0
  EXPECT_EQ(d2[0], -1.0f);
  EXPECT_FALSE(k.GatePair(0.1f, m, m, 0, d2, g2));
}

// With every gate constant set to 1, modes 0 and 2 differ only in whether the best node counts.
// d2[0] is zero because the measurement equals the prediction.
TEST(KalmanFilterTest, walking_mode_gates_on_the_prediction_only) {
  KalmanFilter k;
  for (uint32_t m = 0; m < 3; ++m) {
    k.K_range_1D[m][0] = 1.0f;
    k.K_range_1D[m][1] = 1.0f;
    k.K_range_1D[m][2] = 1.0f;
    k.K_speed_1D[m][0] = 1.0f;
    k.K_speed_1D[m][1] = 1.0f;
    k.K_speed_1D[m][2] = 1.0f;
  }
  KalmanMeasurement c;
  c.range = 2.0f;
  c.speed = 1.0f;
  c.rangeResolution = 1.0f;
  c.speedResolution = 1.0f;
  const float pred[3] = {2.0f, 1.0f, 0.0f};
  float d2[2], g2[2];
  // The best node lies 3 m away: too far for the still modes, irrelevant when walking.
  EXPECT_FALSE(k.Gate(0.1f, pred, 5.0f, 1.0f, c, 0, d2, g2));
  EXPECT_TRUE(k.Gate(0.1f, pred, 5.0f, 1.0f, c, 2, d2, g2));
  EXPECT_EQ(d2[0], 0.0f);
}

// With a velocity decay of 0.5, three frames without detection give 0.5^3 = 0.125. With the
// acceleration constants zero, that factor stays 0 for both counts.
TEST(KalmanFilterTest, decay_factors_follow_the_frames_without_detection) {
  KalmanFilter k;
  k.K_vr[1][0] = 1.0f;
  k.K_vr[1][1] = 0.5f;
  k.K_ar[1][0] = 0.0f;  // disabled acceleration with a decay of 0
  k.K_ar[1][1] = 0.0f;
  k.DecayFactors(1, 3);
  EXPECT_FLOAT_EQ(k.velocityFactor[1], 0.125f);
  EXPECT_EQ(k.accelerationFactor[1], 0.0f);
  k.DecayFactors(1, -1);  // never a negative power: 0^-1 would make the prediction NaN
  EXPECT_FLOAT_EQ(k.velocityFactor[1], 1.0f);
  EXPECT_EQ(k.accelerationFactor[1], 0.0f);
}

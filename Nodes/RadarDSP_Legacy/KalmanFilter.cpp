/*
 * Gates and filters cluster measurements with a three-state Kalman filter (range, radial speed,
 * acceleration) tuned per mode from tables looked up by mode. MeasurementOf turns a Cluster into
 * its range, speed, their variances and the map's resolutions; the Cluster overloads of Gate,
 * GatePair and Update only pass through it. DecayFactors must set a mode's factors before
 * TransitionAndNoise reads them. The result feeds Predict, Gate or GatePair test a measurement
 * against it, and Update folds one in. Failures return false and leave the outputs unwritten or at
 * the prediction; TransitionAndNoise throws for a mode of 3 or more.
 */
#include "Nodes/RadarDSP_Legacy/KalmanFilter.hpp"

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>

#include "Common/Log.hpp"

namespace {

bool AllFinite(const float* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Normalising variance of one gate: the measurement variance kept within the table's bounds.
float GateVariance(float resolution, const FixedTable<float, 3, 3>::Row& k, float variance) {
  const float lo = resolution * k[1];
  const float hi = resolution * k[2];
  // Example: resolution 0.2, k[1] = 1 and k[2] = 5 keep the variance within 0.04 .. 1.0, so a
  // variance of 2.5 becomes 1.0.
  return std::min(hi * hi, std::max(lo * lo, variance));
}

}  // namespace

KalmanMeasurement MeasurementOf(const Cluster& c) {
  const Cluster& m = c;
  KalmanMeasurement out;
  out.range = m.range;
  out.speed = m.GetRadialSpeed();
  out.rangeVariance = m.rangeVariance;
  out.speedVariance = m.GetSpeedVariance();
  // Without a config the resolutions keep KalmanMeasurement's defaults, and GateVariance bounds
  // the variances by those.
  if (m.config != nullptr) {
    out.rangeResolution = m.config->GetRangeResolution();
    out.speedResolution = m.config->GetSpeedResolution();
  }
  return out;
}

bool KalmanFilter::Gate(float dt, const float predicted[3], float bestRange, float bestSpeed,
                        const KalmanMeasurement& c, uint32_t mode, float d2[2], float gate2[2]) const {
  // Each mode's row holds the gate in standard deviations (index 0) and the lower and upper bounds
  // of the standard deviation as multiples of the resolution (indices 1 and 2).
  const auto& K = K_range_1D.at(mode);
  const auto& S = K_speed_1D.at(mode);
  const bool walking = mode == 2;

  const float varR = GateVariance(c.rangeResolution, K, c.rangeVariance);
  const float dr = c.range - predicted[0];
  const float e1r = dr * dr;
  float er = e1r;
  // Outside mode 2, the residual against the best track's extrapolation counts too, and the larger
  // squared residual must pass. A measurement must then fit both the prediction and that
  // extrapolation.
  if (!walking) {
    const float db = c.range - (bestRange + bestSpeed * dt);
    er = std::max(e1r, db * db);
  }
  const float testR = er / varR;
  // A zero variance gives an infinite or NaN ratio, and either one fails the gate.
  if (!std::isfinite(testR) || testR > K[0] * K[0]) return false;

  const float varV = GateVariance(c.speedResolution, S, c.speedVariance);
  const float dv = c.speed - predicted[1];
  const float e1v = dv * dv;
  float ev = e1v;
  if (!walking) {
    const float db = c.speed - bestSpeed;
    ev = std::max(e1v, db * db);
  }
  const float testV = ev / varV;
  if (!std::isfinite(testV) || testV > S[0] * S[0]) return false;

  // The reported distances are to the prediction alone, not the larger values tested above.
  const float outR = e1r / varR;
  const float outV = e1v / varV;
  if (!std::isfinite(outR) || !std::isfinite(outV)) return false;
  d2[0] = outR;
  d2[1] = outV;
  gate2[0] = K[0] * K[0];
  gate2[1] = S[0] * S[0];
  return true;
}

bool KalmanFilter::Gate(float dt, const float predicted[3], float bestRange, float bestSpeed, const Cluster& c,
                        uint32_t mode, float d2[2], float gate2[2]) const {
  return Gate(dt, predicted, bestRange, bestSpeed, MeasurementOf(c), mode, d2, gate2);
}

bool KalmanFilter::GatePair(float dt, const KalmanMeasurement& a, const KalmanMeasurement& c, uint32_t mode,
                            float d2[2], float gate2[2]) const {
  const auto& K = K_range_1D.at(mode);
  const auto& S = K_speed_1D.at(mode);

  const float varR = GateVariance(c.rangeResolution, K, a.rangeVariance + c.rangeVariance);
  // e1 carries a forward by dt and e2 carries c back by dt; fabs folds an extrapolation through
  // zero range to the positive side. Their mean square is tested against the summed variances of
  // both measurements.
  const float e1 = c.range - std::fabs(a.speed * dt + a.range);
  const float e2 = a.range - std::fabs(c.range - c.speed * dt);
  const float d2r = (e1 * e1 + e2 * e2) / (2.0f * varR);
  // d2[0] and gate2[0] are written even when the range test fails; the speed outputs are written
  // only once it passes.
  d2[0] = d2r;
  gate2[0] = K[0] * K[0];
  if (!std::isfinite(d2r) || d2r > K[0] * K[0]) return false;

  const float varV = GateVariance(c.speedResolution, S, a.speedVariance + c.speedVariance);
  const float dv = c.speed - a.speed;
  const float d2v = dv * dv / varV;
  d2[1] = d2v;
  gate2[1] = S[0] * S[0];
  return std::isfinite(d2v) && d2v <= S[0] * S[0];
}

bool KalmanFilter::GatePair(float dt, const Cluster& a, const Cluster& c, uint32_t mode, float d2[2],
                            float gate2[2]) const {
  return GatePair(dt, MeasurementOf(a), MeasurementOf(c), mode, d2, gate2);
}

void KalmanFilter::DecayFactors(uint32_t mode, int32_t n) {
  const auto& v = K_vr.at(mode);
  const auto& a = K_ar.at(mode);
  // A node cannot have gone a negative number of frames without detection; a decay factor of 0
  // raised to a negative power would turn the prediction into NaN.
  const float nf = static_cast<float>(n < 0 ? 0 : n);
  // Example: v = {1.0, 0.9} after n = 2 frames gives 0.81; n = 0 gives v[0] itself.
  velocityFactor[mode] = v[0] * std::pow(v[1], nf);
  accelerationFactor[mode] = a[0] * std::pow(a[1], nf);
}

void KalmanFilter::TransitionAndNoise(float dt, uint32_t mode, float F[9], float Q[9]) const {
  if (mode >= 3) throw std::out_of_range("invalid vector subscript");
  const float kv = velocityFactor[mode];
  const float ka = accelerationFactor[mode];
  const float q = K_SigmaQ2.at(mode);
  const float dt2 = dt * dt;
  const float dt3 = dt2 * dt;
  const float dt4 = dt3 * dt;
  // Row-major constant-acceleration transition, with the velocity terms scaled by kv and the
  // acceleration terms by ka.
  const float F_[9] = {1.0f, kv * dt, 0.5f * ka * dt2, 0.0f, kv, ka * dt, 0.0f, 0.0f, ka};
  const float q2 = q * q;
  // White-acceleration noise scaled by q squared; with dt = 0.1 its diagonal is q² times 2.5e-5,
  // 0.01 and 1.
  const float Q_[9] = {dt4 / 4.0f, dt3 / 2.0f, dt2 / 2.0f, dt3 / 2.0f, dt2, dt, dt2 / 2.0f, dt, 1.0f};
  for (int i = 0; i < 9; ++i) {
    F[i] = F_[i];
    Q[i] = q2 * Q_[i];
  }
}

void KalmanFilter::Predict(const float x[3], const float P[9], const float F[9], const float Q[9], float xOut[3],
                           float POut[9]) {
  float xn[3];
  for (int i = 0; i < 3; ++i) xn[i] = F[3 * i] * x[0] + F[3 * i + 1] * x[1] + F[3 * i + 2] * x[2];
  float FP[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) FP[3 * i + j] = F[3 * i] * P[j] + F[3 * i + 1] * P[3 + j] + F[3 * i + 2] * P[6 + j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const float v = FP[3 * i] * F[3 * j] + FP[3 * i + 1] * F[3 * j + 1] + FP[3 * i + 2] * F[3 * j + 2] + Q[3 * i + j];
      POut[3 * i + j] = v < 0.0f ? 0.0f : v;
    }
  // A range through zero is mirrored: the target is on the other side, moving the other way.
  if (xn[0] <= 0.0f) {
    xn[0] = -xn[0];
    xn[1] = -xn[1];
  }
  for (int i = 0; i < 3; ++i) xOut[i] = xn[i];
}

bool KalmanFilter::InverseInnovation(const float S[4], float SInverse[4]) {
  if (!AllFinite(S, 4)) return false;
  Eigen::Matrix2f m;
  m << S[0], S[1], S[2], S[3];
  // A 2 x 2 inverse through the SVD: V diag(1/sigma) U^T.
  Eigen::JacobiSVD<Eigen::Matrix2f> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Vector2f sigma = svd.singularValues();
  Eigen::Vector2f inv;
  for (int i = 0; i < 2; ++i) {
    const float r = 1.0f / sigma(i);
    // A zero, negative or NaN singular value, or one whose reciprocal overflows, means no inverse.
    if (!(sigma(i) > 0.0f) || !std::isfinite(r)) return false;
    // Reciprocals below 1e-6 are raised to 1e-6, so singular values above 1e6 act as 1e6.
    inv(i) = std::max(r, 1e-6f);
  }
  const Eigen::Matrix2f result = svd.matrixV() * inv.asDiagonal() * svd.matrixU().transpose();
  SInverse[0] = result(0, 0);
  SInverse[1] = result(0, 1);
  SInverse[2] = result(1, 0);
  SInverse[3] = result(1, 1);
  return AllFinite(SInverse, 4);
}

bool KalmanFilter::Update(const KalmanMeasurement& c, uint32_t mode, const float xPred[3], const float PPred[9],
                          float xOut[3], float POut[9]) const {
  const auto& rk = K_Rk.at(mode);
  // Per mode, K_Rk scales the cluster's own variances into the measurement noise R.
  const float R0 = rk[0] * c.rangeVariance;
  const float R1 = rk[1] * c.speedVariance;
  const float y[2] = {c.range - xPred[0], c.speed - xPred[1]};
  // S = H P H^T + R: the upper-left 2 x 2 block of P plus R.
  const float S[4] = {PPred[0] + R0, PPred[1], PPred[3], PPred[4] + R1};
  float Si[4];
  // On a non-finite residual or a singular S the prediction passes through unchanged and false is
  // returned. The outputs are therefore usable either way.
  if (!AllFinite(y, 2) || !InverseInnovation(S, Si)) {
    for (int i = 0; i < 3; ++i) xOut[i] = xPred[i];
    for (int i = 0; i < 9; ++i) POut[i] = PPred[i];
    CVLOG(Quillon::LogLevel::Debug) << "KalmanFilter: innovation covariance not invertible, prediction kept";
    return false;
  }
  // K = P H^T S^-1 (3 x 2); P H^T is the first two columns of P.
  float K[6];
  for (int i = 0; i < 3; ++i) {
    const float a = PPred[3 * i];
    const float b = PPred[3 * i + 1];
    K[2 * i] = a * Si[0] + b * Si[2];
    K[2 * i + 1] = a * Si[1] + b * Si[3];
  }
  float x[3];
  for (int i = 0; i < 3; ++i) x[i] = xPred[i] + K[2 * i] * y[0] + K[2 * i + 1] * y[1];
  // P = P - K S K^T
  float KS[6];
  for (int i = 0; i < 3; ++i) {
    KS[2 * i] = K[2 * i] * S[0] + K[2 * i + 1] * S[2];
    KS[2 * i + 1] = K[2 * i] * S[1] + K[2 * i + 1] * S[3];
  }
  float P[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const float v = PPred[3 * i + j] - (KS[2 * i] * K[2 * j] + KS[2 * i + 1] * K[2 * j + 1]);
      P[3 * i + j] = v < 0.0f ? 0.0f : v;
    }
  // A finite inverse can still give overflowing gains, so the result is checked before anything is
  // written out.
  if (!AllFinite(x, 3) || !AllFinite(P, 9)) {
    for (int i = 0; i < 3; ++i) xOut[i] = xPred[i];
    for (int i = 0; i < 9; ++i) POut[i] = PPred[i];
    CVLOG(Quillon::LogLevel::Debug) << "KalmanFilter: update not finite, prediction kept";
    return false;
  }
  for (int i = 0; i < 3; ++i) xOut[i] = x[i];
  for (int i = 0; i < 9; ++i) POut[i] = P[i];
  return true;
}

bool KalmanFilter::Update(const Cluster& c, uint32_t mode, const float xPred[3], const float PPred[9], float xOut[3],
                          float POut[9]) const {
  return Update(MeasurementOf(c), mode, xPred, PPred, xOut, POut);
}

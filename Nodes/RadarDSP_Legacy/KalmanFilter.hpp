#pragma once
// Three-state (range, radial speed, radial acceleration) Kalman filter of the trellis tracker:
// gates, decay of the motion coefficients, prediction and measurement update, in single precision.
#include <cstdint>
#include <vector>

#include "Nodes/RadarDSP_Legacy/TrackRecords.hpp"

// What the filter reads of one cluster.
struct KalmanMeasurement {
  float range = 0.0f;            // m
  float speed = 0.0f;            // radial speed, m/s
  float rangeVariance = 0.0f;    // m^2
  float speedVariance = 0.0f;    // (m/s)^2
  float rangeResolution = 0.0f;  // m
  float speedResolution = 0.0f;  // m/s
};
KalmanMeasurement MeasurementOf(const Cluster& c);

class KalmanFilter {
 public:
  // Per mode: absolute gate, then minimum and maximum normalising variance in resolution units.
  FixedTable<float, 3, 3> K_range_1D{};
  FixedTable<float, 3, 3> K_speed_1D{};
  FixedTable<float, 3, 2> K_vr{};  // per mode: enable, decay factor
  FixedTable<float, 3, 2> K_ar{};
  FixedTable<float, 3, 2> K_Rk{};  // per mode: range and speed measurement-variance multipliers
  std::vector<float> K_SigmaQ2{0.5f, 1.0f, 1.5f};
  float maxDiff = 0.0f;
  float H[2][3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}};
  float velocityFactor[3]{};
  float accelerationFactor[3]{};

  // Gate of a predicted state against a cluster; on success d2 and gate2 hold the normalised
  // squared distances and the squared gates. A non-finite distance fails.
  bool Gate(float dt, const float predicted[3], float bestRange, float bestSpeed, const KalmanMeasurement& c,
            uint32_t mode, float d2[2], float gate2[2]) const;
  bool Gate(float dt, const float predicted[3], float bestRange, float bestSpeed, const Cluster& c, uint32_t mode,
            float d2[2], float gate2[2]) const;
  // Gate of a new cluster against the earlier cluster of an unassociated track.
  bool GatePair(float dt, const KalmanMeasurement& earlier, const KalmanMeasurement& c, uint32_t mode, float d2[2],
                float gate2[2]) const;
  bool GatePair(float dt, const Cluster& earlier, const Cluster& c, uint32_t mode, float d2[2], float gate2[2]) const;

  void DecayFactors(uint32_t mode, int32_t framesWithoutDetection);
  void TransitionAndNoise(float dt, uint32_t mode, float F[9], float Q[9]) const;
  static void Predict(const float x[3], const float P[9], const float F[9], const float Q[9], float xOut[3],
                      float POut[9]);
  // Measurement update. A singular or non-finite innovation covariance keeps the prediction and
  // returns false.
  bool Update(const KalmanMeasurement& c, uint32_t mode, const float xPred[3], const float PPred[9], float xOut[3],
              float POut[9]) const;
  bool Update(const Cluster& c, uint32_t mode, const float xPred[3], const float PPred[9], float xOut[3],
              float POut[9]) const;
  // Inverse of a 2 x 2 innovation covariance through its singular values, each reciprocal at least
  // 1e-6. Returns false (out untouched) when a singular value is 0 or anything is not finite.
  static bool InverseInnovation(const float S[4], float SInverse[4]);
};

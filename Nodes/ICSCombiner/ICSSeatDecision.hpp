#pragma once
// The seat decision of the ICS combiner: once per radar frame, the range profiles of the seven
// receive beams, their detected flags and the previous frame's seats become three seat values.
// A seat value is a range-bin index held as a float, or a quiet NaN for an empty seat. Seats 0 and 2
// come from the contrast between pairs of beams, then from the side beams and the mean levels near
// the row boundary, then from the previous result; seat 1 from the strongest peak of beam 5.
//
// The decision keeps no state of its own; the scratch vectors are members only so that a frame
// allocates nothing once they have grown to the profile length.
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace Quillon::Corvane {

class ICSSeatDecision {
 public:
  static constexpr int kBeams = 7;
  using Seats = std::array<float, 3>;

  struct Inputs {
    std::array<std::span<const float>, kBeams> profiles;  // linear power, rows entries each
    std::array<bool, kBeams> detected{};
    std::span<const float> thresholdFactors;  // linear SNR factor per bin
    int32_t rLo = 0;                          // range window, both ends inclusive
    int32_t rHi = 0;
    int32_t delimitationBin = 0;  // B: front row below, back row from here
    int32_t radarPos = 0;
    float seatThreshold = 1.0f;   // T, linear
    const Seats* held = nullptr;  // the previous frame's seats, null before the first frame
  };

  Seats Decide(const Inputs& in);

  // The operations the decision is made of, open for tests.
  // True for NaN; -1 (a bin index never written) throws FlowProcessError.
  static bool isempty(float value);
  // Element-wise A / B into `out`; unequal sizes throw FlowProcessError.
  static void Divide(std::span<const float> a, std::span<const float> b, std::vector<float>& out);
  // First index of the largest max(A_i / B_i, B_i / A_i) and that ratio (linear).
  static std::pair<int32_t, float> getMaxDiffRatioIndexLog(std::span<const float> a, std::span<const float> b);
  // (first index of the maximum over [first, last], maximum); (first, P[first]) when last < first.
  static std::pair<int32_t, float> getMaxIndexInRange(std::span<const float> p, int32_t first, int32_t last);
  static std::pair<int32_t, float> getMaxIndex(std::span<const float> p);
  // limit > |10 log10 value|
  static bool isAbsDbBelow(float value, float limitDb);

 private:
  // Strict local maxima in [rLo, rHi] above the threshold factor, ascending, into peaks_.
  void getPeakIndices(std::span<const float> p, std::vector<int32_t>& peaks) const;
  float strongestOf(std::span<const float> p, std::span<const int32_t> bins) const;
  float getStrongestPeakIndex(std::span<const float> p);
  float getDominantPeakIndex(std::span<const float> a, std::span<const float> b, float x);
  float limitToRangeWindow(float seat) const;
  std::pair<float, float> checkPairOutsideWindow(float a, float b, std::span<const float> pa,
                                                 std::span<const float> pb) const;
  // The candidate of `p` for a seat whose held value lies in the front row while the strongest
  // peak lies in the back row: the front peak unless the back one is 2 dB stronger.
  float CarryOverCandidate(std::span<const float> p, float heldValue);

  const Inputs* in_ = nullptr;
  std::vector<int32_t> peaks_;
  std::vector<int32_t> split_;
  std::vector<float> g_, h_, rd_, ru_, rb_;
};

}  // namespace Quillon::Corvane

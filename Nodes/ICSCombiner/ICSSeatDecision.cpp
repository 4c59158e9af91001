/*
 * Decides once per call which of three seats hold a target, and at which range bin, from seven
 * beam range profiles, per-bin threshold factors, the range window, the row-boundary bin B and the
 * previous frame's seats. Decide runs a fixed cascade. Beam-pair dominance tests pick seats 0 and
 * 2, and beam 5's strongest peak is the middle candidate. The ratio spreads g_ and h_ gate that
 * candidate and may clear or replace the side seats. A final carry-over step falls back on the
 * held seats. Helpers read the inputs through in_, which Decide sets on entry and clears on
 * return.
 */
#include "Nodes/ICSCombiner/ICSSeatDecision.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <tuple>

#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Corvane {

namespace {

// Empty seats are NaN, and every comparison with NaN is false, so tests such as !(x > boundary)
// take the empty branch without a separate check.
constexpr float kEmpty = std::numeric_limits<float>::quiet_NaN();
// Boundary tests scan bins 17..B. When B is below 17 those ranges are empty, so Every yields true
// and Some yields false.
constexpr int32_t kLowBin = 17;  // lowest bin of the row-boundary tests

// Power ratio to dB: 0 gives -inf and a negative value gives NaN.
float Db(float linear) { return 10.0f * std::log10(linear); }

bool IsNumber(float seat) { return !ICSSeatDecision::isempty(seat); }

// 10^x > max(U / m, m / U)
bool Close(float u, float m, float limit) { return limit > std::max(u / m, m / u); }

// Some and Every scan the closed range first..last.
template <class Pred>
bool Some(int32_t first, int32_t last, Pred pred) {
  for (int32_t i = first; i <= last; ++i)
    if (pred(i)) return true;
  return false;
}

template <class Pred>
bool Every(int32_t first, int32_t last, Pred pred) {
  for (int32_t i = first; i <= last; ++i)
    if (!pred(i)) return false;
  return true;
}

// Divides by the caller's count, not the number of bins summed. Callers pass last - first + 1,
// e.g. bins 26..34 with count 9.
float Mean(std::span<const float> p, int32_t first, int32_t last, int32_t count) {
  float sum = 0.0f;
  for (int32_t i = first; i <= last; ++i) sum += p[i];
  return sum / static_cast<float>(count);
}

// Built once: c01, c03, c09, c19 and cm09 are the power ratios of 1, 3, 9, 19 and -9 dB.
struct Constants {
  float c01 = std::pow(10.0f, 0.1f);
  float c03 = std::pow(10.0f, 0.3f);
  float c19 = std::pow(10.0f, 1.9f);
  float c09 = std::pow(10.0f, 0.9f);
  float cm09 = std::pow(10.0f, -0.9f);
  float sixth = std::bit_cast<float>(0x3E2AAAABu);
};

const Constants& K() {
  static const Constants constants;
  return constants;
}

}  // namespace

bool ICSSeatDecision::isempty(float value) {
  // -1 is rejected as a seat value, so only NaN marks an empty seat.
  if (value == -1.0f) ThrowFlowProcessError("isempty: val must be different from -1");
  return std::isnan(value);
}

// out is resized rather than rebuilt, so the member buffers are reused across frames.
void ICSSeatDecision::Divide(std::span<const float> a, std::span<const float> b, std::vector<float>& out) {
  if (a.size() != b.size()) ThrowFlowProcessError("operator/: vectors must be of same size");
  out.resize(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] / b[i];
}

std::pair<int32_t, float> ICSSeatDecision::getMaxDiffRatioIndexLog(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) ThrowFlowProcessError("getMaxDiffIndex: vectors must be of same size");
  int32_t best = 0;
  float value = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    // The ratio is symmetric, so a fourfold excess of either vector scores the same. Strict >
    // keeps the first index on ties: ratios {2, 4, 4} give {1, 4}.
    const float ratio = std::max(a[i] / b[i], b[i] / a[i]);
    if (i == 0 || ratio > value) {
      best = static_cast<int32_t>(i);
      value = ratio;
    }
  }
  return {best, value};
}

std::pair<int32_t, float> ICSSeatDecision::getMaxIndexInRange(std::span<const float> p, int32_t first, int32_t last) {
  // Returns the first index of the maximum and needs first <= last inside p.
  int32_t best = first;
  for (int32_t i = first + 1; i <= last; ++i)
    if (p[i] > p[best]) best = i;
  return {best, p[best]};
}

std::pair<int32_t, float> ICSSeatDecision::getMaxIndex(std::span<const float> p) {
  return getMaxIndexInRange(p, 0, static_cast<int32_t>(p.size()) - 1);
}

bool ICSSeatDecision::isAbsDbBelow(float value, float limitDb) { return limitDb > std::fabs(Db(value)); }

void ICSSeatDecision::getPeakIndices(std::span<const float> p, std::vector<int32_t>& peaks) const {
  peaks.clear();
  const auto thr = in_->thresholdFactors;
  // A peak must beat both neighbours, so the range window must leave one bin free at each end of
  // p.
  for (int32_t i = in_->rLo; i <= in_->rHi; ++i)
    if (p[i] > p[i - 1] && p[i] > p[i + 1] && p[i] > thr[i]) peaks.push_back(i);
}

float ICSSeatDecision::strongestOf(std::span<const float> p, std::span<const int32_t> bins) const {
  if (bins.empty()) return kEmpty;
  // Returns the bin of the highest listed value as a float, or NaN for an empty list. Ties keep
  // the earlier bin.
  int32_t best = bins[0];
  for (int32_t bin : bins)
    if (p[bin] > p[best]) best = bin;
  return static_cast<float>(best);
}

float ICSSeatDecision::getStrongestPeakIndex(std::span<const float> p) {
  getPeakIndices(p, peaks_);
  return strongestOf(p, peaks_);
}

float ICSSeatDecision::getDominantPeakIndex(std::span<const float> a, std::span<const float> b, float x) {
  // One window bin with a/b > x suffices. The seat is then a's strongest peak, which is still NaN
  // when no peak clears the thresholds.
  for (int32_t i = in_->rLo; i <= in_->rHi; ++i)
    if (a[i] / b[i] > x) return getStrongestPeakIndex(a);
  return kEmpty;
}

float ICSSeatDecision::limitToRangeWindow(float seat) const {
  if (IsNumber(seat) && seat >= static_cast<float>(in_->rLo) && seat <= static_cast<float>(in_->rHi)) return seat;
  return kEmpty;
}

std::pair<float, float> ICSSeatDecision::checkPairOutsideWindow(float a, float b, std::span<const float> pa,
                                                                std::span<const float> pb) const {
  const auto [d, c] = getMaxDiffRatioIndexLog(pa, pb);
  // The pair is kept unless the largest ratio lies outside the window, exceeds the seat threshold,
  // and exactly one of a and b is set. A NaN ratio also keeps it.
  if ((d >= in_->rLo && d <= in_->rHi) || !(c > in_->seatThreshold) || IsNumber(a) == IsNumber(b)) return {a, b};
  const auto [e, aMax] = getMaxIndex(pa);
  const auto [f, bMax] = getMaxIndex(pb);
  const auto thr = in_->thresholdFactors;
  const int32_t boundary = in_->delimitationBin;
  const bool both = pa[e] > thr[e] && pb[f] > thr[f];
  const bool near = isAbsDbBelow(bMax / aMax, 10.0f);
  const bool front = e < boundary && f < boundary;
  const bool back = e > boundary && f > boundary;
  // Both global maxima above threshold, within 10 dB of each other and strictly on the same side
  // of B, clear both seats.
  if (both && near && (front || back)) return {kEmpty, kEmpty};
  return {a, b};
}

float ICSSeatDecision::CarryOverCandidate(std::span<const float> p, float heldValue) {
  const float strongest = getStrongestPeakIndex(p);
  const float boundary = static_cast<float>(in_->delimitationBin);
  // The split below runs only for a held frame whose value lies before B while this frame's
  // strongest peak lies behind B.
  if (in_->held == nullptr || !IsNumber(strongest) || !(strongest > boundary) || !IsNumber(heldValue) ||
      !(heldValue < boundary))
    return strongest;
  // peaks_ still holds the peak list of p.
  const int32_t b = in_->delimitationBin;
  const int32_t rows = static_cast<int32_t>(p.size());
  split_.clear();
  for (int32_t bin : peaks_)
    if (bin >= 0 && bin <= b - 1) split_.push_back(bin);
  const float front = strongestOf(p, split_);
  split_.clear();
  for (int32_t bin : peaks_)
    if (bin >= b && bin <= rows - 1) split_.push_back(bin);
  const float back = strongestOf(p, split_);
  // An empty part leaves a NaN difference: the back peak is taken.
  float difference = kEmpty;
  if (IsNumber(front) && IsNumber(back))
    difference = Db(p[static_cast<size_t>(front)]) - Db(p[static_cast<size_t>(back)]);
  // The overall strongest peak lies behind B, so the difference is at most 0 and the front peak is
  // taken whenever one exists.
  return difference < 2.0f ? front : back;
}

ICSSeatDecision::Seats ICSSeatDecision::Decide(const Inputs& in) {
  in_ = &in;
  const auto& P = in.profiles;
  const auto& D = in.detected;
  const int32_t rLo = in.rLo, rHi = in.rHi, B = in.delimitationBin;
  const float Bf = static_cast<float>(B);
  // All seven profiles are indexed up to P[0].size() - 1.
  const int32_t rows = static_cast<int32_t>(P[0].size());
  const float T = in.seatThreshold;
  // T2 is T lowered by 2 dB: T = 10 gives 10^0.8, about 6.31.
  const float T2 = std::pow(10.0f, (10.0f * std::log10(T) - 2.0f) / 10.0f);
  const bool hasHeld = in.held != nullptr;
  const float p0 = hasHeld ? (*in.held)[0] : kEmpty;
  const float p1 = hasHeld ? (*in.held)[1] : kEmpty;
  const float p2 = hasHeld ? (*in.held)[2] : kEmpty;
  const bool radarPosZero = in.radarPos == 0;

  // 1. Flags.
  const bool left = D[6] || D[0] || D[1];
  const bool right = D[4] || D[3] || D[2];
  const bool any = left || right;

  // 2. First pair.
  float s0 = kEmpty, s2 = kEmpty;
  {
    const float a = left ? getDominantPeakIndex(P[1], P[2], T) : kEmpty;
    const float b = right ? getDominantPeakIndex(P[2], P[1], T) : kEmpty;
    std::tie(s0, s2) = checkPairOutsideWindow(a, b, P[1], P[2]);
  }
  // 3. Second pair.
  if (isempty(s0) && isempty(s2) && any) {
    s0 = getDominantPeakIndex(P[1], P[3], T);
    s2 = getDominantPeakIndex(P[2], P[0], T);
    if (isempty(s0) && isempty(s2) && radarPosZero) {
      const float a = getDominantPeakIndex(P[0], P[2], T);
      const float b = getDominantPeakIndex(P[3], P[1], T);
      if (IsNumber(a) && isempty(b))
        std::tie(s0, s2) = checkPairOutsideWindow(a, b, P[0], P[2]);
      else if (IsNumber(b) && isempty(a))
        std::tie(s0, s2) = checkPairOutsideWindow(a, b, P[3], P[1]);
      else
        std::tie(s0, s2) = std::pair{a, b};
    }
    // Two seats from the second pair count as ambiguous and are both cleared.
    if (IsNumber(s0) && IsNumber(s2)) s0 = s2 = kEmpty;
  }
  // 4. Third pair.
  if (isempty(s0) && isempty(s2) && any) {
    s0 = getDominantPeakIndex(P[1], P[4], T);
    s2 = getDominantPeakIndex(P[4], P[1], T);
    if (isempty(s0) && isempty(s2)) {
      s0 = getDominantPeakIndex(P[6], P[2], T);
      s2 = getDominantPeakIndex(P[2], P[6], T);
    }
    // At most one seat is dropped here: s0 if it lies before B, otherwise s2 if it does.
    if (IsNumber(s0) && s0 < Bf)
      s0 = kEmpty;
    else if (IsNumber(s2) && s2 < Bf)
      s2 = kEmpty;
  }
  // 5. Back flag.
  const bool back = IsNumber(s0) && isempty(s2) && s0 >= Bf;

  // 6. Middle candidate.
  const float w = getStrongestPeakIndex(P[5]);
  const bool wNumber = IsNumber(w);
  const float U = wNumber ? P[5][static_cast<size_t>(w)] : kEmpty;
  // The layout decides the side: a nonzero layout needs w at or before B, and layout 0 needs w at
  // or after B. w equal to B qualifies in both.
  const bool midBack = wNumber && ((w <= Bf && !radarPosZero) || (w >= Bf && radarPosZero));

  // 7. Maxima of beams 2 and 1 in the window.
  const float m2 = getMaxIndexInRange(P[2], rLo, rHi).second;
  const float m1 = getMaxIndexInRange(P[1], rLo, rHi).second;

  // 8. Spread toward beam 5.
  g_.resize(rows);
  // The geometric mean of beam 5 over beams 6 and 4, bin by bin. Large values mean beam 5 stands
  // out.
  for (int32_t i = 0; i < rows; ++i) g_[i] = std::sqrt(P[5][i] / P[6][i] * P[5][i] / P[4][i]);

  // 9. Middle flags.
  bool wL = false, wR = false;
  // Without a held frame, or for layout 0, only this frame counts. Otherwise the tolerance follows
  // the held middle seat.
  if (!hasHeld || !wNumber || radarPosZero) {
    if (wNumber && !radarPosZero) {
      // U may also lie up to 1 dB below the side beam's window maximum.
      wL = U > m2 || Close(U, m2, K().c01);
      wR = U > m1 || Close(U, m1, K().c01);
    } else if (!midBack || !radarPosZero) {
      wL = wR = false;
    } else {
      const bool anyG = Some(0, rows - 1, [&](int32_t i) { return g_[i] > T; });
      wL = U > m2 && anyG;
      wR = U > m1 && anyG;
      if (IsNumber(s0) || IsNumber(s2)) {
        wL = wL && Every(B, rHi, [&](int32_t i) { return P[2][i] / P[0][i] < T; });
        wR = wR && Every(B, rHi, [&](int32_t i) { return P[3][i] / P[1][i] < T; });
      }
    }
  } else if (IsNumber(p1) || w <= Bf) {
    // A held middle seat together with w at or before B widens the tolerance from 1 dB to 3 dB.
    const float x = (IsNumber(p1) && w <= Bf) ? K().c03 : K().c01;
    wL = U > m2 || Close(U, m2, x);
    wR = U > m1 || Close(U, m1, x);
  } else {
    wL = U > m2;
    wR = U > m1;
  }

  // 10. Spread across the beams.
  h_.resize(rows);
  for (int32_t i = 0; i < rows; ++i) {
    const float p5 = P[5][i];
    // Each of the other six beams over beam 5. Low h_ means beam 5 is the loudest.
    const float product = P[6][i] / p5 * P[0][i] / p5 * P[1][i] / p5 * P[2][i] / p5 * P[3][i] / p5 * P[4][i] / p5;
    h_[i] = std::pow(product, K().sixth);
  }
  // 11.
  const bool flat = Every(kLowBin, B, [&](int32_t i) { return h_[i] < 10.0f; });

  // 12. Middle seat.
  bool e = false, backCheck = false;
  float s1 = kEmpty;
  // The middle seat needs U to match both side beams and h_ below 10 on bins 17..B.
  if (wL && wR && flat) {
    e = true;
    s1 = w;
    backCheck = midBack || (hasHeld && !radarPosZero && IsNumber(p1) && p1 < Bf);
  }

  // 13. Back check.
  bool Y = false;
  if (backCheck) {
    Divide(P[2], P[6], rd_);
    Divide(P[1], P[4], ru_);
    Divide(P[1], P[2], rb_);
    if (back) {
      // A back seat needs g_ above 19 dB somewhere in the window, and both side ratios above T
      // somewhere from B-5 on.
      Y = Some(rLo, rHi, [&](int32_t i) { return g_[i] > K().c19; }) &&
          Some(B - 5, rHi, [&](int32_t i) { return ru_[i] > T; }) &&
          Some(B - 5, rHi, [&](int32_t i) { return rd_[i] > T; });
    } else {
      const bool c1 = Some(kLowBin, B, [&](int32_t i) { return g_[i] > T; });
      const bool c2 = Every(kLowBin, B - 3, [&](int32_t i) { return isAbsDbBelow(rb_[i], 6.0f); });
      const bool c3 = Some(kLowBin, B - 3, [&](int32_t i) { return ru_[i] > T2; });
      const bool c4 = Some(kLowBin, B - 3, [&](int32_t i) { return rd_[i] > T2; });
      const float gMax = getMaxIndexInRange(g_, kLowBin, B).second;
      const float dMax = getMaxIndexInRange(rd_, kLowBin, B - 3).second;
      const float uMax = getMaxIndexInRange(ru_, kLowBin, B - 3).second;
      // Beam 5 must exceed T somewhere, beams 1 and 2 must stay within 6 dB, and either both side
      // ratios must pass T2 or one side ratio's maximum must exceed g_'s.
      Y = c1 && c2 && ((c3 && c4) || gMax < dMax || gMax < uMax);
    }
    if (Y) s0 = s2 = kEmpty;
  }

  // 14. Side contrast (a NaN difference keeps a flag).
  bool sideA = true, sideB = true;
  for (int32_t k = kLowBin; k <= B && (sideA || sideB); ++k) {
    // The loop stops early once both flags are lost.
    if (Db(P[3][k]) - Db(P[1][k]) > 10.0f) sideA = false;
    if (Db(P[0][k]) - Db(P[2][k]) > 10.0f) sideB = false;
  }

  // 15. Side pair.
  bool sidePair = false;
  // Only for a nonzero layout with the middle seat set and both side seats empty. Beams 0 and 3
  // then supply the side seats, clipped to the range window.
  if (any && Every(kLowBin, rHi, [&](int32_t k) { return isAbsDbBelow(h_[k], 10.0f); }) &&
      Every(kLowBin, rHi, [&](int32_t k) { return isAbsDbBelow(g_[k], 12.0f); }) && (sideA || sideB) && e &&
      isempty(s0) && isempty(s2) && !Y && !radarPosZero) {
    s0 = limitToRangeWindow(getStrongestPeakIndex(P[0]));
    s2 = limitToRangeWindow(getStrongestPeakIndex(P[3]));
    sidePair = true;
  }

  // 16. Level gate.
  const bool gate = any && (Some(kLowBin, B, [&](int32_t k) { return h_[k] < K().cm09; }) ||
                            Some(kLowBin, B, [&](int32_t k) { return g_[k] > K().c09; }));
  // 17. Level choice.
  if (gate && e && !Y && !sidePair && (isempty(s0) || isempty(s2)) && midBack) {
    // Means over bins 0..B+4: B = 30 averages 35 bins. The q values average the nine bins
    // B-4..B+4, so B+4 must lie inside the profile.
    const float a6 = Db(Mean(P[6], 0, B + 4, B + 5));
    const float a4 = Db(Mean(P[4], 0, B + 4, B + 5));
    const float q1 = Mean(P[1], B - 4, B + 4, 9);
    const float q2 = Mean(P[2], B - 4, B + 4, 9);
    const float q0 = Mean(P[0], B - 4, B + 4, 9);
    const float q3 = Mean(P[3], B - 4, B + 4, 9);
    // The louder of beams 6 and 4 picks the side: a louder beam 4 sets seat 2, otherwise beam 6
    // sets seat 0.
    if (a6 < a4) {
      s2 = limitToRangeWindow(getStrongestPeakIndex(P[4]));
      s0 = kEmpty;
    } else {
      s0 = limitToRangeWindow(getStrongestPeakIndex(P[6]));
      s2 = kEmpty;
    }
    // Within 3 dB a lone held side seat may override. Held seat 0 switches to beam 1, and held
    // seat 2 switches to beam 2 or 3, depending on levels around B. Equal levels change nothing.
    if (hasHeld && std::fabs(a6 - a4) < 3.0f) {
      if (a6 < a4 && isempty(p2) && IsNumber(p0)) {
        if (q1 > q2 || q0 > q3) {
          s0 = limitToRangeWindow(getStrongestPeakIndex(P[1]));
          s2 = kEmpty;
        }
      } else if (a6 > a4 && isempty(p0) && IsNumber(p2)) {
        if (q1 < q2) {
          s2 = limitToRangeWindow(getStrongestPeakIndex(P[2]));
          s0 = kEmpty;
        } else if (q0 < q3) {
          s2 = limitToRangeWindow(getStrongestPeakIndex(P[3]));
          s0 = kEmpty;
        }
      }
    }
  }

  // 18. Carry-over.
  if (isempty(s0) && isempty(s2) && !(midBack && e)) {
    // A lone held side seat is sought again at T2: from beams 1 and 2 when it lay behind B, or,
    // for a nonzero layout, from beams 0 and 3.
    if (hasHeld) {
      if (IsNumber(p0) && isempty(p2)) {
        if (p0 > Bf)
          s0 = getDominantPeakIndex(P[1], P[2], T2);
        else if (!radarPosZero)
          s0 = getDominantPeakIndex(P[0], P[2], T2);
      } else if (isempty(p0) && IsNumber(p2)) {
        if (p2 > Bf)
          s2 = getDominantPeakIndex(P[2], P[1], T2);
        else if (!radarPosZero)
          s2 = getDominantPeakIndex(P[3], P[1], T2);
      }
    }
    if (isempty(s0) && isempty(s2)) {
      const float a = CarryOverCandidate(P[0], p0);
      const float c = CarryOverCandidate(P[3], p2);
      const bool lowSpread = Some(0, B, [&](int32_t l) { return h_[l] < K().cm09; });
      // With a low-spread bin, both candidates before B, midBack and a nonzero layout, both seats
      // stay empty.
      if (lowSpread && IsNumber(a) && a < Bf && IsNumber(c) && c < Bf && midBack && !radarPosZero) {
        // both stay empty
      } else if (IsNumber(a) && IsNumber(c)) {
        // Carried seats are set only as a pair. A single candidate leaves both empty.
        s0 = limitToRangeWindow(a);
        s2 = limitToRangeWindow(c);
      }
    }
  }
  // in_ points at the caller's Inputs, so it is not kept past the call.
  in_ = nullptr;
  // Seats 0, 1, 2, each a range bin as a float or NaN.
  return {s0, s1, s2};
}

}  // namespace Quillon::Corvane

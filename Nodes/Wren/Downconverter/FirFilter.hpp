#pragma once
// The short low-pass FIR of the downconverters: y[n] = sum_k taps[k] x[n - k], x taken as 0 before
// the row's first sample, run block by block (64 samples, then the rest) over one row in place.
// CMSIS-DSP takes its coefficients time-reversed, so initialise() reverses the natural-order taps.
#include <boost/container/static_vector.hpp>
#include <cstdint>
#include <span>

namespace Quillon::Corvane {

class FirFilter {
 public:
  static constexpr size_t MaxTaps = 10;
  static constexpr size_t MaxState = 73;  // taps + block size - 1
  static constexpr uint32_t DefaultBlockSize = 64;

  // More than 10 taps, or taps + blockSize - 1 above 73: the stores' capacity error
  // (boost::container::bad_alloc). The state starts at zero.
  void initialise(std::span<const float> taps, uint32_t blockSize = DefaultBlockSize);
  // Zeroes the state, then filters `row` in place. Needs initialise() first (no taps: the row is
  // left as it is).
  void filter(std::span<float> row);

  size_t TapCount() const { return coefficients_.size(); }
  uint32_t BlockSize() const { return blockSize_; }

 private:
  boost::container::static_vector<float, MaxTaps> coefficients_;  // reversed
  boost::container::static_vector<float, MaxState> state_;
  uint32_t blockSize_ = DefaultBlockSize;
};

}  // namespace Quillon::Corvane

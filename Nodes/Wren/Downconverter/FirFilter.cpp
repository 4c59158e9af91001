/*
 * Implements the in-place low-pass FIR on top of CMSIS-DSP. initialise() stores the reversed taps
 * and sizes the state. filter() then builds a fresh instance over that state for each row and runs
 * it block by block, so no history carries from one row to the next.
 */
#include "Nodes/Wren/Downconverter/FirFilter.hpp"

#include <arm_math.h>

#include <algorithm>

namespace Quillon::Corvane {

void FirFilter::initialise(std::span<const float> taps, uint32_t blockSize) {
  coefficients_.clear();
  state_.clear();
  coefficients_.assign(taps.rbegin(), taps.rend());
  // The state needs taps + blockSize - 1 samples, as arm_fir_f32 requires; for example 10 taps
  // with block 64 gives 73, the store's full capacity.
  const size_t stateSize = taps.empty() ? 0 : taps.size() + blockSize - 1;
  state_.resize(stateSize, 0.0f);
  blockSize_ = blockSize;
}

void FirFilter::filter(std::span<float> row) {
  // With no taps or a zero block size the row is left as it is, which also keeps the division
  // below from dividing by zero.
  if (coefficients_.empty() || blockSize_ == 0) return;
  // Initialising the instance again is what zeroes the state: every row starts from silence.
  arm_fir_instance_f32 instance;
  arm_fir_init_f32(&instance, static_cast<uint16_t>(coefficients_.size()), coefficients_.data(), state_.data(),
                   blockSize_);
  float* data = row.data();
  // Whole blocks run first, then the remainder. For 150 samples with block 64, whole is 128 and
  // rest is 22; one instance runs through every block, so its state keeps the output continuous
  // across block edges.
  const size_t whole = row.size() / blockSize_ * blockSize_;
  for (size_t at = 0; at < whole; at += blockSize_) arm_fir_f32(&instance, data + at, data + at, blockSize_);
  const size_t rest = row.size() - whole;
  if (rest > 0) arm_fir_f32(&instance, data + whole, data + whole, static_cast<uint32_t>(rest));
}

}  // namespace Quillon::Corvane

#pragma once
// "FloatFixedPointConverter": single-channel baseband frames between the normalised float form and
// the chip's raw fixed-point form, x (float) <-> x / s (integer) with the scale
//   s = (1 / FilterGainFactor) * 1 / (Iterations * 1024 * PulsesPerStep)   (single precision).
// Needs its parents' frames: FloatFixedPointConverter.
//
//   key                     type   unit  default  valid
//   ConversionType          Int32  -     0        1 float->Int32, 2 float->Int16, 3 Int32->float,
//                                                 4 Int16->float; fixed at set-up (first frame)
//   Iterations              Int32  -     unset    non-zero
//   PulsesPerStep           Int32  -     unset    non-zero
//   FilterGainFactor        Float  -     0        non-zero
//   Lsbs2Discard            Int32  bits  0        0 .. 31: dropped after float->Int16, restored by Int16->float
//   Output_saturation_bits  Int32  bits  0        0 .. 32 (Int32), 0 .. 16 (Int16); 0 = full width
//   Saturate                Int32  -     1        float->Int16: non-zero clamps to the width, zero wraps
//
// Float to integer rounds x / s half away from zero (llround); a value outside the 64-bit range is
// taken as the nearest limit before the clamp, so out-of-range values saturate on every platform.
// NaN input becomes 0, with one Warning per node. The bin count and the width are fixed by the
// first frame; a later frame with another bin count is refused.
//
// Frames: SIGNAL_SEMANTIC_RADAR_TARN, [2, B] (I row, then Q row) of ARRAY_SEMANTIC_BBIQ_FLOAT32,
// ARRAY_SEMANTIC_BBIQ_INT32 or ARRAY_SEMANTIC_BBIQ_INT16 by conversion type; the output keeps the
// input's sequence number and timestamp and carries no state changes.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class FloatFixedPointConverter : public FlowNode {
 public:
  explicit FloatFixedPointConverter(uint32_t nodeId) : FlowNode(nodeId) {}
  ~FloatFixedPointConverter() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  float Scale() const { return scale_; }
  int64_t Low() const { return lo_; }
  int64_t High() const { return hi_; }

 private:
  void SetUp(uint32_t bins);
  float Finite(float x);

  int32_t ConversionType = 0;
  std::optional<int32_t> Iterations;
  std::optional<int32_t> PulsesPerStep;
  float FilterGainFactor = 0.0f;
  int32_t Lsbs2Discard = 0;
  int32_t Output_saturation_bits = 0;
  int32_t Saturate = 1;

  bool initialised_ = false;
  int32_t setUpType_ = 0;
  uint32_t bins_ = 0;
  int32_t width_ = 0;
  int64_t lo_ = 0;
  int64_t hi_ = 0;
  float normalisation_ = 0.0f;
  float inverseGain_ = 0.0f;
  float scale_ = 0.0f;
  bool nanWarned_ = false;
  std::vector<int32_t> i32_;
  std::vector<int16_t> i16_;
  std::vector<float> f32_;
};

}  // namespace Quillon::Corvane

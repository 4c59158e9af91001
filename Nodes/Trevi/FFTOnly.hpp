#pragma once
// "fftOnlyNode": fixed-point complex FFTs of integer baseband I/Q, as the sensor computes them.
// Each row of 32-bit I/Q samples is windowed with the window that travels in the same frame, then
//   - a q31 FFT of NFFT points, halves swapped so that frequency 0 sits in the middle,
//   - the squared magnitudes of that spectrum (q31, 3.29),
//   - a q15 FFT of NFFT points of the low 16 bits of samples and window (not swapped).
// Sample x window products keep the low 32 (16) bits, as the firmware's integer multiply does.
// Needs its parents' frames: fftOnlyNode.
//
//   key   type   default  valid
//   NFFT  Int32  0        1 .. 1024, from every section the node lists; transformed for 16, 32, 64,
//                         128 only (other sizes: windowed, zero-padded, swapped and squared without a
//                         transform)
//
// Input: SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_INT32 Int32 [rows, 2, count] or
// [2, count] (count I values then count Q values per row), count <= NFFT (zero-padded), and the
// window Int32 array 0xB6DD9CA0 of the same signal, at least count values.
// Output (same signal): 0x1AA79BAC Int32 [R, 2 NFFT] swapped q31 spectrum, 0x91532C95 Int32
// [R, NFFT] squared magnitudes, ARRAY_SEMANTIC_BBIQ_INT16 Int16 [1, 2 R NFFT] q15 spectrum.
// R and NFFT are fixed by the first frame (buffers of at most 36864 / 1024 / 18432 values); a
// later frame with more rows, or another NFFT, is refused; rows a later frame lacks are zero.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RegisterParameterAdapter.hpp"

namespace Quillon::Corvane {

namespace FFTOnlyIds {
constexpr uint32_t kSignalRadarTarn = RadarSemantics::kSignalRadarTarn;
constexpr uint32_t kArrayBbiqInt32 = RadarSemantics::kArrayBbiqInt32;  // ARRAY_SEMANTIC_BBIQ_INT32
constexpr uint32_t kArrayWindow = 0xB6DD9CA0u;
constexpr uint32_t kArrayPower = 0x91532C95u;
constexpr uint32_t kArrayBbiqInt16 = RadarSemantics::kArrayBbiqInt16;  // ARRAY_SEMANTIC_BBIQ_INT16
constexpr size_t kSpectrumCapacity = 36864;
constexpr size_t kWindowCapacity = 1024;
constexpr size_t kPowerCapacity = 18432;
}  // namespace FFTOnlyIds

class FFTOnly : public FlowNode, public RegisterParameter::Adapter {
 public:
  explicit FFTOnly(uint32_t nodeId) : FlowNode(nodeId) {}
  ~FFTOnly() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  int32_t NFFT = 0;

 private:
  void SetUp(size_t rows);
  void TransformRow(size_t row, std::span<const int32_t> samples, size_t count);

  bool setUp_ = false;
  size_t rows_ = 0;    // R
  size_t length_ = 0;  // L
  std::vector<int32_t> spectrum32_;
  std::vector<int32_t> window32_;
  std::vector<int32_t> shiftScratch_;
  std::vector<int32_t> power32_;
  std::vector<int16_t> spectrum16_;
  std::vector<int16_t> window16_;
};

}  // namespace Quillon::Corvane

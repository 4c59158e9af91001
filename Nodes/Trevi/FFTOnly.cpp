/*
 * Turns each row of integer baseband I/Q into two fixed-point spectra and a power array, the way
 * the sensor's firmware computes them. SetParameters only records NFFT. The first Process call
 * sizes every buffer through SetUp from that frame's rows and NFFT, and both stay fixed after
 * that. Each Process checks the input layout, copies the frame's window into the 32- and 16-bit
 * window buffers, and runs TransformRow once per row. It then zeroes the rows this frame lacks and
 * writes all three arrays under the input's signal id, with the input's sequence number and
 * timestamp.
 */
#include "Nodes/Trevi/FFTOnly.hpp"

#include <arm_const_structs.h>
#include <arm_math.h>

#include <algorithm>
#include <array>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace FFTOnlyIds;

namespace {

// Thrown when a row holds more samples than the buffers sized for NFFT; a row with fewer samples
// is zero-padded instead.
constexpr const char* kSizeMismatch = "fftsize in incoming signalframe doesnt match registered parameter";

std::string Prefix(uint32_t id) { return "fftOnlyNode " + std::to_string(id) + ": "; }

// Radix tables are picked only for these four lengths. Any other NFFT gets null, and TransformRow
// then leaves the windowed samples untransformed but still swaps and squares them.
const arm_cfft_instance_q31* Q31Instance(size_t n) {
  switch (n) {
    case 16:
      return &arm_cfft_sR_q31_len16;
    case 32:
      return &arm_cfft_sR_q31_len32;
    case 64:
      return &arm_cfft_sR_q31_len64;
    case 128:
      return &arm_cfft_sR_q31_len128;
    default:
      return nullptr;
  }
}

const arm_cfft_instance_q15* Q15Instance(size_t n) {
  switch (n) {
    case 16:
      return &arm_cfft_sR_q15_len16;
    case 32:
      return &arm_cfft_sR_q15_len32;
    case 64:
      return &arm_cfft_sR_q15_len64;
    case 128:
      return &arm_cfft_sR_q15_len128;
    default:
      return nullptr;
  }
}

// The firmware's integer multiplies keep the low bits; written unsigned, so that the wrap is defined.
int32_t Low32Product(int32_t a, int32_t b) {
  // Example: 0x40000000 x 4 = 2^32 keeps 0, and 0x7FFFFFFF x 2 keeps 0xFFFFFFFE, which is -2.
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
// The operands are narrowed to 16-bit unsigned, then widened to 32-bit unsigned, because a uint16
// product would otherwise be promoted to int and could overflow. Only the low 16 bits are kept: -1
// x 2 is 0xFFFF x 2 = 0x1FFFE, which gives 0xFFFE = -2.
int16_t Low16Product(int16_t a, int16_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(static_cast<uint16_t>(a)) *
                                                    static_cast<uint32_t>(static_cast<uint16_t>(b))));
}

}  // namespace

// Reads NFFT from each listed section in turn, so the last section that gives it decides. value
// starts as the current NFFT and is stored after every section. A given value outside 1 ..
// kWindowCapacity is refused before it is stored. The member parameterSet is held only while the
// sections are read, and it is emptied again on both the normal exit and the error exit.
void FFTOnly::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                            std::span<const SectionRef> sections) {
  this->parameterSet = parameterSet;
  for (const SectionRef& section : sections) {
    int32_t value = NFFT;
    bool given = false;
    getVector<int32_t>(section.section, "NFFT", &value, 0, 1, [&given](RegisterParameter::paramObj*) { given = true; });
    if (given && (value < 1 || value > static_cast<int32_t>(kWindowCapacity))) {
      this->parameterSet = {};
      ThrowFlowConfigurationError(Prefix(id) + "NFFT " + std::to_string(value) + " is out of range; need 1 .. " +
                                  std::to_string(kWindowCapacity));
    }
    NFFT = value;
  }
  this->parameterSet = {};
}

// The three capacities bound the products together. At NFFT 1024 the spectrum allows 2 x 18 x 1024
// = 36864 values, so at most 18 rows; at NFFT 128 both the spectrum and the power buffers allow
// 144 rows. NFFT 0 passes and leaves empty buffers, which then refuse any frame that has samples.
void FFTOnly::SetUp(size_t rows) {
  const size_t length = static_cast<size_t>(std::max(NFFT, 0));
  if (2 * rows * length > kSpectrumCapacity || length > kWindowCapacity || rows * length > kPowerCapacity)
    ThrowFlowProcessError(Prefix(id) + std::to_string(rows) + " rows of NFFT " + std::to_string(length) +
                          " exceed the buffers (" + std::to_string(kSpectrumCapacity) + " spectrum values, " +
                          std::to_string(kPowerCapacity) + " powers)");
  rows_ = rows;
  length_ = length;
  spectrum32_.assign(2 * rows * length, 0);
  window32_.assign(length, 0);
  shiftScratch_.assign(length, 0);
  power32_.assign(rows * length, 0);
  spectrum16_.assign(2 * rows * length, 0);
  window16_.assign(length, 0);
  setUp_ = true;
}

// Works on this row's own slice of both spectrum buffers, 2 n interleaved re, im values each. Both
// slices are cleared first, so points count .. n-1 stay zero-padded.
void FFTOnly::TransformRow(size_t row, std::span<const int32_t> samples, size_t count) {
  const size_t n = length_;
  int32_t* s32 = spectrum32_.data() + 2 * n * row;
  int16_t* s16 = spectrum16_.data() + 2 * n * row;
  std::fill_n(s32, 2 * n, 0);
  std::fill_n(s16, 2 * n, 0);
  for (size_t i = 0; i < count; ++i) {
    const int32_t in = samples[i], qu = samples[count + i];
    s32[2 * i] = Low32Product(in, window32_[i]);
    s32[2 * i + 1] = Low32Product(qu, window32_[i]);
    s16[2 * i] = static_cast<int16_t>(in);
    s16[2 * i + 1] = static_cast<int16_t>(qu);
  }
  // Forward transform in place, with bit reversal so that the bins come out in natural order.
  if (const auto* instance = Q31Instance(n)) arm_cfft_q31(instance, s32, 0, 1);
  // Halves swapped through the scratch buffer (n int32 hold the n/2 complex values of the first half).
  const size_t half = n / 2;
  // For n = 8 the complex bins 0..7 become 4..7, 0..3, which puts bin 0 at index 4. For n = 5,
  // half is 2: bins 2..4 move to the front and 0..1 follow, so bin 0 lands at index 3.
  std::copy_n(s32, 2 * half, shiftScratch_.data());
  std::copy(s32 + 2 * half, s32 + 2 * n, s32);
  std::copy_n(shiftScratch_.data(), 2 * half, s32 + 2 * (n - half));
  // The q15 window is applied over all n points. The points past count are already zero from the
  // padding, so whatever window16_ holds there has no effect.
  for (size_t i = 0; i < n; ++i) {
    s16[2 * i] = Low16Product(s16[2 * i], window16_[i]);
    s16[2 * i + 1] = Low16Product(s16[2 * i + 1], window16_[i]);
  }
  if (const auto* instance = Q15Instance(n)) arm_cfft_q15(instance, s16, 0, 1);
  // Squares the magnitudes of the already swapped q31 spectrum, so power index n/2 is frequency 0
  // as well. The q15 spectrum is neither swapped nor squared.
  arm_cmplx_mag_squared_q31(s32, power32_.data() + n * row, static_cast<uint32_t>(n));
}

ProcessResult FFTOnly::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) {
  // A missing parent, or a parent that has written nothing yet, ends this pass with Break rather
  // than an error.
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer("fftOnlyNode", id, inputs[0]);
  const ser::SignalFrame* frame = input.GetSignalFrame();
  if (frame == nullptr) return ProcessResult::Break;  // the parent has written nothing yet
  const auto iq = ser::GetSignalHelper<ser::VariantType::Int32>(frame, kSignalRadarTarn, kArrayBbiqInt32);
  // An empty shape together with empty data is taken to mean the Int32 I/Q array is absent.
  if (iq.shape.empty() && iq.data.empty())
    ThrowFlowProcessError(Prefix(id) + "expected SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_INT32 (Int32)");
  if (iq.shape.size() != 2 && iq.shape.size() != 3)
    ThrowFlowProcessError(Prefix(id) + "the I/Q array has " + std::to_string(iq.shape.size()) +
                          " dimensions; need [rows, 2, count] or [2, count]");
  const size_t rows = iq.shape.size() == 3 ? iq.shape[0] : 1;
  const size_t components = iq.shape[iq.shape.size() - 2];
  const size_t count = iq.shape.back();
  if (components != 2)
    ThrowFlowProcessError(Prefix(id) + "the I/Q array's second-last dimension is " + std::to_string(components) +
                          "; need 2 (I, Q)");
  if (iq.data.size() < rows * 2 * count)
    ThrowFlowProcessError(Prefix(id) + "the I/Q array holds " + std::to_string(iq.data.size()) +
                          " values, fewer than its shape's " + std::to_string(rows * 2 * count));
  // The first frame to get this far fixes rows_ and length_. After that NFFT may not change, and
  // later frames may bring fewer rows or fewer samples, never more.
  if (!setUp_) SetUp(rows);
  if (static_cast<size_t>(std::max(NFFT, 0)) != length_)
    ThrowFlowProcessError(Prefix(id) + "NFFT changed from " + std::to_string(length_) + " to " + std::to_string(NFFT) +
                          " after the buffers were sized by the first frame");
  if (count > length_) ThrowFlowProcessError(kSizeMismatch);
  if (rows > rows_)
    ThrowFlowProcessError(Prefix(id) + "a frame of " + std::to_string(rows) + " rows; the first frame fixed " +
                          std::to_string(rows_));
  const auto window = ser::GetSignalHelper<ser::VariantType::Int32>(frame, kSignalRadarTarn, kArrayWindow);
  if (window.data.size() < count)
    ThrowFlowProcessError(Prefix(id) + "the window array 0xB6DD9CA0 holds " + std::to_string(window.data.size()) +
                          " values; need " + std::to_string(count));
  // Only count window values are refreshed per frame.
  for (size_t i = 0; i < count; ++i) {
    window32_[i] = window.data[i];
    window16_[i] = static_cast<int16_t>(window.data[i]);
  }
  for (size_t r = 0; r < rows; ++r) TransformRow(r, iq.data.subspan(r * 2 * count, 2 * count), count);
  // Rows this frame does not have carry nothing (not the previous frame's values).
  std::fill(spectrum32_.begin() + static_cast<std::ptrdiff_t>(2 * rows * length_), spectrum32_.end(), 0);
  std::fill(power32_.begin() + static_cast<std::ptrdiff_t>(rows * length_), power32_.end(), 0);
  std::fill(spectrum16_.begin() + static_cast<std::ptrdiff_t>(2 * rows * length_), spectrum16_.end(), 0);

  // Read before the output record is cleared.
  const uint32_t sequence = frame->sequence_number();
  const uint64_t timestamp = frame->timestamp();
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(records[dataSlot]);
  // The shapes use rows_, not this frame's rows, so the output always keeps the first frame's
  // layout. The uint16 casts fit because the capacities keep 2 x rows_ x length_ at or below
  // 36864.
  const auto r16 = static_cast<uint16_t>(rows_), l16 = static_cast<uint16_t>(length_);
  const std::array<uint16_t, 2> spectrumShape{r16, static_cast<uint16_t>(2 * length_)};
  const std::array<uint16_t, 2> powerShape{r16, l16};
  const std::array<uint16_t, 2> shortShape{1, static_cast<uint16_t>(2 * rows_ * length_)};
  const auto spectrum = ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(spectrumShape.data(), 2), 0,
                                                0, b.CreateVector(spectrum32_));
  const auto power = ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(powerShape.data(), 2), 0, 0,
                                             b.CreateVector(power32_));
  // The Int16 data goes into a later positional field of CreateVariantArray than the Int32 data
  // does, hence the extra zero arguments.
  const auto shorts = ser::CreateVariantArray(b, ser::VariantType::Int16, b.CreateVector(shortShape.data(), 2), 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, b.CreateVector(spectrum16_));
  // This order matters to readers that binary-search the arrays, as ClassifierGlue::FindArray
  // does.
  const std::array<flatbuffers::Offset<ser::SignalArray>, 3> arrays{
      ser::CreateSignalArray(b, kArrayBbiqInt32, spectrum), ser::CreateSignalArray(b, kArrayPower, power),
      ser::CreateSignalArray(b, kArrayBbiqInt16, shorts)};  // ascending ids
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{
      ser::CreateSignal(b, kSignalRadarTarn, b.CreateVector(arrays.data(), arrays.size()))};
  b.FinishSizePrefixed(
      ser::CreateSignalFrame(b, sequence, timestamp, 0, 0, b.CreateVector(signals.data(), signals.size())));
  records[dataSlot].MarkWritten();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("fftOnlyNode", InPlace::Refused, Quillon::Corvane::FFTOnly)

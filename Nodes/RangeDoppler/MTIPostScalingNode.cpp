/*
 * Divides an MTI filter's Doppler weighting out of range-Doppler power, in place. SetParameters
 * reads K, the taps and OutputRangeDoppler2D from each section. For a fixed-size member,
 * CheckDeliveredParameters refuses a K of at least N / 2 before any frame arrives. On the first
 * frame, Process calls initialise with the row length. That builds the scale once: an FFT of the
 * zero-padded taps, its squared magnitude, the reciprocal, then a cap near zero Doppler. After
 * that, each frame's power row is multiplied by the scale, and with OutputRangeDoppler2D the
 * fft-shifted map rows are too.
 */
#include "Nodes/RangeDoppler/MTIPostScalingNode.hpp"

#include <arm_math.h>

#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"
#include "Nodes/RangeDoppler/arm_cfft_helper.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

using namespace RadarSemantics;
constexpr uint32_t kArrayPowerMap = RadarSemantics::kArrayRdPower2D;  // ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D

constexpr NodeErrorPrefixOf Prefix{"mtiPostScaling"};

template <uint32_t N>
std::string TypeName() {
  // N = 0 gives "mtiPostScaling", and N = 64 gives "mtiPostScaling_64", the names the members are
  // registered under.
  return N == 0 ? std::string("mtiPostScaling") : "mtiPostScaling_" + std::to_string(N);
}

}  // namespace

template <uint32_t N>
void MTIPostScalingNode<N>::RefuseSaturation(uint32_t fftSize) const {
  // Example: fftSize 64 allows K up to 31.
  ThrowFlowConfigurationError("MtiFilterMaxIndexSaturation in mtipostscaling node too big, must be <fftsize/2 (" +
                              NodeErrorPrefix(TypeName<N>(), id) + "MtiFilterMaxIndexSaturation = " +
                              std::to_string(MtiFilterMaxIndexSaturation) + ", expected below " +
                              std::to_string(fftSize / 2) + ", half the FFT size " + std::to_string(fftSize) + ")");
}

template <uint32_t N>
void MTIPostScalingNode<N>::CheckDeliveredParameters() const {
  if constexpr (N > 0) {
    // Only a fixed-size member knows its size this early; a member with N = 0 is checked in
    // initialise.
    if (MtiFilterMaxIndexSaturation >= static_cast<int32_t>(N / 2)) RefuseSaturation(N);
  }
}

template <uint32_t N>
void MTIPostScalingNode<N>::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> set,
                                          std::span<const SectionRef> sections) {
  parameterSet = set;
  // A size-prefixed buffer needs at least its 4-byte size and 4-byte root offset; a shorter set is
  // not read, and the earlier values stay.
  if (set.size() < 8) return;
  const auto* root = ser::GetSizePrefixedRoot<ser::ParameterSet>(set.data());
  for (const SectionRef& ref : sections) {
    registerParameter<int32_t>(ref.section, "MtiFilterMaxIndexSaturation", 0, "%d", 1, &MtiFilterMaxIndexSaturation);
    const ser::ParameterSection* section = ser::FindSection(root, ref.section);
    if (section != nullptr) {
      const auto values = ser::GetFloatValues(ser::FindParameterValue(section, "MTIFilterCoeffsVec"));
      // Refused before assignment, so more than 4 taps never reach MTIFilterCoeffsVec.
      if (values.size() > MaxTaps)
        ThrowFlowConfigurationError(Prefix(id) + "MTIFilterCoeffsVec holds " + std::to_string(values.size()) +
                                    " taps, at most " + std::to_string(MaxTaps));
      // An absent or empty list keeps the taps from an earlier section.
      if (!values.empty()) MTIFilterCoeffsVec.assign(values.begin(), values.end());
    }
    registerParameter<bool>(ref.section, "OutputRangeDoppler2D", 0, "%d", 1, &OutputRangeDoppler2D);
  }
}

template <uint32_t N>
void MTIPostScalingNode<N>::initialise(uint32_t fftSize) {
  // A fixed-size member refuses a row length other than its own N.
  if (N > 0 && fftSize != N)
    ThrowFlowConfigurationError(
        "fftsize in parameter file not matching specified mtipostscaling node with fftsize=" + std::to_string(N) +
        " (" + NodeErrorPrefix(TypeName<N>(), id) + "power rows of " + std::to_string(fftSize) +
        " Doppler bins, expected " + std::to_string(N) + ", the FFTSize of the range-Doppler node before it)");
  // Without taps every scale would be +infinity: refused rather than turning every frame into inf.
  if (MTIFilterCoeffsVec.empty())
    ThrowFlowConfigurationError(Prefix(id) + "MTIFilterCoeffsVec holds no taps, give the MTI filter's 1 to " +
                                std::to_string(MaxTaps) + " taps");
  // Interleaved complex buffer: tap m goes into real slot 2m, and the taps are zero-padded to
  // fftSize.
  std::vector<float> spectrum(size_t{2} * fftSize, 0.0f);
  for (size_t m = 0; m < MTIFilterCoeffsVec.size() && m < fftSize; ++m) spectrum[2 * m] = MTIFilterCoeffsVec[m];
  arm_cfft_f32(fftSize, spectrum.data());  // refuses unsupported sizes
  std::vector<float> response(fftSize);
  // Example: taps [1, -1] give G[k] = 2 - 2cos(2*pi*k/N), so G[0] = 0.
  arm_cmplx_mag_squared_f32(spectrum.data(), response.data(), fftSize);
  const int32_t K = MtiFilterMaxIndexSaturation;
  // Checked against the actual fftSize here, which covers N = 0; a larger K would index past the
  // spectrum's first half.
  if (K >= static_cast<int32_t>(fftSize / 2)) RefuseSaturation(fftSize);
  std::vector<float> scale(fftSize);
  // A G[k] of 0, as at bin 0 in the example above, gives +infinity.
  for (uint32_t k = 0; k < fftSize; ++k) scale[k] = 1.0f / response[k];
  if (K == 0) {
    // Only bin 0 is replaced; every other bin keeps 1 / G[k].
    scale[0] = scale[1];
  } else if (K > 0) {
    // Example: N = 16 and K = 2 give bins 0, 1, 2, 14 and 15 the value scale[2]. That is K + 1
    // bins at the low end and K at the high end; a negative K caps nothing.
    const float capped = scale[K];
    for (int32_t k = 0; k <= K; ++k) scale[k] = capped;
    for (uint32_t k = fftSize - static_cast<uint32_t>(K); k < fftSize; ++k) scale[k] = capped;
  }
  // Built once: later changes to K or the taps do not alter the scale.
  scale_ = std::move(scale);
  initialised_ = true;
}

template <uint32_t N>
ProcessResult MTIPostScalingNode<N>::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                             uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  records[inputs[0]].RefuseRawBuffer("mtiPostScaling", id, inputs[0]);
  FrameRecord& input = InPlaceWorkRecord(records, inputs[0], dataSlot);
  input.PrepareInPlaceWrite("mtiPostScaling", id);
  const ser::SignalFrame* frame = input.GetSignalFrame();
  const auto row = ser::GetSignalHelper<ser::VariantType::Float>(frame, kSignalRangeDoppler, kArrayRdPower);
  // Both empty means the signal or the array is absent, not just an empty array.
  if (row.data.empty() && row.shape.empty())
    ThrowFlowProcessError(
        "mtiPostScaling expected signal SIGNAL_SEMANTIC_RANGEDOPPLER / SIGNAL_SEMANTIC_RANGEDOPPLER see Semantics");
  if (row.shape.size() < 2 || row.shape[0] != 1)
    RefuseBadFloatData("ARRAY_SEMANTIC_RD_POWER", row.shape, row.data.size(), "[1, Doppler bins]");
  const uint32_t n = row.shape[1];
  // The row must hold exactly n values, so the multiply over n stays inside it.
  if (row.data.size() != n)
    ThrowFlowProcessError(Prefix(id) + "power row of shape [1, " + std::to_string(n) + "] holds " +
                          std::to_string(row.data.size()) + " values");
  // The first frame's row length becomes fftSize, and the scale is built for it.
  if (!initialised_) {
    initialise(n);
    CVLOG(LogLevel::Warning) << "initialised mtiPostScalingNode: " << id;
  }
  // Example: a scale built for 64 bins refuses a later row of 128.
  if (n != scale_.size())
    ThrowFlowProcessError(Prefix(id) + "power row of " + std::to_string(n) + " Doppler bins refused, the scale was " +
                          "set up for " + std::to_string(scale_.size()));
  // The values live in the record this node rescales in place (its parent's when it runs in place).
  auto* p = const_cast<float*>(row.data.data());
  // Element-wise in place: p[k] = p[k] * scale[k] for k < n.
  arm_mult_f32(p, scale_.data(), p, n);

  if (!OutputRangeDoppler2D) return ProcessResult::Continue;
  const auto map = ser::GetSignalHelper<ser::VariantType::Float>(frame, kSignalRangeDoppler, kArrayPowerMap);
  // A frame without a map passes with only its row rescaled.
  if (map.data.empty()) return ProcessResult::Continue;
  // Rows wider than n would index the scale past its end; too few values would overrun the data.
  if (map.shape.size() < 2 || map.shape[1] > n ||
      map.data.size() < static_cast<size_t>(map.shape[0]) * static_cast<size_t>(map.shape[1]))
    ThrowFlowProcessError(Prefix(id) + "map with " + std::to_string(map.data.size()) + " values and rows of " +
                          (map.shape.size() < 2 ? std::string("?") : std::to_string(map.shape[1])) +
                          " refused, its rows must hold at most the row's " + std::to_string(n) + " Doppler bins");
  // Example: columns = n = 64 gives half = 32. Column j is multiplied by scale[32 + j], and column
  // 32 + j by scale[j].
  const size_t half = map.shape[1] / 2;
  auto* m = const_cast<float*>(map.data.data());
  // Map rows are fft-shifted: column j holds bin h + j, column h + j holds bin j.
  for (size_t r = 0; r < map.shape[0]; ++r) {
    float* mapRow = m + r * 2 * half;
    for (size_t j = 0; j < half; ++j) {
      mapRow[j] *= scale_[half + j];
      mapRow[half + j] *= scale_[j];
    }
  }
  return ProcessResult::Continue;
}

// The member functions are defined in this file, so each registered size is instantiated here.
template class MTIPostScalingNode<0>;
template class MTIPostScalingNode<16>;
template class MTIPostScalingNode<32>;
template class MTIPostScalingNode<64>;
template class MTIPostScalingNode<128>;
template class MTIPostScalingNode<256>;
template class MTIPostScalingNode<512>;
template class MTIPostScalingNode<1024>;
template class MTIPostScalingNode<2048>;
template class MTIPostScalingNode<4096>;

}  // namespace Quillon::Corvane

// Each registered name matches TypeName<N> of its member.
CORVANE_REGISTER_NODE("mtiPostScaling", InPlace::Supported, Quillon::Corvane::MTIPostScalingNode<0>)
CORVANE_REGISTER_NODE("mtiPostScaling_16", InPlace::Supported, Quillon::Corvane::MTIPostScalingNode<16>)
CORVANE_REGISTER_NODE("mtiPostScaling_32", InPlace::Supported, Quillon::Corvane::MTIPostScalingNode<32>)
CORVANE_REGISTER_NODE("mtiPostScaling_64", InPlace::Supported, Quillon::Corvane::MTIPostScalingNode<64>)
CORVANE_REGISTER_NODE("mtiPostScaling_128", InPlace::Supported, Quillon::Corvane::MTIPostScalingNode<128>)
CORVANE_REGISTER_NODE("mtiPostScaling_256", InPlace::Supported, Quillon::Corvane::MTIPostScalingNode<256>)
CORVANE_REGISTER_NODE("mtiPostScaling_512", InPlace::Supported, Quillon::Corvane::MTIPostScalingNode<512>)
CORVANE_REGISTER_NODE("mtiPostScaling_1024", InPlace::Supported, Quillon::Corvane::MTIPostScalingNode<1024>)
CORVANE_REGISTER_NODE("mtiPostScaling_2048", InPlace::Supported, Quillon::Corvane::MTIPostScalingNode<2048>)
CORVANE_REGISTER_NODE("mtiPostScaling_4096", InPlace::Supported, Quillon::Corvane::MTIPostScalingNode<4096>)

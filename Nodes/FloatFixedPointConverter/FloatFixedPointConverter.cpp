/*
 * Converts the single-channel baseband frames of one input between float and fixed-point integers,
 * and writes each result as a new size-prefixed SignalFrame into the node's data slot.
 * SetParameters only stores the keys it finds. The first frame that reaches Process calls SetUp,
 * which checks those keys, derives the scale and the clamp limits, and sizes the output buffer
 * from that frame's bin count. Each Process then converts all 2 * bins values into that buffer,
 * clears the own record and builds the output from the buffer.
 */
#include "Nodes/FloatFixedPointConverter/FloatFixedPointConverter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

constexpr const char* kNodeName = "FloatFixedPointConverter";
constexpr uint32_t kArrayBbiqInt32 = RadarSemantics::kArrayBbiqInt32;  // ARRAY_SEMANTIC_BBIQ_INT32
constexpr uint32_t kArrayBbiqInt16 = RadarSemantics::kArrayBbiqInt16;  // ARRAY_SEMANTIC_BBIQ_INT16

constexpr const char* kMissingFloat =
    "FloatFixedPointConverter expected signal SIGNAL_SEMANTIC_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32.";
constexpr const char* kMissingInt32 =
    "FloatFixedPointConverter expected signal SIGNAL_SEMANTIC_TARN / ARRAY_SEMANTIC_BBIQ_INT32.";
constexpr const char* kMissingInt16 =
    "FloatFixedPointConverter expected signal SIGNAL_SEMANTIC_TARN / ARRAY_SEMANTIC_BBIQ_INT16.";

// Round half away from zero into 64 bits; beyond the range of int64 (and for +-inf) the nearest
// limit, where llround itself has no defined result.
int64_t RoundToInt64(float q) {
  // Any float at or above 2^63 lies beyond int64, so it is mapped to the limit before llround sees
  // it.
  constexpr float kLimit = 9.2233720368547758e18f;  // 2^63, exact in float
  if (q >= kLimit) return std::numeric_limits<int64_t>::max();
  if (q <= -kLimit) return std::numeric_limits<int64_t>::min();
  return std::llround(q);
}

template <class T>
struct Input {
  std::span<const uint16_t> shape;
  std::span<const T> data;
};

// Picks the array semantic under the Tarn signal from the element type: Float gives BBIQ_FLOAT32,
// Int32 gives BBIQ_INT32 and anything else BBIQ_INT16. It throws only when neither shape nor data
// was found; Process checks the shape and the length.
template <ser::VariantType Type>
Input<ser::VariantElement<Type>> ReadInput(FrameRecord& record, const char* missingText) {
  const auto view = ser::GetSignalHelper<Type>(record.GetSignalFrame(), RadarSemantics::kSignalRadarTarn,
                                               Type == ser::VariantType::Float   ? RadarSemantics::kArrayBbiqFloat32
                                               : Type == ser::VariantType::Int32 ? kArrayBbiqInt32
                                                                                 : kArrayBbiqInt16);
  if (view.data.empty() && view.shape.empty()) ThrowFlowProcessError(missingText);
  return {view.shape, view.data};
}

}  // namespace

void FloatFixedPointConverter::BuildUp() { CVLOG(LogLevel::Info) << "buildup FloatFixedPointConverter"; }

void FloatFixedPointConverter::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                             std::span<const SectionRef> sections) {
  // Only keys present in a section overwrite a member, so each section changes just the keys it
  // carries and the rest keep their values.
  ForEachNodeSection(parameterSet, sections, [this](const ser::ParameterSection* section) {
    auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
    if (auto v = ser::GetInt32At(value("ConversionType"), 0)) ConversionType = *v;
    if (auto v = ser::GetInt32At(value("Iterations"), 0)) Iterations = *v;
    if (auto v = ser::GetInt32At(value("PulsesPerStep"), 0)) PulsesPerStep = *v;
    if (auto v = ser::GetFloatAt(value("FilterGainFactor"), 0)) FilterGainFactor = *v;
    // Lsbs2Discard is later used as a right shift of an int32 and as a shift of uint32_t{1}, so
    // values outside 0 to 31 are refused here.
    if (auto v = ser::GetInt32At(value("Lsbs2Discard"), 0)) {
      if (*v < 0 || *v > 31)
        ThrowFlowConfigurationError(NodeErrorPrefix(kNodeName, id) + "Lsbs2Discard " + std::to_string(*v) +
                                    " refused, expected 0 to 31 bits");
      Lsbs2Discard = *v;
    }
    if (auto v = ser::GetInt32At(value("Output_saturation_bits"), 0)) Output_saturation_bits = *v;
    if (auto v = ser::GetInt32At(value("Saturate"), 0)) Saturate = *v;
  });
}

// Runs from the first frame, with that frame's bin count. Every check throws before initialised_
// is set, so after a refused set-up the next frame tries again.
void FloatFixedPointConverter::SetUp(uint32_t bins) {
  const std::string prefix = NodeErrorPrefix(kNodeName, id);
  if (!Iterations || *Iterations == 0)
    ThrowFlowConfigurationError(prefix + "Iterations " + (Iterations ? "0" : std::string("unset")) +
                                " refused, expected the chip's non-zero integration iterations");
  if (!PulsesPerStep || *PulsesPerStep == 0)
    ThrowFlowConfigurationError(prefix + "PulsesPerStep " + (PulsesPerStep ? "0" : std::string("unset")) +
                                " refused, expected the chip's non-zero pulses per step");
  if (FilterGainFactor == 0.0f || !std::isfinite(FilterGainFactor)) {
    std::ostringstream text;
    text << prefix << "FilterGainFactor " << FilterGainFactor
         << " refused, expected the non-zero gain of the chip's decimation filter";
    ThrowFlowConfigurationError(text.str());
  }
  int32_t width = Output_saturation_bits;
  if (ConversionType == 1) {
    if (width < 0 || width > 32)
      ThrowFlowProcessError("FloatFixedPointConverter expected output_saturation_bits [0,32]");
    if (width == 0) width = 32;
    i32_.assign(size_t{2} * bins, 0);
  } else if (ConversionType == 2) {
    if (width < 0 || width > 16)
      ThrowFlowProcessError("FloatFixedPointConverter expected output_saturation_bits [0,16]");
    if (width == 0) width = 16;
    i16_.assign(size_t{2} * bins, 0);
  } else {
    f32_.assign(size_t{2} * bins, 0.0f);
  }
  // Example: Iterations 4, PulsesPerStep 2 and FilterGainFactor 0.5 give normalisation 1/8192,
  // inverse gain 2 and scale 1/4096. A float 0.001 then becomes 0.001 * 4096 = 4.096, which rounds
  // to 4.
  normalisation_ = 1.0f / (static_cast<float>(*Iterations) * 1024.0f * static_cast<float>(*PulsesPerStep));
  inverseGain_ = 1.0f / FilterGainFactor;
  scale_ = inverseGain_ * normalisation_;
  width_ = width;
  // These are the signed limits of the width: 16 bits give -32768 to 32767. The shift is done in
  // int64, so a width of 32 gives -2^31 to 2^31 - 1 without overflow.
  if (width_ > 0) {
    const int64_t d = int64_t{1} << (width_ - 1);
    lo_ = -d;
    hi_ = d - 1;
  }
  bins_ = bins;
  setUpType_ = ConversionType;
  initialised_ = true;
}

// NaN becomes 0 so that the rounding and clamping get a number. The flag limits the warning to one
// per node.
float FloatFixedPointConverter::Finite(float x) {
  if (!std::isnan(x)) return x;
  if (!nanWarned_) {
    CVLOG(LogLevel::Warning) << NodeErrorPrefix(kNodeName, id)
                             << "NaN in the input converted to 0 (reported once per node)";
  }
  nanWarned_ = true;
  return 0.0f;
}

ProcessResult FloatFixedPointConverter::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                                uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  // Type 0 is the default of an unset key and is reported separately from out-of-range values. The
  // type is read anew on each frame but must still equal the one SetUp used.
  if (ConversionType == 0) ThrowFlowProcessError("no conversion type selected");
  if (ConversionType < 0 || ConversionType > 4)
    ThrowFlowConfigurationError("No valid conversion selected for floatfixedpointconverter node");
  const std::string prefix = NodeErrorPrefix(kNodeName, id);
  if (initialised_ && ConversionType != setUpType_)
    ThrowFlowProcessError(prefix + "ConversionType " + std::to_string(ConversionType) +
                          " refused, the node was set up for conversion type " + std::to_string(setUpType_));

  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  Input<float> floats;
  Input<int32_t> ints32;
  Input<int16_t> ints16;
  std::span<const uint16_t> shape;
  size_t count = 0;
  // Types 1 and 2 read floats, 3 reads Int32 and 4 reads Int16. Only the matching Input is filled,
  // and the switch below reads only that one.
  if (ConversionType <= 2) {
    floats = ReadInput<ser::VariantType::Float>(input, kMissingFloat);
    shape = floats.shape;
    count = floats.data.size();
  } else if (ConversionType == 3) {
    ints32 = ReadInput<ser::VariantType::Int32>(input, kMissingInt32);
    shape = ints32.shape;
    count = ints32.data.size();
  } else {
    ints16 = ReadInput<ser::VariantType::Int16>(input, kMissingInt16);
    shape = ints16.shape;
    count = ints16.data.size();
  }
  // More than 2 * bins values are accepted and the extra ones ignored. Fewer are refused, because
  // the loops read exactly 2 * bins.
  if (shape.size() != 2 || shape[0] != 2 || count < size_t{2} * shape[1])
    ThrowFlowProcessError(prefix + "input array refused, expected [2, bins] with all its values");
  const uint32_t bins = shape[1];
  if (!initialised_) SetUp(bins);
  // Frames of another width would not fit the buffers that SetUp sized.
  if (bins != bins_)
    ThrowFlowProcessError(prefix + "frame of " + std::to_string(bins) + " bins refused, the node was set up for " +
                          std::to_string(bins_) + " bins");

  const size_t n = size_t{2} * bins;
  const std::array<uint16_t, 2> outShape{2, static_cast<uint16_t>(bins)};
  FrameRecord& own = records[dataSlot];
  const uint32_t sequenceNumber = input.GetSequenceNumber();
  const uint64_t timestamp = input.GetTimestamp();
  // Converted before the own record is cleared: with an in-place slot the input lives there.
  switch (setUpType_) {
    case 1:
      for (size_t k = 0; k < n; ++k) {
        const int64_t v = RoundToInt64(Finite(floats.data[k]) / scale_);
        i32_[k] = static_cast<int32_t>(std::clamp(v, lo_, hi_));
      }
      break;
    case 2:
      for (size_t k = 0; k < n; ++k) {
        // The rounded value is first clamped to int32 and then shifted right by Lsbs2Discard, an
        // arithmetic shift, so negative values stay negative. It is then either clamped to the
        // width or wrapped into it.
        const int64_t rounded =
            std::clamp<int64_t>(RoundToInt64(Finite(floats.data[k]) / scale_), std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max());
        const int64_t v = static_cast<int64_t>(static_cast<int32_t>(rounded) >> Lsbs2Discard);
        int64_t out = 0;
        if (Saturate != 0) {
          out = std::clamp(v, lo_, hi_);
        } else {
          // Wrapping keeps the low width bits as a two's-complement number. Example: width 12 and
          // v 2100 give 2100 & 4095 = 2100, which is at least 2048, so out = 2100 - 4096 = -1996.
          const int64_t modulus = int64_t{1} << width_;
          out = v & (modulus - 1);
          if (out >= (modulus >> 1)) out -= modulus;
        }
        i16_[k] = static_cast<int16_t>(out);
      }
      break;
    case 3:
      for (size_t k = 0; k < n; ++k) f32_[k] = static_cast<float>(ints32.data[k]) * scale_;
      break;
    default: {
      // This multiplies back by 2^Lsbs2Discard, but the dropped bits stay lost. For example, with
      // 4 bits a rounded 1000 became 62 and returns as 992 times the scale.
      const float restore = static_cast<float>(uint32_t{1} << Lsbs2Discard);
      for (size_t k = 0; k < n; ++k) f32_[k] = static_cast<float>(ints16.data[k]) * scale_ * restore;
    }
  }

  // The array, the signal and the frame are built inner to outer, since the flatbuffers builder
  // needs children finished before their parents.
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  flatbuffers::Offset<ser::SignalArray> array;
  if (setUpType_ == 1)
    array = ser::CreateVariantArrayFromData<ser::VariantType::Int32>(b, {kArrayBbiqInt32, outShape, i32_});
  else if (setUpType_ == 2)
    array = ser::CreateVariantArrayFromData<ser::VariantType::Int16>(b, {kArrayBbiqInt16, outShape, i16_});
  else
    array = ser::CreateVariantArrayFromData<ser::VariantType::Float>(
        b, {RadarSemantics::kArrayBbiqFloat32, outShape, std::span<const float>(f32_)});
  const std::array<flatbuffers::Offset<ser::SignalArray>, 1> arrays{array};
  const auto signal = ser::CreateSignal(b, RadarSemantics::kSignalRadarTarn, b.CreateVector(arrays.data(), 1));
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{signal};
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequenceNumber, timestamp, 0, 0, b.CreateVector(signals.data(), 1)));
  own.MarkWritten();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("FloatFixedPointConverter", InPlace::Supported, Quillon::Corvane::FloatFixedPointConverter)

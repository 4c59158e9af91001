#include "Nodes/Trevi/TreviEmulationDecimator.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace TreviEmulationIds;

namespace {

// The first element of a value of exactly this type; anything else leaves the setting as it is.
std::optional<int32_t> Int32Of(const ser::VariantArray* v) {
  if (v == nullptr || v->type() != ser::VariantType::Int32 || v->data_int32() == nullptr ||
      v->data_int32()->size() == 0)
    return std::nullopt;
  return v->data_int32()->Get(0);
}
// Same rule as Int32Of, for Float values.
std::optional<float> FloatOf(const ser::VariantArray* v) {
  if (v == nullptr || v->type() != ser::VariantType::Float || v->data_float() == nullptr ||
      v->data_float()->size() == 0)
    return std::nullopt;
  return v->data_float()->Get(0);
}

const ser::ParameterSection* ChipSection(const ser::ParameterSet* set) { return FindStoredSection(set, "ChipTarn"); }

// Throws a configuration error that names the key, the refused value and what it needs, so the
// caller never returns from it.
[[noreturn]] void Refuse(const std::string& key, int64_t value, const char* need) {
  ThrowFlowConfigurationError("TreviEmulationDecimator." + key + " " + std::to_string(value) + " refused: " + need);
}

// Only settings present in the set are checked, so a set that omits a key keeps the stored value
// unchecked here.
void CheckSettings(std::optional<int32_t> df, std::optional<int32_t> rdf, std::optional<int32_t> nfd,
                   std::optional<int32_t> bpc) {
  if (df && *df < 1) Refuse("DecimationFactor", *df, "needs at least 1 (frames per output)");
  if (rdf && *rdf == 0) Refuse("RangeDecimFactor", *rdf, "needs a factor of the number of bins");
  if (nfd && *nfd < 1) Refuse("NumFramesToDecimate", *nfd, "needs at least 1");
  if (bpc && (*bpc < 1 || *bpc > 8)) Refuse("BytesPerCounter", *bpc, "needs 1 .. 8 (section ChipTarn, id 0x1CA267B3)");
}

// Reinterprets the bits, so a negative factor such as -1 becomes 4294967295 and fails Process's
// divisibility check for any nonzero bin count.
uint32_t BinaryRoundTrip(int32_t v) { return static_cast<uint32_t>(v); }

}  // namespace

TreviEmulationDecimator::TreviEmulationDecimator(uint32_t nodeId) : FlowNode(nodeId) {}

void TreviEmulationDecimator::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                            std::span<const SectionRef> sections) {
  if (sections.size() != 1) {
    CVLOG(LogLevel::Error) << "BBIQFloat32Decimator node needs parameter section name";
    return;
  }
  // A buffer under 8 bytes is ignored and leaves every setting as it was.
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  if (set == nullptr || set->array() == nullptr) return;
  std::optional<int32_t> df, rdf, nfd, bpc;
  std::optional<float> adf, fps;
  // Own keys come from the single listed section, while BytesPerCounter and FPS come from the
  // ChipTarn section.
  if (const auto* own = ser::FindSection(set, sections[0].section)) {
    df = Int32Of(ser::FindParameterValue(own, "DecimationFactor"));
    rdf = Int32Of(ser::FindParameterValue(own, "RangeDecimFactor"));
    nfd = Int32Of(ser::FindParameterValue(own, "NumFramesToDecimate"));
    adf = FloatOf(ser::FindParameterValue(own, "AdditionalDownscalingFactor"));
  }
  if (const auto* chip = ChipSection(set)) {
    bpc = Int32Of(ser::FindParameterValue(chip, "BytesPerCounter"));
    fps = FloatOf(ser::FindParameterValue(chip, "FPS"));
  }
  CheckSettings(df, rdf, nfd, bpc);  // a refused set changes nothing
  if (df) DecimationFactor = *df;
  if (rdf) RangeDecimFactor = *rdf;
  if (nfd) NumFramesToDecimate = *nfd;
  if (adf) AdditionalDownscalingFactor = *adf;
  if (bpc) BytesPerCounter = *bpc;
  if (fps) FPS = *fps;
}

void TreviEmulationDecimator::BuildUp() {
  CVLOG(LogLevel::Info) << "buildup BBIQFloat32Decimator";
  CVLOG(LogLevel::Info) << "TreviEmulationDecimator.DecimationFactor = " << DecimationFactor;
  CVLOG(LogLevel::Info) << "TreviEmulationDecimator.RangeDecimFactor = " << RangeDecimFactor;
  CVLOG(LogLevel::Info) << "TreviEmulationDecimator.NumFramesToDecimate = " << NumFramesToDecimate;
  CVLOG(LogLevel::Info) << "TreviEmulationDecimator.BytesPerCounter = " << BytesPerCounter;
  CVLOG(LogLevel::Info) << "TreviEmulationDecimator.FPS = " << FPS;
  CVLOG(LogLevel::Info) << "TreviEmulationDecimator.AdditionalDownscalingFactor = " << AdditionalDownscalingFactor;
  // Applies the same checks as SetParameters to the values in force at build time, defaults
  // included.
  CheckSettings(DecimationFactor, RangeDecimFactor, NumFramesToDecimate, BytesPerCounter);
  if (FPS == 0.0f) {
    CVLOG(LogLevel::Warning) << "TreviEmulationDecimator node " << id
                             << ": FPS of section ChipTarn (id 0x1CA267B3) is 0; every output value will be infinite";
  }
}

void TreviEmulationDecimator::ResetWindow() {
  windowCount_ = 0;
  accumulator_.assign(2 * static_cast<size_t>(NumberOfBins), 0.0f);
}

// Returns false, and Process skips the frame, when the parent has no state changes or they give no
// bin count. On success the window is resized to the new bin count.
bool TreviEmulationDecimator::AdoptRangeInfo(FrameRecord& parent) {
  const ser::ParameterSet* changes = ser::GetStateChanges(parent);
  if (changes == nullptr) {
    CVLOG(LogLevel::Warning) << "No state changes found ever, returning";
    return false;
  }
  if (const auto* range = ser::FindSection(changes, RangeInfoIds::Section)) {
    const auto* bins = ser::FindParameterValueById(range, RangeInfoIds::NumberOfBins);
    if (bins && bins->type() == ser::VariantType::UInt32 && bins->data_uint32() && bins->data_uint32()->size() > 0)
      NumberOfBins = bins->data_uint32()->Get(0);
    if (auto v = FloatOf(ser::FindParameterValueById(range, RangeInfoIds::RangeOffset))) RangeOffset = *v;
    if (auto v = FloatOf(ser::FindParameterValueById(range, RangeInfoIds::BinLength))) BinLength = *v;
  }
  if (NumberOfBins == 0) {
    CVLOG(LogLevel::Warning) << "Number of bins is not specified";
    return false;
  }
  RefuseUnsoundRangeInfo(NumberOfBins, RangeOffset, BinLength);  // the window is sized by it
  ResetWindow();
  return true;
}

// Builds a size-prefixed parameter set with a range section and a decimation section. Both keep
// their parameters in ascending id order: the static_assert fixes the range order, and the sort
// orders the two hashed decimation keys.
std::vector<uint8_t> TreviEmulationDecimator::BuildStateChanges() {
  flatbuffers::FlatBufferBuilder b(1024);
  const uint16_t one = 1;
  const auto shape = [&] { return b.CreateVector(&one, 1); };
  const auto uintValue = [&](uint32_t v) {
    const auto s = shape();
    return ser::CreateVariantArray(b, ser::VariantType::UInt32, s, 0, b.CreateVector(&v, 1));
  };
  const auto intValue = [&](int32_t v) {
    const auto s = shape();
    return ser::CreateVariantArray(b, ser::VariantType::Int32, s, 0, 0, b.CreateVector(&v, 1));
  };
  const auto floatValue = [&](float v) {
    const auto s = shape();
    return ser::CreateVariantArray(b, ser::VariantType::Float, s, 0, 0, 0, b.CreateVector(&v, 1));
  };
  static_assert(RangeInfoIds::NumberOfBins < RangeInfoIds::BinLength &&
                RangeInfoIds::BinLength < RangeInfoIds::RangeOffset);
  const std::array<flatbuffers::Offset<ser::Parameter>, 3> range{
      ser::CreateParameter(b, RangeInfoIds::NumberOfBins, uintValue(NumberOfBins)),
      ser::CreateParameter(b, RangeInfoIds::BinLength, floatValue(BinLength)),
      ser::CreateParameter(b, RangeInfoIds::RangeOffset, floatValue(RangeOffset))};
  std::vector<std::pair<uint32_t, flatbuffers::Offset<ser::Parameter>>> decimation{
      {ser::Fnv1a32("DecimationFactor"),
       ser::CreateParameter(b, ser::Fnv1a32("DecimationFactor"), intValue(DecimationFactor))},
      {ser::Fnv1a32("NumFramesToDecimate"),
       ser::CreateParameter(b, ser::Fnv1a32("NumFramesToDecimate"), intValue(NumFramesToDecimate))}};
  std::sort(decimation.begin(), decimation.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  const std::array<flatbuffers::Offset<ser::Parameter>, 2> decimationParameters{decimation[0].second,
                                                                                decimation[1].second};
  const std::array<flatbuffers::Offset<ser::ParameterSection>, 2> sectionArray{
      ser::CreateParameterSection(b, RangeInfoIds::Section, b.CreateVector(range.data(), range.size())),
      ser::CreateParameterSection(b, kSectionDecimation,
                                  b.CreateVector(decimationParameters.data(), decimationParameters.size()))};
  const auto sectionVector = b.CreateVector(sectionArray.data(), sectionArray.size());
  b.FinishSizePrefixed(ser::CreateParameterSet(b, sectionVector, 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

ProcessResult TreviEmulationDecimator::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                               uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& parent = records[inputs[0]];
  parent.RefuseRawBuffer("TreviEmulationDecimator", id, inputs[0]);
  const ser::SignalFrame* frame = parent.GetSignalFrame();
  // The lambda reports only the chip settings this node holds as nonzero.
  chipCheck_.Check(parent, frame, "TreviEmulationDecimator", id, [this] {
    HeldChipSettings held;
    if (FPS != 0.0f) held.fps = FPS;
    if (BytesPerCounter != 0) held.bytesPerCounter = BytesPerCounter;
    return held;
  });
  if (frame == nullptr) return ProcessResult::Break;  // the parent has not produced a frame yet
  if (NumberOfBins == 0 && !AdoptRangeInfo(parent)) return ProcessResult::Break;

  const auto bytes =
      ser::GetSignalHelper<ser::VariantType::Binary>(frame, RadarSemantics::kSignalRadarTarn, kArrayBbiqBytes);
  // A frame carrying float BBIQ data instead of bytes is skipped without output. A frame with
  // neither is an error.
  if (bytes.data.empty()) {
    const ser::VariantArray* zorb = ser::FindSignalArray(frame, RadarSemantics::kSignalRadarTarn, kArrayBbiqZorb);
    if (zorb && zorb->type() == ser::VariantType::Float && zorb->data_float() && zorb->data_float()->size() > 0)
      return ProcessResult::Break;
    ThrowFlowProcessError("TreviEmulationDecimator expected signal SIGNAL_SEMANTIC_TARN / ARRAY_SEMANTIC_BBIQ_BYTES");
  }
  // The byte array must be shaped [bins, 2, BytesPerCounter] and match the bin count learned from
  // the range info.
  if (bytes.shape.size() < 3)
    ThrowFlowProcessError("TreviEmulationDecimator node " + std::to_string(id) + ": the byte array has " +
                          std::to_string(bytes.shape.size()) + " dimensions; need [bins, 2, BytesPerCounter]");
  if (bytes.shape[1] != 2) ThrowFlowProcessError("Bad byte data");
  if (bytes.shape[0] != NumberOfBins) ThrowFlowProcessError("Not exactly enough byte data");
  if (static_cast<int64_t>(bytes.shape[2]) != BytesPerCounter)
    ThrowFlowProcessError("Received wrong bytes per counter");
  const uint32_t rdf = BinaryRoundTrip(RangeDecimFactor);
  // Requiring the factor to divide the bin count keeps every range group inside one plane in the
  // summing step below.
  if (rdf == 0 || NumberOfBins % rdf != 0)
    ThrowFlowProcessError("Range decimation factor is not a factor of the number of bins");
  const size_t width = static_cast<size_t>(BytesPerCounter);
  const size_t count = 2 * static_cast<size_t>(NumberOfBins);
  // Guards the decode loop against reading past the data when the shape claims more than the
  // buffer holds.
  if (width < 1 || width > 8 || bytes.data.size() < count * width)
    ThrowFlowProcessError("TreviEmulationDecimator node " + std::to_string(id) + ": the byte array holds " +
                          std::to_string(bytes.data.size()) + " bytes, fewer than its shape's " +
                          std::to_string(count * width));

  counters_.resize(count);
  for (size_t k = 0; k < count; ++k) {
    const uint8_t* at = bytes.data.data() + k * width;
    uint64_t raw = 0;
    // Counters are little-endian: byte i supplies bits 8i to 8i+7.
    for (size_t i = 0; i < width; ++i) raw |= static_cast<uint64_t>(at[i]) << (8 * i);
    // Sign extension from the counter's top bit, without a signed shift.
    const uint64_t sign = uint64_t{1} << (8 * width - 1);
    // Example with width 2: raw 0xFFFF gives (0x7FFF - 0x8000), which wraps to -1, and raw 0x0001
    // gives 0x8001 - 0x8000 = 1.
    const int64_t value = static_cast<int64_t>((raw ^ sign) - sign);
    // Turns the interleaved [bin][I,Q] order into planes. With 4 bins, k = 5 is bin 2's Q value
    // and lands at index 4 + 2 = 6.
    counters_[(k % 2 == 0) ? k / 2 : NumberOfBins + (k - 1) / 2] = value;
  }
  // Only the first NumFramesToDecimate frames of a window are added. With DecimationFactor 4 and
  // NumFramesToDecimate 2, frames 1 and 2 are summed, frames 3 and 4 are only counted, and output
  // follows frame 4.
  if (windowCount_ < NumFramesToDecimate)
    for (size_t i = 0; i < count; ++i) accumulator_[i] = static_cast<float>(counters_[i]) + accumulator_[i];
  ++windowCount_;
  if (windowCount_ < DecimationFactor) return ProcessResult::Break;

  if (RangeDecimFactor > 1) {
    const size_t group = static_cast<size_t>(RangeDecimFactor);
    // Each run of RangeDecimFactor consecutive entries is replaced by its sum, and the length is
    // kept. With factor 2, [a, b, c, d] becomes [a+b, a+b, c+d, c+d].
    for (size_t start = 0; start + group <= count; start += group) {
      float sum = 0.0f;
      for (size_t i = 0; i < group; ++i) sum = i == 0 ? accumulator_[start] : sum + accumulator_[start + i];
      for (size_t i = 0; i < group; ++i) accumulator_[start + i] = sum;
    }
  }
  // The factor product in 64 bits: as int32 it overflows for large factors.
  const int64_t factors = static_cast<int64_t>(RangeDecimFactor) * static_cast<int64_t>(NumFramesToDecimate);
  // Example: FPS 20, DecimationFactor 4, RangeDecimFactor 2, NumFramesToDecimate 2 and
  // AdditionalDownscalingFactor 1 give (20 / 4) * 4 * 1 = 20. An FPS of 0 makes the divisor 0, so
  // every output is infinite, as BuildUp warns.
  const float divisor =
      (FPS / static_cast<float>(DecimationFactor)) * static_cast<float>(factors) * AdditionalDownscalingFactor;
  for (float& x : accumulator_) x = x / divisor;

  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(records[dataSlot]);
  ++outputCount_;
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> changes = 0;
  // Only the first output frame carries the range and decimation state changes.
  if (outputCount_ == 1) {
    const std::vector<uint8_t> set = BuildStateChanges();
    changes = ser::CreateStateChanges(b, set);
  }
  const uint16_t shapeValues[2] = {2, static_cast<uint16_t>(NumberOfBins)};
  const auto shape = b.CreateVector(shapeValues, 2);
  const auto data = b.CreateVector(accumulator_);
  const std::array<flatbuffers::Offset<ser::SignalArray>, 1> arrays{ser::CreateSignalArray(
      b, RadarSemantics::kArrayBbiqFloat32, ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, data))};
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{
      ser::CreateSignal(b, RadarSemantics::kSignalRadarTarn, b.CreateVector(arrays.data(), arrays.size()))};
  // The output takes its frame number from outputCount_ and its timestamp from the frame that
  // completed the window.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, static_cast<uint32_t>(outputCount_), frame->timestamp(), 0, changes,
                                              b.CreateVector(signals.data(), signals.size())));
  records[dataSlot].MarkWritten();
  // Clears the sums and the frame count so the next window starts empty.
  ResetWindow();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// Registers the node under the name "TreviEmulationDecimator" with InPlace::Refused as its
// in-place mode.
CORVANE_REGISTER_NODE("TreviEmulationDecimator", InPlace::Refused, Quillon::Corvane::TreviEmulationDecimator)

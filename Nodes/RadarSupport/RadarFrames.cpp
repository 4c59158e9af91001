/*
 * Implements the radar frame helpers that several node families share. Readers take the range
 * information or the Float BBIQ array out of a FrameRecord. Checks compare array shapes with each
 * other or with the range information's bin count, and throw FlowProcessError with a text naming
 * what was given and what was expected. Writers build signal-array vectors sorted by semantic,
 * range-bin frames and Bool arrays. RangeBinFrameLayout::Keep records the byte offsets of one
 * frame built by BuildRangeBinFrame, so the header's Write can later copy those bytes and patch
 * only the fields that change.
 */
#include "Nodes/RadarSupport/RadarFrames.hpp"

#include <array>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

RangeInfo ReadRecordRangeInfo(FrameRecord& record) { return ReadRangeInfo(ser::GetStateChanges(record)); }

BbiqArray ReadBbiq(FrameRecord& record, uint32_t signalSemantic, const char* missingText) {
  const auto view = ser::GetSignalHelper<ser::VariantType::Float>(record.GetSignalFrame(), signalSemantic,
                                                                  RadarSemantics::kArrayBbiqFloat32);
  // Only a view with neither data nor shape counts as missing. An array that has a shape but no
  // data, or data but no shape, goes on to the caller's shape checks.
  if (view.data.empty() && view.shape.empty()) ThrowFlowProcessError(missingText);
  // The values live in the record's own buffer, which the record owns and does not share.
  return {view.shape, {const_cast<float*>(view.data.data()), view.data.size()}};
}

void RefuseShapeAgainstRange(std::string_view arrayName, std::span<const uint16_t> shape, size_t values,
                             std::span<const uint16_t> expected, const char* nodeName, uint32_t nodeId) {
  ThrowFlowProcessError(NodeErrorPrefix(nodeName, nodeId) + std::string(arrayName) + " " + ShapeText(shape) + " with " +
                        std::to_string(values) + " values refused, expected " + ShapeText(expected) +
                        " (NumberOfBins of the range information)");
}

void RefuseRangeBinAgainstRange(std::string_view arrayName, int64_t bin, int64_t count, uint32_t numberOfBins,
                                const char* nodeName, uint32_t nodeId) {
  const std::string prefix = NodeErrorPrefix(nodeName, nodeId);
  // A bin inside the range means the count test of CheckRangeBinAgainstRange failed, so the text
  // names the count. For example, bin 3 with count 25 against 20 bins gets the count text, while
  // bin 27 against 20 bins gets the bin text.
  if (bin >= 0 && bin < int64_t{numberOfBins})
    ThrowFlowProcessError(prefix + "count of " + std::to_string(count) + " range bins of " + std::string(arrayName) +
                          " refused, the range information has " + std::to_string(numberOfBins) + " bins");
  ThrowFlowProcessError(prefix + "range bin " + std::to_string(bin) + " of " + std::string(arrayName) +
                        " refused, the range information has " + std::to_string(numberOfBins) + " bins");
}

void CheckTarnShape(std::span<const uint16_t> shape, size_t values, uint32_t numberOfBins, const char* nodeName,
                    uint32_t nodeId) {
  // Shape dimensions are uint16_t, so NumberOfBins is clamped to 65535 before narrowing instead of
  // wrapping.
  const std::array<uint16_t, 2> expected{2, static_cast<uint16_t>(std::min<uint32_t>(numberOfBins, 65535))};
  CheckShapeAgainstRange("ARRAY_SEMANTIC_BBIQ_FLOAT32", shape, values, expected, nodeName, nodeId);
}

void CheckWrenShape(const BbiqArray& array, uint32_t numberOfBins, const char* nodeName, uint32_t nodeId) {
  // The check without the range runs first, so shape[0] is known to exist before it is copied.
  // Only the bin dimension is then compared with NumberOfBins.
  CheckWrenShape(array, nodeName, nodeId);
  const std::array<uint16_t, 3> expected{array.shape[0], 2,
                                         static_cast<uint16_t>(std::min<uint32_t>(numberOfBins, 65535))};
  CheckShapeAgainstRange("ARRAY_SEMANTIC_BBIQ_FLOAT32", array.shape, array.data.size(), expected, nodeName, nodeId);
}

// This refusal and the next carry no node prefix, only the fixed opening text followed by the
// details.
void RefuseBadFloatData(std::string_view arrayName, std::span<const uint16_t> shape, size_t values,
                        std::string_view expected) {
  ThrowFlowProcessError("bad float data: " + std::string(arrayName) + " " + ShapeText(shape) + " with " +
                        std::to_string(values) + " values refused, expected " + std::string(expected));
}

void RefuseTooMuchFloatData(size_t bins, size_t limit) {
  ThrowFlowProcessError("way too much float data: " + std::to_string(bins) + " range bins refused, at most " +
                        std::to_string(limit));
}

void CheckWrenShape(const BbiqArray& array, const char* nodeName, uint32_t nodeId) {
  const auto& shape = array.shape;
  // The value count must match exactly: 4 channels of 20 bins need 2 × 4 × 20 = 160 values.
  // size_t{2} widens the product before the uint16_t factors multiply.
  const bool ok = shape.size() == 3 && shape[1] == 2 && array.data.size() == size_t{2} * shape[0] * shape[2];
  if (!ok)
    ThrowFlowProcessError(NodeErrorPrefix(nodeName, nodeId) + "ARRAY_SEMANTIC_BBIQ_FLOAT32 " + ShapeText(shape) +
                          " with " + std::to_string(array.data.size()) +
                          " values refused, expected [channels, 2, bins]");
}

IqRows CheckIqRows(std::span<const uint16_t> shape, std::span<const float> data, const char* nodeName,
                   uint32_t nodeId) {
  // Data shorter than rows × bins is refused. Longer data passes, and its tail is not read.
  if (shape.size() < 2 || shape[0] < 2 || data.size() < size_t{shape[0]} * shape[1])
    ThrowFlowProcessError(NodeErrorPrefix(nodeName, nodeId) + "baseband array of shape " + ShapeText(shape) + " with " +
                          std::to_string(data.size()) + " values refused, expected an I and a Q row [2, bins]");
  const size_t bins = shape[1];
  return {data.subspan(0, bins), data.subspan(bins, bins)};
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<ser::SignalArray>>> CreateSortedArrayVector(
    flatbuffers::FlatBufferBuilder& builder, std::span<SemanticArray> arrays) {
  // The sort reorders the caller's span. It is stable, so arrays with equal semantics keep their
  // given order.
  for (size_t i = 1; i < arrays.size(); ++i)
    for (size_t j = i; j > 0 && arrays[j].first < arrays[j - 1].first; --j) std::swap(arrays[j], arrays[j - 1]);
  // A fixed array of 8 offsets avoids allocating on each frame; more than 8 arrays throws a
  // runtime error, after the span has already been sorted.
  std::array<flatbuffers::Offset<ser::SignalArray>, 8> offsets{};
  if (arrays.size() > offsets.size()) ThrowRuntimeError("CreateSortedArrayVector: more than 8 arrays");
  for (size_t i = 0; i < arrays.size(); ++i) offsets[i] = arrays[i].second;
  return builder.CreateVector(offsets.data(), arrays.size());
}

flatbuffers::Offset<ser::SignalFrame> BuildRangeBinFrame(flatbuffers::FlatBufferBuilder& builder,
                                                         uint32_t sequenceNumber, uint64_t timestamp,
                                                         flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges,
                                                         uint32_t signalSemantic,
                                                         const ser::ArraySpec<int32_t>& int32Array,
                                                         const ser::ArraySpec<float>& floatArray) {
  // Both arrays are finished before the vector that refers to them, as the builder requires.
  std::array<SemanticArray, 2> arrays{
      SemanticArray{int32Array.array_semantic,
                    ser::CreateVariantArrayFromData<ser::VariantType::Int32>(builder, int32Array)},
      SemanticArray{floatArray.array_semantic,
                    ser::CreateVariantArrayFromData<ser::VariantType::Float>(builder, floatArray)}};
  const auto arrayVector = CreateSortedArrayVector(builder, arrays);
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{
      ser::CreateSignal(builder, signalSemantic, arrayVector)};
  const auto signalVector = builder.CreateVector(signals.data(), signals.size());
  return ser::CreateSignalFrame(builder, sequenceNumber, timestamp, 0, stateChanges, signalVector);
}

void RangeBinFrameLayout::Keep(FrameRecord& record, uint32_t signalSemantic, uint32_t int32Semantic,
                               uint32_t floatSemantic) {
  // The flag is cleared first, so every early return below leaves no layout kept and Fits returns
  // false.
  kept_ = false;
  const auto content = record.GetBufferBytes();
  const ser::SignalFrame* frame = record.GetSignalFrame();
  if (frame == nullptr) return;
  const auto* ints = ser::FindSignalArray(frame, signalSemantic, int32Semantic);
  const auto* floats = ser::FindSignalArray(frame, signalSemantic, floatSemantic);
  // A frame that lacks either array, or their Int32 or Float data, keeps nothing.
  if (ints == nullptr || floats == nullptr || ints->data_int32() == nullptr || floats->data_float() == nullptr) return;
  const uint8_t* base = content.data();
  // The generated tables derive privately from flatbuffers::Table, which sits at their address.
  const auto* table = reinterpret_cast<const flatbuffers::Table*>(frame);
  // Offsets count from the start of the builder content. An address of null, meaning a scalar the
  // builder left out as its default, is stored as 0.
  const auto offsetOf = [base](const uint8_t* p) { return p != nullptr ? static_cast<size_t>(p - base) : 0; };
  sequenceAt_ = offsetOf(table->GetAddressOf(ser::SignalFrame::VT_SEQUENCE_NUMBER));
  timestampAt_ = offsetOf(table->GetAddressOf(ser::SignalFrame::VT_TIMESTAMP));
  // Write later overwrites the Int32 values in place at this offset, copying at most intCount_ of
  // them.
  intsAt_ = offsetOf(reinterpret_cast<const uint8_t*>(ints->data_int32()->data()));
  intCount_ = ints->data_int32()->size();
  // The Float block is the gap Write leaves: it copies the bytes before floatsAt_ and after
  // floatsAt_ + floatBytes_, and the caller pushes the values in between.
  floatsAt_ = offsetOf(reinterpret_cast<const uint8_t*>(floats->data_float()->data()));
  floatBytes_ = floats->data_float()->size() * sizeof(float);
  // The whole content is copied, so the layout stays usable after the record is rebuilt.
  bytes_.assign(content.begin(), content.end());
  kept_ = true;
}

flatbuffers::Offset<ser::SignalArray> BuildBoolVariantArray(flatbuffers::FlatBufferBuilder& builder,
                                                            const BoolArrayDescriptor& descriptor) {
  // Both vectors are created before CreateVariantArray opens its table. Each data byte is one
  // element.
  const auto shape = builder.CreateVector(descriptor.shape.data(), descriptor.shape.size());
  const auto data = builder.CreateVector(descriptor.data.data(), descriptor.data.size());
  // Bool is the type field's default: the builder leaves it out unless it forces defaults.
  return ser::CreateSignalArray(builder, descriptor.arraySemantic,
                                ser::CreateVariantArray(builder, ser::VariantType::Bool, shape, data));
}

}  // namespace Quillon::Corvane

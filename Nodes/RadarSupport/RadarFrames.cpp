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
  if (view.data.empty() && view.shape.empty()) ThrowFlowProcessError(missingText);
  // The values live in the record's own buffer, which the record owns and does not share.
  return {view.shape, {const_cast<float*>(view.data.data()), view.data.size()}};
}

void CheckTarnShape(const BbiqArray& array, uint32_t numberOfBins, const char* nodeName, uint32_t nodeId) {
  const auto& shape = array.shape;
  const bool ok =
      shape.size() == 2 && shape[0] == 2 && shape[1] == numberOfBins && array.data.size() == size_t{2} * numberOfBins;
  if (!ok)
    ThrowFlowProcessError(NodeErrorPrefix(nodeName, nodeId) + "ARRAY_SEMANTIC_BBIQ_FLOAT32 " + ShapeText(shape) +
                          " with " + std::to_string(array.data.size()) + " values refused, expected [2, " +
                          std::to_string(numberOfBins) + "] (NumberOfBins of the range information)");
}

void CheckWrenShape(const BbiqArray& array, const char* nodeName, uint32_t nodeId) {
  const auto& shape = array.shape;
  const bool ok = shape.size() == 3 && shape[1] == 2 && array.data.size() == size_t{2} * shape[0] * shape[2];
  if (!ok)
    ThrowFlowProcessError(NodeErrorPrefix(nodeName, nodeId) + "ARRAY_SEMANTIC_BBIQ_FLOAT32 " + ShapeText(shape) +
                          " with " + std::to_string(array.data.size()) +
                          " values refused, expected [channels, 2, bins]");
}

IqRows CheckIqRows(std::span<const uint16_t> shape, std::span<const float> data, const char* nodeName,
                   uint32_t nodeId) {
  if (shape.size() < 2 || shape[0] < 2 || data.size() < size_t{shape[0]} * shape[1])
    ThrowFlowProcessError(NodeErrorPrefix(nodeName, nodeId) + "baseband array of shape " + ShapeText(shape) + " with " +
                          std::to_string(data.size()) + " values refused, expected an I and a Q row [2, bins]");
  const size_t bins = shape[1];
  return {data.subspan(0, bins), data.subspan(bins, bins)};
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<ser::SignalArray>>> CreateSortedArrayVector(
    flatbuffers::FlatBufferBuilder& builder, std::span<SemanticArray> arrays) {
  for (size_t i = 1; i < arrays.size(); ++i)
    for (size_t j = i; j > 0 && arrays[j].first < arrays[j - 1].first; --j) std::swap(arrays[j], arrays[j - 1]);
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

flatbuffers::Offset<ser::SignalArray> BuildBoolVariantArray(flatbuffers::FlatBufferBuilder& builder,
                                                            const BoolArrayDescriptor& descriptor) {
  const auto shape = builder.CreateVector(descriptor.shape.data(), descriptor.shape.size());
  const auto data = builder.CreateVector(descriptor.data.data(), descriptor.data.size());
  // Bool is the type field's default: the builder leaves it out unless it forces defaults.
  return ser::CreateSignalArray(builder, descriptor.arraySemantic,
                                ser::CreateVariantArray(builder, ser::VariantType::Bool, shape, data));
}

}  // namespace Quillon::Corvane

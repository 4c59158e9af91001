/*
 * Offers shared helpers for the multi-channel nodes: reading bounded parameter arrays, reading and
 * checking float and mask arrays of an input frame, and writing an output frame. The readers throw
 * FlowConfigurationError for parameters and FlowProcessError for frame data, with messages
 * prefixed by the node's type name and id. WriteFrame rebuilds the record's buffer from a list of
 * output arrays. Each float array is filled by its own callback directly in the new buffer, and
 * the record is marked written at the end. KeepWhenInPlace and Extent support that writing path:
 * the first keeps a copy of input that an in-place write would overwrite, the second checks that
 * an extent fits a frame's 16-bit shape.
 */
#include "Nodes/RadarSupport/WrenNodeSupport.hpp"

#include <algorithm>
#include <array>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane::WrenNodes {

namespace ser = Serialization;

namespace {

template <class T>
std::optional<std::vector<T>> Checked(std::span<const T> values, const char* key, size_t capacity, const char* typeName,
                                      uint32_t nodeId) {
  // An absent parameter gives nullopt, so callers can keep their current values when a sparse set
  // lacks the key.
  if (values.empty()) return std::nullopt;
  if (values.size() > capacity)
    ThrowFlowConfigurationError(NodeErrorPrefix(typeName, nodeId) + key + " of " + std::to_string(values.size()) +
                                " values refused, expected at most " + std::to_string(capacity));
  return std::vector<T>(values.begin(), values.end());
}

}  // namespace

std::optional<std::vector<float>> ReadFloatArray(const ser::ParameterSection* section, uint32_t keyId, const char* key,
                                                 size_t capacity, const char* typeName, uint32_t nodeId) {
  // Finds the value by a precomputed key id; ReadInt32Array below finds it by the key text.
  return Checked(ser::GetFloatValues(ser::FindParameterValueById(section, keyId)), key, capacity, typeName, nodeId);
}

std::optional<std::vector<int32_t>> ReadInt32Array(const ser::ParameterSection* section, const char* key,
                                                   size_t capacity, const char* typeName, uint32_t nodeId) {
  return Checked(ser::GetInt32Values(ser::FindParameterValue(section, key)), key, capacity, typeName, nodeId);
}

std::vector<uint8_t> CopyFrameParameterBytes(FrameRecord& input) {
  const auto bytes = ser::GetStateChangeBytes(input);
  return {bytes.begin(), bytes.end()};
}

FloatArrayView ReadWrenFloatArray(FrameRecord& record, uint32_t arraySemantic, size_t dims, const char* missingText,
                                  const char* typeName, uint32_t nodeId) {
  constexpr uint32_t kSignalWren = RadarSemantics::kSignalRadarWren;
  const auto view = ser::GetSignalHelper<ser::VariantType::Float>(record.GetSignalFrame(), kSignalWren, arraySemantic);
  // Only a signal with neither data nor shape counts as missing; data without enough values is
  // refused by the size check below.
  if (view.data.empty() && view.shape.empty()) ThrowFlowProcessError(missingText);
  if (view.shape.size() < dims)
    ThrowFlowProcessError(NodeErrorPrefix(typeName, nodeId) + "array of shape " + ShapeText(view.shape) +
                          " refused, needs " + std::to_string(dims) + " dimensions");
  uint64_t count = 1;
  bool overflow = false;
  // For shape [4, 2, 128] the product is 1024. A dimension of 0 makes the product 0, so such an
  // array passes even with no data.
  for (uint16_t d : view.shape) overflow = overflow || __builtin_mul_overflow(count, uint64_t{d}, &count);
  if (overflow || count > view.data.size())
    ThrowFlowProcessError(NodeErrorPrefix(typeName, nodeId) + "array of shape " + ShapeText(view.shape) +
                          " holds only " + std::to_string(view.data.size()) + " values");
  // Returns the record's own buffer as writable, for nodes that process in place.
  return {view.shape, {const_cast<float*>(view.data.data()), view.data.size()}};
}

std::span<const uint32_t> ReadMask(FrameRecord& record, bool tx) {
  constexpr uint32_t kSignalWren = RadarSemantics::kSignalRadarWren;
  const auto view = ser::GetSignalHelper<ser::VariantType::UInt32>(
      record.GetSignalFrame(), kSignalWren, tx ? RadarSemantics::kArrayTxMask : RadarSemantics::kArrayRxMask);
  if (view.data.empty())
    ThrowFlowProcessError(tx ? "No TxMask found in signalframe input" : "No RxMask found in signalframe input");
  return view.data;
}

uint32_t TxIndex(uint32_t txMask, const char* noneText) {
  // Tx2 wins when both bits are set: mask 3 gives 1.
  if (txMask & 2u) return 1;
  if (txMask & 1u) return 0;
  ThrowFlowProcessError(noneText);
}

std::span<const float> KeepWhenInPlace(std::span<const float> data, bool inPlace, std::vector<float>& kept) {
  if (!inPlace) return data;
  // When the output overwrites the input buffer, the input is copied into `kept` first. The
  // returned span then points into `kept`, which must outlive its use.
  kept.assign(data.begin(), data.end());
  return kept;
}

uint16_t Extent(uint64_t value, const char* what, const char* typeName, uint32_t nodeId) {
  // 65535 is the largest value of the uint16_t extents that a frame's shape stores.
  if (value > 65535)
    ThrowFlowProcessError(NodeErrorPrefix(typeName, nodeId) + what + " " + std::to_string(value) +
                          " refused, a frame stores extents of at most 65535");
  return static_cast<uint16_t>(value);
}

void WriteFrame(FrameRecord& record, uint32_t sequenceNumber, uint64_t timestamp, uint32_t signalSemantic,
                std::vector<OutputArray> arrays, const RangeInfo& range, std::span<const uint8_t> forwarded) {
  // Sorting by semantic gives the same array order in the frame whatever order the caller listed
  // them in.
  std::sort(arrays.begin(), arrays.end(),
            [](const OutputArray& a, const OutputArray& b) { return a.semantic < b.semantic; });
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(record);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  // Range information, when valid, replaces the forwarded state-change bytes; with neither, no
  // state changes are written.
  if (range.valid) {
    stateChanges = WriteRangeInfo(b, range);
  } else if (!forwarded.empty()) {
    stateChanges = ser::CreateStateChanges(b, forwarded);
  }
  std::vector<flatbuffers::Offset<ser::SignalArray>> offsets;
  offsets.reserve(arrays.size());
  for (const OutputArray& a : arrays) {
    // The shape and data vectors are created before each VariantArrayBuilder starts, because a
    // FlatBufferBuilder cannot create a vector while a table is under construction.
    const auto shape = b.CreateVector(a.shape.data(), a.shape.size());
    flatbuffers::Offset<ser::VariantArray> array;
    switch (a.kind) {
      case OutputArray::Kind::UInt32: {
        const auto data = b.CreateVector(a.uints.data(), a.uints.size());
        ser::VariantArrayBuilder v(b);
        v.add_type(ser::VariantType::UInt32);
        v.add_shape(shape);
        v.add_data_uint32(data);
        array = v.Finish();
        break;
      }
      case OutputArray::Kind::Int32: {
        const auto data = b.CreateVector(a.ints.data(), a.ints.size());
        ser::VariantArrayBuilder v(b);
        v.add_type(ser::VariantType::Int32);
        v.add_shape(shape);
        v.add_data_int32(data);
        array = v.Finish();
        break;
      }
      case OutputArray::Kind::Float: {
        float* out = nullptr;
        // Reserves floatCount values in the buffer and lets `fill` write them through `out`, with
        // no intermediate copy.
        const auto data = b.CreateUninitializedVector<float>(a.floatCount, &out);
        if (a.fill) a.fill(out);
        ser::VariantArrayBuilder v(b);
        v.add_type(ser::VariantType::Float);
        v.add_shape(shape);
        v.add_data_float(data);
        array = v.Finish();
        break;
      }
    }
    offsets.push_back(ser::CreateSignalArray(b, a.semantic, array));
  }
  const auto arrayVector = b.CreateVector(offsets.data(), offsets.size());
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{ser::CreateSignal(b, signalSemantic, arrayVector)};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  // Written size-prefixed; the frame carries exactly one signal holding all the arrays.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequenceNumber, timestamp, 0, stateChanges, signalVector));
  // Marked only after the buffer is finished.
  record.MarkWritten();
}

}  // namespace Quillon::Corvane::WrenNodes

/*
 * Helpers the sync nodes share. ComputeSyncTime maps a timestamp through an offset and a drift
 * ratio. BuildSyncPointSet writes a sync time into a parameter set as two 32-bit words, and
 * ReadSyncPointSet reads it back. GetFirstString pulls the first text from a value, and
 * ForwardFrame copies one record's frame into another. A set built with semantic s and time t
 * reads back as t when ReadSyncPointSet is asked with bufferId s.
 */
#include "Nodes/Sync/SyncCommon.hpp"

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

int64_t ComputeSyncTime(uint64_t timestamp, const SyncParameters& parameters) {
  // Wrapping addition: the sum is read as a signed number, as the timestamps' producers expect.
  const auto shifted = static_cast<int64_t>(timestamp + static_cast<uint64_t>(parameters.offset));
  // The division comes before the multiplication. Timestamp 1000, offset 0 and drift 3/2 give 1000
  // / 2 * 3 = 1500. Beyond 2^53 a double no longer holds every integer, so the low bits of large
  // values are rounded.
  const double mapped = static_cast<double>(shifted) / static_cast<double>(parameters.denominator) *
                        static_cast<double>(parameters.nominator);
  // Outside [-2^63, 2^63) (or NaN) the conversion back would be undefined.
  if (!(mapped >= -9223372036854775808.0 && mapped < 9223372036854775808.0)) {
    ThrowFlowProcessError("Sync time of timestamp " + std::to_string(timestamp) + " is out of range (offset " +
                          std::to_string(parameters.offset) + ", drift " + std::to_string(parameters.nominator) + "/" +
                          std::to_string(parameters.denominator) + ")");
  }
  // The conversion truncates toward zero: 1500.7 gives 1500, and -1.5 gives -1.
  return static_cast<int64_t>(mapped);
}

std::span<const uint8_t> BuildSyncPointSet(flatbuffers::FlatBufferBuilder& builder, uint32_t semantic,
                                           uint64_t syncTime) {
  builder.Clear();
  // The low word comes first: 0x100000002 is stored as {2, 1}.
  const uint32_t words[2] = {static_cast<uint32_t>(syncTime), static_cast<uint32_t>(syncTime >> 32)};
  const uint16_t shape[1] = {2};
  auto shapeVector = builder.CreateVector(shape, 1);
  auto data = builder.CreateVector(words, 2);
  auto values = ser::CreateVariantArray(builder, ser::VariantType::UInt32, shapeVector, 0, data);
  const flatbuffers::Offset<ser::Parameter> parameters[1] = {ser::CreateParameter(builder, SyncPointIds::Time, values)};
  auto parameterVector = builder.CreateVector(parameters, 1);
  const flatbuffers::Offset<ser::ParameterSection> sections[1] = {
      ser::CreateParameterSection(builder, SyncPointIds::Section, parameterVector)};
  auto sectionVector = builder.CreateVector(sections, 1);
  // The semantic is the value ReadSyncPointSet compares against its bufferId.
  builder.FinishSizePrefixed(ser::CreateParameterSet(builder, sectionVector, semantic));
  // The span points into the builder, so it must be used before the builder is cleared or reused.
  return {builder.GetBufferPointer(), builder.GetSize()};
}

std::optional<uint64_t> ReadSyncPointSet(const ser::ParameterSet* set, uint32_t bufferId) {
  // A set from another buffer, or none at all, is skipped silently. Only a short time value is
  // warned about.
  if (set == nullptr || set->semantic() != bufferId) return std::nullopt;
  const auto* section = ser::FindSection(set, SyncPointIds::Section);
  if (section == nullptr) return std::nullopt;
  const auto* value = ser::FindParameterValueById(section, SyncPointIds::Time);
  if (value == nullptr) return std::nullopt;
  const auto words = ser::GetUInt32Values(value);
  if (words.size() < 2) {
    CVLOG(LogLevel::Warning) << "Sync point set of buffer " << bufferId << " holds " << words.size()
                             << " UInt32 time values, needs 2; ignored";
    return std::nullopt;
  }
  // Reassembles the two words, low word first: {2, 1} gives 0x100000002. Words after the second
  // are ignored.
  return (uint64_t{words[1]} << 32) | words[0];
}

std::optional<std::string_view> GetFirstString(const ser::VariantArray* value) {
  if (value == nullptr) return std::nullopt;
  if (value->type() != ser::VariantType::String) {
    ser::detail::LogTypeMismatch(value->type(), ser::VariantType::String);
    return std::nullopt;
  }
  const auto* texts = value->data_string();
  // A value of the right type may still hold no text, or hold a null first entry. Both count as
  // absent.
  if (texts == nullptr || texts->size() == 0 || texts->Get(0) == nullptr) return std::nullopt;
  return texts->Get(0)->string_view();
}

void ForwardFrame(std::span<FrameRecord> records, uint32_t from, uint32_t to) {
  // Copying a record onto itself would read from bytes it is overwriting, so this case does
  // nothing.
  if (from == to) return;
  FrameRecord& target = records[to];
  // A raw buffer is passed on as raw bytes, without being read as a frame.
  if (records[from].HoldsRawBuffer()) {  // passed on as it is, for a raw-buffer reader further down
    target.AssignRaw(records[from].GetBufferBytes());
    return;
  }
  const auto bytes = records[from].GetFrameBytes();
  // With no frame bytes, the target is left empty but still marked written.
  if (bytes.empty()) {
    target.Clear();
    target.MarkWritten();
    return;
  }
  target.Assign(bytes);
}

}  // namespace Quillon::Corvane

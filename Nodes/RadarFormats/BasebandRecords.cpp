/*
 * Turns baseband record headers and samples into size-prefixed flatbuffer frames.
 * ReadBasebandHeader decodes the little-endian header fields. BuildBasebandRangeInfo packs bins,
 * bin length and range offset into a parameter set in a caller-owned scratch builder.
 * WriteBasebandFrame stores that set, when given, as state changes next to the samples. The
 * returned range-info span points into the scratch builder, so it holds only until that builder is
 * cleared or reused.
 */
#include "Nodes/RadarFormats/BasebandRecords.hpp"

#include <array>

#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/LegacyFlatbufferHelpers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane::FileIO {

namespace ser = Serialization;

// Counter, bin count and bin length sit at offsets 0, 4 and 8; only the range offset moves with
// the layout (20 for iq, 24 for float).
BasebandHeader ReadBasebandHeader(std::span<const uint8_t> header, const BasebandLayout& layout) {
  BasebandHeader h;
  h.frameCounter = LoadLittleEndian<uint32_t>(header.data());
  h.bins = LoadLittleEndian<uint32_t>(header.data() + 4);
  h.binLength = LoadLittleEndian<float>(header.data() + 8);
  h.rangeOffset = LoadLittleEndian<float>(header.data() + layout.rangeOffsetAt);
  return h;
}

std::span<const uint8_t> BuildBasebandRangeInfo(flatbuffers::FlatBufferBuilder& scratch, const BasebandHeader& header) {
  // Clearing first makes any span returned by an earlier call stale.
  scratch.Clear();
  std::array<ser::ParameterOffset, 3> parameters{
      ser::CreateParameter(scratch, RangeInfoIds::NumberOfBins, ser::MakeScalarUInt32(scratch, header.bins)),
      ser::CreateParameter(scratch, RangeInfoIds::BinLength, ser::MakeScalarFloat(scratch, header.binLength)),
      ser::CreateParameter(scratch, RangeInfoIds::RangeOffset, ser::MakeScalarFloat(scratch, header.rangeOffset)),
  };
  auto section = ser::MakeParameterSection(scratch, RangeInfoIds::Section, std::span<ser::ParameterOffset>(parameters));
  auto sections = scratch.CreateVector(&section, 1);
  scratch.FinishSizePrefixed(ser::CreateParameterSet(scratch, sections, 0));
  return {scratch.GetBufferPointer(), scratch.GetSize()};
}

void WriteBasebandFrame(FrameRecord& record, const BasebandHeader& header, uint64_t timestamp,
                        std::span<const uint8_t> samples, std::span<const uint8_t> rangeInfo,
                        size_t rangeInfoAlignment) {
  // Headers of 24 or 44 bytes and records of 4-byte multiples keep the samples 4-aligned in the
  // mapping, so they go into the frame with a single copy.
  const std::array<uint16_t, 2> shape{2, static_cast<uint16_t>(header.bins)};
  // Samples are read as floats in place: 2 x 100 bins = 800 bytes give 200 values, and a trailing
  // partial float is dropped.
  const std::span<const float> values(reinterpret_cast<const float*>(samples.data()), samples.size() / sizeof(float));

  auto& builder = ser::ClearFrameRecord(record);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges;
  // Without range info the state-change offset stays null, so the frame carries none.
  if (!rangeInfo.empty()) stateChanges = ser::CreateStateChanges(builder, rangeInfo, rangeInfoAlignment);
  auto frame = ser::CreateSignalFrameWithSignal(builder, header.frameCounter, timestamp, stateChanges,
                                                RadarSemantics::kSignalRadarTarn,
                                                {RadarSemantics::kArrayBbiqFloat32, shape, values});
  builder.FinishSizePrefixed(frame);
  record.MarkWritten();
}

}  // namespace Quillon::Corvane::FileIO

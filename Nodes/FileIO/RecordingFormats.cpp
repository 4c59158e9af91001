/*
 * Turns a format name into a SourceFormat, checks or decodes recorded records, and builds the
 * frame records the file nodes emit. Signalframe records are validated through
 * FrameRecord::CheckIncoming. Radarframe records are checked and verified as size-prefixed
 * flatbuffers, then unpacked into RadarFrameContent, which WriteRadarFrame packs again as a
 * SignalFrame. A raw RF buffer is written as bare bytes. Every refusal names the record through
 * RecordOrigin (file, index, byte offset), so a corrupt recording can be found.
 */
#include "Nodes/FileIO/RecordingFormats.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/LegacyFlatbufferHelpers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/FileIO/RadarFrame_generated.h"

namespace Quillon::Corvane::FileIO {

namespace ser = Serialization;

namespace {

// Gives text such as "record 3 at byte 4096", from the index and offset of the origin.
std::string Where(const RecordOrigin& origin) {
  return "record " + std::to_string(origin.index) + " at byte " + std::to_string(origin.byteOffset);
}

}  // namespace

// Names match exactly and case-sensitively; any other text ends in FlowConfigurationError.
SourceFormat ParseSourceFormat(const std::string& text) {
  if (text == "baseband_iq") return SourceFormat::BasebandIq;
  if (text == "baseband_float") return SourceFormat::BasebandFloat;
  if (text == "signalframe") return SourceFormat::SignalFrame;
  if (text == "radarframe") return SourceFormat::RadarFrame;
  ThrowFlowConfigurationError("Unsupported file format " + text +
                              " specified in parameters. Must be either \"signalframe\", \"baseband_iq\", or "
                              "\"baseband_float\".");
}

// An 8-aligned record is returned as it is. Any other record is copied into copy_, rounded up to
// whole 64-bit words: 13 bytes take 2 words. The returned span points into copy_, so it holds only
// until the next Get on this object.
std::span<const uint8_t> AlignedRecord::Get(std::span<const uint8_t> record) {
  if (reinterpret_cast<uintptr_t>(record.data()) % alignof(uint64_t) == 0) return record;
  copy_.resize((record.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  std::memcpy(copy_.data(), record.data(), record.size());
  return {reinterpret_cast<const uint8_t*>(copy_.data()), record.size()};
}

// The returned span covers the length prefix and the payload. The builder has already written the
// prefix, as the vector's length word (size - LengthPrefixBytes). The caller fills the payload
// bytes behind it.
std::span<uint8_t> PrepareAssign(FrameRecord& record, size_t size) {
  // A byte vector of size - 4 bytes is laid out as a size-prefixed buffer of that size: its length
  // word is the prefix. The builder makes room for it without copying or clearing, and pushing no
  // bytes as a finished buffer marks it finished, as Assign leaves it.
  record.Clear();
  auto& builder = record.builder;
  builder.PreAlign(size, 8);  // the prefix 8-aligned, as Assign places a frame
  uint8_t* payload = nullptr;
  builder.CreateUninitializedVector(size - LengthPrefixBytes, 1, &payload);
  static constexpr uint8_t none = 0;
  builder.PushFlatBuffer(&none, 0);
  uint8_t* start = builder.GetBufferPointer();
  // Behind the record lies the padding of PreAlign, as behind a frame that Assign copied in.
  if (builder.GetSize() < size || payload != start + LengthPrefixBytes ||
      reinterpret_cast<uintptr_t>(start) % alignof(uint64_t) != 0) {
    record.Clear();
    throw std::logic_error("PrepareAssign: the frame builder did not lay out the record in place");
  }
  return {start, size};
}

// CheckIncoming gives the layout of a valid record. Otherwise the alignment fault text, when it is
// not empty, is added to the FileError.
uint8_t VerifySignalFrameRecord(std::span<const uint8_t> record, const RecordOrigin& origin, bool restamp) {
  if (const auto knownLayout = FrameRecord::CheckIncoming(record, restamp)) return *knownLayout;
  const std::string alignment = ser::SignalFrameAlignmentFault(record);
  ThrowFileError("Corrupt signalframe " + Where(origin) + " (" + std::to_string(record.size()) +
                     " bytes): not a valid SignalFrame" + (alignment.empty() ? "" : ": " + alignment),
                 origin.file);
}

// --- radar frames ------------------------------------------------------------------------------

void DecodeRadarFrameRecord(std::span<const uint8_t> record, const RecordOrigin& origin, RadarFrameContent& content) {
  const size_t length = record.size();
  // These cheap checks run before the verifier. The record must hold more than 7 bytes, and its
  // prefix must equal length - 4. The root offset must be nonzero, below 2^31, and point within
  // the record: for a 100-byte record the prefix must be 96 and root + 4 at most 99.
  bool sound = length > 7 && LoadLittleEndian<uint32_t>(record.data()) == length - 4;
  if (sound) {
    const uint32_t root = LoadLittleEndian<uint32_t>(record.data() + 4);
    sound = root != 0 && root < 0x80000000u && uint64_t{root} + 4 <= length - 1;
  }
  if (sound) {
    // The verifier limits depth to 64 and tables to 1000000, and checks alignment.
    flatbuffers::Verifier verifier(record.data(), length, 64, 1000000, true);
    sound = verifier.VerifySizePrefixedBuffer<ser::Radar::RadarFrame>(nullptr);
  }
  if (!sound) {
    CVLOG(LogLevel::Error) << "radarframe " << Where(origin) << " of '" << origin.file << "' failed verification";
    ThrowRuntimeError("radar prefixed frame verify failed: radarframe " + Where(origin) + " of '" + origin.file + "'");
  }

  const auto* frame = flatbuffers::GetSizePrefixedRoot<ser::Radar::RadarFrame>(record.data());
  content.sequenceNumber = frame->frame_counter();
  content.timestamp = frame->timestamp();

  const auto* subFrames = frame->sub_frames();
  const size_t count = subFrames ? subFrames->size() : 0;
  // Too many sub-frames is a runtime error; too few is a FileError naming the record.
  if (count > RadarSubFrames) ThrowRuntimeError("radar frame contains too many BBIQ frames");
  if (count < RadarSubFrames) {
    ThrowFileError("radarframe " + Where(origin) + " holds " + std::to_string(count) + " BBIQ frames, expected " +
                       std::to_string(RadarSubFrames),
                   origin.file);
  }
  // The two lists of each sub-frame are interleaved: bin k of sub-frame m goes to values[(m *
  // RadarBins + k) * 2] from first, and the next slot from second. Only the first RadarBins values
  // of each list are used.
  for (size_t m = 0; m < RadarSubFrames; ++m) {
    const ser::Radar::BBIQ* sub = subFrames->Get(static_cast<flatbuffers::uoffset_t>(m));
    const auto* first = sub->first();
    const auto* second = sub->second();
    const size_t firstCount = first ? first->size() : 0;
    const size_t secondCount = second ? second->size() : 0;
    if (firstCount < RadarBins || secondCount < RadarBins) {
      ThrowFileError("radarframe " + Where(origin) + ": BBIQ frame " + std::to_string(m) + " holds " +
                         std::to_string(firstCount) + " and " + std::to_string(secondCount) +
                         " values, expected at least " + std::to_string(RadarBins) + " each",
                     origin.file);
    }
    // Bit for bit: the values are moved as 32-bit words, never through float arithmetic.
    const auto* a = reinterpret_cast<const uint8_t*>(first->data());
    const auto* b = reinterpret_cast<const uint8_t*>(second->data());
    for (size_t k = 0; k < RadarBins; ++k) {
      const size_t at = (m * RadarBins + k) * 2;
      std::memcpy(&content.values[at], a + 4 * k, 4);
      std::memcpy(&content.values[at + 1], b + 4 * k, 4);
    }
  }
}

void WriteRadarFrame(FrameRecord& record, const RadarFrameContent& content) {
  // The shape RadarSubFrames x RadarBins x 2 matches the interleaving of DecodeRadarFrameRecord.
  static constexpr std::array<uint16_t, 3> shape{RadarSubFrames, RadarBins, 2};
  auto& builder = ser::ClearFrameRecord(record);
  auto frame =
      ser::CreateSignalFrameWithSignal(builder, content.sequenceNumber, content.timestamp, 0, Semantics::RadarTarn,
                                       {Semantics::BbiqZorb, shape, std::span<const float>(content.values)});
  builder.FinishSizePrefixed(frame);
  record.MarkWritten();
}

// --- raw RF buffer -----------------------------------------------------------------------------

void WriteRawRfBuffer(FrameRecord& record, const ser::SignalFrame* frame, const RecordOrigin& origin) {
  // Samples may be missing, but both masks are required.
  const auto samples = ser::GetSignalHelper<ser::VariantType::Float>(frame, Semantics::RadarWren, Semantics::RfFloat32);
  const auto tx = ser::GetSignalHelper<ser::VariantType::UInt32>(frame, Semantics::RadarWren, Semantics::TxMask);
  const auto rx = ser::GetSignalHelper<ser::VariantType::UInt32>(frame, Semantics::RadarWren, Semantics::RxMask);
  if (tx.data.empty() || rx.data.empty()) {
    ThrowFileError("signalframe " + Where(origin) + " has no " +
                       (tx.data.empty() ? "ARRAY_SEMANTIC_TX_MASK" : "ARRAY_SEMANTIC_RX_MASK") +
                       " value for the raw RF buffer",
                   origin.file);
  }
  // Only the first value of each mask is kept.
  const std::array<uint32_t, 2> masks{tx.data[0], rx.data[0]};

  // The builder fills back to front: masks first, then the samples in front of them.
  record.Clear();
  auto& builder = record.builder;
  const auto* sampleBytes = reinterpret_cast<const uint8_t*>(samples.data.data());
  const auto* maskBytes = reinterpret_cast<const uint8_t*>(masks.data());
  // Without samples, the masks alone are pushed as the finished buffer. With samples, the masks
  // are pushed first, so the record holds the samples followed by the tx mask and then the rx
  // mask.
  if (samples.data.empty()) {
    builder.PushFlatBuffer(maskBytes, sizeof(masks));
  } else {
    builder.PushBytes(maskBytes, sizeof(masks));
    builder.PushFlatBuffer(sampleBytes, samples.data.size_bytes());
  }
  record.MarkWrittenRaw();
}

}  // namespace Quillon::Corvane::FileIO

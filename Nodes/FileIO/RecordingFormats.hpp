#pragma once
// Byte layouts of the recording formats and the frames their records become; shared by the file
// nodes (the source reads these layouts, the sink writes "signalframe" records).
//
// Every record is a little-endian byte string inside a memory mapping, so nothing here assumes
// alignment: header fields are loaded with memcpy, and flatbuffer records are read through
// `AlignedRecord`, which copies only a record that does not start on an 8-byte boundary.
#include <flatbuffers/flatbuffers.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Quillon::Serialization {
struct SignalFrame;
struct VariantArray;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane {

class FrameRecord;

namespace FileIO {

enum class SourceFormat : int32_t {
  SignalFrame = 0,
  BasebandIq = 1,
  BasebandFloat = 2,
  RadarFrame = 3,
};

// Exact, case-sensitive; any other text throws FlowConfigurationError.
SourceFormat ParseSourceFormat(const std::string& text);

namespace Semantics {
constexpr uint32_t RadarTarn = 0x5AF51478u;
constexpr uint32_t RadarWren = 0x5DF51931u;
constexpr uint32_t BbiqFloat32 = 0x781AC48Bu;
constexpr uint32_t BbiqZorb = 0x38C49C98u;
constexpr uint32_t RfFloat32 = 0x3E8DB7E1u;
constexpr uint32_t TxMask = 0x430CD721u;
constexpr uint32_t RxMask = 0x17F316EFu;
}  // namespace Semantics

// Where a record came from, for error texts.
struct RecordOrigin {
  const std::string& file;
  uint64_t index = 0;       // 0-based record index within the file
  uint64_t byteOffset = 0;  // of the record's first byte within the file
};

template <class T>
inline T LoadLittleEndian(const uint8_t* bytes) {
  static_assert(std::endian::native == std::endian::little, "recordings are little-endian");
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// --- length-prefixed records ("signalframe", "radarframe") -------------------------------------

constexpr size_t LengthPrefixBytes = 4;

// Payload length announced by a length prefix (the header of a length-prefixed record).
inline uint64_t PrefixedPayloadLength(std::span<const uint8_t> header) {
  return LoadLittleEndian<uint32_t>(header.data());
}

// A record's bytes at an address fit for flatbuffers accessors: the record itself when it starts
// 8-aligned (the usual case: builders pad every buffer to its alignment), else a copy.
class AlignedRecord {
 public:
  std::span<const uint8_t> Get(std::span<const uint8_t> record);

 private:
  std::vector<uint64_t> copy_;
};

// Verifies a "signalframe" record (size prefix included) as a size-prefixed SignalFrame; throws
// FileError naming the record when it is no sound frame. `record` must be 8-aligned.
void VerifySignalFrameRecord(std::span<const uint8_t> record, const RecordOrigin& origin);

// --- baseband records --------------------------------------------------------------------------

constexpr uint32_t MaxBasebandBins = 2018;

struct BasebandLayout {
  size_t headerBytes = 0;
  size_t rangeOffsetAt = 0;
};
constexpr BasebandLayout BasebandIqLayout{24, 20};
constexpr BasebandLayout BasebandFloatLayout{44, 24};

struct BasebandHeader {
  uint32_t frameCounter = 0;
  uint32_t bins = 0;
  float binLength = 0.0f;
  float rangeOffset = 0.0f;
};

// `header` holds at least layout.headerBytes bytes.
BasebandHeader ReadBasebandHeader(std::span<const uint8_t> header, const BasebandLayout& layout);

// Payload announced by a baseband header: 2 x n float32 samples (n as stored, unchecked).
inline uint64_t BasebandPayloadLength(std::span<const uint8_t> header) {
  return 8 * uint64_t{LoadLittleEndian<uint32_t>(header.data() + 4)};
}

// The size-prefixed ParameterSet of a baseband frame's state changes: section RangeInfo with
// NumberOfBins, BinLength and RangeOffset, built in `scratch`.
std::span<const uint8_t> BuildBasebandRangeInfo(flatbuffers::FlatBufferBuilder& scratch, const BasebandHeader& header);

// Writes the frame of one baseband record: Tarn signal, BBIQ Float [2, n] copied from `samples`
// (n I values, then n Q values), with `rangeInfo` (may be empty) as state changes.
void WriteBasebandFrame(FrameRecord& record, const BasebandHeader& header, uint64_t timestamp,
                        std::span<const uint8_t> samples, std::span<const uint8_t> rangeInfo,
                        size_t rangeInfoAlignment);

// --- radar-frame records -----------------------------------------------------------------------

constexpr size_t RadarSubFrames = 2;
constexpr size_t RadarBins = 36;
constexpr size_t RadarValues = RadarSubFrames * RadarBins * 2;

struct RadarFrameContent {
  uint32_t sequenceNumber = 0;
  uint64_t timestamp = 0;
  std::array<float, RadarValues> values{};  // [sub-frame][bin][component]
};

// Verifies one length-prefixed RadarFrame record (8-aligned) and extracts what the frame needs.
// Throws std::runtime_error "radar prefixed frame verify failed" or "radar frame contains too many
// BBIQ frames", and FileError for a record with too few sub-frames or values.
void DecodeRadarFrameRecord(std::span<const uint8_t> record, const RecordOrigin& origin, RadarFrameContent& content);

void WriteRadarFrame(FrameRecord& record, const RadarFrameContent& content);

// --- raw RF buffer -----------------------------------------------------------------------------

// Replaces the record's content with m float32 RF samples, the Tx mask and the Rx mask of
// `frame`'s Wren signal (no prefix, no flatbuffer), marked as raw so that frame readers refuse it.
void WriteRawRfBuffer(FrameRecord& record, const Serialization::SignalFrame* frame, const RecordOrigin& origin);

}  // namespace FileIO
}  // namespace Quillon::Corvane

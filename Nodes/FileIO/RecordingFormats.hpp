#pragma once
// Byte layouts of the recording formats and the frames their records become; shared by the file
// nodes (the source reads these layouts, the sink writes "signalframe" records). The baseband
// records, which the multicast source receives too, are in Nodes/RadarFormats/BasebandRecords.hpp.
//
// Every record is a little-endian byte string at any address of a read buffer, so nothing here assumes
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

#include "Nodes/RadarFormats/BasebandRecords.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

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
constexpr uint32_t RadarTarn = RadarSemantics::kSignalRadarTarn;
constexpr uint32_t RadarWren = RadarSemantics::kSignalRadarWren;
constexpr uint32_t BbiqFloat32 = RadarSemantics::kArrayBbiqFloat32;
constexpr uint32_t BbiqZorb = RadarSemantics::kArrayBbiqZorb;
constexpr uint32_t RfFloat32 = RadarSemantics::kArrayRfFloat32;
constexpr uint32_t TxMask = RadarSemantics::kArrayTxMask;
constexpr uint32_t RxMask = RadarSemantics::kArrayRxMask;
}  // namespace Semantics

// Where a record came from, for error texts.
struct RecordOrigin {
  const std::string& file;
  uint64_t index = 0;       // 0-based record index within the file
  uint64_t byteOffset = 0;  // of the record's first byte within the file
};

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

// FrameRecord::Assign for a length-prefixed record of `size` bytes (at least 4) read straight into
// `record`: the record's storage for it, 8-aligned, its first 4 bytes already the prefix size - 4,
// the rest uninitialised. Fill it, verify it, then MarkWritten; Clear the record when that fails, so
// that no reader takes the bytes for a frame.
std::span<uint8_t> PrepareAssign(FrameRecord& record, size_t size);

// Verifies a "signalframe" record (size prefix included) as a size-prefixed SignalFrame and gives the
// FrameRecord::LayoutFact bits its check found, for the record it is copied into
// (FrameRecord::CheckIncoming; with `restamp`, when the reader stamps the frame itself); throws
// FileError naming the record when it is no sound frame. `record` must be 8-aligned.
uint8_t VerifySignalFrameRecord(std::span<const uint8_t> record, const RecordOrigin& origin, bool restamp = false);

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

#pragma once
// The single-channel baseband records ("baseband_iq", "baseband_float"): their little-endian
// headers and the frames they become. The file source reads them from recordings, the multicast
// source from datagrams of other programs.
#include <flatbuffers/flatbuffers.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace Quillon::Corvane {

class FrameRecord;

namespace FileIO {

template <class T>
inline T LoadLittleEndian(const uint8_t* bytes) {
  static_assert(std::endian::native == std::endian::little, "recordings are little-endian");
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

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

}  // namespace FileIO
}  // namespace Quillon::Corvane

// Frames and sets laid out to cost their check the most for their size: offsets reused three
// vectors deep, and vectors that overlap. The check's unit tests, the fuzz harnesses' seeds and
// bench_frame_check build them here.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane::Fuzz {

namespace crafted {
inline std::vector<uint8_t> Bytes(const flatbuffers::FlatBufferBuilder& b) {
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}
}  // namespace crafted

// `n` signals that all lead to one Signal, whose `n` arrays all lead to one SignalArray, whose
// VariantArray holds `n` offsets of one empty string: checked once per offset, 1 + 2 n + n^2 (3 + n)
// steps from about 12 n bytes.
inline std::vector<uint8_t> NestedSharingFrame(uint32_t n) {
  namespace ser = Quillon::Serialization;
  flatbuffers::FlatBufferBuilder b;
  const auto text = b.CreateString("");
  const auto strings = b.CreateVector(std::vector<flatbuffers::Offset<flatbuffers::String>>(n, text));
  const auto values = ser::CreateVariantArray(b, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0, strings);
  const auto arrays =
      b.CreateVector(std::vector<flatbuffers::Offset<ser::SignalArray>>(n, ser::CreateSignalArray(b, 1, values)));
  const auto signals =
      b.CreateVector(std::vector<flatbuffers::Offset<ser::Signal>>(n, ser::CreateSignal(b, 1, arrays)));
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, signals));
  return crafted::Bytes(b);
}

// The same three levels of a set: sections, parameters, strings.
inline std::vector<uint8_t> NestedSharingSet(uint32_t n) {
  namespace ser = Quillon::Serialization;
  flatbuffers::FlatBufferBuilder b;
  const auto text = b.CreateString("");
  const auto strings = b.CreateVector(std::vector<flatbuffers::Offset<flatbuffers::String>>(n, text));
  const auto values = ser::CreateVariantArray(b, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0, strings);
  const auto parameters =
      b.CreateVector(std::vector<flatbuffers::Offset<ser::Parameter>>(n, ser::CreateParameter(b, 1, values)));
  const auto sections = b.CreateVector(
      std::vector<flatbuffers::Offset<ser::ParameterSection>>(n, ser::CreateParameterSection(b, 1, parameters)));
  b.FinishSizePrefixed(ser::CreateParameterSet(b, sections));
  return crafted::Bytes(b);
}

// A size-prefixed frame of one signal with `arrays` String arrays, laid out by hand so that no two
// of its offsets are the same and yet every part overlaps others: array i's vector of strings
// starts at the i-th word of a run of words that all read `strings` (a multiple of 256), so its
// length is `strings` and each element leads `strings` bytes on, to a string of `strings` bytes
// whose terminator is the low byte of a word of the run. The vectors share all but their ends:
// walked once per vector, arrays x strings string checks from about 24 arrays + 6 strings bytes.
inline std::vector<uint8_t> OverlappingVectorsFrame(uint32_t arrays, uint32_t strings) {
  const uint32_t k = arrays, v = strings & ~0xFFu;
  const size_t vectorAt = 88, signalArraysAt = vectorAt + 4 + 4 * size_t{k}, variantArraysAt = signalArraysAt + 8 * k,
               runAt = variantArraysAt + 8 * k, runWords = k + v + v / 2 + 2, size = runAt + 4 * runWords;
  std::vector<uint8_t> bytes(size, 0);
  const auto put32 = [&](size_t at, uint32_t value) { flatbuffers::WriteScalar<uint32_t>(bytes.data() + at, value); };
  const auto put16 = [&](size_t at, uint16_t value) { flatbuffers::WriteScalar<uint16_t>(bytes.data() + at, value); };
  put32(0, static_cast<uint32_t>(size - 4));
  put32(4, 64 - 4);  // the root table at 64
  // vtables: the root's (signals at 4), Signal's (arrays at 4), SignalArray's (array at 4) and
  // VariantArray's (data_string at 4)
  put16(8, 14), put16(10, 8), put16(20, 4);
  put16(24, 8), put16(26, 8), put16(30, 4);
  put16(32, 8), put16(34, 8), put16(38, 4);
  put16(40, 24), put16(42, 8), put16(62, 4);
  put32(64, 64 - 8), put32(68, 72 - 68);  // root table, signals vector at 72
  put32(72, 1), put32(76, 80 - 76);       // one signal at 80
  put32(80, 80 - 24), put32(84, static_cast<uint32_t>(vectorAt - 84));
  put32(vectorAt, k);
  for (uint32_t i = 0; i < k; ++i) {
    const size_t slot = vectorAt + 4 + 4 * size_t{i}, signalArray = signalArraysAt + 8 * size_t{i},
                 variantArray = variantArraysAt + 8 * size_t{i}, run = runAt + 4 * size_t{i};
    put32(slot, static_cast<uint32_t>(signalArray - slot));
    put32(signalArray, static_cast<uint32_t>(signalArray - 32));
    put32(signalArray + 4, static_cast<uint32_t>(variantArray - signalArray - 4));
    put32(variantArray, static_cast<uint32_t>(variantArray - 40));
    put32(variantArray + 4, static_cast<uint32_t>(run - variantArray - 4));
  }
  for (size_t w = 0; w < runWords; ++w) put32(runAt + 4 * w, v);
  return bytes;
}

}  // namespace Quillon::Corvane::Fuzz

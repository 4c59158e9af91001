#pragma once
// Hand-built recordings for the file-source tests, written byte by byte from the documented
// layouts (not with the reader's code): baseband records from their header tables, radar-frame
// records with explicit vtable slots, "signalframe" records as the frame builder finishes them.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Core/Serialization/Schema.hpp"

namespace RecordingWriters {

namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;

using Bytes = std::vector<uint8_t>;

template <class T>
void Put(Bytes& out, T value) {
  uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));  // the test machine is little-endian, as the files are
  out.insert(out.end(), raw, raw + sizeof(T));
}

inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline float FloatFromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
inline uint32_t BitsOf(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

// --- baseband ----------------------------------------------------------------------------------

// Sample k of record `counter`: distinct bit patterns, including a NaN with payload, -0 and a
// denormal, so that only a bit-exact copy reproduces them.
inline uint32_t SampleBits(uint32_t counter, uint32_t k) {
  switch ((counter + k) % 7) {
    case 0:
      return 0x7FC12345u;  // NaN with payload
    case 1:
      return 0x80000000u;  // -0.0
    case 2:
      return 0x00000001u;  // smallest denormal
    default:
      return 0x3F800000u + counter * 4096u + k;
  }
}

// One "baseband_iq" (24-byte header) or "baseband_float" (44-byte header) record of n bins:
// header, then n I values, then n Q values. Unused header bytes hold 0xEE.
inline Bytes BasebandRecord(bool floatHeader, uint32_t counter, uint32_t bins, float binLength, float rangeOffset,
                            uint32_t samplesToWrite = UINT32_MAX) {
  Bytes out;
  Put<uint32_t>(out, counter);
  Put<uint32_t>(out, bins);
  Put<float>(out, binLength);
  const size_t unused = floatHeader ? 12 : 8;
  out.insert(out.end(), unused, 0xEE);
  Put<float>(out, rangeOffset);  // offset 20 or 24
  if (floatHeader) out.insert(out.end(), 16, 0xEE);
  EXPECT_EQ(out.size(), floatHeader ? 44u : 24u);
  const uint32_t count = std::min<uint32_t>(samplesToWrite, 2 * bins);
  for (uint32_t k = 0; k < count; ++k) Put<uint32_t>(out, SampleBits(counter, k));
  return out;
}

// --- "signalframe" ---------------------------------------------------------------------------

struct FrameSpec {
  uint32_t sequence = 0;
  uint64_t timestamp = 0;
  uint16_t rows = 2;
  uint16_t columns = 4;
  float base = 0.0f;
};

// A finished size-prefixed frame: one signal 0x5AF51478 with one Float array 0x781AC48B
// [rows, columns] of values base, base + 1, ...
inline Bytes SignalFrameRecord(const FrameSpec& desc) {
  fb::FlatBufferBuilder b(1024);
  b.ForceDefaults(true);  // time stamp and sequence stored even when 0, so that they can be restamped
  std::vector<float> values(size_t{desc.rows} * desc.columns);
  for (size_t i = 0; i < values.size(); ++i) values[i] = desc.base + static_cast<float>(i);
  const std::array<uint16_t, 2> dims{desc.rows, desc.columns};
  auto shape = b.CreateVector(dims.data(), dims.size());
  auto data = b.CreateVector(values);
  auto array = ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, data);
  std::vector<fb::Offset<ser::SignalArray>> arrays{ser::CreateSignalArray(b, 0x781AC48Bu, array)};
  auto arraysVec = b.CreateVector(arrays);
  std::vector<fb::Offset<ser::Signal>> signals{ser::CreateSignal(b, 0x5AF51478u, arraysVec)};
  auto signalsVec = b.CreateVector(signals);
  ser::SignalFrameBuilder frame(b);
  frame.add_timestamp(desc.timestamp);
  frame.add_sequence_number(desc.sequence);
  frame.add_signals(signalsVec);
  b.FinishSizePrefixed(frame.Finish());
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// A Wren frame for the raw-buffer mode: RF Float [1, m] with values 0.5, 1.5, ... (or the m
// values of `rfValues` when given), and the two masks when given.
inline Bytes WrenFrameRecord(uint32_t m, const std::vector<uint32_t>& txMask, const std::vector<uint32_t>& rxMask,
                             ser::VariantType rfType = ser::VariantType::Float,
                             const std::vector<float>& rfValues = {}) {
  fb::FlatBufferBuilder b(1024);
  std::vector<fb::Offset<ser::SignalArray>> arrays;
  const auto uintArray = [&](uint32_t semantic, const std::vector<uint32_t>& values) {
    const uint16_t n = static_cast<uint16_t>(values.size());
    auto shape = b.CreateVector(&n, 1);
    auto data = b.CreateVector(values);
    arrays.push_back(
        ser::CreateSignalArray(b, semantic, ser::CreateVariantArray(b, ser::VariantType::UInt32, shape, 0, data)));
  };
  if (!rxMask.empty()) uintArray(0x17F316EFu, rxMask);  // sorted by semantic
  {
    const std::array<uint16_t, 2> dims{1, static_cast<uint16_t>(m)};
    auto shape = b.CreateVector(dims.data(), dims.size());
    if (rfType == ser::VariantType::Float) {
      std::vector<float> rf(m);
      for (uint32_t i = 0; i < m; ++i) rf[i] = i < rfValues.size() ? rfValues[i] : 0.5f + static_cast<float>(i);
      auto data = b.CreateVector(rf);
      arrays.push_back(ser::CreateSignalArray(
          b, 0x3E8DB7E1u, ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, data)));
    } else {
      std::vector<int32_t> rf(m, 7);
      auto data = b.CreateVector(rf);
      arrays.push_back(ser::CreateSignalArray(b, 0x3E8DB7E1u,
                                              ser::CreateVariantArray(b, ser::VariantType::Int32, shape, 0, 0, data)));
    }
  }
  if (!txMask.empty()) uintArray(0x430CD721u, txMask);
  auto arraysVec = b.CreateVector(arrays);
  std::vector<fb::Offset<ser::Signal>> signals{ser::CreateSignal(b, 0x5DF51931u, arraysVec)};
  auto signalsVec = b.CreateVector(signals);
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 3, 1000, 0, 0, signalsVec));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// --- "radarframe" ----------------------------------------------------------------------------

struct RadarSpec {
  uint32_t counter = 0;
  uint64_t timestamp = 0;
  std::vector<std::vector<float>> first;   // per sub-frame: field 2 of BBIQ
  std::vector<std::vector<float>> second;  // per sub-frame: field 3 of BBIQ
  uint8_t headerType = 0;                  // union A: 1 one scalar, 2 three scalars, other: a bare table
  bool withParameters = false;
  bool withStatus = false;
};

// Sub-frame m, bin k, component c -> a value that names all three.
inline float RadarValue(size_t m, size_t k, size_t c) { return static_cast<float>(1000 * m + 10 * k + c) + 0.25f; }

inline RadarSpec TwoSubFrames(size_t bins = 36) {
  RadarSpec desc;
  desc.counter = 77;
  desc.timestamp = 1700000000123ull;
  for (size_t m = 0; m < 2; ++m) {
    std::vector<float> a(bins), c(bins);
    for (size_t k = 0; k < bins; ++k) {
      a[k] = RadarValue(m, k, 0);
      c[k] = RadarValue(m, k, 1);
    }
    desc.first.push_back(a);
    desc.second.push_back(c);
  }
  return desc;
}

// The RadarFrame with the vtable slots of the documented table: 4 counter, 6 time stamp,
// 8/10 union A, 12 ParameterSet, 14 [BBIQ], 16/18 union B; BBIQ: 4, 6 scalars, 8/10 [float].
inline Bytes RadarFrameRecord(const RadarSpec& desc) {
  fb::FlatBufferBuilder b(1024);
  std::vector<fb::Offset<fb::Table>> subs;
  for (size_t m = 0; m < std::max(desc.first.size(), desc.second.size()); ++m) {
    fb::Offset<fb::Vector<float>> a, c;
    if (m < desc.first.size()) a = b.CreateVector(desc.first[m]);
    if (m < desc.second.size()) c = b.CreateVector(desc.second[m]);
    const auto start = b.StartTable();
    b.AddElement<uint32_t>(4, 11, 0);
    b.AddElement<uint32_t>(6, 12, 0);
    if (!a.IsNull()) b.AddOffset(8, a);
    if (!c.IsNull()) b.AddOffset(10, c);
    subs.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
  }
  auto subVec = b.CreateVector(subs);
  fb::Offset<fb::Table> header;
  if (desc.headerType != 0) {
    const auto start = b.StartTable();
    b.AddElement<uint32_t>(4, 1, 0);
    if (desc.headerType == 2) {
      b.AddElement<uint32_t>(6, 2, 0);
      b.AddElement<uint32_t>(8, 3, 0);
    }
    header = fb::Offset<fb::Table>(b.EndTable(start));
  }
  fb::Offset<ser::ParameterSet> parameters;
  if (desc.withParameters) {
    const int32_t one = 1;
    auto data = b.CreateVector(&one, 1);
    auto value = ser::CreateVariantArray(b, ser::VariantType::Int32, 0, 0, 0, data);
    std::vector<fb::Offset<ser::Parameter>> ps{ser::CreateParameter(b, 5, value)};
    auto psVec = b.CreateVector(ps);
    std::vector<fb::Offset<ser::ParameterSection>> sections{ser::CreateParameterSection(b, 9, psVec)};
    parameters = ser::CreateParameterSet(b, b.CreateVector(sections), 0);
  }
  fb::Offset<fb::Table> status;
  if (desc.withStatus) {
    const auto start = b.StartTable();
    b.AddElement<uint8_t>(4, 1, 0);
    b.AddElement<uint32_t>(6, 99, 0);
    status = fb::Offset<fb::Table>(b.EndTable(start));
  }
  const auto start = b.StartTable();
  b.AddElement<uint64_t>(6, desc.timestamp, 0);
  b.AddElement<uint32_t>(4, desc.counter, 0);
  if (!header.IsNull()) {
    b.AddElement<uint8_t>(8, desc.headerType, 0);
    b.AddOffset(10, header);
  }
  if (!parameters.IsNull()) b.AddOffset(12, parameters);
  b.AddOffset(14, subVec);
  if (!status.IsNull()) {
    b.AddElement<uint8_t>(16, 1, 0);
    b.AddOffset(18, status);
  }
  b.FinishSizePrefixed(fb::Offset<fb::Table>(b.EndTable(start)));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// --- parameter sets --------------------------------------------------------------------------

// One section of typed parameters, sorted by key id as a parameter file would deliver them.
class ParameterSetWriter {
 public:
  explicit ParameterSetWriter(uint32_t sectionId = 1) : sectionId_(sectionId) {}

  ParameterSetWriter& Bool(const char* key, bool value) {
    const uint8_t v = value ? 1 : 0;
    auto data = b_.CreateVector(&v, 1);
    return Add(key, ser::CreateVariantArray(b_, ser::VariantType::Bool, 0, data));
  }
  ParameterSetWriter& String(const char* key, const std::string& value) {
    std::vector<fb::Offset<fb::String>> strings{b_.CreateString(value)};
    auto data = b_.CreateVector(strings);
    return Add(key, ser::CreateVariantArray(b_, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0, data));
  }
  ParameterSetWriter& Int32(const char* key, const std::vector<int32_t>& values) {
    auto data = b_.CreateVector(values);
    return Add(key, ser::CreateVariantArray(b_, ser::VariantType::Int32, 0, 0, 0, data));
  }
  ParameterSetWriter& Float(const char* key, const std::vector<float>& values) {
    auto data = b_.CreateVector(values);
    return Add(key, ser::CreateVariantArray(b_, ser::VariantType::Float, 0, 0, 0, 0, data));
  }

  Bytes Finish() {
    auto params = b_.CreateVectorOfSortedTables(&parameters_);
    std::vector<fb::Offset<ser::ParameterSection>> sections{ser::CreateParameterSection(b_, sectionId_, params)};
    auto sectionsVec = b_.CreateVectorOfSortedTables(&sections);
    b_.FinishSizePrefixed(ser::CreateParameterSet(b_, sectionsVec, 0));
    return {b_.GetBufferPointer(), b_.GetBufferPointer() + b_.GetSize()};
  }

 private:
  ParameterSetWriter& Add(const char* key, fb::Offset<ser::VariantArray> value) {
    parameters_.push_back(ser::CreateParameter(b_, ser::Fnv1a32(key), value));
    return *this;
  }

  fb::FlatBufferBuilder b_{1024};
  uint32_t sectionId_;
  std::vector<fb::Offset<ser::Parameter>> parameters_;
};

// --- files -----------------------------------------------------------------------------------

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? info->name() : "test";
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = std::filesystem::temp_directory_path() / ("corvane_" + name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& name, const Bytes& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << name;
}

}  // namespace RecordingWriters

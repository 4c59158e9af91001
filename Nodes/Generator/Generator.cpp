/*
 * Produces synthetic signal frames as a root node. Each Process builds one frame whose array
 * values depend only on the frame index and the settings, optionally adds a parameter set as state
 * changes, and then sleeps for the process delay. Settings are read from sections into a staged
 * copy and committed whole. BuildUp resets the index and checks the channel count, and TearDown
 * only sleeps. SetTiming swaps the GeneratorTiming object that supplies clock reads and sleeps.
 */
#include "Nodes/Generator/Generator.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <thread>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using ser::Fnv1a32;

namespace {

// Each semantic id is the Fnv1a32 hash of its name, checked at compile time below, so a name read
// from parameters matches these constants once it is hashed.
constexpr uint32_t kSemanticFloat = 0xA6C45D85;                           // "float"
constexpr uint32_t kSemanticRfFloat32 = RadarSemantics::kArrayRfFloat32;  // "rf_float32", ARRAY_SEMANTIC_RF_FLOAT32
constexpr uint32_t kSemanticInt = 0x95E97E5E;                             // "int"
constexpr uint32_t kSemanticBool = 0xC894953D;                            // "bool"
constexpr uint32_t kArrayRxMask = RadarSemantics::kArrayRxMask;           // ARRAY_SEMANTIC_RX_MASK
constexpr uint32_t kArrayTxMask = RadarSemantics::kArrayTxMask;           // ARRAY_SEMANTIC_TX_MASK
constexpr uint32_t kStateChangeSection = 0xC9CE0927;                      // "ParameterSection"
constexpr uint32_t kStateChangeKey = 0x1848BBB0;                          // "Parameter"
constexpr uint32_t kDeprecatedSection = 0x93798B62;                       // "Generator"

static_assert(kSemanticFloat == Fnv1a32("float"));
static_assert(kSemanticRfFloat32 == Fnv1a32("rf_float32"));
static_assert(kSemanticInt == Fnv1a32("int"));
static_assert(kSemanticBool == Fnv1a32("bool"));
static_assert(kStateChangeSection == Fnv1a32("ParameterSection"));
static_assert(kStateChangeKey == Fnv1a32("Parameter"));
static_assert(kDeprecatedSection == Fnv1a32("Generator"));
static_assert(Generator::Settings{}.signalSemantic == Fnv1a32("generated"));

// Formats a value with the stream's default notation for refusal messages.
template <class T>
std::string Text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Every (time-stamped) frame value is float(n + i) * 0.01 with the index sum taken as u32.
inline float SampleValue(uint32_t frameIndex, uint32_t i) { return static_cast<float>(frameIndex + i) * 0.01f; }

// Four lanes per step: one SSE register (the build targets plain x86-64), one NEON register.
using Int32Lanes = int32_t __attribute__((vector_size(16)));
using UInt32Lanes = uint32_t __attribute__((vector_size(16)));
using FloatLanes = float __attribute__((vector_size(16)));
constexpr size_t kLanes = 4;
constexpr Int32Lanes kLaneIndex = {0, 1, 2, 3};

// SampleValue(n, i) for i = 0 .. count-1. While every index sum stays below 2^31 the signed
// conversion (one vector instruction) rounds exactly as the unsigned one, so the values are the
// same bit for bit; other sums take the element-wise path.
void FillSamples(float* out, size_t count, uint32_t n) {
  size_t i = 0;
  // The vector path needs n + count <= 2^31, so that the largest index sum n + count - 1 fits in
  // int32. Example: n = 0 and count = 37 write 32 values in two steps of 16, and the last 5
  // through the scalar loop.
  if (uint64_t{n} + count <= 0x80000000u) {
    // Four independent registers per step, so that conversions and multiplies overlap.
    Int32Lanes a = kLaneIndex + static_cast<int32_t>(n), b = a + 4, c = a + 8, d = a + 12;
    // Each step converts and scales 16 indices: a holds n..n+3, b n+4..n+7, c n+8..n+11 and d
    // n+12..n+15.
    for (; i + 4 * kLanes <= count; i += 4 * kLanes) {
      const FloatLanes values[4] = {
          __builtin_convertvector(a, FloatLanes) * 0.01f, __builtin_convertvector(b, FloatLanes) * 0.01f,
          __builtin_convertvector(c, FloatLanes) * 0.01f, __builtin_convertvector(d, FloatLanes) * 0.01f};
      // memcpy stores the lanes without requiring out to be 16-byte aligned.
      std::memcpy(out + i, values, sizeof(values));
      a += 16;
      b += 16;
      c += 16;
      d += 16;
    }
  }
  // Handles the tail, or every value when the vector path is skipped, with the exact unsigned
  // formula.
  for (; i < count; ++i) out[i] = SampleValue(n, static_cast<uint32_t>(i));
}

// i + 100 n for i = 0 .. count-1, wrapping as u32.
void FillCounts(int32_t* out, size_t count, uint32_t n) {
  size_t i = 0;
  // Example: with n = 2 the first lanes hold 200, 201, 202, 203, and the next step holds 204..207.
  Int32Lanes values = kLaneIndex + static_cast<int32_t>(100u * n);
  for (; i + kLanes <= count; i += kLanes) {
    std::memcpy(out + i, &values, sizeof(values));
    // Lane sums wrap as u32 (done unsigned: signed overflow is undefined).
    values = reinterpret_cast<Int32Lanes>(reinterpret_cast<UInt32Lanes>(values) + static_cast<uint32_t>(kLanes));
  }
  // Tail of fewer than four values.
  for (; i < count; ++i) out[i] = static_cast<int32_t>(static_cast<uint32_t>(i) + 100u * n);
}

// A SignalArray of `semantic` with a VariantArray of type T and shape `shape`, whose `count`
// values `fill` writes straight into the builder (no staging copy).
template <ser::VariantType T, class Element, class Fill>
flatbuffers::Offset<ser::SignalArray> FilledArray(flatbuffers::FlatBufferBuilder& b, uint32_t semantic,
                                                  const std::array<uint16_t, 2>& shape, Fill fill) {
  // Example: shape {10, 2} gives 20 elements.
  const size_t count = size_t{shape[0]} * shape[1];
  // The shape and data vectors are created before VariantArrayBuilder starts, because FlatBuffers
  // forbids creating vectors while a table is being built.
  const auto shapeVector = b.CreateVector(shape.data(), shape.size());
  Element* target = nullptr;
  const auto data = b.CreateUninitializedVector<Element>(count, &target);
  // CreateUninitializedVector leaves the memory unset, so fill must write every one of the count
  // elements.
  if (count > 0) fill(target, count);
  ser::VariantArrayBuilder array(b);
  array.add_type(T);
  array.add_shape(shapeVector);
  if constexpr (T == ser::VariantType::Float) {
    array.add_data_float(data);
  } else if constexpr (T == ser::VariantType::Int32) {
    array.add_data_int32(data);
  } else {
    static_assert(T == ser::VariantType::Bool);
    array.add_data_bool(data);
  }
  return ser::CreateSignalArray(b, semantic, array.Finish());
}

}  // namespace

// steady_clock is monotonic, so time stamps never go backwards, but they count from an unspecified
// epoch rather than wall time.
uint64_t GeneratorTiming::NowMicroseconds() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint64_t>(ns.count()) / 1000u;
}

void GeneratorTiming::SleepMilliseconds(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Maps a hashed semantic name to the element type of the generated array.
Generator::DataType Generator::arraySemanticToDataType(uint32_t arraySemantic) {
  switch (arraySemantic) {
    case kSemanticFloat:
    case kSemanticRfFloat32:
      return DataType::Float;
    case kSemanticInt:
      return DataType::Int32;
    case kSemanticBool:
      return DataType::Bool;
    default:
      // Any other hash is refused, so an unknown DataType or ArraySemantic name fails the read.
      ThrowRuntimeError("Generator node: Unsupported array semantic");
  }
}

void Generator::SetTiming(std::shared_ptr<GeneratorTiming> timing) {
  // A null timing restores the default clock and sleep.
  timing_ = timing ? std::move(timing) : std::make_shared<GeneratorTiming>();
}

void Generator::ReadSection(Settings& s, const ser::ParameterSection* section) const {
  auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
  auto refuse = [this](const char* key, const std::string& got, const char* expected) {
    ThrowFlowConfigurationError("Generator node " + std::to_string(id) + ": " + key + " = " + got +
                                " refused, expected " + expected);
  };
  auto readDelay = [&](const char* key, std::optional<int32_t>& target) {
    if (auto v = ser::GetInt32At(value(key), 0)) {
      if (*v < 0) refuse(key, Text(*v), "a delay >= 0 ms");
      target = *v;
    }
  };

  // Both keys set the same fields, so when a section holds both, ArraySemantic wins because it is
  // read second.
  for (const char* key : {"DataType", "ArraySemantic"}) {
    if (auto name = ser::GetStringAt(value(key), 0)) {
      const uint32_t semantic = Fnv1a32(*name);
      s.dataType = arraySemanticToDataType(semantic);
      s.arraySemantic = semantic;
    }
  }
  if (auto name = ser::GetStringAt(value("SignalSemantic"), 0)) {
    // The multi-channel signal's stored id is not the hash of either of its names.
    s.signalSemantic = SignalIdOf(*name);
  }
  if (auto v = ser::GetBoolAt(value("StateChanges"), 0)) s.stateChanges = *v;
  if (auto v = ser::GetInt32At(value("StateChangeValue"), 0)) s.stateChangeValue = *v;
  if (auto v = ser::GetBoolAt(value("SingleStateChange"), 0)) s.singleStateChange = *v;
  // Example: FPS 25 gives a 40 ms process delay, and FPS 30 gives 33 after truncation; FPS 0, -1
  // or NaN is refused.
  if (auto fps = ser::GetFloatAt(value("FPS"), 0)) {
    // 1000 / FPS must be a period the int32 delay can hold; zero, negative and NaN rates have none.
    const float period = std::isfinite(*fps) && *fps > 0.0f ? 1000.0f / *fps : -1.0f;
    if (!(period >= 0.0f && period < 2147483648.0f)) refuse("FPS", Text(*fps), "a frame rate > 0");
    s.processDelayMs = static_cast<int32_t>(period);
  }
  // Read after FPS, so a ProcessDelayMS in the same section overrides the delay derived from FPS.
  readDelay("BuildUpDelayMS", s.buildUpDelayMs);
  readDelay("ProcessDelayMS", s.processDelayMs);
  readDelay("TearDownDelayMS", s.tearDownDelayMs);
  if (auto v = ser::GetInt32At(value("MaxFrameCount"), 0)) {
    if (*v < 0) refuse("MaxFrameCount", Text(*v), "a frame count >= 0 (0: unlimited)");
    s.maxFrameCount = *v;
  }
  if (auto v = ser::GetInt32At(value("DataLength"), 0)) ser::CheckedUnsignedParameter(s.dataLength, *v);
  if (auto v = ser::GetInt32At(value("NumChannels"), 0)) ser::CheckedUnsignedParameter(s.numChannels, *v);
}

void Generator::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                              std::span<const SectionRef> sections) {
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());

  // Staged so that a refused set leaves the node as it was.
  Settings staged = settings_;
  auto read = [&] {
    // The fixed 'Generator' section is read first and then each referenced section in order, so
    // later sections override earlier ones key by key.
    if (const auto* section = ser::FindSection(set, kDeprecatedSection)) {
      CVLOG(LogLevel::Warning) << "Generator node: Using deprecated/hard-coded parameter section 'Generator'";
      ReadSection(staged, section);
    }
    for (const SectionRef& ref : sections) {
      if (const auto* section = ser::FindSection(set, ref.section)) ReadSection(staged, section);
    }
  };

  if (!sections.empty()) {
    read();  // configuration: a refusal stops the flow's set-up
  } else {
    // A published set arrives in the middle of another node's Process; a bad one must not end the run.
    try {
      read();
    } catch (const std::exception& e) {
      CVLOG(LogLevel::Warning) << "Generator node " << id << ": published parameters ignored: " << e.what();
      return;
    }
  }
  // Committed only after every section was read without a refusal.
  settings_ = staged;
}

void Generator::Sleep(const std::optional<int32_t>& milliseconds) {
  // An absent or zero delay skips the call to timing.
  if (milliseconds && *milliseconds > 0) timing_->SleepMilliseconds(static_cast<uint32_t>(*milliseconds));
}

void Generator::BuildUp() {
  // Resetting the index makes each build-up start again at frame index 0.
  frameIndex_ = 0;
  Sleep(settings_.buildUpDelayMs);
  // Checked after the build-up delay, so a bad channel count still costs that sleep.
  if (settings_.numChannels != 1 && settings_.numChannels != 2)
    ThrowRuntimeError("Generator node: Unsupported NumChannels " + std::to_string(settings_.numChannels) + " (" +
                      NodeErrorPrefix("generator", id) + "NumChannels must be 1 or 2)");
}

ProcessResult Generator::Process(std::span<FrameRecord> records, std::span<const uint32_t> /*inputs*/,
                                 uint32_t dataSlot) {
  const Settings& s = settings_;
  const uint32_t n = frameIndex_;
  // An absent or zero MaxFrameCount means no limit. With 3, the calls for indices 0, 1 and 2 build
  // frames, and the fourth returns EndOfData without touching the record.
  if (s.maxFrameCount && *s.maxFrameCount != 0 && n >= static_cast<uint32_t>(*s.maxFrameCount))
    return ProcessResult::EndOfData;

  FrameRecord& own = records[dataSlot];
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);

  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  // With SingleStateChange the parameter set goes only into the first frame built while
  // stateChangesSent_ is false. Nothing here resets that flag, so a later build-up sends none.
  if (s.stateChanges && !(s.singleStateChange && stateChangesSent_)) {
    // The state changes are a complete size-prefixed ParameterSet, built in a separate builder
    // with one section and one UInt32 parameter, then embedded as bytes with that builder's
    // alignment.
    flatbuffers::FlatBufferBuilder nested(1024);
    const auto value = ser::MakeScalarUInt32(nested, static_cast<uint32_t>(s.stateChangeValue));
    const std::array<flatbuffers::Offset<ser::Parameter>, 1> parameters{
        ser::CreateParameter(nested, kStateChangeKey, value)};
    const auto parameterVector = nested.CreateVector(parameters.data(), parameters.size());
    const std::array<flatbuffers::Offset<ser::ParameterSection>, 1> sectionList{
        ser::CreateParameterSection(nested, kStateChangeSection, parameterVector)};
    const auto sectionVector = nested.CreateVector(sectionList.data(), sectionList.size());
    nested.FinishSizePrefixed(ser::CreateParameterSet(nested, sectionVector, 0));
    stateChanges =
        ser::CreateStateChanges(b, {nested.GetBufferPointer(), nested.GetSize()}, nested.GetBufferMinAlignment());
    stateChangesSent_ = true;
  }

  const uint64_t timestamp = timing_->NowMicroseconds();
  // Stays n except in the RF layout below.
  uint32_t sequenceNumber = n;

  std::vector<flatbuffers::Offset<ser::SignalArray>> arrays;
  switch (s.dataType) {
    case DataType::Int32: {
      // Int32 values come from FillCounts, in a DataLength by 2 array.
      arrays.push_back(FilledArray<ser::VariantType::Int32, int32_t>(
          b, s.arraySemantic, {s.dataLength, 2}, [n](int32_t* out, size_t count) { FillCounts(out, count, n); }));
      break;
    }
    case DataType::Bool: {
      // Rows of (true, false): every even element set.
      arrays.push_back(FilledArray<ser::VariantType::Bool, uint8_t>(b, s.arraySemantic, {s.dataLength, 2},
                                                                    [](uint8_t* out, size_t count) {
                                                                      // Example: count 6 gives 1, 0, 1, 0, 1, 0.
                                                                      for (size_t i = 0; i < count; ++i)
                                                                        out[i] = static_cast<uint8_t>((i + 1) & 1u);
                                                                    }));
      break;
    }
    case DataType::Float:
      if (s.arraySemantic == kSemanticRfFloat32) {
        const bool twoChannels = s.numChannels == 2;
        const uint32_t rxMask = twoChannels ? 3u : 1u;
        // With two channels the TX mask alternates between 1 on even and 2 on odd frame indices,
        // while the RX mask stays 3.
        const uint32_t txMask = twoChannels ? (n % 2 == 0 ? 1u : 2u) : 1u;
        // Ascending by array semantic: RX mask, RF samples, TX mask.
        arrays.push_back(ser::CreateSignalArray(b, kArrayRxMask, ser::MakeScalarUInt32(b, rxMask)));
        // RF samples are laid out as channels by DataLength, unlike the DataLength by 2 shape of
        // the other types.
        arrays.push_back(
            FilledArray<ser::VariantType::Float, float>(b, kSemanticRfFloat32, {s.numChannels, s.dataLength},
                                                        [n](float* out, size_t count) { FillSamples(out, count, n); }));
        arrays.push_back(ser::CreateSignalArray(b, kArrayTxMask, ser::MakeScalarUInt32(b, txMask)));
        // Repeats the low 16 bits of n in both halves: n = 3 gives 196611, and n = 65536 gives 0,
        // since its low half is 0 and the shift drops bit 16.
        sequenceNumber = (n << 16) | (n & 0xFFFFu);
      } else {
        // Other float semantics always get a fixed 10 by 2 array, whatever DataLength is.
        arrays.push_back(FilledArray<ser::VariantType::Float, float>(
            b, s.arraySemantic, {10, 2}, [n](float* out, size_t count) { FillSamples(out, count, n); }));
      }
      break;
    default:
      ThrowRuntimeError("Generator node: Unsupported data type");
  }

  const auto arrayVector = b.CreateVector(arrays);
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{ser::CreateSignal(b, s.signalSemantic, arrayVector)};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequenceNumber, timestamp, 0, stateChanges, signalVector));
  // Marked built before sleeping, so the delay runs after the frame exists.
  own.MarkBuilt();

  Sleep(s.processDelayMs);
  // Advanced only after a complete frame, so if anything above throws, the next call retries the
  // same index.
  frameIndex_ = n + 1;
  return ProcessResult::Continue;
}

// Does nothing besides the optional tear-down delay.
void Generator::TearDown() { Sleep(settings_.tearDownDelayMs); }

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("generator", InPlace::Refused, Quillon::Corvane::Generator)

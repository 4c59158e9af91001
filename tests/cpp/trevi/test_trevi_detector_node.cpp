// The Trevi detector node: the exact-length reader, build-up and its refusals, the frame layout.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/Trevi/ReadTypedParameterMatrix.hpp"
#include "Nodes/Trevi/TreviDetector.hpp"
#include "cpp/trevi/TreviDetectorTestSupport.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;
namespace ser = Quillon::Serialization;

namespace {

using TreviDetectorTest::Refs;
using TreviDetectorTest::Repeat;
using TreviDetectorTest::Valid;

// Wraps the sections into a parameter set and hands it to SetParameters; tests call it again to
// lay their changes over Valid().
void Configure(TreviDetector& node, const Sections& sections) {
  node.SetParameters(FlowContext{}, MakeSet(sections), Refs());
}

// Record 0 is the input written by WriteZorb and record 1 the output read after Run; Process gets
// both with the parent list {0} and 1.
struct Slots {
  std::vector<FrameRecord> records = std::vector<FrameRecord>(2);
  std::vector<uint32_t> parent{0};
  ProcessResult Run(TreviDetector& node) { return node.Process(records, parent, 1); }
};

// [2, 36, 2]: plane p, bin i gets I = 1000 p + 10 i + 1, Q = -(1000 p + 10 i + 2).
std::vector<float> Planes() {
  std::vector<float> x;
  // Plane-major layout, two floats per bin, so plane p, bin i sits at index 72 p + 2 i: plane 1,
  // bin 10 puts I 1101 and Q -1102 at indices 92 and 93.
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < 36; ++i) {
      x.push_back(static_cast<float>(1000 * p + 10 * i + 1));
      x.push_back(-static_cast<float>(1000 * p + 10 * i + 2));
    }
  return x;
}

// Writes one input frame with timestamp 77 carrying the Zorb array in the given shape; the
// firmware-words array is added only when words is non-empty, and the useStateFromSource check
// depends on that.
void WriteZorb(FrameRecord& record, uint32_t sequence, std::vector<uint16_t> shape, std::vector<float> values,
               std::vector<uint32_t> words = {}) {
  std::vector<UIntArray> uints;
  if (!words.empty()) uints.push_back({TreviIds::kArrayFirmwareWords, words});
  WriteFrame(record, sequence, 77, TreviIds::kSignalRadarTarn, {{TreviIds::kArrayBbiqZorb, shape, values}}, uints);
}

// A matching length copies the values and logs nothing. A shorter list logs the destination
// length, then the source length. A missing key fails silently. A float value logs a type
// mismatch. Every failure leaves the destination untouched, as the final check on the 9s shows.
TEST(ReadTypedParameterMatrix, TakesExactlyTheDestinationLength) {
  auto set =
      MakeSet({{"s", {{"three", std::vector<int32_t>{4, 5, 6}}, {"two", std::vector<int32_t>{1, 2}}, {"f", 1.5f}}}});
  const auto* section = ser::FindSection(ser::GetSizePrefixedRoot<ser::ParameterSet>(set.data()), ser::Fnv1a32("s"));
  std::array<int32_t, 3> target{9, 9, 9};
  {
    TestKit::LogCapture log;
    EXPECT_TRUE(ReadTypedParameterMatrix(ser::FindParameterValue(section, "three"), std::span<int32_t>(target)));
    EXPECT_EQ(target, (std::array<int32_t, 3>{4, 5, 6}));
    EXPECT_EQ(log.Text(), "");
  }
  target = {9, 9, 9};
  {
    TestKit::LogCapture log;
    EXPECT_FALSE(ReadTypedParameterMatrix(ser::FindParameterValue(section, "two"), std::span<int32_t>(target)));
    EXPECT_TRUE(log.Contains("Parameter size mismatch: 3 2")) << log.Text();
  }
  {
    TestKit::LogCapture log;
    EXPECT_FALSE(ReadTypedParameterMatrix(ser::FindParameterValue(section, "absent"), std::span<int32_t>(target)));
    EXPECT_EQ(log.Text(), "");
  }
  {
    TestKit::LogCapture log;
    EXPECT_FALSE(ReadTypedParameterMatrix(ser::FindParameterValue(section, "f"), std::span<int32_t>(target)));
    EXPECT_TRUE(log.Contains("Parameter type mismatch: ")) << log.Text();
  }
  EXPECT_EQ(target, (std::array<int32_t, 3>{9, 9, 9}));
}

// The node is found both by a fixed id and by the hash of its name. The hash values are pinned, so
// a change to Fnv1a32 or to the names shows up here. kKeyState must be the hash of "state_M".
TEST(TreviDetectorNode, IsRegisteredUnderItsStoredIdAndItsNameHash) {
  EXPECT_TRUE(NodeRegistry::Instance().Find(0xE379CD8Cu));
  EXPECT_TRUE(NodeRegistry::Instance().Find(ser::Fnv1a32("TreviDetectionNode")));
  EXPECT_EQ(ser::Fnv1a32("TreviDetectionNode"), 0x110F654Au);
  EXPECT_EQ(ser::Fnv1a32("TreviPublish"), 0x7C956D46u);
  EXPECT_EQ(ser::Fnv1a32("state_M"), TreviIds::kKeyState);
}

// Each case lays one change over Valid(), except "no thresholds", which starts from an empty set.
// BuildUp must throw a FlowConfigurationError whose text names the key and the value. NBins 40 is
// refused because, with Valid()'s decimation factor, it gives 20 debug bins. detectorType 2 is
// refused while fftlength is 0, and detectorType 3 is refused outright.
TEST(TreviDetectorNode, RefusesUnsoundConfigurationsNamingKeyAndValue) {
  struct Case {
    const char* what;
    Sections extra;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"no thresholds", {{"Thresholding", {{"NBins", int32_t{36}}}}}, "Threshold vectors not configured correctly!"},
      {"reference bin", {{"RangeDecim", {{"refBin", int32_t{18}}}}}, "RangeDecim.refBin 18"},
      {"clutter factor 1", {{"ClutterEstimation", {}}}, "ClutterEstimation.coeffs[2] 1.0"},
      {"factor 0", {{"RangeDecim", {{"factor", int32_t{0}}}}}, "RangeDecim.factor 0"},
      {"NBins / factor", {{"Thresholding", {{"NBins", int32_t{40}}}}}, "gives 20 debug bins"},
      {"fftlength", {{"Detector", {{"detectorType", std::vector<int32_t>{2, 1}}}}}, "RangeDoppler.fftlength 0"},
      {"detector type", {{"Detector", {{"detectorType", std::vector<int32_t>{1, 3}}}}}, "Detector.detectorType[1] 3"},
      {"zone", {{"Thresholding", {{"NBinsInDetZoneDefault", int32_t{13}}}}}, "NBinsInDetZoneDefault 13"},
  };
  for (const auto& test : cases) {
    TreviDetector node(5);
    if (std::string(test.what) != "no thresholds") Configure(node, Valid());
    Configure(node, test.extra);
    if (std::string(test.what) == "clutter factor 1") {
      // Float lists go through a raw set: the kit writes Int32 lists only.
      flatbuffers::FlatBufferBuilder b;
      // The list holds 0.0, 0.5, 1.0, 0.9, 0.9 as one Float array of shape {5}; coeffs[2] equal to
      // 1.0 is what BuildUp refuses.
      const std::array<float, 5> coeffs{0.0f, 0.5f, 1.0f, 0.9f, 0.9f};
      const uint16_t n = 5;
      std::vector<flatbuffers::Offset<ser::Parameter>> p{
          ser::CreateParameter(b, ser::Fnv1a32("coeffs"),
                               ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&n, 1), 0, 0, 0,
                                                       b.CreateVector(coeffs.data(), coeffs.size())))};
      std::vector<flatbuffers::Offset<ser::ParameterSection>> s{
          ser::CreateParameterSection(b, ser::Fnv1a32("ClutterEstimation"), b.CreateVectorOfSortedTables(&p))};
      b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&s), 0));
      node.SetParameters(FlowContext{}, {b.GetBufferPointer(), b.GetSize()}, Refs());
    }
    // A FlowConfigurationError is rethrown so ErrorText can read it; any other exception is
    // recorded as a failure and swallowed.
    const std::string text = ErrorText([&] {
      try {
        node.BuildUp();
      } catch (const FlowConfigurationError&) {
        throw;
      } catch (...) {
        ADD_FAILURE() << test.what << ": not a FlowConfigurationError";
      }
    });
    EXPECT_NE(text.find(test.text), std::string::npos) << test.what << ": " << text;
  }
}

// Lengths are checked in SetParameters itself, not in BuildUp. A lone Tvec_np_min of 3 values does
// not match the other vectors, and six vectors of 19 values agree with each other but exceed the
// limit of 18.
TEST(TreviDetectorNode, RefusesThresholdVectorsOfUnequalOrExcessLength) {
  TreviDetector node(5);
  EXPECT_EQ(ErrorText([&] {
              Configure(node, {{"Thresholding", {{"Tvec_np_min", Repeat(1, 3)}}}});
            }),
            "Threshold vectors not same size!");
  Sections nineteen = {{"Thresholding", {}}};
  for (const char* key : {"Tvec_np_min", "Tvec_np_maj", "Tvec_min_min", "Tvec_min_maj", "Tvec_maj_min", "Tvec_maj_maj"})
    nineteen[0].second.push_back({key, Repeat(1, 19)});
  EXPECT_NE(ErrorText([&] { Configure(node, nineteen); }).find("19 values, at most 18"), std::string::npos);
}

TEST(TreviDetectorNode, PlacesTheDopplerWindowsInSixteenthsOfTheSpectrum) {
  const auto bounds = PlaceDopplerWindows(64, {0.5f, -1.0f}, {1.5f, 2.0f});
  EXPECT_EQ(bounds, (std::array<int16_t, 4>{8, 48, 24, 31}));
  EXPECT_EQ(PlaceDopplerWindows(64, {0.0f, -0.001f}, {3.9f, 4.5f}), (std::array<int16_t, 4>{0, 64 - 1, 32, 8}));
  TreviDetector node(5);
  Configure(node, Valid());
  Configure(node, {{"RangeDoppler", {{"fftlength", int32_t{64}}}},
                   {"Detector", {{"detectorType", std::vector<int32_t>{2, 2}}}}});
  // BuildUp takes fftlength 64 from the set and gives a window of 32 lines.
  node.BuildUp();
  EXPECT_EQ(node.Core().doppler.fftLength, 64);
  EXPECT_EQ(node.Core().doppler.windowLength, 32);
}

TEST(TreviDetectorNode, PrecisionTextsChooseTheCorrectionPerMode) {
  TreviDetector node(5);
  Configure(node, Valid());
  EXPECT_EQ(node.Parameters().pnFloat, (std::array<uint8_t, 2>{1, 1}));
  // A String array needs a raw builder because the kit writes no string lists. The first text sets
  // the states other than 2 and the second sets state 2, so "single" gives float and "fixed" gives
  // integer.
  flatbuffers::FlatBufferBuilder b;
  const auto texts = b.CreateVectorOfStrings({"single", "fixed"});
  ser::VariantArrayBuilder array(b);
  array.add_type(ser::VariantType::String);
  array.add_data_string(texts);
  std::vector<flatbuffers::Offset<ser::Parameter>> p{
      ser::CreateParameter(b, ser::Fnv1a32("PNCorrInterm"), array.Finish())};
  std::vector<flatbuffers::Offset<ser::ParameterSection>> s{
      ser::CreateParameterSection(b, ser::Fnv1a32("Precision"), b.CreateVectorOfSortedTables(&p))};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&s), 0));
  node.SetParameters(FlowContext{}, {b.GetBufferPointer(), b.GetSize()}, Refs());
  node.BuildUp();
  // Parameters() is read before BuildUp and Config() after it.
  EXPECT_EQ(node.Config().pnFloat[1], 1);  // states other than 2: float
  EXPECT_EQ(node.Config().pnFloat[0], 0);  // state 2: integer
}

TEST(TreviDetectorNode, FramesCarryRangeOnceDebugShapesAndTheRecord) {
  TreviDetector node(0xABCD);
  Configure(node, Valid());
  node.BuildUp();
  Slots slots;
  std::vector<uint32_t> record;
  // Sequence numbers 41 to 43 go in, but the output numbers its own frames 1 to 3, while the
  // timestamp 77 passes through; state changes are carried on the first frame only.
  for (uint32_t frame = 1; frame <= 3; ++frame) {
    WriteZorb(slots.records[0], 40 + frame, {2, 36, 2}, Planes());
    ASSERT_EQ(slots.Run(node), ProcessResult::Continue);
    const auto* out = slots.records[1].GetSignalFrame();
    EXPECT_EQ(out->sequence_number(), frame);
    EXPECT_EQ(out->timestamp(), 77u);
    EXPECT_EQ(HasStateChanges(slots.records[1]), frame == 1);
    const auto detections =
        ser::GetSignalHelper<ser::VariantType::UInt32>(out, TreviIds::kSignalProduction, TreviIds::kArrayDetections);
    ASSERT_EQ(detections.data.size(), 9u);
    record.assign(detections.data.begin(), detections.data.end());
    const auto shape = [&](const char* name) {
      const auto view = ser::GetSignalHelper<ser::VariantType::Float>(out, TreviIds::kSignalDebug, ser::Fnv1a32(name));
      return std::vector<uint16_t>(view.shape.begin(), view.shape.end());
    };
    // The three per-bin debug arrays hold 4 rows of 18 bins, and the raw I/Q holds 4 rows of all
    // 36.
    EXPECT_EQ(shape("debug_iqFramePNC"), (std::vector<uint16_t>{4, 18}));
    EXPECT_EQ(shape("debug_iqFrame_XDC"), (std::vector<uint16_t>{4, 18}));
    EXPECT_EQ(shape("debug_frameP_XDC"), (std::vector<uint16_t>{4, 18}));
    EXPECT_EQ(shape("debug_iqFrame"), (std::vector<uint16_t>{4, 36}));
    // Time domain (the default type): the power map keeps the core's table, all zero.
    const auto map =
        ser::GetSignalHelper<ser::VariantType::Float>(out, TreviIds::kSignalRangeDoppler, TreviIds::kArrayRdPower2D);
    EXPECT_EQ(std::vector<uint16_t>(map.shape.begin(), map.shape.end()), (std::vector<uint16_t>{18, 64}));
    for (float v : map.data) EXPECT_EQ(v, 0.0f);
  }
  // State 0: never detected, so both classes report bin 1 and value 0.
  EXPECT_EQ(record, (std::vector<uint32_t>{43, 0, 0, 0, 0, 1, 1, 0, 0}));
}

TEST(TreviDetectorNode, StateTwoReadsPlaneZeroAndTheOthersPlaneOne) {
  for (uint32_t state : {2u, 3u}) {
    TreviDetector node(5);
    Configure(node, Valid());
    // The state arrives as a published set with no references and is read back through
    // CurrentState.
    node.SetParameters(FlowContext{}, MakeSet({{"#C62E0F84", {{"state_M", state}}}}), {});  // as published
    node.BuildUp();
    Slots slots;
    WriteZorb(slots.records[0], 1, {2, 36, 2}, Planes());
    slots.Run(node);
    // Core bin 5 is taken from raw bin 10 here, so state 3 expects I = 1101 and Q = -1102 from
    // plane 1, and state 2 expects I = 101 and Q = -102 from plane 0.
    const int plane = state == 2 ? 0 : 1;
    EXPECT_EQ(node.Core().input[5].I, 1000 * plane + 10 * 10 + 1) << state;
    EXPECT_EQ(node.Core().input[5].Q, -(1000 * plane + 10 * 10 + 2)) << state;
    EXPECT_EQ(node.CurrentState(), state);
  }
}

TEST(TreviDetectorNode, RefusesMalformedFrames) {
  struct Case {
    const char* what;
    std::vector<uint16_t> shape;
    size_t values;
    std::vector<uint32_t> words;
    const char* text;
  };
  // Each case must be refused in Process with a text naming what is wrong; a value count of 0
  // writes a frame with no arrays at all.
  const std::vector<Case> cases = {
      {"no I/Q", {}, 0, {}, "Trevi::Fram expected signal SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_ZORB"},
      {"one plane", {1, 36, 2}, 72, {}, "has shape [1, 36, 2]"},
      {"other bins", {2, 34, 2}, 136, {}, "has shape [2, 34, 2]"},
      {"short data", {2, 36, 2}, 100, {}, "holds 100 values"},
      {"two dimensions", {72, 2}, 144, {}, "has shape [72, 2]"},
  };
  for (const auto& test : cases) {
    TreviDetector node(5);
    Configure(node, Valid());
    node.BuildUp();
    Slots slots;
    auto values = Planes();
    values.resize(test.values);
    if (test.values == 0)
      WriteFrame(slots.records[0], 1, 1, TreviIds::kSignalRadarTarn, {});
    else
      WriteZorb(slots.records[0], 1, test.shape, values);
    const std::string text = ErrorText([&] { slots.Run(node); });
    EXPECT_NE(text.find(test.text), std::string::npos) << test.what << ": " << text;
  }
  TreviDetector node(5);
  Configure(node, Valid());
  // With useStateFromSource on, a well-formed frame without the firmware-words array is refused as
  // well.
  Configure(node, {{"Sync", {{"useStateFromSource", int32_t{1}}}}});
  node.BuildUp();
  Slots slots;
  WriteZorb(slots.records[0], 1, {2, 36, 2}, Planes());
  EXPECT_NE(ErrorText([&] { slots.Run(node); }).find("useStateFromSource needs the firmware words"), std::string::npos);
}

TEST(TreviDetectorNode, SaturatesFloatSamplesBeforeTheSixteenBitCut) {
  TreviDetector node(5);
  Configure(node, Valid());
  node.BuildUp();
  Slots slots;
  auto values = Planes();
  values[(36 + 10) * 2] = 3.0e9f;                                       // plane 1, bin 10, I
  values[(36 + 10) * 2 + 1] = std::numeric_limits<float>::quiet_NaN();  // Q
  WriteZorb(slots.records[0], 1, {2, 36, 2}, values);
  // 3e9 exceeds the int32 range and is clamped to INT32_MAX before only the low 16 bits are kept,
  // so core bin 5 reads I = -1; the NaN Q comes out as 0.
  slots.Run(node);
  EXPECT_EQ(node.Core().input[5].I, -1);  // 0x7FFFFFFF, low 16 bits
  EXPECT_EQ(node.Core().input[5].Q, 0);
}

}  // namespace

namespace {

TEST(TreviDetectorNode, APublishedSetThatWouldBeRefusedIsIgnoredWithAWarning) {
  TreviDetector node(5);
  Configure(node, Valid());
  // The first set maps state 7 to 4. The second set carries a valid state and a 2-value threshold
  // vector that does not match the others. That whole set is dropped with a warning instead of an
  // exception, so the state stays 4 and the threshold length stays at Valid()'s 12.
  node.SetParameters(FlowContext{}, MakeSet({{"#C62E0F84", {{"state_M", 7u}}}}), {});
  EXPECT_EQ(node.CurrentState(), 4u);  // anything above 3 is major presence
  TestKit::LogCapture log;
  node.SetParameters(FlowContext{},
                     MakeSet({{"#C62E0F84", {{"state_M", 1u}}}, {"Thresholding", {{"Tvec_np_min", Repeat(1, 2)}}}}),
                     {});
  EXPECT_TRUE(log.Contains("published set ignored: Threshold vectors not same size!")) << log.Text();
  EXPECT_EQ(node.CurrentState(), 4u);
  EXPECT_EQ(node.Parameters().thresholdLength, 12u);
}

}  // namespace

namespace {

TEST(TreviDetectorNode, ThePowerMapIsTheSpectrumWithItsHalvesSwappedAndDebugPowerKeepsTheModesPlane) {
  TreviDetector node(5);
  Configure(node, Valid());
  // Doppler types in both classes, fftlength 64 and no time-domain fallback, so the spectrum is in
  // use from the first frame.
  Configure(node,
            {{"RangeDoppler", {{"fftlength", int32_t{64}}}},
             {"Detector", {{"detectorType", std::vector<int32_t>{2, 2}}, {"useTDUntilFrameBufferFilled", false}}}});
  node.BuildUp();
  Slots slots;
  for (uint32_t frame = 1; frame <= 6; ++frame) {
    auto values = Planes();
    // A different offset in every frame gives the clutter removal something to leave behind, so
    // the spectrum is not all zero.
    for (size_t i = 0; i < values.size(); ++i) values[i] += static_cast<float>((i * 37 + frame * 101) % 50);
    WriteZorb(slots.records[0], frame, {2, 36, 2}, values);
    slots.Run(node);
  }
  const auto* out = slots.records[1].GetSignalFrame();
  const auto map =
      ser::GetSignalHelper<ser::VariantType::Float>(out, TreviIds::kSignalRangeDoppler, TreviIds::kArrayRdPower2D);
  ASSERT_EQ(map.data.size(), 18u * 64u);
  bool any = false;
  for (size_t k = 0; k < 18; ++k)
    for (size_t j = 0; j < 64; ++j) {
      EXPECT_EQ(map.data[k * 64 + j], node.Core().spectrum[k][(j + 32) % 64]) << k << " " << j;
      any = any || map.data[k * 64 + j] != 0.0f;
    }
  EXPECT_TRUE(any);
  // State 0 is mode 1: the rows of plane 0 (rows 2 and 3) are zero, plane 1's hold metric 1 and 2.
  const auto power =
      ser::GetSignalHelper<ser::VariantType::Float>(out, TreviIds::kSignalDebug, ser::Fnv1a32("debug_frameP_XDC"));
  // The 72 values are 4 rows of 18: rows 0 and 1 hold metric1 and metric2, and rows 2 and 3 stay
  // zero.
  ASSERT_EQ(power.data.size(), 72u);
  for (size_t k = 0; k < 18; ++k) {
    EXPECT_EQ(power.data[k], static_cast<float>(node.Core().metric1[k]));
    EXPECT_EQ(power.data[18 + k], static_cast<float>(node.Core().metric2[k]));
    EXPECT_EQ(power.data[36 + k], 0.0f);
    EXPECT_EQ(power.data[54 + k], 0.0f);
  }
}

}  // namespace

// "DepthReproject" (plugins/DepthReproject) on hand-built parent frames over a calibration without
// lens distortion or rotation: output shapes, arrays and their order, the mode announcement,
// sequence numbers, the pixel-ray tables against the pinhole model, the byte counts of the Binary
// arrays, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Platform/K4a/RawCalibration.hpp"
#include "cpp/ParameterTestSupport.hpp"
#include "kit/ErrorText.hpp"
#include "plugins/DepthReproject/DepthReproject.hpp"

namespace {

using namespace Quillon::Corvane;
using namespace ParameterTest;
namespace K4a = Quillon::Platform::K4a;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Serialization::Fnv1a32;

// Fixed semantic ids for the capture signal and its arrays: written into parent frames and looked
// up in the node's output.
constexpr uint32_t kCapture = 0xF01924A9, kRaw = 0xB6D2AF1E, kPass = 0x2C02C8E0, kDepth = 0x1216AD95;
constexpr uint32_t kXTable = 0xC3965C2E, kYTable = 0xDEF8B027;
constexpr uint32_t kSection = Fnv1a32("reproject");

// Pinhole lenses, no rotation or offset between the cameras. Depth NFOV unbinned (640 x 576):
// fx = fy = 500, centre (320, 288); colour 720P (1280 x 720): fx = fy = 625, centre (640, 360).
std::string PinholeRaw() {
  // The raw calibration describes the full sensors; the per-mode values in the comment above
  // follow from it for the chosen modes.
  K4a::RawCalibration raw;
  raw.serial = "pinhole";
  raw.depth = {K4a::kDepthSensorWidth, K4a::kDepthSensorHeight, 500, 500, 512, 512, {}, 0, 0, 0};
  raw.color = {K4a::kColorSensorWidth, K4a::kColorSensorHeight, 2000, 2000, 2048, 1536, {}, 0, 0, 0};
  return K4a::EncodeRawCalibration(raw);
}

// The defaults describe a first frame: a raw calibration, a 5-byte pass-through array, no shape on
// either Binary array, and a flat 640 x 576 depth plane at 1000 mm.
struct Input {
  std::optional<std::string> raw = PinholeRaw();
  std::optional<uint16_t> rawShape;
  std::optional<std::vector<uint8_t>> pass = std::vector<uint8_t>{1, 2, 3, 4, 5};
  std::optional<uint16_t> passShape;
  std::vector<uint16_t> depthShape = {576, 640};
  std::vector<uint16_t> depth = std::vector<uint16_t>(640 * 576, 1000);
  uint64_t timestamp = 1234;
};

// A frame after the first: no raw calibration.
Input Later(uint64_t timestamp = 1234) {
  Input in;
  in.raw = std::nullopt;
  in.timestamp = timestamp;
  return in;
}

namespace ser = ::Quillon::Serialization;

void WriteParent(FrameRecord& record, const Input& in) {
  // The frame holds one capture signal whose arrays come in the order raw, pass-through, depth;
  // the frame semantic is 77.
  auto& b = ser::ClearFrameRecord(record);
  std::vector<flatbuffers::Offset<ser::SignalArray>> arrays;
  // The data vector is written from the given bytes, whatever shape is passed, so a shape may
  // disagree with the data length.
  const auto binary = [&b](uint32_t semantic, std::span<const uint8_t> bytes, std::optional<uint16_t> shape) {
    std::vector<uint16_t> dims;
    if (shape) dims.push_back(*shape);
    // A shape longer than the data is what the fault is about: write the vector by hand.
    const auto data = b.CreateVector(bytes.data(), bytes.size());
    // Without a shape no vector is built, and add_shape is skipped so the array carries no shape
    // field.
    const auto shapeVector = dims.empty() ? 0 : b.CreateVector(dims);
    ser::VariantArrayBuilder array(b);
    array.add_type(ser::VariantType::Binary);
    if (!dims.empty()) array.add_shape(shapeVector);
    array.add_data_binary(data);
    return ser::CreateSignalArray(b, semantic, array.Finish());
  };
  if (in.raw)
    arrays.push_back(binary(kRaw, {reinterpret_cast<const uint8_t*>(in.raw->data()), in.raw->size()}, in.rawShape));
  if (in.pass) arrays.push_back(binary(kPass, *in.pass, in.passShape));
  {
    const auto data = b.CreateVector(in.depth);
    // The depth shape is {rows, columns}, as for the 576 x 640 default.
    const auto shape = b.CreateVector(in.depthShape);
    ser::VariantArrayBuilder array(b);
    array.add_type(ser::VariantType::UInt16);
    array.add_shape(shape);
    array.add_data_uint16(data);
    arrays.push_back(ser::CreateSignalArray(b, kDepth, array.Finish()));
  }
  const std::vector<flatbuffers::Offset<ser::Signal>> signals{ser::CreateSignal(b, kCapture, b.CreateVector(arrays))};
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 77, in.timestamp, 0, 0, b.CreateVector(signals)));
  // The record is marked written only after the size-prefixed frame is finished.
  record.MarkWritten();
}

// A node with its parent (slot 1) and its own record (slot 2); slot 0 is the tick frame.
struct Bench {
  DepthReproject node{Fnv1a32("DepthReproject.r")};
  std::vector<FrameRecord> records = std::vector<FrameRecord>(3);
  const std::vector<uint32_t> inputs{1};

  // The depth input mode is fixed to NFOV_UNBINNED and only the transform mode varies. Passing
  // buildUp false leaves the node unbuilt for the refusal test.
  explicit Bench(const std::string& mode = "DepthToColor", bool buildUp = true) {
    const auto set =
        BuildSet({Section{kSection, std::vector<Param>{{Fnv1a32("DepthInputMode"), Strings({"NFOV_UNBINNED"})},
                                                       {Fnv1a32("TransformMode"), Strings({mode})}}}});
    const std::vector<SectionRef> sections{{0, kSection}};
    node.SetParameters(FlowContext{}, set, sections);
    if (buildUp) node.BuildUp();
  }

  // Each run writes the parent into slot 1, processes with inputs {1} into slot 2 and returns the
  // node's own frame; every run here must continue.
  const ser::SignalFrame* Run(const Input& in = {}) {
    WriteParent(records[1], in);
    EXPECT_EQ(node.Process(records, inputs, 2), ProcessResult::Continue);
    return records[2].GetSignalFrame();
  }
};

std::vector<uint32_t> ArraySemantics(const ser::SignalFrame* frame) {
  std::vector<uint32_t> semantics;
  // Array semantics of the first signal, in the order the node wrote them.
  for (const auto* array : *frame->signals()->Get(0)->arrays()) semantics.push_back(array->array_semantic());
  return semantics;
}

template <ser::VariantType T>
ser::SignalView<ser::VariantElement<T>> Array(const ser::SignalFrame* frame, uint32_t semantic) {
  return ser::GetSignalHelper<T>(frame, kCapture, semantic);
}

// Returns the announced transform mode from the record's state changes. It is empty when there are
// none or when the value is missing or not Int32; the value must be a one-element array.
std::optional<int32_t> AnnouncedMode(FrameRecord& record) {
  const ser::ParameterSet* set = ser::GetStateChanges(record);
  if (set == nullptr) return std::nullopt;
  EXPECT_EQ(set->semantic(), 0u);
  EXPECT_EQ(set->array()->size(), 1u);
  const auto* value = ser::FindParameterValueById(ser::FindSection(set, 0x35009E87), 0x7E00DBC4);
  if (value == nullptr || value->type() != ser::VariantType::Int32) return std::nullopt;
  EXPECT_EQ(ser::GetParameterShape(value).size(), 1u);
  EXPECT_EQ(ser::GetParameterShape(value)[0], 1u);
  return ser::GetInt32At(value, 0);
}

// Largest difference between a table and the pinhole ray (value - centre) / focal length of each
// pixel, row-major.
double TableError(std::span<const float> table, int width, int height, bool x, double centre, double focal) {
  EXPECT_EQ(table.size(), static_cast<size_t>(width) * height);
  // For each pixel, x tables are compared with (column - centre) / focal and y tables with (row -
  // centre) / focal.
  double worst = 0;
  for (int row = 0; row < height; ++row)
    for (int column = 0; column < width; ++column)
      worst = std::max(
          worst, std::fabs(table[static_cast<size_t>(row) * width + column] - ((x ? column : row) - centre) / focal));
  return worst;
}

TEST(DepthReproject, ModeZeroDeliversTheColourGeometryTablesAndCalibrationOnce) {
  Bench bench;
  const Input in;
  const auto* first = bench.Run(in);
  EXPECT_EQ(first->sequence_number(), 0u);
  EXPECT_EQ(first->timestamp(), 1234u);
  // The first frame adds the two ray tables and the raw calibration after the pass-through and
  // depth arrays, and it carries no mode announcement.
  EXPECT_EQ(ArraySemantics(first), (std::vector<uint32_t>{kPass, kDepth, kXTable, kYTable, kRaw}));
  EXPECT_FALSE(AnnouncedMode(bench.records[2]));

  const auto depth = Array<ser::VariantType::UInt16>(first, kDepth);
  // DepthToColor reprojects depth into the 720P colour geometry, so the shape becomes {720, 1280}.
  ASSERT_EQ(std::vector<uint16_t>(depth.shape.begin(), depth.shape.end()), (std::vector<uint16_t>{720, 1280}));
  // The plane at 1000 mm fills the colour image where the narrower depth camera sees: |u - 640| < 400.
  EXPECT_EQ(depth.data[360 * 1280 + 640], 1000);
  EXPECT_EQ(depth.data[360 * 1280 + 1000], 1000);
  EXPECT_EQ(depth.data[360 * 1280 + 1100], 0);
  EXPECT_LT(TableError(Array<ser::VariantType::Float>(first, kXTable).data, 1280, 720, true, 640, 625), 1e-6);
  EXPECT_LT(TableError(Array<ser::VariantType::Float>(first, kYTable).data, 1280, 720, false, 360, 625), 1e-6);
  const auto raw = Array<ser::VariantType::Binary>(first, kRaw);
  EXPECT_EQ(std::string(raw.data.begin(), raw.data.end()), *in.raw);
  // The calibration passes through byte for byte and without a shape.
  EXPECT_TRUE(raw.shape.empty());
  const auto pass = Array<ser::VariantType::Binary>(first, kPass);
  EXPECT_EQ(std::vector<uint8_t>(pass.data.begin(), pass.data.end()), *in.pass);

  // Later frames count their sequence number up from 0, copy the parent's timestamp, carry only
  // pass-through and depth, and announce mode 0.
  for (uint32_t n = 1; n < 3; ++n) {
    const auto* later = bench.Run(Later(2000 + n));
    EXPECT_EQ(later->sequence_number(), n);
    EXPECT_EQ(later->timestamp(), 2000 + n);
    EXPECT_EQ(ArraySemantics(later), (std::vector<uint32_t>{kPass, kDepth}));
    EXPECT_EQ(AnnouncedMode(bench.records[2]), 0);
  }
}

TEST(DepthReproject, OtherModesPassTheDepthImageOnAndAnnounceTheirNumber) {
  for (const auto& [mode, number] :
       std::vector<std::pair<std::string, int32_t>>{{"ColorToDepth", 1}, {"Sideways", 2}}) {
    Bench bench(mode);
    Input in;
    // Distinct values make any reordering or resampling of the depth image show up.
    for (size_t i = 0; i < in.depth.size(); ++i) in.depth[i] = static_cast<uint16_t>(i % 5000);
    const auto* first = bench.Run(in);
    const auto depth = Array<ser::VariantType::UInt16>(first, kDepth);
    EXPECT_EQ(std::vector<uint16_t>(depth.shape.begin(), depth.shape.end()), (std::vector<uint16_t>{576, 640}));
    EXPECT_EQ(std::vector<uint16_t>(depth.data.begin(), depth.data.end()), in.depth) << mode;
    // In these modes the ray tables follow the depth camera: 640 x 576, focal 500, centre (320,
    // 288).
    EXPECT_LT(TableError(Array<ser::VariantType::Float>(first, kXTable).data, 640, 576, true, 320, 500), 1e-6);
    EXPECT_LT(TableError(Array<ser::VariantType::Float>(first, kYTable).data, 640, 576, false, 288, 500), 1e-6);
    // The mode number is announced from the second frame on.
    bench.Run(Later());
    EXPECT_EQ(AnnouncedMode(bench.records[2]), number) << mode;
  }
}

TEST(DepthReproject, BinaryLengthsComeFromTheDataCutByAShorterShape) {
  struct Case {
    std::string name;
    Input in;
    size_t rawBytes;
    std::optional<size_t> passBytes;  // none: no pass-through array
  };
  const std::string raw = PinholeRaw();
  Input longShape;
  // The shapes exceed the data, so the lengths must stay at the data sizes: the raw size and 5.
  longShape.rawShape = static_cast<uint16_t>(raw.size() + 100);
  longShape.passShape = 50;
  Input shortShape;
  // Bytes past the shape must be dropped: the raw array comes out at raw.size(), and the
  // pass-through array is cut to 3 bytes.
  shortShape.raw = raw + "}trailing bytes beyond the shape";
  shortShape.rawShape = static_cast<uint16_t>(raw.size());
  shortShape.passShape = 3;
  Input noPass;
  noPass.pass = std::nullopt;
  for (const Case& c : std::vector<Case>{{"shapes beyond the data", longShape, raw.size(), 5},
                                         {"shapes shorter than the data", shortShape, raw.size(), 3},
                                         {"no pass-through array", noPass, raw.size(), std::nullopt}}) {
    Bench bench("ColorToDepth");
    const auto* first = bench.Run(c.in);
    EXPECT_EQ(Array<ser::VariantType::Binary>(first, kRaw).data.size(), c.rawBytes) << c.name;
    const bool hasPass = ser::FindSignalArray(first, kCapture, kPass) != nullptr;
    EXPECT_EQ(hasPass, c.passBytes.has_value()) << c.name;
    if (c.passBytes) {
      EXPECT_EQ(Array<ser::VariantType::Binary>(first, kPass).data.size(), *c.passBytes) << c.name;
    }
    // With a pass-through array the first frame has five arrays (pass, depth, two tables, raw);
    // without one it has four.
    EXPECT_EQ(ArraySemantics(first).size(), c.passBytes ? 5u : 4u) << c.name;
  }
}

TEST(DepthReproject, RefusesWhatItCannotReprojectNamingWhy) {
  struct Case {
    std::string name;
    std::string mode;
    std::vector<Input> frames;  // the last one fails
    std::string error;
    std::string printed;
  };
  Input noCalibration;
  noCalibration.raw = std::nullopt;
  Input badBlob;
  // A JSON blob is not a usable calibration; the node also prints the loader's message to stderr.
  badBlob.raw = "{\"format\": \"vendor\"}";
  Input shortDepth;
  // One row short: 640 * 575 = 368000 samples against the 368640 the shape needs.
  shortDepth.depth.resize(640 * 575);
  Input noDepthShape;
  noDepthShape.depthShape = {};
  // A smaller depth image after a full first frame: mode 0 fails in the conversion, while mode 1
  // names both sizes.
  Input smaller = Later();
  smaller.depthShape = {288, 320};
  smaller.depth.resize(320 * 288);
  const std::vector<Case> cases = {
      {"no calibration",
       "DepthToColor",
       {noCalibration},
       "DepthReproject Node expected calibration data in the first frame!",
       ""},
      {"bad calibration",
       "DepthToColor",
       {badBlob},
       "DepthReproject Node could not generate the proper k4 transformation!",
       "Error occurred: Failed to load calibration from raw calibration blob!\n"},
      {"depth shape beyond its data",
       "DepthToColor",
       {shortDepth},
       "DepthReproject node " + std::to_string(Fnv1a32("DepthReproject.r")) +
           ": the depth image's shape {576, 640} needs 368640 samples, the array holds 368000",
       ""},
      {"no depth shape", "DepthToColor", {noDepthShape}, "Failed to create image from buffer", ""},
      {"another size, mode 0",
       "DepthToColor",
       {Input{}, smaller},
       "Failed to convert depth map to color camera geometry!",
       ""},
      {"another size, mode 1",
       "ColorToDepth",
       {Input{}, smaller},
       "DepthReproject node " + std::to_string(Fnv1a32("DepthReproject.r")) +
           ": the depth image is 320 x 288, the first one was 640 x 576",
       ""},
  };
  // Every frame but the last is processed normally. The last is written and processed inside
  // ErrorText, with stderr captured to check what the node prints.
  for (const Case& c : cases) {
    Bench bench(c.mode);
    for (size_t i = 0; i + 1 < c.frames.size(); ++i) bench.Run(c.frames[i]);
    WriteParent(bench.records[1], c.frames.back());
    testing::internal::CaptureStderr();
    EXPECT_EQ(ErrorText([&] { bench.node.Process(bench.records, bench.inputs, 2); }), c.error) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << c.name;
  }

  Bench unbuilt("DepthToColor", false);
  WriteParent(unbuilt.records[1], {});
  // The try/catch checks the message and rethrows, so EXPECT_THROW still sees a
  // FlowConfigurationError from the unbuilt node.
  EXPECT_THROW(
      try { unbuilt.node.Process(unbuilt.records, unbuilt.inputs, 2); } catch (const FlowConfigurationError& e) {
        EXPECT_STREQ(e.what(), "DepthReproject Node build-up failed!");
        throw;
      },
      FlowConfigurationError);
  Bench orphan;  // a root: its one input is the tick frame
  // Input slot 0 is the tick frame, which carries no depth images, so processing throws a
  // FlowProcessError naming the node.
  const std::vector<uint32_t> tick{0};
  EXPECT_THROW(
      try { orphan.node.Process(orphan.records, tick, 2); } catch (const FlowProcessError& e) {
        EXPECT_EQ(std::string(e.what()), "DepthReproject node " + std::to_string(Fnv1a32("DepthReproject.r")) +
                                             ": needs a parent whose frames carry depth images");
        throw;
      },
      FlowProcessError);
}

}  // namespace

#include "plugins/DepthReproject/DepthReproject.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Platform/K4a/RawCalibration.hpp"
#include "plugins/CalibrationStore/CalibrationModeNames.hpp"
#include "plugins/DepthFeed/DepthFeedFrame.hpp"

namespace Quillon::Corvane {

namespace ser = ::Quillon::Serialization;

namespace {

using DepthFeedFrame::kCaptureSignal;
using DepthFeedFrame::kDepthArray;
using DepthFeedFrame::kRawCalibrationArray;
constexpr uint32_t kPassThroughArray = DepthFeedFrame::kCompressedColorArray;
// Stored ids (not the hashes of names) of the tables and of the mode announcement.
constexpr uint32_t kXTableArray = 0xC3965C2E;
constexpr uint32_t kYTableArray = 0xDEF8B027;
constexpr uint32_t kTransformModeSection = 0x35009E87;
constexpr uint32_t kTransformModeKey = ser::Fnv1a32("TransformMode");
static_assert(kTransformModeKey == 0x7E00DBC4);

// A Binary array's bytes: its data, cut to its first shape value when that is smaller (a shape
// cannot make the array longer than its data).
std::span<const uint8_t> BinaryBytes(const ser::SignalView<uint8_t>& view) {
  if (view.shape.empty()) return view.data;
  return view.data.first(std::min<size_t>(view.data.size(), view.shape[0]));
}

int32_t TransformModeOf(const std::string& name) {
  if (name == "DepthToColor") return DepthReproject::DepthToColor;
  if (name == "ColorToDepth") return DepthReproject::ColorToDepth;
  return DepthReproject::Other;
}

template <ser::VariantType T>
flatbuffers::Offset<ser::SignalArray> MakeArray(flatbuffers::FlatBufferBuilder& b, uint32_t semantic,
                                                std::initializer_list<uint16_t> shape,
                                                std::span<const ser::VariantElement<T>> data) {
  const std::vector<uint16_t> dims(shape);
  return ser::CreateSignalArray(b, semantic, ser::BuildVariantArray<T>(b, dims, data));
}

// Every output frame but the first announces the mode: one size-prefixed set, semantic 0.
flatbuffers::Offset<flatbuffers::Vector<uint8_t>> ModeAnnouncement(flatbuffers::FlatBufferBuilder& b, int32_t mode) {
  flatbuffers::FlatBufferBuilder nested(256);
  const std::array<flatbuffers::Offset<ser::Parameter>, 1> parameters{
      ser::CreateParameter(nested, kTransformModeKey, ser::MakeScalarInt32(nested, mode))};
  const std::array<flatbuffers::Offset<ser::ParameterSection>, 1> sections{ser::CreateParameterSection(
      nested, kTransformModeSection, nested.CreateVector(parameters.data(), parameters.size()))};
  nested.FinishSizePrefixed(ser::CreateParameterSet(nested, nested.CreateVector(sections.data(), sections.size()), 0));
  return ser::CreateStateChanges(b, {nested.GetBufferPointer(), nested.GetSize()}, nested.GetBufferMinAlignment());
}

std::span<const float> FloatsOf(const k4a::image& image, int width, int height) {
  return {reinterpret_cast<const float*>(k4a_image_get_buffer(image.get())),
          static_cast<size_t>(width) * static_cast<size_t>(height)};
}

}  // namespace

void DepthReproject::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                   std::span<const SectionRef> sections) {
  if (parameterSet.size() < 8 || sections.empty()) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  const ser::ParameterSection* section = ser::FindSection(set, sections.front().section);
  if (auto text = ser::GetStringAt(ser::FindParameterValue(section, "TransformMode"), 0)) {
    transformMode_ = TransformModeOf(*text);
  }
  if (auto text = ser::GetStringAt(ser::FindParameterValue(section, "DepthInputMode"), 0)) {
    depthMode_ = DepthModeNumber(*text);
  }
}

void DepthReproject::BuildUp() {
  colorResolution_ = K4A_COLOR_RESOLUTION_720P;
  builtUp_ = true;
  CVLOG(LogLevel::Debug) << "DepthReproject Node build up finished!";
}

std::string DepthReproject::Prefix() const { return "DepthReproject node " + std::to_string(id) + ": "; }

ProcessResult DepthReproject::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                      uint32_t dataSlot) {
  if (!builtUp_) ThrowFlowConfigurationError("DepthReproject Node build-up failed!");
  // Slot 0 is the tick frame: a root's only input, never a parent's frame.
  if (inputs.empty() || inputs[0] == 0 || inputs[0] >= records.size()) {
    ThrowFlowProcessError(Prefix() + "needs a parent whose frames carry depth images");
  }
  if (dataSlot >= records.size()) {
    ThrowFlowProcessError(Prefix() + "data slot " + std::to_string(dataSlot) + " is beyond the " +
                          std::to_string(records.size()) + " frame records");
  }
  FrameRecord& parent = records[inputs[0]];
  parent.RefuseRawBuffer("DepthReproject", id, inputs[0]);
  const ser::SignalFrame* frame = parent.GetSignalFrame();
  timestamp_ = frame ? frame->timestamp() : 0;
  const bool first = frameCounter_ == 0;

  std::span<const uint8_t> rawCalibration;
  if (first) {
    rawCalibration =
        BinaryBytes(ser::GetSignalHelper<ser::VariantType::Binary>(frame, kCaptureSignal, kRawCalibrationArray));
    if (rawCalibration.empty())
      ThrowFlowProcessError("DepthReproject Node expected calibration data in the first frame!");
    CreateTransformation(rawCalibration);
  }

  const std::span<const uint8_t> passThrough =
      BinaryBytes(ser::GetSignalHelper<ser::VariantType::Binary>(frame, kCaptureSignal, kPassThroughArray));
  const bool hasPassThrough = ser::FindSignalArray(frame, kCaptureSignal, kPassThroughArray) != nullptr;

  const auto depth = ser::GetSignalHelper<ser::VariantType::UInt16>(frame, kCaptureSignal, kDepthArray);
  const int height = depth.shape.size() >= 2 ? depth.shape[0] : 0;
  const int width = depth.shape.size() >= 2 ? depth.shape[1] : 0;
  const size_t samples = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (samples > depth.data.size()) {
    ThrowFlowProcessError(Prefix() + "the depth image's shape {" + std::to_string(height) + ", " +
                          std::to_string(width) + "} needs " + std::to_string(samples) + " samples, the array holds " +
                          std::to_string(depth.data.size()));
  }
  // The image only wraps the frame's buffer; the transformation reads it, nothing writes it.
  if (k4a_image_create_from_buffer(K4A_IMAGE_FORMAT_DEPTH16, width, height, width * 2,
                                   const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(depth.data.data())),
                                   depth.data.size() * sizeof(uint16_t), nullptr, nullptr,
                                   input_.out()) != K4A_RESULT_SUCCEEDED) {
    throw k4a::error("Failed to create image from buffer");
  }

  if (first) PrepareOutput(width, height);

  std::span<const uint16_t> outputDepth;
  if (transformMode_ == DepthToColor) {
    if (k4a_transformation_depth_image_to_color_camera(transformation_.get(), input_.get(), output_.get()) !=
        K4A_RESULT_SUCCEEDED) {
      throw k4a::error("Failed to convert depth map to color camera geometry!");
    }
    outputDepth = {reinterpret_cast<const uint16_t*>(k4a_image_get_buffer(output_.get())),
                   static_cast<size_t>(outputWidth_) * static_cast<size_t>(outputHeight_)};
  } else {
    // The output keeps the first frame's size: a depth image of another size would be cut or padded.
    if (width != outputWidth_ || height != outputHeight_) {
      ThrowFlowProcessError(Prefix() + "the depth image is " + std::to_string(width) + " x " + std::to_string(height) +
                            ", the first one was " + std::to_string(outputWidth_) + " x " +
                            std::to_string(outputHeight_));
    }
    outputDepth = depth.data.first(samples);
  }
  input_.reset();  // it wraps the parent's buffer, which is only ours during this call

  FrameRecord& own = records[dataSlot];
  auto& b = ser::ClearFrameRecord(own);
  std::vector<flatbuffers::Offset<ser::SignalArray>> arrays;
  if (hasPassThrough) arrays.push_back(MakeArray<ser::VariantType::Binary>(b, kPassThroughArray, {}, passThrough));
  arrays.push_back(MakeArray<ser::VariantType::UInt16>(
      b, kDepthArray, {static_cast<uint16_t>(outputHeight_), static_cast<uint16_t>(outputWidth_)}, outputDepth));
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  if (first) {
    const int tableWidth = k4a_image_get_width_pixels(xTable_.get());
    const int tableHeight = k4a_image_get_height_pixels(xTable_.get());
    arrays.push_back(
        MakeArray<ser::VariantType::Float>(b, kXTableArray, {}, FloatsOf(xTable_, tableWidth, tableHeight)));
    arrays.push_back(
        MakeArray<ser::VariantType::Float>(b, kYTableArray, {}, FloatsOf(yTable_, tableWidth, tableHeight)));
    arrays.push_back(MakeArray<ser::VariantType::Binary>(b, kRawCalibrationArray, {}, rawCalibration));
  } else {
    stateChanges = ModeAnnouncement(b, transformMode_);
  }
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{
      ser::CreateSignal(b, kCaptureSignal, b.CreateVector(arrays))};
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, frameCounter_, timestamp_, 0, stateChanges,
                                              b.CreateVector(signals.data(), signals.size())));
  own.MarkWritten();
  ++frameCounter_;
  return ProcessResult::Continue;
}

void DepthReproject::CreateTransformation(std::span<const uint8_t> rawCalibration) {
  try {
    std::vector<char> blob(rawCalibration.begin(), rawCalibration.end());
    if (k4a_calibration_get_from_raw(blob.data(), blob.size(), static_cast<k4a_depth_mode_t>(depthMode_),
                                     static_cast<k4a_color_resolution_t>(colorResolution_),
                                     &calibration_) != K4A_RESULT_SUCCEEDED) {
      throw k4a::error("Failed to load calibration from raw calibration blob!");
    }
    transformation_.reset(k4a_transformation_create(&calibration_));
    if (!transformation_) throw k4a::error("Failed to create transformation from calibration!");
  } catch (const std::exception& e) {
    std::cerr << "Error occurred: " << e.what() << std::endl;
    ThrowFlowProcessError("DepthReproject Node could not generate the proper k4 transformation!");
  }
}

void DepthReproject::PrepareOutput(int inputWidth, int inputHeight) {
  if (transformMode_ == DepthToColor) {
    const auto [width, height] =
        Platform::K4a::ColorResolutionSize(static_cast<k4a_color_resolution_t>(colorResolution_));
    if (width == 0) ThrowFlowConfigurationError("Wrong resolution input!");
    outputWidth_ = width;
    outputHeight_ = height;
  } else {
    outputWidth_ = inputWidth;
    outputHeight_ = inputHeight;
  }
  if (k4a_image_create(K4A_IMAGE_FORMAT_DEPTH16, outputWidth_, outputHeight_, outputWidth_ * 2, output_.out()) !=
      K4A_RESULT_SUCCEEDED) {
    throw k4a::error("Failed to create image!");
  }

  // Each pixel's ray at depth 1 in the camera of the output geometry.
  const k4a_calibration_type_t camera =
      transformMode_ == DepthToColor ? K4A_CALIBRATION_TYPE_COLOR : K4A_CALIBRATION_TYPE_DEPTH;
  const k4a_calibration_camera_t& lens = camera == K4A_CALIBRATION_TYPE_COLOR ? calibration_.color_camera_calibration
                                                                              : calibration_.depth_camera_calibration;
  const int width = lens.resolution_width, height = lens.resolution_height;
  if (k4a_image_create(K4A_IMAGE_FORMAT_CUSTOM, width, height, width * 4, xTable_.out()) != K4A_RESULT_SUCCEEDED ||
      k4a_image_create(K4A_IMAGE_FORMAT_CUSTOM, width, height, width * 4, yTable_.out()) != K4A_RESULT_SUCCEEDED) {
    throw k4a::error("Failed to create image!");
  }
  auto* xs = reinterpret_cast<float*>(k4a_image_get_buffer(xTable_.get()));
  auto* ys = reinterpret_cast<float*>(k4a_image_get_buffer(yTable_.get()));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      k4a_float2_t pixel;
      pixel.xy = {static_cast<float>(x), static_cast<float>(y)};
      k4a_float3_t ray;
      int valid = 0;
      if (k4a_calibration_2d_to_3d(&calibration_, &pixel, 1.0f, camera, camera, &ray, &valid) != K4A_RESULT_SUCCEEDED) {
        throw k4a::error("Calibration contained invalid transformation parameters!");
      }
      const size_t at = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
      xs[at] = valid ? ray.xyz.x : 0.0f;
      ys[at] = valid ? ray.xyz.y : 0.0f;
    }
  }
}

void DepthReproject::TearDown() { CVLOG(LogLevel::Debug) << "DepthReproject teardown!"; }

}  // namespace Quillon::Corvane

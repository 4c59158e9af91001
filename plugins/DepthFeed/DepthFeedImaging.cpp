#include "plugins/DepthFeed/DepthFeedImaging.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <opencv2/aruco.hpp>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "Common/Log.hpp"
#include "plugins/DepthFeed/DepthFeedBodies.hpp"
#include "plugins/DepthFeed/DepthFeedCadence.hpp"

namespace Quillon::Corvane {

struct DepthFeedImaging::State {
  cv::VideoWriter colorWriter;
  cv::VideoWriter depthWriter;
  cv::Size colorOutput;
  cv::Size depthOutput;
  cv::Mat colorBackground;
  cv::Mat depthBackground;  // CV_16U
  cv::Mat coloredDepth;     // CV_8UC3
  bool windowsShown = false;
  bool windowsAllowed = true;
};

namespace {

// The capture's colour image as BGR: BGRA32 without alpha, MJPG decoded as stored; empty for other
// formats and for a buffer shorter than its rows.
cv::Mat Bgr(const CameraImage& color) {
  if (color.data == nullptr || color.width <= 0 || color.height <= 0) return {};
  if (color.format == K4A_IMAGE_FORMAT_COLOR_BGRA32) {
    const size_t row = 4 * static_cast<size_t>(color.width);
    if (color.stride < 0 || static_cast<size_t>(color.stride) < row ||
        color.size < static_cast<size_t>(color.stride) * static_cast<size_t>(color.height - 1) + row) {
      return {};
    }
    const cv::Mat bgra(color.height, color.width, CV_8UC4, const_cast<uint8_t*>(color.data),
                       static_cast<size_t>(color.stride));
    cv::Mat bgr;
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    return bgr;
  }
  if (color.format == K4A_IMAGE_FORMAT_COLOR_MJPG && color.size > 0) {
    const cv::Mat bytes(1, static_cast<int>(color.size), CV_8U, const_cast<uint8_t*>(color.data));
    return cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  }
  return {};
}

void Rotate(cv::Mat& image, int32_t orientation) {
  switch (orientation) {
    case 0:
      return;
    case 1:
      cv::rotate(image, image, cv::ROTATE_90_CLOCKWISE);
      return;
    case 2:
      cv::rotate(image, image, cv::ROTATE_90_COUNTERCLOCKWISE);
      return;
    default:
      cv::rotate(image, image, cv::ROTATE_180);
      return;
  }
}

void Resize(cv::Mat& image, float factor, const cv::Size& size) {
  if (factor != 1.0f && size.area() > 0) cv::resize(image, image, size, 0, 0, cv::INTER_LINEAR);
}

void Show(const char* title, const cv::Mat& image, int waitMs) {
  cv::namedWindow(title, cv::WINDOW_NORMAL);
  cv::imshow(title, image);
  cv::waitKey(waitMs);
}

// A video writer takes colour frames.
void Write(cv::VideoWriter& writer, const cv::Mat& image) {
  if (image.channels() == 3) {
    writer.write(image);
    return;
  }
  cv::Mat bgr;
  cv::cvtColor(image, bgr, image.channels() == 4 ? cv::COLOR_BGRA2BGR : cv::COLOR_GRAY2BGR);
  writer.write(bgr);
}

ImageView ViewOf(cv::Mat& image) { return {image.data, image.cols, image.rows, image.channels(), image.step[0]}; }

cv::Point Rounded(float x, float y) { return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))}; }

// A joint's pixel truncated to integers; none when it is not finite. Far-off values are held where
// the drawing still clips them.
std::optional<cv::Point> JointPoint(const JointPixel& pixel) {
  if (!std::isfinite(pixel.x) || !std::isfinite(pixel.y)) return std::nullopt;
  constexpr float kFar = 1 << 30;
  return cv::Point(static_cast<int>(std::clamp(pixel.x, -kFar, kFar)),
                   static_cast<int>(std::clamp(pixel.y, -kFar, kFar)));
}

cv::Scalar ScalarOf(const std::array<uint8_t, 3>& color) { return cv::Scalar(color[0], color[1], color[2]); }

// Each body's bones (thickness 4, 4-connected), its eyes (filled circles of radius 8), the line
// between the eyes and the line from the head to the eyes' midpoint, in the body's colour, bodies
// in ascending id order.
void DrawSkeletons(cv::Mat& image, const BodyJointPixels& bodies) {
  const auto line = [&image](const std::optional<cv::Point>& a, const std::optional<cv::Point>& b,
                             const cv::Scalar& color, int lineType) {
    if (a && b) cv::line(image, *a, *b, color, 4, lineType);
  };
  for (const auto& [id, joints] : bodies) {
    const cv::Scalar color = ScalarOf(BodyColor(id));
    std::array<std::optional<cv::Point>, kJoints> points;
    for (size_t j = 0; j < kJoints; ++j) points[j] = JointPoint(joints[j]);
    for (const auto& [from, to] : kSkeletonBones) line(points[from], points[to], color, cv::LINE_4);
    const auto& leftEye = points[K4ABT_JOINT_EYE_LEFT];
    const auto& rightEye = points[K4ABT_JOINT_EYE_RIGHT];
    for (const auto& eye : {leftEye, rightEye}) {
      if (eye) cv::circle(image, *eye, 8, color, cv::FILLED, cv::LINE_8);
    }
    line(leftEye, rightEye, ScalarOf(kEyeLineColor), cv::LINE_8);
    if (leftEye && rightEye) {
      const cv::Point middle((leftEye->x + rightEye->x) / 2, (leftEye->y + rightEye->y) / 2);
      line(points[K4ABT_JOINT_HEAD], middle, color, cv::LINE_4);
    }
  }
}

cv::Size OutputSize(const std::pair<int, int>& size, float factor) {
  return {static_cast<int>(static_cast<float>(size.first) * factor),
          static_cast<int>(static_cast<float>(size.second) * factor)};
}

// Why the video file `path` could not be opened, as far as its folder tells.
std::string WhyNotOpened(const std::string& path, const std::array<char, 4>& codec) {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty() && !std::filesystem::exists(folder, error))
    return "its folder " + folder.string() + " does not exist";
  if (!folder.empty() && !std::filesystem::is_directory(folder, error)) return folder.string() + " is no folder";
  if (std::filesystem::is_directory(path, error)) return "it is a folder";
  return "OpenCV's FFMPEG back end could not open it for writing with the codec " +
         std::string(codec.begin(), codec.end());
}

// `failure` ("RGB VideoWriter not opened!") followed by the key that names the file, the file and why.
void OpenWriter(cv::VideoWriter& writer, const std::string& path, const DepthFeedConfig& config, const cv::Size& size,
                const std::pair<int, int>& cameraSize, const char* failure, const char* key) {
  const auto& c = config.videoCodec;
  const int fourcc = cv::VideoWriter::fourcc(c[0], c[1], c[2], c[3]);
  writer.open(path, cv::CAP_FFMPEG, fourcc, config.frameRate, size, true);
  if (!writer.isOpened()) {
    throw std::runtime_error(std::string(failure) + " " + key + " \"" + path + "\": " + WhyNotOpened(path, c));
  }
  CVLOG(LogLevel::Debug) << "VideoWriter Backend: " << writer.getBackendName();
  CVLOG(LogLevel::Debug) << "Video Codec: " << std::string(c.begin(), c.end())
                         << ", Container: " << std::filesystem::path(path).extension().string() << ", Resolution: {"
                         << cameraSize.first << "}x{" << cameraSize.second << "}, " << config.frameRate << " FPS";
}

}  // namespace

DepthFeedImaging::DepthFeedImaging(const DepthFeedConfig& config)
    : config_(config), state_(std::make_unique<State>()) {}

DepthFeedImaging::~DepthFeedImaging() { Close(); }

void DepthFeedImaging::OpenVideoWriters() {
  const auto colorSize = ColorResolutionImageSize(config_.colorResolution);
  if (!colorSize) throw std::runtime_error("Wrong resolution input!");
  state_->colorOutput = OutputSize(*colorSize, config_.rgbResizeFactor);
  if (!config_.rgbFilePath.empty() && config_.rgbOutput == ImageOutputMode::Compressed) {
    OpenWriter(state_->colorWriter, config_.rgbFilePath, config_, state_->colorOutput, *colorSize,
               "RGB VideoWriter not opened!", "RGBFilePath");
  }
  const auto depthSize = DepthModeImageSize(config_.depthMode);
  if (!depthSize) throw std::runtime_error("Wrong resolution input!");
  state_->depthOutput = OutputSize(*depthSize, config_.depthResizeFactor);
  if (!config_.depthFilePath.empty() && config_.depthOutput == ImageOutputMode::Compressed) {
    OpenWriter(state_->depthWriter, config_.depthFilePath, config_, state_->depthOutput, *depthSize,
               "Depth VideoWriter not opened!", "DepthFilePath");
  }
}

std::string DepthFeedImaging::ShowColor(const CameraImage& color, const ArucoDetectionState* markers,
                                        const BodyJointPixels* bodies) {
  cv::Mat image = Bgr(color);
  if (image.empty()) {
    return "its colour image (format " + std::to_string(color.format) + ", " + std::to_string(color.width) + " x " +
           std::to_string(color.height) + ", " + std::to_string(color.size) + " bytes) cannot be shown";
  }
  if (bodies != nullptr) DrawSkeletons(image, *bodies);
  if (markers != nullptr) {
    for (const MarkerCorners2& marker : markers->averagedCorners) {
      for (const MarkerPoint2& p : marker) cv::circle(image, Rounded(p.x, p.y), 5, cv::Scalar(255, 0, 0), cv::FILLED);
    }
  }
  Rotate(image, config_.deviceOrientation);
  Resize(image, config_.rgbResizeFactor, state_->colorOutput);
  if (config_.rgbOutput == ImageOutputMode::Compressed) Write(state_->colorWriter, image);
  if (config_.liveRgbVideo && state_->windowsAllowed) {
    Show("RGBCam With BodyJoints", image, 1);
    state_->windowsShown = true;
  }
  return {};
}

std::string DepthFeedImaging::ShowDepth(std::span<const uint16_t> depth, int width, int height,
                                        const ArucoDetectionState* markers, const BodyJointPixels* bodies) {
  const ImageView colored = ColorizeDepth(depth, width, height);
  if (colored.data == nullptr) {
    return "its depth image (" + std::to_string(width) + " x " + std::to_string(height) + ") cannot be shown";
  }
  cv::Mat image(colored.height, colored.width, CV_8UC3, colored.data, colored.stride);
  if (markers != nullptr) {
    for (const MarkerCorners2& marker : markers->depthImageCorners) {
      for (const MarkerPoint2& p : marker) cv::circle(image, Rounded(p.x, p.y), 5, cv::Scalar(0, 0, 255), cv::FILLED);
    }
  }
  if (bodies != nullptr) DrawSkeletons(image, *bodies);
  Rotate(image, config_.deviceOrientation);
  Resize(image, config_.depthResizeFactor, state_->depthOutput);
  if (config_.depthOutput == ImageOutputMode::Compressed) Write(state_->depthWriter, image);
  if (config_.liveDepthVideo && state_->windowsAllowed) {
    Show("DepthCam With BodyJoints", image, 1);
    state_->windowsShown = true;
  }
  return {};
}

ImageView DepthFeedImaging::UpdateBackground(const CameraImage& color, std::span<const uint16_t> depth, int width,
                                             int height) {
  cv::Mat image = Bgr(color);
  if (image.empty()) return {};
  if (config_.rgbBgChannel < 3) cv::extractChannel(image, image, config_.rgbBgChannel);
  cv::Mat& background = state_->colorBackground;
  if (background.size() != image.size() || background.type() != image.type()) {
    background = image.clone();
  } else {
    const double a = config_.rgbBgFilterCoefficient;
    cv::addWeighted(background, 1.0 - a, image, a, 0.0, background);
  }
  if (width > 0 && height > 0 && depth.size() >= static_cast<size_t>(width) * static_cast<size_t>(height)) {
    const cv::Mat samples(height, width, CV_16U, const_cast<uint16_t*>(depth.data()));
    cv::Mat& depthBackground = state_->depthBackground;
    if (depthBackground.size() != samples.size()) {
      depthBackground = samples.clone();
    } else {
      const double b = config_.depthBgFilterCoefficient;
      cv::addWeighted(depthBackground, b, samples, 1.0 - b, 0.0, depthBackground);
    }
  }
  return ViewOf(background);
}

std::span<const uint16_t> DepthFeedImaging::DepthBackground(int& rows, int& columns) const {
  const cv::Mat& background = state_->depthBackground;
  rows = background.rows;
  columns = background.cols;
  if (background.empty()) return {};
  return {background.ptr<uint16_t>(), background.total()};
}

void DepthFeedImaging::ShowMarkerWindow(const CameraImage& color, const ArucoDetectionState& markers) {
  if (!state_->windowsAllowed) return;
  cv::Mat image = Bgr(color);
  if (image.empty()) return;
  std::vector<std::vector<cv::Point2f>> corners;
  for (const MarkerCorners2& marker : markers.averagedCorners) {
    corners.push_back({});
    for (const MarkerPoint2& p : marker) corners.back().emplace_back(p.x, p.y);
  }
  cv::aruco::drawDetectedMarkers(image, corners, markers.knownIds, cv::Scalar(0, 255, 0));
  Show(markers.windowTitle.c_str(), image, 1000);
  state_->windowsShown = true;
}

ImageView DepthFeedImaging::ColorizeDepth(std::span<const uint16_t> depth, int width, int height) {
  if (width <= 0 || height <= 0 || depth.size() < static_cast<size_t>(width) * static_cast<size_t>(height)) return {};
  std::vector<uint8_t> scaled = ScaleDepthTo8Bit(depth.first(static_cast<size_t>(width) * height),
                                                 config_.depthMinimumMm, config_.depthMaximumMm);
  const cv::Mat gray(height, width, CV_8U, scaled.data());
  cv::applyColorMap(gray, state_->coloredDepth, cv::COLORMAP_VIRIDIS);
  // the board's axes are drawn into it and shown
  if (config_.showDebugBoardAxis && state_->windowsAllowed) state_->windowsShown = true;
  return ViewOf(state_->coloredDepth);
}

void DepthFeedImaging::AllowWindows(bool allowed) { state_->windowsAllowed = allowed; }

void DepthFeedImaging::Close() {
  state_->colorWriter.release();
  state_->depthWriter.release();
  if (state_->windowsShown) {
    cv::destroyAllWindows();
    state_->windowsShown = false;
  }
}

}  // namespace Quillon::Corvane

/*
 * Implements the videoFeed node. SetParameters stages the settings. BuildUp opens the camera
 * through the capture seam, settles the rate and size against it, decides on the window, opens the
 * writer with its sync file, and starts the clock. Process grabs one image on every call but
 * handles it only when more than a frame period has passed on the camera's clock since the last
 * handled image; it then resizes, stamps, writes and shows the image and updates the running mean
 * interval. TearDown logs the measured rate, and both TearDown and the destructor release the
 * camera, writer, window and sync file.
 */
#include "plugins/VideoFeed/VideoFeed.hpp"

#include <cstdio>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/core/ocl.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "plugins/PluginKit/WindowSystem.hpp"

namespace Quillon::Corvane {

namespace ser = ::Quillon::Serialization;

namespace {

double WallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A filled black box runs from x 30 to the text width + 40 and from y 20 − text height down to 30.
// The white text sits on the baseline y 30 over that box.
void DrawTime(cv::UMat& image, double seconds) {
  const std::string text = OverlayText(seconds);
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.5, -1, &baseline);
  cv::rectangle(image, cv::Point(30, 30), cv::Point(size.width + 40, 20 - size.height), cv::Scalar(0, 0, 0),
                cv::FILLED);
  cv::putText(image, text, cv::Point(30, 30), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(255, 255, 255), 1, cv::LINE_8);
}

}  // namespace

VideoFeed::VideoFeed(uint32_t nodeId) : FlowNode(nodeId), image_(std::make_unique<cv::UMat>()) {}

VideoFeed::~VideoFeed() { Release(); }

void VideoFeed::SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                              std::span<const SectionRef> sections) {
  // A size-prefixed FlatBuffer needs at least its 4-byte size and its 4-byte root offset. Only the
  // first listed section is read.
  if (parameterSet.size() < 8 || sections.empty()) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  // Staged: a refused codec leaves every setting as it was.
  VideoFeedSettings staged = settings_;
  ReadVideoFeedParameters(context, ser::FindSection(set, sections.front().section), staged);
  settings_ = std::move(staged);
}

void VideoFeed::BuildUp() {
  // OpenCV uses OpenCL only where the machine has it.
  cv::ocl::setUseOpenCL(true);  // taken only where the machine has OpenCL
  try {
    // OpenCamera throws for a bad CORVANE_SIM_CAMERA. That error becomes a configuration error
    // here.
    camera_ = OpenCamera(settings_.deviceId, settings_.captureBackend);
  } catch (const std::exception& e) {
    ThrowFlowConfigurationError(e.what());
  }
  if (!camera_) ThrowFlowConfigurationError("Failed to open VideoCapture");
  CVLOG(LogLevel::Debug) << "VideoCapture backend: " << camera_->BackendName();

  // For example, a FrameRate of 60 against a camera reporting 30 settles at 30 with a Warning. A
  // FrameRate of 0 takes the camera's rate.
  const SettledRate rate = SettleFrameRate(settings_.frameRate, camera_->FrameRate());
  if (!rate.warning.empty()) {
    CVLOG(LogLevel::Warning) << rate.warning;
  }
  frameRate_ = rate.rate;
  // The negated test also catches NaN. A rate of 0 makes 1.0 / frameRate_ infinite, so Process
  // never handles an image.
  if (!(frameRate_ > 0.0f)) {
    CVLOG(LogLevel::Warning) << "VideoFeed: neither FrameRate nor the camera gives a frame rate: no image will be "
                                "processed";
  }
  const SettledSize size =
      SettleFrameSize(settings_.frameWidth, settings_.frameHeight, camera_->Width(), camera_->Height());
  if (!size.warning.empty()) {
    CVLOG(LogLevel::Warning) << size.warning;
  }
  width_ = size.width;
  height_ = size.height;

  showWindow_ = settings_.showLiveVideo;
  if (showWindow_) {
    // A recording without its live window is still a recording: the run goes on.
    if (const std::string problem = WindowSystemProblem(); !problem.empty()) {
      CVLOG(LogLevel::Warning) << NodeName("videoFeed", id)
                               << ": running without the window of ShowLiveVideo: " << problem;
      showWindow_ = false;
    }
  }
  // Once SaveVideo and a video file name are set, an empty or unopenable SyncFileName fails the
  // build-up.
  if (settings_.saveVideo && !settings_.videoFileName.empty()) OpenWriter();
  // The start is taken from the camera's own clock, so simulated and real cameras are paced alike.
  lastProcessed_ = camera_->Now();
}

void VideoFeed::OpenWriter() {
  const auto& codec = settings_.videoCodec;
  // On failure the writer is reset before throwing, so Process never writes through a writer that
  // did not open.
  writer_ = std::make_unique<cv::VideoWriter>();
  // The writer is opened at the settled rate and size. That is why Process resizes every handled
  // image to width_ x height_ first.
  if (!writer_->open(settings_.videoFileName, cv::CAP_FFMPEG,
                     cv::VideoWriter::fourcc(codec[0], codec[1], codec[2], codec[3]), frameRate_,
                     cv::Size(width_, height_), true)) {
    writer_.reset();
    ThrowFlowConfigurationError("Failed to open VideoWriter");
  }
  CVLOG(LogLevel::Debug) << "VideoWriter Backend: " << writer_->getBackendName();
  CVLOG(LogLevel::Debug) << "Video Codec: " << std::string(codec.begin(), codec.end())
                         << ", Container: " << std::filesystem::path(settings_.videoFileName).extension().string()
                         << ", Resolution: {" << width_ << "}x{" << height_ << "}, " << frameRate_ << " FPS";
  if (syncFile_.is_open()) syncFile_.close();
  // The file is truncated, so each build-up starts a fresh sync file.
  syncFile_.open(settings_.syncFileName, std::ios::binary | std::ios::trunc);
  if (!syncFile_.is_open()) ThrowFlowConfigurationError("Can't open sync file: " + settings_.syncFileName);
}

ProcessResult VideoFeed::Process(std::span<FrameRecord> /*records*/, std::span<const uint32_t> /*inputs*/,
                                 uint32_t /*dataSlot*/) {
  // This guard catches a call before BuildUp or after TearDown.
  if (!camera_) ThrowFlowProcessError("videoFeed node " + std::to_string(id) + ": not built up");
  cv::UMat& image = *image_;
  // Every call uses up one camera image, whether or not it is handled.
  if (!camera_->Read(image))
    ThrowFlowProcessError("videoFeed node " + std::to_string(id) + ": Can't grab camera frame.");
  const auto now = camera_->Now();
  const double elapsed = std::chrono::duration<double>(now - lastProcessed_).count();
  // At FrameRate 10 with calls every 40 ms, elapsed goes 0.04, 0.08, 0.12. The image is handled at
  // 0.12 and the clock restarts there, so the next one is handled at 0.24.
  if (elapsed > 1.0 / frameRate_) {
    const double seconds = WallClockSeconds();
    if (image.cols != width_ || image.rows != height_) {
      cv::resize(image, image, cv::Size(width_, height_), 0, 0, cv::INTER_LINEAR);
    }
    if (settings_.overlayTime) DrawTime(image, seconds);
    if (writer_) {
      // The counter rises first, so frame numbers start at 1. The flushed sync line precedes the
      // image it describes.
      ++videoFrames_;
      syncFile_ << SyncLine(seconds, videoFrames_) << std::flush;
      writer_->write(image);
    }
    if (showWindow_) {
      cv::imshow("Camera " + std::to_string(settings_.deviceId), image);
      windowShown_ = true;
      // waitKey gives HighGUI the event processing it needs to draw the window.
      cv::waitKey(1);
    }
    // processCalls_ counts every call, including skipped ones, and is read before this call's
    // increment. The first image, handled on call 0, therefore seeds the mean with 1 / rate.
    meanInterval_ = NextMeanInterval(meanInterval_, processCalls_, elapsed, frameRate_);
    lastProcessed_ = now;
  }
  ++processCalls_;
  return ProcessResult::Continue;
}

void VideoFeed::TearDown() {
  // A mean of 0 means no image was handled.
  if (meanInterval_ != 0.0) {
    char rate[64];
    std::snprintf(rate, sizeof rate, "%f", 1.0 / meanInterval_);
    CVLOG(LogLevel::Debug) << "VideoFeed: Actual FrameRate = {" << rate << "}";
  }
  Release();
}

// Called from both TearDown and the destructor. After the first call, everything has been reset,
// so the second call changes nothing.
void VideoFeed::Release() {
  // Windows exist only when one was shown: asking the window system without a display fails.
  if (windowShown_) cv::destroyAllWindows();
  windowShown_ = false;
  camera_.reset();
  if (writer_) writer_->release();
  writer_.reset();
  if (syncFile_.is_open()) syncFile_.close();
}

}  // namespace Quillon::Corvane

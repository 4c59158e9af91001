#pragma once
// "videoFeed": records a video camera alongside a flow. A source that grabs one camera image per
// tick and, whenever a frame period (1 / FrameRate) has passed since the last processed image,
// scales it to the settled size, stamps the time into it, writes it to the video file with one line
// of the sync file before it, and shows it in a window. It puts nothing into the flow's frames and
// always returns Continue. Keys: VideoFeedSettings.hpp; the camera: VideoCapture.hpp.
//
// Sync file: one line per video frame, flushed at once:
//   {"TimeStamp": <wall-clock milliseconds since 1970>, "RGBCameraRecorderData": {"VideoFrameNumber": <k>}}
// with k = 1, 2, 3, ...; created anew at build-up.
//
// Library corvane_videofeed (with OpenCV, built where OpenCV is found); the plug-in VideoFeed.so
// registers it.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <span>

#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "plugins/VideoFeed/VideoCapture.hpp"
#include "plugins/VideoFeed/VideoFeedSettings.hpp"

namespace cv {
class VideoWriter;
}

namespace Quillon::Corvane {

class VideoFeed : public FlowNode {
 public:
  explicit VideoFeed(uint32_t nodeId);
  ~VideoFeed() override;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  void BuildUp() override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

 private:
  void OpenWriter();
  void Release();

  VideoFeedSettings settings_;
  float frameRate_ = 0.0f;
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::unique_ptr<CameraSource> camera_;
  std::unique_ptr<cv::VideoWriter> writer_;
  std::unique_ptr<cv::UMat> image_;
  std::ofstream syncFile_;
  bool showWindow_ = false;  // ShowLiveVideo, when there is a display to show it on
  bool windowShown_ = false;
  std::chrono::steady_clock::time_point lastProcessed_{};
  double meanInterval_ = 0.0;
  uint64_t videoFrames_ = 0;
  uint64_t processCalls_ = 0;
};

}  // namespace Quillon::Corvane

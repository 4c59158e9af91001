#pragma once
// The configuration of a "depthFeed" node: every parameter key with its default, the name tables,
// the path resolution of the video files and the build-up checks. OpenCV-free (library
// corvane_depthfeed_core, unit-tested under the sanitizers).
//
//   key                               type          default            valid values, meaning
//   DeviceIndex                       Int32         0                  camera to open (negative: refused at build-up)
//   FrameRate                         Int32         15                 5, 15 or 30 (others: refused at build-up)
//   DeviceOrientation                 String        "Default"          "Default", "Clockwise90", "CounterClockwise90",
//                                                                      other: turned by 180 degrees
//   VideoCodec                        String        "MJPG"             four characters (others: refused), both video
//                                                                      files
//   EnableIMU                         Bool          false              an IMU signal per frame
//   EnableBodyTracking                Bool          false              the body tracker (colour is then BGRA32)
//   TrackerSmoothingFactor            Float         0                  [0, 1] (checked with body tracking)
//   TrackerProcessingMode             String        "GPU"              "GPU", "CPU", "GPU_CUDA", "GPU_TENSORRT",
//                                                                      other: DirectML
//   TrackerGpuDeviceId                Int32         unset              negative: ignored
//   EnableBodySkeletonOverlay         Bool          true               skeletons drawn into the images
//   TrackerModelLite                  Bool          unset              the tracker's lite model
//   ArucoBoardName                    String        other (-1)         "NorthArUco", "SouthArUco", "EastArUco"
//   ArUcoDictionary                   String        none               "DICT_4X4_50" ... "DICT_7X7_1000", other: 16;
//                                                                      needed when markers are detected
//   ArucoMarkerLength                 Float         0                  marker side, millimetres
//   ArucoMarkerIds                    Int32 values  empty              the board's marker ids (replace the earlier)
//   ArucoMarkerCorners                Float values  empty              per id 4 corners x, y, z (board millimetres);
//                                                                      needed with ArucoMarkerIds
//   EnableArUcoMarkerDetection        Bool          true               backgrounds and marker detection
//   ShowDebugMarkerWindow             Bool          false              window of the detected markers
//   ShowDebugArUcoBoardAxis           Bool          false              window of the board axes
//   MinimumNumberOfDetectedMarkers    Int32         1                  markers required after learning
//   EnableFilteredDepthImageOutput    Bool          false              the filtered depth background in the frame
//   RGBBgFilterCoefficient            Float         0.5                [0, 1], weight of the new colour image
//   DepthBgFilterCoefficient          Float         0.5                [0, 1], weight of the old depth background
//   BgMaxUpdateCounter                Int32         100                learning frames while the counter is at most
//                                                                      this
//   BgUpdateOutputRate                Int32         1                  > 0, detection every this many learning frames
//   RGBBgChannelToUse                 String        "ALL"              "B", "G", "R", "ALL" (others: refused)
//   RGBOutput                         String        off                "Raw" arrays, "Compressed" video file, other:
//                                                                      off
//   ColorResolution                   String        "COLOR_MODE_720P"  "COLOR_MODE_OFF", "COLOR_MODE_720P",
//                                                                      "COLOR_MODE_1080P", "COLOR_MODE_1440P",
//                                                                      "COLOR_MODE_1536P", "COLOR_MODE_2160P", other:
//                                                                      3072P
//   RGBCompressedOutputResizeFactor   Float         1                  [0, 1]
//   RGBFilePath                       String        empty              colour video (relative: to the flow's folder);
//                                                                      needed with RGBOutput "Compressed"
//   EnableLiveRGBVideo                Bool          false              colour window
//   DepthInputMode                    String        "WFOV_2X2BINNED"   "NFOV_2X2BINNED", "NFOV_UNBINNED",
//                                                                      "WFOV_2X2BINNED", other: WFOV unbinned; the
//                                                                      depth range colouring depth images is 0..0
//                                                                      until a mode is given
//   DepthOutput                       String        off                "Raw", "Compressed", other: off
//   DepthCompressedOutputResizeFactor Float         1                  [0, 1]
//   DepthFilePath                     String        empty              depth video (relative: to the flow's folder);
//                                                                      needed with DepthOutput "Compressed"
//   EnableLiveDepthVideo              Bool          false              depth window
//   EnableDepthPointCloud             Bool          false              needs body tracking
//   DepthPointCloudFarDistMM          Float         2000               millimetres
//   DepthPointCloudUpdateRate         Int32         5                  > 0
//   DepthPointCloudOutputRate         Int32         15                 > 0
//   DepthPointCloudFilterCoefficient  Float         0.1                [0, 1]
//   CaptureTimeoutMS                  Int32         150                milliseconds
//   EnqueueCaptureTimeoutMS           Int32         0                  milliseconds
//   TrackerTimeoutMS                  Int32         0                  milliseconds
//   WiredSyncMode                     String        "STANDALONE"       "STANDALONE", "MASTER", other: subordinate
//   SubordinateDelayOffMaster         UInt32        0                  microseconds
// Every section the node references is read in order, a later one overriding an earlier one.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Core/Corvane.hpp"
#include "Core/Serialization/Schema.hpp"
#include "plugins/ArUcoCommon/ArUcoCommon.hpp"
#include "plugins/PluginKit/OutputPath.hpp"  // ResolveOutputPath: the video files

namespace Quillon::Corvane {

enum class ImageOutputMode { Off, Raw, Compressed };

struct DepthFeedConfig {
  int32_t deviceIndex = 0;
  int32_t frameRate = 15;
  int32_t deviceOrientation = 0;  // Default (also when never given)
  std::array<char, 4> videoCodec{'M', 'J', 'P', 'G'};
  bool enableImu = false;
  bool enableBodyTracking = false;
  float trackerSmoothingFactor = 0.0f;
  int32_t trackerProcessingMode = 0;  // GPU
  std::optional<int32_t> trackerGpuDeviceId;
  bool enableBodySkeletonOverlay = true;
  std::optional<bool> trackerModelLite;
  ArucoMarkerParameters markers;
  bool enableMarkerDetection = true;
  bool showDebugMarkerWindow = false;
  bool showDebugBoardAxis = false;
  int32_t minimumDetectedMarkers = 1;
  bool enableFilteredDepthOutput = false;
  float rgbBgFilterCoefficient = 0.5f;
  float depthBgFilterCoefficient = 0.5f;
  int32_t bgMaxUpdateCounter = 100;
  int32_t bgUpdateOutputRate = 1;
  int32_t rgbBgChannel = 3;  // B 0, G 1, R 2, ALL 3, other 4
  ImageOutputMode rgbOutput = ImageOutputMode::Off;
  int32_t colorResolution = K4A_COLOR_RESOLUTION_720P;
  float rgbResizeFactor = 1.0f;
  std::string rgbFilePath;
  bool liveRgbVideo = false;
  int32_t depthMode = K4A_DEPTH_MODE_WFOV_2X2BINNED;
  float depthMinimumMm = 0.0f;  // the depth range that colours depth images; 0..0 until a mode is given
  float depthMaximumMm = 0.0f;
  ImageOutputMode depthOutput = ImageOutputMode::Off;
  float depthResizeFactor = 1.0f;
  std::string depthFilePath;
  bool liveDepthVideo = false;
  bool enablePointCloud = false;
  float pointCloudFarDistMm = 2000.0f;
  int32_t pointCloudUpdateRate = 5;
  int32_t pointCloudOutputRate = 15;
  float pointCloudFilterCoefficient = 0.1f;
  int32_t captureTimeoutMs = 150;
  int32_t enqueueCaptureTimeoutMs = 0;
  int32_t trackerTimeoutMs = 0;
  int32_t wiredSyncMode = 0;  // STANDALONE
  uint32_t subordinateDelayOffMaster = 0;
};

// --- name tables (exact, case-sensitive; the last value is the "other" one) ---
// k4a depth mode, depth range (minimum, maximum millimetres).
struct DepthModeEntry {
  int32_t mode;
  float minimumMm;
  float maximumMm;
};
DepthModeEntry DepthModeOf(std::string_view name);
int32_t ColorResolutionOf(std::string_view name);
int32_t WiredSyncModeOf(std::string_view name);
int32_t TrackerProcessingModeOf(std::string_view name);
int32_t DeviceOrientationOf(std::string_view name);
int32_t BackgroundChannelOf(std::string_view name);
ImageOutputMode ImageOutputModeOf(std::string_view name);
// Image sizes (width, height) of a depth mode and of a colour resolution; none when the table has
// no entry (the build-up's "Wrong resolution input!"). Depth mode off is 0 x 0.
std::optional<std::pair<int, int>> DepthModeImageSize(int32_t mode);
std::optional<std::pair<int, int>> ColorResolutionImageSize(int32_t resolution);
// k4a frame-rate code of 5, 15, 30 frames per second; none for any other rate.
std::optional<int32_t> FrameRateCode(int32_t framesPerSecond);

// Reads the keys of one section in the table's order onto `config` (absent keys, empty values and
// values of another type leave their fields). Throws FlowConfigurationError for a video codec of
// other than four characters ("Invalid video codec: <value>") and for bad marker corners.
void ReadDepthFeedParameters(const FlowContext& context, const Serialization::ParameterSection* section,
                             DepthFeedConfig& config);

// The build-up checks in their order; the first failure throws FlowConfigurationError with its
// text. A NaN is out of every range.
void CheckParameters(const DepthFeedConfig& config);

}  // namespace Quillon::Corvane

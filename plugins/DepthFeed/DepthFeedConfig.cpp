/*
 * Reads a depthFeed node's parameter section into a DepthFeedConfig and validates the combination.
 * ReadDepthFeedParameters goes key by key and leaves any field whose key is absent at its prior
 * value. It maps text settings to camera or tracker codes through the *Of functions, each of which
 * sends unknown names to a fixed fallback. CheckParameters checks a filled config and throws a
 * configuration error at the first broken rule. The size and frame-rate helpers turn codes into
 * image dimensions or frame-rate enums, with nullopt for codes they do not know.
 */
#include "plugins/DepthFeed/DepthFeedConfig.hpp"

#include <filesystem>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "plugins/CalibrationStore/CalibrationModeNames.hpp"

namespace Quillon::Corvane {

namespace ser = ::Quillon::Serialization;

namespace {

// Readers of one key: an absent key, no value or a value of another type leaves the field (the
// typed getters log the type mismatch).
const ser::VariantArray* Find(const ser::ParameterSection* section, const char* key) {
  return ser::FindParameterValue(section, key);
}

// Each typed reader takes only the first value of the array; an empty array leaves the field as it
// was, like an absent key.
void ReadInt32(const ser::ParameterSection* section, const char* key, int32_t& field) {
  if (const auto* value = Find(section, key)) {
    if (auto values = ser::GetInt32Values(value); !values.empty()) field = values[0];
  }
}

void ReadUInt32(const ser::ParameterSection* section, const char* key, uint32_t& field) {
  if (const auto* value = Find(section, key)) {
    if (auto values = ser::GetUInt32Values(value); !values.empty()) field = values[0];
  }
}

void ReadFloat(const ser::ParameterSection* section, const char* key, float& field) {
  if (const auto* value = Find(section, key)) {
    if (auto values = ser::GetFloatValues(value); !values.empty()) field = values[0];
  }
}

void ReadBool(const ser::ParameterSection* section, const char* key, bool& field) {
  if (const auto* value = Find(section, key)) {
    // Any nonzero value counts as true.
    if (auto values = ser::GetBoolValues(value); !values.empty()) field = values[0] != 0;
  }
}

std::optional<std::string> ReadString(const ser::ParameterSection* section, const char* key) {
  // This reader returns the value rather than writing a field, so callers apply a mapping such as
  // DeviceOrientationOf only when the key is there.
  return ser::GetStringAt(Find(section, key), 0);
}

bool InUnitInterval(float value) { return value >= 0.0f && value <= 1.0f; }  // false for NaN

}  // namespace

// Each depth mode carries its own minimum and maximum millimetres, which ReadDepthFeedParameters
// stores as the depth range. Any number from DepthModeNumber other than the first three cases,
// WFOV unbinned included, takes the last entry (250 .. 2210).
DepthModeEntry DepthModeOf(std::string_view name) {
  switch (DepthModeNumber(name)) {
    case K4A_DEPTH_MODE_NFOV_2X2BINNED:
      return {K4A_DEPTH_MODE_NFOV_2X2BINNED, 500, 5460};
    case K4A_DEPTH_MODE_NFOV_UNBINNED:
      return {K4A_DEPTH_MODE_NFOV_UNBINNED, 500, 3860};
    case K4A_DEPTH_MODE_WFOV_2X2BINNED:
      return {K4A_DEPTH_MODE_WFOV_2X2BINNED, 250, 2880};
    default:
      return {K4A_DEPTH_MODE_WFOV_UNBINNED, 250, 2210};
  }
}

int32_t ColorResolutionOf(std::string_view name) { return ColorResolutionNumber(name); }

int32_t WiredSyncModeOf(std::string_view name) {
  if (name == "STANDALONE") return K4A_WIRED_SYNC_MODE_STANDALONE;
  if (name == "MASTER") return K4A_WIRED_SYNC_MODE_MASTER;
  // Any name other than STANDALONE or MASTER, misspellings included, selects subordinate.
  return K4A_WIRED_SYNC_MODE_SUBORDINATE;
}

// An unknown name falls through to 4, the same code as GPU_DIRECTML, so no name is rejected here.
int32_t TrackerProcessingModeOf(std::string_view name) {
  static constexpr std::string_view kNames[] = {"GPU", "CPU", "GPU_CUDA", "GPU_TENSORRT"};
  // The index is the processing-mode code; TrackerProcessingModeName maps the same indices back to
  // names.
  for (int32_t i = 0; i < 4; ++i)
    if (name == kNames[i]) return i;
  return 4;  // GPU_DIRECTML
}

// An unknown name becomes 3, the same code as the 180-degree orientation; TrackerConfiguration
// casts the result to the tracker's sensor orientation.
int32_t DeviceOrientationOf(std::string_view name) {
  if (name == "Default") return 0;
  if (name == "Clockwise90") return 1;
  if (name == "CounterClockwise90") return 2;
  return 3;  // flipped by 180 degrees
}

int32_t BackgroundChannelOf(std::string_view name) {
  if (name == "B") return 0;
  if (name == "G") return 1;
  if (name == "R") return 2;
  if (name == "ALL") return 3;
  // 4 marks an unknown name. CheckParameters rejects any channel above 3, so a misspelled
  // RGBBgChannelToUse fails there, not here.
  return 4;
}

ImageOutputMode ImageOutputModeOf(std::string_view name) {
  if (name == "Raw") return ImageOutputMode::Raw;
  if (name == "Compressed") return ImageOutputMode::Compressed;
  // Unknown names switch the output off rather than fail.
  return ImageOutputMode::Off;
}

// Off gives (0, 0) and an unknown code gives nullopt, so a caller can tell a disabled camera from
// an unknown mode.
std::optional<std::pair<int, int>> DepthModeImageSize(int32_t mode) {
  switch (mode) {
    case K4A_DEPTH_MODE_OFF:
      return std::pair{0, 0};
    case K4A_DEPTH_MODE_NFOV_2X2BINNED:
      return std::pair{320, 288};
    case K4A_DEPTH_MODE_NFOV_UNBINNED:
      return std::pair{640, 576};
    case K4A_DEPTH_MODE_WFOV_2X2BINNED:
      return std::pair{512, 512};
    case K4A_DEPTH_MODE_WFOV_UNBINNED:
      return std::pair{1024, 1024};
    default:
      return std::nullopt;
  }
}

// The scheme matches DepthModeImageSize: off is (0, 0), unknown codes give nullopt.
std::optional<std::pair<int, int>> ColorResolutionImageSize(int32_t resolution) {
  switch (resolution) {
    case K4A_COLOR_RESOLUTION_OFF:
      return std::pair{0, 0};
    case K4A_COLOR_RESOLUTION_720P:
      return std::pair{1280, 720};
    case K4A_COLOR_RESOLUTION_1080P:
      return std::pair{1920, 1080};
    case K4A_COLOR_RESOLUTION_1440P:
      return std::pair{2560, 1440};
    case K4A_COLOR_RESOLUTION_1536P:
      return std::pair{2048, 1536};
    case K4A_COLOR_RESOLUTION_2160P:
      return std::pair{3840, 2160};
    case K4A_COLOR_RESOLUTION_3072P:
      return std::pair{4096, 3072};
    default:
      return std::nullopt;
  }
}

// Only 5, 15 and 30 have codes; any other rate, 0 and negatives included, gives nullopt.
std::optional<int32_t> FrameRateCode(int32_t framesPerSecond) {
  if (framesPerSecond == 5) return K4A_FRAMES_PER_SECOND_5;
  if (framesPerSecond == 15) return K4A_FRAMES_PER_SECOND_15;
  if (framesPerSecond == 30) return K4A_FRAMES_PER_SECOND_30;
  return std::nullopt;
}

void ReadDepthFeedParameters(const FlowContext& context, const ser::ParameterSection* section,
                             DepthFeedConfig& config) {
  // A missing section leaves every field at its prior value.
  if (section == nullptr) return;
  ReadInt32(section, "DeviceIndex", config.deviceIndex);
  ReadInt32(section, "FrameRate", config.frameRate);
  if (auto name = ReadString(section, "DeviceOrientation")) config.deviceOrientation = DeviceOrientationOf(*name);
  if (auto codec = ReadString(section, "VideoCodec")) {
    // Exactly four characters are copied; any other length throws before videoCodec is touched.
    if (codec->size() != 4) ThrowFlowConfigurationError("Invalid video codec: " + *codec);
    std::copy(codec->begin(), codec->end(), config.videoCodec.begin());
  }
  ReadBool(section, "EnableIMU", config.enableImu);
  ReadBool(section, "EnableBodyTracking", config.enableBodyTracking);
  ReadFloat(section, "TrackerSmoothingFactor", config.trackerSmoothingFactor);
  if (auto name = ReadString(section, "TrackerProcessingMode")) {
    config.trackerProcessingMode = TrackerProcessingModeOf(*name);
  }
  // Starting at -1 makes an absent key act like a negative one: trackerGpuDeviceId keeps its prior
  // value, and TrackerConfiguration turns an unset id into device 0.
  int32_t gpu = -1;
  ReadInt32(section, "TrackerGpuDeviceId", gpu);
  if (gpu >= 0) config.trackerGpuDeviceId = gpu;  // a negative id is ignored
  ReadBool(section, "EnableBodySkeletonOverlay", config.enableBodySkeletonOverlay);
  // Read here rather than with ReadBool because trackerModelLite is optional: assigning sets it,
  // and an absent key keeps it unset, so the tracker gets no model path.
  if (const auto* value = Find(section, "TrackerModelLite")) {
    if (auto values = ser::GetBoolValues(value); !values.empty()) config.trackerModelLite = values[0] != 0;
  }
  ReadArucoMarkerParameters(section, config.markers);
  ReadBool(section, "EnableArUcoMarkerDetection", config.enableMarkerDetection);
  ReadBool(section, "ShowDebugMarkerWindow", config.showDebugMarkerWindow);
  ReadBool(section, "ShowDebugArUcoBoardAxis", config.showDebugBoardAxis);
  ReadInt32(section, "MinimumNumberOfDetectedMarkers", config.minimumDetectedMarkers);
  ReadBool(section, "EnableFilteredDepthImageOutput", config.enableFilteredDepthOutput);
  ReadFloat(section, "RGBBgFilterCoefficient", config.rgbBgFilterCoefficient);
  ReadFloat(section, "DepthBgFilterCoefficient", config.depthBgFilterCoefficient);
  ReadInt32(section, "BgMaxUpdateCounter", config.bgMaxUpdateCounter);
  ReadInt32(section, "BgUpdateOutputRate", config.bgUpdateOutputRate);
  if (auto name = ReadString(section, "RGBBgChannelToUse")) config.rgbBgChannel = BackgroundChannelOf(*name);
  if (auto name = ReadString(section, "RGBOutput")) config.rgbOutput = ImageOutputModeOf(*name);
  if (auto name = ReadString(section, "ColorResolution")) config.colorResolution = ColorResolutionOf(*name);
  ReadFloat(section, "RGBCompressedOutputResizeFactor", config.rgbResizeFactor);
  // An empty path stays empty: it means "no file".
  if (auto path = ReadString(section, "RGBFilePath")) {
    config.rgbFilePath = path->empty() ? std::string() : ResolveOutputPath(context.rootdir, *path);
  }
  ReadBool(section, "EnableLiveRGBVideo", config.liveRgbVideo);
  if (auto name = ReadString(section, "DepthInputMode")) {
    // Mode, minimum and maximum are set together from one entry, so the depth range matches the
    // mode named here; ScaleDepthTo8Bit's error names this key for when no range was ever set.
    const DepthModeEntry entry = DepthModeOf(*name);
    config.depthMode = entry.mode;
    config.depthMinimumMm = entry.minimumMm;
    config.depthMaximumMm = entry.maximumMm;
  }
  if (auto name = ReadString(section, "DepthOutput")) config.depthOutput = ImageOutputModeOf(*name);
  ReadFloat(section, "DepthCompressedOutputResizeFactor", config.depthResizeFactor);
  if (auto path = ReadString(section, "DepthFilePath")) {
    config.depthFilePath = path->empty() ? std::string() : ResolveOutputPath(context.rootdir, *path);
  }
  ReadBool(section, "EnableLiveDepthVideo", config.liveDepthVideo);
  ReadBool(section, "EnableDepthPointCloud", config.enablePointCloud);
  ReadFloat(section, "DepthPointCloudFarDistMM", config.pointCloudFarDistMm);
  ReadInt32(section, "DepthPointCloudUpdateRate", config.pointCloudUpdateRate);
  ReadInt32(section, "DepthPointCloudOutputRate", config.pointCloudOutputRate);
  ReadFloat(section, "DepthPointCloudFilterCoefficient", config.pointCloudFilterCoefficient);
  ReadInt32(section, "CaptureTimeoutMS", config.captureTimeoutMs);
  ReadInt32(section, "EnqueueCaptureTimeoutMS", config.enqueueCaptureTimeoutMs);
  ReadInt32(section, "TrackerTimeoutMS", config.trackerTimeoutMs);
  if (auto name = ReadString(section, "WiredSyncMode")) config.wiredSyncMode = WiredSyncModeOf(*name);
  ReadUInt32(section, "SubordinateDelayOffMaster", config.subordinateDelayOffMaster);
}

void CheckParameters(const DepthFeedConfig& config) {
  // The point cloud pauses on the tracked joints' depths, so it cannot run without body tracking.
  if (config.enablePointCloud && !config.enableBodyTracking) {
    ThrowFlowConfigurationError("DepthFeed depth point cloud alg requires body tracking enabled!");
  }
  // Resize factors are checked whatever the output mode, so an out-of-range factor fails even with
  // images off.
  if (!InUnitInterval(config.rgbResizeFactor)) {
    ThrowFlowConfigurationError("RGBCompressedOutputResizeFactor must be in [0, 1] interval!");
  }
  if (!InUnitInterval(config.depthResizeFactor)) {
    ThrowFlowConfigurationError("DepthCompressedOutputResizeFactor must be in [0, 1] interval");
  }
  // The smoothing factor is checked only with tracking on; otherwise any value, NaN included,
  // passes.
  if (config.enableBodyTracking && !InUnitInterval(config.trackerSmoothingFactor)) {
    ThrowFlowConfigurationError(
        "Invalid value for trackerSmoothingFactor_ from par file, must be in the interval [0, 1]");
  }
  if (config.enablePointCloud) {
    // Both point-cloud rates are checked only with the point cloud on; PointCloudCadence::Next
    // takes the counter modulo each of them.
    if (config.pointCloudUpdateRate <= 0) ThrowFlowConfigurationError("DepthFeed invalid depth update rate");
    if (!InUnitInterval(config.pointCloudFilterCoefficient)) {
      ThrowFlowConfigurationError(
          "DepthFeed invalid value for depthBgFilterCoefficient, must satisfy 0<=depthBgFilterCoefficient<=1");
    }
    // A divisor of the frame counter.
    if (config.pointCloudOutputRate <= 0) {
      ThrowFlowConfigurationError("DepthFeed invalid DepthPointCloudOutputRate " +
                                  std::to_string(config.pointCloudOutputRate) + ", must be above 0");
    }
  }
  // This catches the 4 that BackgroundChannelOf gives for an unknown name, and it runs even with
  // marker detection off.
  if (config.rgbBgChannel > 3) {
    ThrowFlowConfigurationError("RGBBgChannelToUse is not set up correctly, allowed values are B, G, R or ALL!");
  }
  // The two background coefficients and the output rate are checked only with marker detection on;
  // with it off, any value passes.
  if (config.enableMarkerDetection) {
    if (!InUnitInterval(config.rgbBgFilterCoefficient)) {
      ThrowFlowConfigurationError(
          "DepthFeed invalid value for RGBBgFilterCoefficient, must satisfy 0<=RGBBgFilterCoefficient<=1");
    }
    if (!InUnitInterval(config.depthBgFilterCoefficient)) {
      ThrowFlowConfigurationError(
          "DepthFeed invalid value for DepthBgFilterCoefficient, must satisfy 0<=DepthBgFilterCoefficient<=1");
    }
    // A divisor of the learning counter.
    if (config.bgUpdateOutputRate <= 0) {
      ThrowFlowConfigurationError("DepthFeed invalid BgUpdateOutputRate " + std::to_string(config.bgUpdateOutputRate) +
                                  ", must be above 0");
    }
  }
}

}  // namespace Quillon::Corvane

/*
 * Reads videoFeed parameters onto a settings struct and holds the node's pure rules, which tests
 * can call without OpenCV. It maps capture back-end names to OpenCV numbers, settles the
 * configured rate and size against the camera's with a Warning when the camera is exceeded,
 * formats the sync line and the overlay text, and keeps the running mean interval. Each key that
 * is read overwrites just its own field, so callers stage a copy and keep the earlier values for
 * absent keys.
 */
#include "plugins/VideoFeed/VideoFeedSettings.hpp"

#include <cmath>
#include <ctime>
#include <sstream>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "plugins/PluginKit/OutputPath.hpp"

namespace Quillon::Corvane {

namespace ser = ::Quillon::Serialization;

namespace {

const ser::VariantArray* Find(const ser::ParameterSection* section, const char* key) {
  return ser::FindParameterValue(section, key);
}

template <class T, class Getter>
void Read(const ser::ParameterSection* section, const char* key, T& field, Getter get) {
  // Only the first value is taken, cast to the field's type. An empty result (an absent key or
  // another type) leaves the field as it was.
  if (auto values = get(Find(section, key)); !values.empty()) field = static_cast<T>(values[0]);
}

}  // namespace

void ReadVideoFeedParameters(const FlowContext& context, const ser::ParameterSection* section,
                             VideoFeedSettings& settings) {
  // A missing section leaves every setting unchanged.
  if (section == nullptr) return;
  Read(section, "DeviceID", settings.deviceId, ser::GetInt32Values);
  Read(section, "ShowLiveVideo", settings.showLiveVideo, ser::GetBoolValues);
  Read(section, "SaveVideo", settings.saveVideo, ser::GetBoolValues);
  Read(section, "OverlayTimeAsText", settings.overlayTime, ser::GetBoolValues);
  Read(section, "FrameRate", settings.frameRate, ser::GetFloatValues);
  Read(section, "VideoFrameWidth", settings.frameWidth, ser::GetInt32Values);
  Read(section, "VideoFrameHeight", settings.frameHeight, ser::GetInt32Values);
  if (auto codec = ser::GetStringAt(Find(section, "VideoCodec"), 0)) {
    // The length is checked before copying, so a refused codec changes nothing, and the copy
    // always fills exactly four characters.
    if (codec->size() != 4) ThrowFlowConfigurationError("Invalid codec: " + *codec);
    std::copy(codec->begin(), codec->end(), settings.videoCodec.begin());
  }
  if (auto name = ser::GetStringAt(Find(section, "VideoFileName"), 0)) {
    // An empty name stays empty rather than resolving to the flow's folder.
    settings.videoFileName = name->empty() ? std::string() : ResolveOutputPath(context.rootdir, *name);
  }
  if (auto name = ser::GetStringAt(Find(section, "SyncFileName"), 0)) {
    settings.syncFileName = name->empty() ? std::string() : ResolveOutputPath(context.rootdir, *name);
  }
  if (auto name = ser::GetStringAt(Find(section, "CaptureBackendAPI"), 0)) {
    settings.captureBackend = CaptureBackendOf(*name);
  }
}

int32_t CaptureBackendOf(std::string_view name) {
  if (name == "CAP_ANY") return 0;
  if (name == "CAP_DSHOW") return 700;
  return 1400;
}

// For example, CAP_DSHOW reads as 700 and opens as 0, while CAP_ANY stays 0.
int32_t SystemCaptureBackend(int32_t backend) { return backend == 700 || backend == 1400 ? 0 : backend; }

SettledRate SettleFrameRate(float configured, double camera) {
  // A configured rate of 0 takes the camera's rate, which may itself be 0, meaning unknown.
  if (configured == 0.0f) return {static_cast<float>(camera), {}};
  // An unknown camera rate (0) keeps the configured rate. For example, a configured 60 against a
  // camera's 30 gives 30.
  if (camera != 0.0 && configured > camera) {
    std::ostringstream warning;
    warning << "Configured FPS: " << configured << " exceedes device FPS: " << camera << ". Device PFS used";
    return {static_cast<float>(camera), warning.str()};
  }
  return {configured, {}};
}

SettledSize SettleFrameSize(int32_t configuredWidth, int32_t configuredHeight, int32_t cameraWidth,
                            int32_t cameraHeight) {
  // If either configured dimension is 0, the camera's full size is used.
  if (configuredWidth == 0 || configuredHeight == 0) return {cameraWidth, cameraHeight, {}};
  // If either dimension exceeds the camera's known one, both dimensions switch to the camera's.
  // For example, 1920 x 480 against 1280 x 720 gives 1280 x 720.
  if ((cameraWidth != 0 && cameraWidth < configuredWidth) || (cameraHeight != 0 && cameraHeight < configuredHeight)) {
    std::ostringstream warning;
    warning << "Configured video resolution: { " << configuredWidth << " } x { " << configuredHeight << " } "
            << " exceedes device video resolution: { " << cameraWidth << " } x { " << cameraHeight << " } "
            << ". Device video resolution used";
    return {cameraWidth, cameraHeight, warning.str()};
  }
  return {configuredWidth, configuredHeight, {}};
}

std::string SyncLine(double seconds, uint64_t number) {
  // Truncation is toward zero. For example, 1.2349 s becomes 1234 ms.
  const auto milliseconds = static_cast<int64_t>(std::trunc(seconds * 1000.0));
  return "{\"TimeStamp\": " + std::to_string(milliseconds) +
         ", \"RGBCameraRecorderData\": {\"VideoFrameNumber\": " + std::to_string(number) + "}}\n";
}

std::string OverlayText(double seconds) {
  const auto milliseconds = static_cast<int64_t>(std::trunc(seconds * 1000.0));
  // The calendar part uses whole seconds in UTC, so the 1.2349 s example shows 1970-01-01
  // 00:00:01.
  const auto whole = static_cast<std::time_t>(std::trunc(seconds));
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char calendar[64] = {};
  std::strftime(calendar, sizeof calendar, "%Y-%m-%d %H:%M:%S", &utc);
  return "POSIX: " + std::to_string(milliseconds) + ", " + "UTC: " + calendar;
}

double NextMeanInterval(double mean, uint64_t calls, double elapsed, float rate) {
  if (calls == 0) return 1.0 / rate;
  const float n = static_cast<float>(calls);
  // For example, a mean of 0.1 with calls 3 and elapsed 0.2 gives 3/4 · 0.1 + 1/4 · 0.2 = 0.125.
  // Because calls counts skipped calls too, each new interval weighs less than it would with a
  // count of handled images only.
  return n / (n + 1.0f) * mean + 1.0f / (n + 1.0f) * elapsed;
}

}  // namespace Quillon::Corvane

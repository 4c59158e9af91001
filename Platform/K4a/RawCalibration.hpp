#pragma once
// The raw calibration of the depth-camera stand-in: a JSON text of this project's own (not the
// vendor's format), which a camera hands out with a terminating zero byte and
// k4a_calibration_get_from_raw decodes for one depth mode and colour resolution.
//
//   {"format": "corvane-depth-camera-calibration", "version": 1, "serial": "<text>",
//    "depth": <lens>, "color": <lens> + <pose>, "gyro": <pose>, "accel": <pose>}
//   <lens>: "width", "height" (the sensor's native size: depth 1024 x 1024, colour 4096 x 3072),
//           "fx", "fy", "cx", "cy" (pixels), "k": [k1..k6], "p": [p1, p2], "metric_radius"
//   <pose>: "rotation": [9, row-major], "translation": [3, millimetres], taking a point of the
//           depth camera into that sensor's frame
//
// Every number must be finite, rotations orthonormal, sizes the native ones. A mode is a window of
// the native sensor, scaled: depth WFOV unbinned is the whole sensor, NFOV unbinned its 640 x 576
// window at (192, 224), binned modes are halved; colour 3072P is the whole sensor, 1536P halved,
// the 16:9 modes the 4096 x 2304 window at (0, 384) scaled to their width. fx, fy, cx and cy follow
// the window and the scale; the lens coefficients stay.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/K4a/K4aApi.hpp"

namespace Quillon::Platform::K4a {

inline constexpr const char* kRawCalibrationFormat = "corvane-depth-camera-calibration";
inline constexpr int kDepthSensorWidth = 1024;
inline constexpr int kDepthSensorHeight = 1024;
inline constexpr int kColorSensorWidth = 4096;
inline constexpr int kColorSensorHeight = 3072;

struct LensCalibration {
  int width = 0;
  int height = 0;
  double fx = 0, fy = 0, cx = 0, cy = 0;
  std::array<double, 6> k{};  // k1..k6
  double p1 = 0, p2 = 0;
  double metricRadius = 0;  // 0: no limit
};

struct SensorPose {
  std::array<double, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::array<double, 3> translation{};
};

struct RawCalibration {
  std::string serial;
  LensCalibration depth;
  LensCalibration color;
  SensorPose colorFromDepth;
  SensorPose gyroFromDepth;
  SensorPose accelFromDepth;
};

// The JSON text (no terminating zero).
std::string EncodeRawCalibration(const RawCalibration& calibration);

// The decoded text (up to its first zero byte), or the reason it was refused.
struct DecodedRawCalibration {
  std::optional<RawCalibration> calibration;
  std::string error;
};
DecodedRawCalibration DecodeRawCalibration(std::string_view text);

// Image size of a mode; 0 x 0 for OFF, modes that deliver no image of that camera and unknown values.
std::pair<int, int> DepthModeSize(k4a_depth_mode_t mode);
std::pair<int, int> ColorResolutionSize(k4a_color_resolution_t resolution);

// The calibration record of one depth mode and colour resolution (a camera that is OFF gets zero
// intrinsics and size). False for an unknown mode or resolution.
bool MakeModeCalibration(const RawCalibration& raw, k4a_depth_mode_t depthMode, k4a_color_resolution_t colorResolution,
                         k4a_calibration_t& calibration);

}  // namespace Quillon::Platform::K4a

/*
 * Converts between a JSON text form of a device's calibration and k4a_calibration_t values for a
 * chosen depth mode and colour resolution. The text holds the depth and colour lens models at
 * native sensor size, plus the colour, gyro and accelerometer poses given from the depth camera.
 * Decoding reports problems by throwing Refused from its helpers; DecodeRawCalibration catches it
 * and turns it into a message. MakeModeCalibration crops and scales each lens through a mode
 * window and builds the extrinsics of every sensor pair from the poses.
 * k4a_calibration_get_from_raw chains the two steps.
 */
#include "Platform/K4a/RawCalibration.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace Quillon::Platform::K4a {

namespace {

using nlohmann::json;

// Refusal while decoding: the text names the field and what was wrong.
struct Refused {
  // A message starting with the field's path, such as "color.fx is not a number".
  std::string what;
};

json PoseJson(const SensorPose& pose) { return {{"rotation", pose.rotation}, {"translation", pose.translation}}; }

// Uses the keys ReadLens reads, with p1 and p2 as a two-element "p" list to match Numbers<2>.
json LensJson(const LensCalibration& lens) {
  return {{"width", lens.width}, {"height", lens.height},   {"fx", lens.fx},
          {"fy", lens.fy},       {"cx", lens.cx},           {"cy", lens.cy},
          {"k", lens.k},         {"p", {lens.p1, lens.p2}}, {"metric_radius", lens.metricRadius}};
}

// where is the dotted prefix of the enclosing object, so "color." and "fx" give "color.fx is
// missing".
const json& Field(const json& object, const std::string& where, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) throw Refused{where + key + " is missing"};
  return *found;
}

// Refuses non-numbers, NaN, infinities and magnitudes above 1e30.
double Number(const json& object, const std::string& where, const char* key) {
  const json& value = Field(object, where, key);
  if (!value.is_number()) throw Refused{where + key + " is not a number"};
  const double number = value.get<double>();
  // The record stores float: a finite double beyond float's range would become infinite.
  if (!std::isfinite(number) || std::fabs(number) > 1e30) throw Refused{where + key + " is not a finite number"};
  return number;
}

// Accepts only integer JSON values from -1000000 to 1000000, so 3.0 stored as a float is refused.
// Unsigned values are checked as uint64_t first, which keeps large values out of llabs. After the
// check the value fits an int.
int Integer(const json& object, const std::string& where, const char* key) {
  const json& value = Field(object, where, key);
  const bool small = value.is_number_unsigned()
                         ? value.get<uint64_t>() <= 1000000
                         : value.is_number_integer() && std::llabs(value.get<int64_t>()) <= 1000000;
  if (!small) throw Refused{where + key + " is not an integer from -1000000 to 1000000"};
  return static_cast<int>(value.get<int64_t>());
}

// Needs exactly N entries, each held to the same limits as Number. The message names the index, as
// in "gyro.rotation[4] is not a finite number".
template <size_t N>
std::array<double, N> Numbers(const json& object, const std::string& where, const char* key) {
  const json& value = Field(object, where, key);
  if (!value.is_array() || value.size() != N) {
    throw Refused{where + key + " is not a list of " + std::to_string(N) + " numbers"};
  }
  std::array<double, N> numbers{};
  for (size_t i = 0; i < N; ++i) {
    const json& element = value[i];
    if (!element.is_number() || !std::isfinite(element.get<double>()) || std::fabs(element.get<double>()) > 1e30) {
      throw Refused{where + key + "[" + std::to_string(i) + "] is not a finite number"};
    }
    numbers[i] = element.get<double>();
  }
  return numbers;
}

const json& Object(const json& parent, const std::string& where, const char* key) {
  const json& value = Field(parent, where, key);
  if (!value.is_object()) throw Refused{where + key + " is not an object"};
  return value;
}

// The rotation is nine numbers in row-major order, so r[3 * i + k] is row i, column k. The loop
// checks that every pair of rows has a dot product within 1e-4 of the identity's.
SensorPose ReadPose(const json& object, const std::string& where) {
  SensorPose pose;
  pose.rotation = Numbers<9>(object, where, "rotation");
  pose.translation = Numbers<3>(object, where, "translation");
  const auto& r = pose.rotation;
  // R * R^T must be the identity: anything else would distort every transformed point.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const double dot = r[3 * i] * r[3 * j] + r[3 * i + 1] * r[3 * j + 1] + r[3 * i + 2] * r[3 * j + 2];
      if (std::fabs(dot - (i == j ? 1.0 : 0.0)) > 1e-4) throw Refused{where + "rotation is not a rotation matrix"};
    }
  }
  return pose;
}

// The size must equal the native sensor size passed in, fx and fy must be positive, and
// metric_radius must not be negative. cx, cy, k and p need only be finite.
LensCalibration ReadLens(const json& object, const std::string& where, int width, int height) {
  LensCalibration lens;
  lens.width = Integer(object, where, "width");
  lens.height = Integer(object, where, "height");
  if (lens.width != width || lens.height != height) {
    throw Refused{where + "size is " + std::to_string(lens.width) + " x " + std::to_string(lens.height) +
                  ", expected the sensor's " + std::to_string(width) + " x " + std::to_string(height)};
  }
  lens.fx = Number(object, where, "fx");
  lens.fy = Number(object, where, "fy");
  if (lens.fx <= 0 || lens.fy <= 0) throw Refused{where + "fx and fy must be above 0"};
  lens.cx = Number(object, where, "cx");
  lens.cy = Number(object, where, "cy");
  lens.k = Numbers<6>(object, where, "k");
  const auto p = Numbers<2>(object, where, "p");
  lens.p1 = p[0];
  lens.p2 = p[1];
  lens.metricRadius = Number(object, where, "metric_radius");
  if (lens.metricRadius < 0) throw Refused{where + "metric_radius must not be negative"};
  return lens;
}

// A window (x0, y0, width, height) of the native sensor, scaled by `scale`.
struct ModeWindow {
  // A mode pixel coordinate is (native coordinate - x0) * scale.
  double x0 = 0, y0 = 0;
  double scale = 1;
  int width = 0, height = 0;
};

// Returns false for a value outside the enumeration. NFOV_2X2BINNED starts at native (192, 224) at
// half scale, so 640 x 576 native pixels become 320 x 288.
bool DepthWindow(k4a_depth_mode_t mode, ModeWindow& window) {
  switch (mode) {
    case K4A_DEPTH_MODE_OFF:
      window = {};
      return true;
    case K4A_DEPTH_MODE_NFOV_2X2BINNED:
      window = {192, 224, 0.5, 320, 288};
      return true;
    case K4A_DEPTH_MODE_NFOV_UNBINNED:
      window = {192, 224, 1, 640, 576};
      return true;
    case K4A_DEPTH_MODE_WFOV_2X2BINNED:
      window = {0, 0, 0.5, 512, 512};
      return true;
    case K4A_DEPTH_MODE_WFOV_UNBINNED:
    case K4A_DEPTH_MODE_PASSIVE_IR:
      window = {0, 0, 1, 1024, 1024};
      return true;
  }
  return false;
}

// The 16:9 resolutions skip 384 native rows and scale the 4096-wide sensor to their width: for
// 1080P the scale is 0.46875, and (3072 - 2 * 384) * 0.46875 gives 1080 rows. 1536P and 3072P use
// the whole sensor.
bool ColorWindow(k4a_color_resolution_t resolution, ModeWindow& window) {
  switch (resolution) {
    case K4A_COLOR_RESOLUTION_OFF:
      window = {};
      return true;
    case K4A_COLOR_RESOLUTION_720P:
      window = {0, 384, 1280.0 / 4096, 1280, 720};
      return true;
    case K4A_COLOR_RESOLUTION_1080P:
      window = {0, 384, 1920.0 / 4096, 1920, 1080};
      return true;
    case K4A_COLOR_RESOLUTION_1440P:
      window = {0, 384, 2560.0 / 4096, 2560, 1440};
      return true;
    case K4A_COLOR_RESOLUTION_1536P:
      window = {0, 0, 0.5, 2048, 1536};
      return true;
    case K4A_COLOR_RESOLUTION_2160P:
      window = {0, 384, 3840.0 / 4096, 3840, 2160};
      return true;
    case K4A_COLOR_RESOLUTION_3072P:
      window = {0, 0, 1, 4096, 3072};
      return true;
  }
  return false;
}

k4a_calibration_extrinsics_t ToExtrinsics(const SensorPose& pose) {
  k4a_calibration_extrinsics_t e{};
  for (int i = 0; i < 9; ++i) e.rotation[i] = static_cast<float>(pose.rotation[i]);
  for (int i = 0; i < 3; ++i) e.translation[i] = static_cast<float>(pose.translation[i]);
  return e;
}

// From `source` into `target`, both given from the depth camera: R = Rt Rs^T, t = tt - R ts.
SensorPose Between(const SensorPose& source, const SensorPose& target) {
  // With an identity source the result is the target pose itself; with source equal to target it
  // is the identity with zero translation.
  SensorPose pose;
  const auto& rs = source.rotation;
  const auto& rt = target.rotation;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double sum = 0;
      // rs[3 * j + k] is Rs^T[k][j], so the sum is element (i, j) of Rt Rs^T.
      for (int k = 0; k < 3; ++k) sum += rt[3 * i + k] * rs[3 * j + k];
      pose.rotation[3 * i + j] = sum;
    }
  }
  for (int i = 0; i < 3; ++i) {
    double sum = 0;
    for (int k = 0; k < 3; ++k) sum += pose.rotation[3 * i + k] * source.translation[k];
    pose.translation[i] = target.translation[i] - sum;
  }
  return pose;
}

// Shifts the principal point by the window's origin and scales it and the focal lengths; the
// distortion coefficients are copied unchanged. Native cx 512.3 in NFOV_2X2BINNED becomes (512.3 -
// 192) * 0.5 = 160.15.
k4a_calibration_camera_t ModeCamera(const LensCalibration& lens, const ModeWindow& window, const SensorPose& pose) {
  k4a_calibration_camera_t camera{};
  camera.extrinsics = ToExtrinsics(pose);
  camera.resolution_width = window.width;
  camera.resolution_height = window.height;
  // An off camera keeps its extrinsics but has zero resolution and zero intrinsics.
  if (window.width == 0) return camera;  // the camera is off
  camera.intrinsics.type = K4A_CALIBRATION_LENS_DISTORTION_MODEL_BROWN_CONRADY;
  camera.intrinsics.parameter_count = 14;
  auto& p = camera.intrinsics.parameters.param;
  p.cx = static_cast<float>((lens.cx - window.x0) * window.scale);
  p.cy = static_cast<float>((lens.cy - window.y0) * window.scale);
  p.fx = static_cast<float>(lens.fx * window.scale);
  p.fy = static_cast<float>(lens.fy * window.scale);
  p.k1 = static_cast<float>(lens.k[0]);
  p.k2 = static_cast<float>(lens.k[1]);
  p.k3 = static_cast<float>(lens.k[2]);
  p.k4 = static_cast<float>(lens.k[3]);
  p.k5 = static_cast<float>(lens.k[4]);
  p.k6 = static_cast<float>(lens.k[5]);
  p.p1 = static_cast<float>(lens.p1);
  p.p2 = static_cast<float>(lens.p2);
  p.metric_radius = static_cast<float>(lens.metricRadius);
  camera.metric_radius = p.metric_radius;
  return camera;
}

}  // namespace

// Writes the format and version 1 that DecodeRawCalibration requires; the colour object merges the
// colour lens keys with the colour pose keys, which is where ReadPose looks for them.
std::string EncodeRawCalibration(const RawCalibration& calibration) {
  json color = LensJson(calibration.color);
  color.update(PoseJson(calibration.colorFromDepth));
  const json document = {{"format", kRawCalibrationFormat},
                         {"version", 1},
                         {"serial", calibration.serial},
                         {"depth", LensJson(calibration.depth)},
                         {"color", color},
                         {"gyro", PoseJson(calibration.gyroFromDepth)},
                         {"accel", PoseJson(calibration.accelFromDepth)}};
  return document.dump();
}

DecodedRawCalibration DecodeRawCalibration(std::string_view text) {
  // Text after the first NUL is dropped, so a buffer whose size counts a terminating zero still
  // parses.
  const size_t end = text.find('\0');
  if (end != std::string_view::npos) text = text.substr(0, end);
  const json document = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return {std::nullopt, "the raw calibration is not JSON text"};
  if (!document.is_object()) return {std::nullopt, "the raw calibration is not a JSON object"};
  try {
    const json& format = Field(document, "", "format");
    if (!format.is_string() || format.get<std::string>() != kRawCalibrationFormat) {
      throw Refused{std::string("format is not \"") + kRawCalibrationFormat + "\""};
    }
    // Fields are checked in order: format, version, serial, depth, colour lens, colour pose, gyro,
    // accel. Only the first refusal is reported.
    if (Integer(document, "", "version") != 1) throw Refused{"version is not 1"};
    RawCalibration calibration;
    const json& serial = Field(document, "", "serial");
    if (!serial.is_string()) throw Refused{"serial is not text"};
    calibration.serial = serial.get<std::string>();
    calibration.depth = ReadLens(Object(document, "", "depth"), "depth.", kDepthSensorWidth, kDepthSensorHeight);
    const json& color = Object(document, "", "color");
    calibration.color = ReadLens(color, "color.", kColorSensorWidth, kColorSensorHeight);
    calibration.colorFromDepth = ReadPose(color, "color.");
    calibration.gyroFromDepth = ReadPose(Object(document, "", "gyro"), "gyro.");
    calibration.accelFromDepth = ReadPose(Object(document, "", "accel"), "accel.");
    return {std::move(calibration), {}};
  } catch (const Refused& refused) {
    return {std::nullopt, "raw calibration: " + refused.what};
  }
}

// Passive IR gives 0 x 0 here, as do OFF and unknown values, although its calibration window is
// 1024 x 1024.
std::pair<int, int> DepthModeSize(k4a_depth_mode_t mode) {
  ModeWindow window;
  if (mode == K4A_DEPTH_MODE_PASSIVE_IR || !DepthWindow(mode, window)) return {0, 0};
  return {window.width, window.height};
}

std::pair<int, int> ColorResolutionSize(k4a_color_resolution_t resolution) {
  ModeWindow window;
  if (!ColorWindow(resolution, window)) return {0, 0};
  return {window.width, window.height};
}

// Fails only for a depth mode or colour resolution outside the enumerations; otherwise the
// calibration is cleared and filled in.
bool MakeModeCalibration(const RawCalibration& raw, k4a_depth_mode_t depthMode, k4a_color_resolution_t colorResolution,
                         k4a_calibration_t& calibration) {
  ModeWindow depthWindow, colorWindow;
  if (!DepthWindow(depthMode, depthWindow) || !ColorWindow(colorResolution, colorWindow)) return false;
  calibration = {};
  const SensorPose depthFromDepth;  // identity
  calibration.depth_camera_calibration = ModeCamera(raw.depth, depthWindow, depthFromDepth);
  calibration.color_camera_calibration = ModeCamera(raw.color, colorWindow, raw.colorFromDepth);
  // The four entries follow the calibration type order depth, colour, gyro, accel, and
  // extrinsics[source][target] maps points in the source frame into the target frame.
  const SensorPose* fromDepth[K4A_CALIBRATION_TYPE_NUM] = {&depthFromDepth, &raw.colorFromDepth, &raw.gyroFromDepth,
                                                           &raw.accelFromDepth};
  for (int source = 0; source < K4A_CALIBRATION_TYPE_NUM; ++source) {
    for (int target = 0; target < K4A_CALIBRATION_TYPE_NUM; ++target) {
      calibration.extrinsics[source][target] = ToExtrinsics(Between(*fromDepth[source], *fromDepth[target]));
    }
  }
  calibration.depth_mode = depthMode;
  calibration.color_resolution = colorResolution;
  return true;
}

}  // namespace Quillon::Platform::K4a

// Builds into a local value, so the caller's struct changes only on success.
k4a_result_t k4a_calibration_get_from_raw(char* raw_calibration, size_t raw_calibration_size,
                                          k4a_depth_mode_t depth_mode, k4a_color_resolution_t color_resolution,
                                          k4a_calibration_t* calibration) {
  using namespace Quillon::Platform::K4a;
  if (raw_calibration == nullptr || calibration == nullptr) return K4A_RESULT_FAILED;
  const auto decoded = DecodeRawCalibration(std::string_view(raw_calibration, raw_calibration_size));
  if (!decoded.calibration) return K4A_RESULT_FAILED;
  k4a_calibration_t made{};
  if (!MakeModeCalibration(*decoded.calibration, depth_mode, color_resolution, made)) return K4A_RESULT_FAILED;
  *calibration = made;
  return K4A_RESULT_SUCCEEDED;
}

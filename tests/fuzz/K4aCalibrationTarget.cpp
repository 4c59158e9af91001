#include "fuzz/K4aCalibrationTarget.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/K4a/K4aHandles.hpp"
#include "Platform/K4a/RawCalibration.hpp"

namespace Quillon::Corvane::Fuzz {

namespace {

namespace K4a = Quillon::Platform::K4a;

bool SameLens(const K4a::LensCalibration& a, const K4a::LensCalibration& b) {
  return a.width == b.width && a.height == b.height && a.fx == b.fx && a.fy == b.fy && a.cx == b.cx && a.cy == b.cy &&
         a.k == b.k && a.p1 == b.p1 && a.p2 == b.p2 && a.metricRadius == b.metricRadius;
}

bool SamePose(const K4a::SensorPose& a, const K4a::SensorPose& b) {
  return a.rotation == b.rotation && a.translation == b.translation;
}

// The camera's calls on one mode's calibration: none may fail on a calibration the decoder made.
std::string CheckMode(const K4a::RawCalibration& raw, k4a_depth_mode_t depth, k4a_color_resolution_t color) {
  k4a_calibration_t calibration{};
  if (!K4a::MakeModeCalibration(raw, depth, color, calibration)) return "a known mode made no calibration";
  for (const auto type : {K4A_CALIBRATION_TYPE_DEPTH, K4A_CALIBRATION_TYPE_COLOR}) {
    const auto& camera = type == K4A_CALIBRATION_TYPE_DEPTH ? calibration.depth_camera_calibration
                                                            : calibration.color_camera_calibration;
    if (camera.resolution_width == 0) continue;
    const auto& p = camera.intrinsics.parameters.param;
    if (!(std::isfinite(p.fx) && std::isfinite(p.fy) && p.fx > 0 && p.fy > 0))
      return "a mode's focal length is not finite and positive";
    k4a_float2_t pixel;
    pixel.xy = {static_cast<float>(camera.resolution_width) / 2, static_cast<float>(camera.resolution_height) / 2};
    k4a_float3_t point;
    int valid = 0;
    if (k4a_calibration_2d_to_3d(&calibration, &pixel, 1000.0f, type, K4A_CALIBRATION_TYPE_DEPTH, &point, &valid) !=
        K4A_RESULT_SUCCEEDED)
      return "k4a_calibration_2d_to_3d failed on a decoded calibration";
    if (valid && !(std::isfinite(point.xyz.x) && std::isfinite(point.xyz.y) && std::isfinite(point.xyz.z)))
      return "a valid pixel ray is not finite";
  }
  const k4a::transformation transformation(k4a_transformation_create(&calibration));
  if (!transformation && (depth != K4A_DEPTH_MODE_OFF || color != K4A_COLOR_RESOLUTION_OFF))
    return "no transformation from a decoded calibration";
  return {};
}

}  // namespace

Outcome K4aRawCalibration(Input input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  const K4a::DecodedRawCalibration decoded = K4a::DecodeRawCalibration(text);
  if (!decoded.calibration) {
    if (decoded.error.empty()) return {Verdict::Fault, "refused without a reason"};
    return {Verdict::Refused, decoded.error};
  }
  const K4a::RawCalibration& raw = *decoded.calibration;
  const auto again = K4a::DecodeRawCalibration(K4a::EncodeRawCalibration(raw));
  if (!again.calibration) return {Verdict::Fault, "the encoded calibration is refused: " + again.error};
  const K4a::RawCalibration& b = *again.calibration;
  if (b.serial != raw.serial || !SameLens(b.depth, raw.depth) || !SameLens(b.color, raw.color) ||
      !SamePose(b.colorFromDepth, raw.colorFromDepth) || !SamePose(b.gyroFromDepth, raw.gyroFromDepth) ||
      !SamePose(b.accelFromDepth, raw.accelFromDepth))
    return {Verdict::Fault, "encoding and decoding again changed the calibration"};

  std::vector<char> bytes(text.begin(), text.end());
  k4a_calibration_t calibration{};
  if (k4a_calibration_get_from_raw(bytes.data(), bytes.size(), K4A_DEPTH_MODE_NFOV_UNBINNED, K4A_COLOR_RESOLUTION_720P,
                                   &calibration) != K4A_RESULT_SUCCEEDED)
    return {Verdict::Fault, "k4a_calibration_get_from_raw refused what the decoder accepted"};
  for (int depth = K4A_DEPTH_MODE_OFF; depth <= K4A_DEPTH_MODE_WFOV_UNBINNED; ++depth) {
    for (int color = K4A_COLOR_RESOLUTION_OFF; color <= K4A_COLOR_RESOLUTION_3072P; ++color) {
      const std::string fault =
          CheckMode(raw, static_cast<k4a_depth_mode_t>(depth), static_cast<k4a_color_resolution_t>(color));
      if (!fault.empty()) return {Verdict::Fault, fault};
    }
  }
  return {Verdict::Accepted, ""};
}

}  // namespace Quillon::Corvane::Fuzz

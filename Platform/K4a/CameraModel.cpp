/*
 * Implements the k4a calibration transforms on a camera's pinhole intrinsics with a rational
 * radial and tangential distortion model. A point in one sensor's frame moves into another's by
 * the extrinsics' rotation and translation. Projecting divides by depth, distorts, and then scales
 * by the focal lengths and principal point. Unprojecting inverts the distortion by fixed-point
 * iteration and checks the answer by distorting it back. Points behind the camera, outside the
 * metric radius or not invertible come back flagged invalid while the call still succeeds; null
 * pointers and types out of range fail the call.
 */
#include "Platform/K4a/CameraModel.hpp"

#include <cmath>

namespace Quillon::Platform::K4a {

namespace {

struct Lens {
  double fx, fy, cx, cy, k1, k2, k3, k4, k5, k6, p1, p2, metricRadius;
};

// `lens` is filled even when this returns false. The focal lengths must be finite and non-zero
// because Unproject divides by them.
bool UsableLens(const k4a_calibration_camera_t& camera, Lens& lens) {
  const auto& p = camera.intrinsics.parameters.param;
  lens = {p.fx, p.fy, p.cx, p.cy, p.k1, p.k2, p.k3, p.k4, p.k5, p.k6, p.p1, p.p2, camera.metric_radius};
  return camera.resolution_width > 0 && camera.resolution_height > 0 && std::isfinite(lens.fx) &&
         std::isfinite(lens.fy) && lens.fx != 0 && lens.fy != 0;
}

// Distorts a normalised point; false where the rational denominator vanishes.
bool Distort(const Lens& lens, double x, double y, double& xd, double& yd) {
  const double r2 = x * x + y * y;
  // Horner form of 1 + k1 r² + k2 r⁴ + k3 r⁶. With k1 = 0.1 and the rest 0, the point (0.5, 0)
  // gives r2 = 0.25, radial 1.025 and xd = 0.5125.
  const double numerator = 1 + r2 * (lens.k1 + r2 * (lens.k2 + r2 * lens.k3));
  const double denominator = 1 + r2 * (lens.k4 + r2 * (lens.k5 + r2 * lens.k6));
  if (std::fabs(denominator) < 1e-12) return false;
  const double radial = numerator / denominator;
  xd = x * radial + 2 * lens.p1 * x * y + lens.p2 * (r2 + 2 * x * x);
  yd = y * radial + lens.p1 * (r2 + 2 * y * y) + 2 * lens.p2 * x * y;
  return std::isfinite(xd) && std::isfinite(yd);
}

bool WithinRadius(const Lens& lens, double x, double y) {
  // A metric radius of zero or below means no limit; the test uses undistorted normalised
  // coordinates.
  return lens.metricRadius <= 0 || x * x + y * y <= lens.metricRadius * lens.metricRadius;
}

bool ValidType(k4a_calibration_type_t type) {
  // Guards the extrinsics indexing as well as the camera lookup.
  return type >= K4A_CALIBRATION_TYPE_DEPTH && type < K4A_CALIBRATION_TYPE_NUM;
}

}  // namespace

bool Project(const k4a_calibration_camera_t& camera, const Point3& point, Point2& pixel) {
  Lens lens;
  // `!(z > 0)` also rejects a NaN depth, not just points at or behind the camera.
  if (!UsableLens(camera, lens) || !(point.z > 0)) return false;
  const double x = point.x / point.z;
  const double y = point.y / point.z;
  double xd = 0, yd = 0;
  if (!Distort(lens, x, y, xd, yd)) return false;
  // The pixel is written even when the point lies outside the radius; only the return value marks
  // it invalid.
  pixel = {lens.fx * xd + lens.cx, lens.fy * yd + lens.cy};
  return WithinRadius(lens, x, y);
}

bool Unproject(const k4a_calibration_camera_t& camera, const Point2& pixel, Point2& ray) {
  Lens lens;
  if (!UsableLens(camera, lens)) return false;
  // The distorted normalised point is both the target and the first guess. Each step solves x =
  // (xd - tangential) · denominator / numerator using the current estimate. In the k1 example,
  // 0.5125 gives 0.4994 after one step and converges to 0.5.
  const double xd = (pixel.x - lens.cx) / lens.fx;
  const double yd = (pixel.y - lens.cy) / lens.fy;
  double x = xd, y = yd;
  for (int iteration = 0; iteration < 20; ++iteration) {
    const double r2 = x * x + y * y;
    const double numerator = 1 + r2 * (lens.k1 + r2 * (lens.k2 + r2 * lens.k3));
    const double denominator = 1 + r2 * (lens.k4 + r2 * (lens.k5 + r2 * lens.k6));
    if (std::fabs(numerator) < 1e-12) return false;
    const double inverse = denominator / numerator;
    const double dx = 2 * lens.p1 * x * y + lens.p2 * (r2 + 2 * x * x);
    const double dy = lens.p1 * (r2 + 2 * y * y) + 2 * lens.p2 * x * y;
    const double nextX = (xd - dx) * inverse, nextY = (yd - dy) * inverse;
    if (!std::isfinite(nextX) || !std::isfinite(nextY)) return false;
    // Stops early once the summed change is below 1e-12; otherwise it stops after 20 steps with
    // the last estimate.
    const bool settled = std::fabs(nextX - x) + std::fabs(nextY - y) < 1e-12;
    x = nextX;
    y = nextY;
    if (settled) break;
  }
  // Valid only where the iteration found the point that distorts onto the pixel.
  double checkX = 0, checkY = 0;
  if (!Distort(lens, x, y, checkX, checkY)) return false;
  // The residual is scaled by the focal lengths, so the 1e-3 threshold is in pixels.
  const double error = std::hypot((checkX - xd) * lens.fx, (checkY - yd) * lens.fy);
  ray = {x, y};
  return error < 1e-3 && WithinRadius(lens, x, y);
}

Point3 Transform(const k4a_calibration_extrinsics_t& e, const Point3& p) {
  // `rotation` is read row-major, with three entries per output coordinate, before the translation
  // is added.
  const float* r = e.rotation;
  return {r[0] * p.x + r[1] * p.y + r[2] * p.z + e.translation[0],
          r[3] * p.x + r[4] * p.y + r[5] * p.z + e.translation[1],
          r[6] * p.x + r[7] * p.y + r[8] * p.z + e.translation[2]};
}

const k4a_calibration_camera_t* CameraOf(const k4a_calibration_t& calibration, k4a_calibration_type_t type) {
  if (type == K4A_CALIBRATION_TYPE_DEPTH) return &calibration.depth_camera_calibration;
  if (type == K4A_CALIBRATION_TYPE_COLOR) return &calibration.color_camera_calibration;
  // Non-camera types, such as the inertial sensors, have no lens, so callers fail on them.
  return nullptr;
}

}  // namespace Quillon::Platform::K4a

using Quillon::Platform::K4a::CameraOf;
using Quillon::Platform::K4a::Point2;
using Quillon::Platform::K4a::Point3;
using Quillon::Platform::K4a::Project;
using Quillon::Platform::K4a::Transform;
using Quillon::Platform::K4a::Unproject;
using Quillon::Platform::K4a::ValidType;

k4a_result_t k4a_calibration_3d_to_3d(const k4a_calibration_t* calibration, const k4a_float3_t* source_point3d_mm,
                                      k4a_calibration_type_t source_camera, k4a_calibration_type_t target_camera,
                                      k4a_float3_t* target_point3d_mm) {
  if (calibration == nullptr || source_point3d_mm == nullptr || target_point3d_mm == nullptr ||
      !ValidType(source_camera) || !ValidType(target_camera)) {
    return K4A_RESULT_FAILED;
  }
  const auto& s = source_point3d_mm->xyz;
  // Any two valid types are accepted, including non-camera sensors, since only extrinsics are
  // used.
  const Point3 moved = Transform(calibration->extrinsics[source_camera][target_camera], {s.x, s.y, s.z});
  target_point3d_mm->xyz = {static_cast<float>(moved.x), static_cast<float>(moved.y), static_cast<float>(moved.z)};
  return K4A_RESULT_SUCCEEDED;
}

k4a_result_t k4a_calibration_3d_to_2d(const k4a_calibration_t* calibration, const k4a_float3_t* source_point3d_mm,
                                      k4a_calibration_type_t source_camera, k4a_calibration_type_t target_camera,
                                      k4a_float2_t* target_point2d, int* valid) {
  if (calibration == nullptr || source_point3d_mm == nullptr || target_point2d == nullptr || valid == nullptr ||
      !ValidType(source_camera) || CameraOf(*calibration, target_camera) == nullptr) {
    return K4A_RESULT_FAILED;
  }
  const auto& s = source_point3d_mm->xyz;
  const Point3 inTarget = Transform(calibration->extrinsics[source_camera][target_camera], {s.x, s.y, s.z});
  Point2 pixel;
  *valid = Project(*CameraOf(*calibration, target_camera), inTarget, pixel) ? 1 : 0;
  target_point2d->xy = {static_cast<float>(pixel.x), static_cast<float>(pixel.y)};
  return K4A_RESULT_SUCCEEDED;
}

k4a_result_t k4a_calibration_2d_to_3d(const k4a_calibration_t* calibration, const k4a_float2_t* source_point2d,
                                      float source_depth_mm, k4a_calibration_type_t source_camera,
                                      k4a_calibration_type_t target_camera, k4a_float3_t* target_point3d_mm,
                                      int* valid) {
  if (calibration == nullptr || source_point2d == nullptr || target_point3d_mm == nullptr || valid == nullptr ||
      CameraOf(*calibration, source_camera) == nullptr || !ValidType(target_camera)) {
    return K4A_RESULT_FAILED;
  }
  Point2 ray;
  const bool found =
      Unproject(*CameraOf(*calibration, source_camera), {source_point2d->xy.x, source_point2d->xy.y}, ray);
  // The ray lies in normalised coordinates at z = 1, so scaling by depth gives z equal to the
  // depth: ray (0.5, 0) at 1000 mm gives (500, 0, 1000).
  const Point3 inSource{ray.x * source_depth_mm, ray.y * source_depth_mm, source_depth_mm};
  // An unfound ray yields a value-initialised point rather than a transformed one, alongside valid
  // = 0.
  const Point3 inTarget = found ? Transform(calibration->extrinsics[source_camera][target_camera], inSource) : Point3{};
  *valid = found ? 1 : 0;
  target_point3d_mm->xyz = {static_cast<float>(inTarget.x), static_cast<float>(inTarget.y),
                            static_cast<float>(inTarget.z)};
  return K4A_RESULT_SUCCEEDED;
}

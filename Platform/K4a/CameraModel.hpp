#pragma once
// The lens model behind the stand-in's calibration calls: Brown-Conrady with OpenCV's rational
// coefficients, the same model OpenCV's projectPoints applies to the camera matrix and the eight
// distortion coefficients (k1, k2, p1, p2, k3, k4, k5, k6) of a k4a_calibration_camera_t.
//
//   x = X / Z, y = Y / Z, r2 = x^2 + y^2
//   radial = (1 + k1 r2 + k2 r2^2 + k3 r2^3) / (1 + k4 r2 + k5 r2^2 + k6 r2^3)
//   xd = x radial + 2 p1 x y + p2 (r2 + 2 x^2),   yd = y radial + p1 (r2 + 2 y^2) + 2 p2 x y
//   u = fx xd + cx,   v = fy yd + cy
//
// A point is valid in front of the camera (Z > 0) and, with a metric radius R > 0, for r2 <= R^2.
// Unprojection inverts the distortion by fixed-point iteration and is valid when the result
// projects back onto the pixel.
#include "Platform/K4a/K4aApi.hpp"

namespace Quillon::Platform::K4a {

struct Point2 {
  double x = 0, y = 0;
};
struct Point3 {
  double x = 0, y = 0, z = 0;
};

// Pixel of a point in the camera's frame; false when not valid (the pixel is still computed when Z > 0).
bool Project(const k4a_calibration_camera_t& camera, const Point3& point, Point2& pixel);

// Ray of a pixel as (x, y) at Z = 1; false when the lens model does not invert there.
bool Unproject(const k4a_calibration_camera_t& camera, const Point2& pixel, Point2& ray);

// X' = R X + t of the calibration's extrinsics from `source` to `target`.
Point3 Transform(const k4a_calibration_extrinsics_t& extrinsics, const Point3& point);

// The camera record of a calibration type (depth or colour); null for the others.
const k4a_calibration_camera_t* CameraOf(const k4a_calibration_t& calibration, k4a_calibration_type_t type);

}  // namespace Quillon::Platform::K4a

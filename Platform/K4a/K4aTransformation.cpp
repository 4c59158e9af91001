// Transformations made from a calibration: the point cloud of a depth image and the depth image
// seen from the colour camera. Each camera's pixel rays are computed once, when first needed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Platform/K4a/CameraModel.hpp"
#include "Platform/K4a/K4aObjects.hpp"

namespace Quillon::Platform::K4a {

namespace {

// Rays (x, y at Z = 1) of a grid of points: (x0 + i, y0 + j) for i < columns, j < rows; NaN where
// the lens model gives none.
std::vector<float> RayTable(const k4a_calibration_camera_t& camera, double x0, double y0, int columns, int rows) {
  // Keeps two floats per grid point, row by row, so point (i, j) starts at index 2 * (j * columns
  // + i); the size_t casts keep the product from overflowing int.
  std::vector<float> rays(2 * static_cast<size_t>(columns) * static_cast<size_t>(rows));
  size_t n = 0;
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < columns; ++i, n += 2) {
      Point2 ray;
      // Where Unproject gives no ray, both entries become NaN, so callers need only test the x
      // entry with isnan.
      const bool valid = Unproject(camera, {x0 + i, y0 + j}, ray);
      rays[n] = valid ? static_cast<float>(ray.x) : std::numeric_limits<float>::quiet_NaN();
      rays[n + 1] = valid ? static_cast<float>(ray.y) : std::numeric_limits<float>::quiet_NaN();
    }
  }
  return rays;
}

int16_t SaturateInt16(double value) {
  return static_cast<int16_t>(std::clamp(std::lround(value), long{std::numeric_limits<int16_t>::min()},
                                         long{std::numeric_limits<int16_t>::max()}));
}

// Needs an exact width, height and format, rows wide enough for width pixels, and a buffer
// covering stride * height bytes. A 640 x 576 DEPTH16 image needs a stride of at least 1280 and at
// least 737280 bytes.
bool IsImage(k4a_image_t image, k4a_image_format_t format, int width, int height, int bytesPerPixel) {
  return image != nullptr && image->format == format && image->width == width && image->height == height &&
         image->stride >= width * bytesPerPixel &&
         image->size >= static_cast<size_t>(image->stride) * static_cast<size_t>(height) && image->buffer != nullptr;
}

}  // namespace

}  // namespace Quillon::Platform::K4a

// Holds a copy of the calibration and ray tables that stay empty until a function first needs
// them; later calls reuse them.
struct _k4a_transformation_t {
  k4a_calibration_t calibration{};
  std::vector<float> depthRays;        // per depth pixel centre
  std::vector<float> colorRays;        // per colour pixel centre
  std::vector<float> depthCornerRays;  // per depth pixel corner, (width + 1) x (height + 1)

  // Starting from 0, 0 puts the rays at integer coordinates, which these tables treat as pixel
  // centres.
  const std::vector<float>& Rays(k4a_calibration_type_t type) {
    const auto& camera = *Quillon::Platform::K4a::CameraOf(calibration, type);
    // Any type other than depth is served from the colour table; the callers here pass only depth
    // or colour.
    auto& table = type == K4A_CALIBRATION_TYPE_DEPTH ? depthRays : colorRays;
    // An empty table means it has not been computed yet; the callers reject a zero width before
    // they get here.
    if (table.empty()) {
      table = Quillon::Platform::K4a::RayTable(camera, 0, 0, camera.resolution_width, camera.resolution_height);
    }
    return table;
  }
};

using Quillon::Platform::K4a::CameraOf;
using Quillon::Platform::K4a::IsImage;
using Quillon::Platform::K4a::Point2;
using Quillon::Platform::K4a::Point3;
using Quillon::Platform::K4a::Project;
using Quillon::Platform::K4a::RayTable;
using Quillon::Platform::K4a::SaturateInt16;
using Quillon::Platform::K4a::Transform;

// Fails only on null or when neither camera has a positive width. One camera may be off; each
// function checks the width it needs. The calibration is copied, so the caller's struct need not
// outlive the handle.
k4a_transformation_t k4a_transformation_create(const k4a_calibration_t* calibration) {
  if (calibration == nullptr) return nullptr;
  const auto& depth = calibration->depth_camera_calibration;
  const auto& color = calibration->color_camera_calibration;
  if (depth.resolution_width <= 0 && color.resolution_width <= 0) return nullptr;
  auto* transformation = new _k4a_transformation_t;
  transformation->calibration = *calibration;
  return transformation;
}

void k4a_transformation_destroy(k4a_transformation_t transformation_handle) { delete transformation_handle; }

k4a_result_t k4a_transformation_depth_image_to_point_cloud(k4a_transformation_t transformation_handle,
                                                           k4a_image_t depth_image, k4a_calibration_type_t camera,
                                                           k4a_image_t xyz_image) {
  if (transformation_handle == nullptr ||
      (camera != K4A_CALIBRATION_TYPE_DEPTH && camera != K4A_CALIBRATION_TYPE_COLOR)) {
    return K4A_RESULT_FAILED;
  }
  const auto& lens = *CameraOf(transformation_handle->calibration, camera);
  const int width = lens.resolution_width;
  const int height = lens.resolution_height;
  // Both images must match the chosen camera's resolution, so with COLOR the depth image must
  // already be in colour-camera geometry, such as the output of
  // k4a_transformation_depth_image_to_color_camera.
  if (width <= 0 || !IsImage(depth_image, K4A_IMAGE_FORMAT_DEPTH16, width, height, 2) ||
      !IsImage(xyz_image, K4A_IMAGE_FORMAT_CUSTOM, width, height, 6)) {
    return K4A_RESULT_FAILED;
  }
  const std::vector<float>& rays = transformation_handle->Rays(camera);
  for (int y = 0; y < height; ++y) {
    const uint8_t* depthRow = depth_image->buffer + static_cast<size_t>(y) * depth_image->stride;
    uint8_t* xyzRow = xyz_image->buffer + static_cast<size_t>(y) * xyz_image->stride;
    for (int x = 0; x < width; ++x) {
      uint16_t z = 0;
      // Both memcpy calls read and write 16-bit values without assuming that the buffer or stride
      // is aligned.
      std::memcpy(&z, depthRow + 2 * x, 2);
      const float* ray = &rays[2 * (static_cast<size_t>(y) * width + x)];
      int16_t point[3] = {0, 0, 0};
      // A zero depth or a pixel with no ray gives (0, 0, 0). With ray (0.25, -0.1) and z = 1000,
      // the point is (250, -100, 1000). A depth above 32767 saturates in all three coordinates.
      if (z != 0 && !std::isnan(ray[0])) {
        point[0] = SaturateInt16(static_cast<double>(ray[0]) * z);
        point[1] = SaturateInt16(static_cast<double>(ray[1]) * z);
        point[2] = SaturateInt16(z);
      }
      std::memcpy(xyzRow + 6 * x, point, 6);
    }
  }
  return K4A_RESULT_SUCCEEDED;
}

// Renders the depth image into the colour camera: each written value is the depth of a depth
// pixel's centre in the colour camera frame, and 0 marks colour pixels that no depth pixel covers.
k4a_result_t k4a_transformation_depth_image_to_color_camera(k4a_transformation_t transformation_handle,
                                                            k4a_image_t depth_image,
                                                            k4a_image_t transformed_depth_image) {
  if (transformation_handle == nullptr) return K4A_RESULT_FAILED;
  const k4a_calibration_t& calibration = transformation_handle->calibration;
  const auto& depthLens = calibration.depth_camera_calibration;
  const auto& colorLens = calibration.color_camera_calibration;
  const int width = depthLens.resolution_width, height = depthLens.resolution_height;
  const int colorWidth = colorLens.resolution_width, colorHeight = colorLens.resolution_height;
  if (width <= 0 || colorWidth <= 0 || !IsImage(depth_image, K4A_IMAGE_FORMAT_DEPTH16, width, height, 2) ||
      !IsImage(transformed_depth_image, K4A_IMAGE_FORMAT_DEPTH16, colorWidth, colorHeight, 2)) {
    return K4A_RESULT_FAILED;
  }
  const std::vector<float>& rays = transformation_handle->Rays(K4A_CALIBRATION_TYPE_DEPTH);
  auto& corners = transformation_handle->depthCornerRays;
  // Corner rays start at -0.5, so entry (cx, cy) is the corner between pixels; pixel (x, y) uses
  // corners (x, y), (x + 1, y), (x, y + 1) and (x + 1, y + 1).
  if (corners.empty()) corners = RayTable(depthLens, -0.5, -0.5, width + 1, height + 1);
  const k4a_calibration_extrinsics_t& toColor =
      calibration.extrinsics[K4A_CALIBRATION_TYPE_DEPTH][K4A_CALIBRATION_TYPE_COLOR];

  // The output must start at 0 everywhere, because the z-buffer test below treats 0 as empty. Only
  // 2 * colorWidth bytes of each row are cleared, not the row padding.
  for (int v = 0; v < colorHeight; ++v) {
    std::memset(transformed_depth_image->buffer + static_cast<size_t>(v) * transformed_depth_image->stride, 0,
                2 * static_cast<size_t>(colorWidth));
  }
  // Each depth pixel covers the colour pixels whose centres lie inside the box around its four
  // projected corners; the nearest surface wins (z-buffer).
  constexpr double kLargestFootprint = 64;  // pixels: a footprint beyond this is a grazing surface
  for (int y = 0; y < height; ++y) {
    const uint8_t* depthRow = depth_image->buffer + static_cast<size_t>(y) * depth_image->stride;
    for (int x = 0; x < width; ++x) {
      uint16_t z = 0;
      std::memcpy(&z, depthRow + 2 * x, 2);
      const float* centre = &rays[2 * (static_cast<size_t>(y) * width + x)];
      if (z == 0 || std::isnan(centre[0])) continue;
      // The extreme seeds let the first projected corner set both the minimum and the maximum.
      double uMin = std::numeric_limits<double>::max(), vMin = uMin;
      double uMax = std::numeric_limits<double>::lowest(), vMax = uMax;
      bool seen = true;
      // Bit 0 of corner adds 1 to x and bit 1 adds 1 to y, so corner 3 is (x + 1, y + 1). The loop
      // stops at the first corner with no ray or no projection.
      for (int corner = 0; corner < 4 && seen; ++corner) {
        const int cx = x + (corner & 1), cy = y + (corner >> 1);
        const float* ray = &corners[2 * (static_cast<size_t>(cy) * (width + 1) + cx)];
        Point2 pixel;
        seen = !std::isnan(ray[0]) &&
               Project(colorLens,
                       Transform(toColor, {static_cast<double>(ray[0]) * z, static_cast<double>(ray[1]) * z,
                                           static_cast<double>(z)}),
                       pixel);
        uMin = std::min(uMin, pixel.x), uMax = std::max(uMax, pixel.x);
        vMin = std::min(vMin, pixel.y), vMax = std::max(vMax, pixel.y);
      }
      // The negated comparisons also reject NaN extents. A box 3.2 x 2.8 pixels wide passes; one
      // 70 pixels wide is skipped.
      if (!seen || !(uMax - uMin <= kLargestFootprint) || !(vMax - vMin <= kLargestFootprint)) continue;
      // A footprint wholly outside the image covers nothing; checked before its box becomes ints,
      // which a point projected far off the image would overflow.
      if (!(uMax >= 0 && vMax >= 0 && uMin <= colorWidth - 1 && vMin <= colorHeight - 1)) continue;
      const Point3 inColor = Transform(
          toColor, {static_cast<double>(centre[0]) * z, static_cast<double>(centre[1]) * z, static_cast<double>(z)});
      // Points on or behind the colour camera's plane are skipped, and so is a NaN depth.
      if (!(inColor.z > 0)) continue;
      const uint16_t colorZ = static_cast<uint16_t>(std::min(std::lround(inColor.z), 65535L));
      // Ceil of the minimum and floor of the maximum keep only pixel centres inside the box. For
      // uMin 10.3 and uMax 12.9, u runs 11 to 12. For uMin 10.6 and uMax 10.9, u0 is 11 and u1 is
      // 10, so no pixel is written.
      const int u0 = std::max(0, static_cast<int>(std::ceil(uMin))),
                u1 = std::min(colorWidth - 1, static_cast<int>(std::floor(uMax)));
      const int v0 = std::max(0, static_cast<int>(std::ceil(vMin))),
                v1 = std::min(colorHeight - 1, static_cast<int>(std::floor(vMax)));
      for (int v = v0; v <= v1; ++v) {
        uint8_t* row = transformed_depth_image->buffer + static_cast<size_t>(v) * transformed_depth_image->stride;
        for (int u = u0; u <= u1; ++u) {
          uint16_t held = 0;
          std::memcpy(&held, row + 2 * u, 2);
          // An empty pixel takes the value, otherwise only a nearer depth replaces the one held.
          if (held == 0 || colorZ < held) std::memcpy(row + 2 * u, &colorZ, 2);
        }
      }
    }
  }
  return K4A_RESULT_SUCCEEDED;
}

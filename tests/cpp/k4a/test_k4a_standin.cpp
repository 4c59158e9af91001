// The depth-camera stand-in (Platform/K4a): the raw calibration format and its decoder, the lens
// model's round trips, the transformations, the simulated cameras and their selection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/K4a/K4aHandles.hpp"
#include "Platform/K4a/K4abtHandles.hpp"
#include "Platform/K4a/RawCalibration.hpp"
#include "Platform/K4a/SimulatedCameras.hpp"
#include "kit/ErrorText.hpp"

namespace {

using namespace Quillon::Platform::K4a;
using Quillon::Corvane::TestKit::ErrorText;

// Decodes the shared raw text for one depth mode and colour resolution. The size passed is size()
// + 1, so the buffer includes the string's terminating zero byte. A failed decode is reported, but
// the value-initialised calibration is still returned.
k4a_calibration_t Decode(const std::string& raw, k4a_depth_mode_t depth, k4a_color_resolution_t color) {
  k4a_calibration_t calibration{};
  std::string text = raw;
  EXPECT_EQ(k4a_calibration_get_from_raw(text.data(), text.size() + 1, depth, color, &calibration),
            K4A_RESULT_SUCCEEDED);
  return calibration;
}

const std::string& SimulatedRaw() {
  // Encoded once on first use and then shared by every test that decodes.
  static const std::string raw = EncodeRawCalibration(SimulatedRawCalibration("000000000001"));
  return raw;
}

// X' = R X + t applied with the record's float extrinsics.
std::array<double, 3> Apply(const k4a_calibration_extrinsics_t& e, std::array<double, 3> x) {
  // The rotation is row-major: y[i] is row i of the 3 × 3 matrix times x, plus translation[i]. The
  // sums are taken in double.
  std::array<double, 3> y{};
  for (int i = 0; i < 3; ++i)
    y[i] = e.rotation[3 * i] * x[0] + e.rotation[3 * i + 1] * x[1] + e.rotation[3 * i + 2] * x[2] + e.translation[i];
  return y;
}

TEST(K4aRawCalibration, EachModeIsAWindowOfTheSensorScaled) {
  const RawCalibration raw = SimulatedRawCalibration("x");
  struct Case {
    k4a_depth_mode_t depth;
    int width, height;
    double x0, y0, scale;
  };
  // Each depth mode is a window of the 1024 × 1024 sensor, shifted by (x0, y0) and scaled by 0.5
  // when binned. NFOV unbinned is 640 × 576 centred, so x0 = (1024 - 640) / 2 = 192 and y0 = (1024
  // - 576) / 2 = 224. Binning then halves both the size and the shifted principal point.
  for (const Case& c : {Case{K4A_DEPTH_MODE_NFOV_2X2BINNED, 320, 288, 192, 224, 0.5},
                        Case{K4A_DEPTH_MODE_NFOV_UNBINNED, 640, 576, 192, 224, 1},
                        Case{K4A_DEPTH_MODE_WFOV_2X2BINNED, 512, 512, 0, 0, 0.5},
                        Case{K4A_DEPTH_MODE_WFOV_UNBINNED, 1024, 1024, 0, 0, 1}}) {
    const auto cal = Decode(SimulatedRaw(), c.depth, K4A_COLOR_RESOLUTION_OFF);
    const auto& d = cal.depth_camera_calibration;
    EXPECT_EQ(d.resolution_width, c.width);
    EXPECT_EQ(d.resolution_height, c.height);
    // Focal lengths are only scaled. The principal point is first moved into the window and then
    // scaled.
    EXPECT_FLOAT_EQ(d.intrinsics.parameters.param.fx, raw.depth.fx * c.scale);
    EXPECT_FLOAT_EQ(d.intrinsics.parameters.param.cx, (raw.depth.cx - c.x0) * c.scale);
    EXPECT_FLOAT_EQ(d.intrinsics.parameters.param.cy, (raw.depth.cy - c.y0) * c.scale);
    // Distortion coefficients are the same in every mode.
    EXPECT_FLOAT_EQ(d.intrinsics.parameters.param.k1, raw.depth.k[0]);
    // With colour off, the colour record stays empty and its width is 0.
    EXPECT_EQ(cal.color_camera_calibration.resolution_width, 0);
  }
  struct ColorCase {
    k4a_color_resolution_t resolution;
    int width, height;
  };
  for (const ColorCase& c : {ColorCase{K4A_COLOR_RESOLUTION_720P, 1280, 720},
                             {K4A_COLOR_RESOLUTION_1080P, 1920, 1080},
                             {K4A_COLOR_RESOLUTION_1440P, 2560, 1440},
                             {K4A_COLOR_RESOLUTION_1536P, 2048, 1536},
                             {K4A_COLOR_RESOLUTION_2160P, 3840, 2160},
                             {K4A_COLOR_RESOLUTION_3072P, 4096, 3072}}) {
    const auto cal = Decode(SimulatedRaw(), K4A_DEPTH_MODE_OFF, c.resolution);
    const auto& p = cal.color_camera_calibration.intrinsics.parameters.param;
    EXPECT_EQ(cal.color_camera_calibration.resolution_width, c.width);
    EXPECT_EQ(cal.color_camera_calibration.resolution_height, c.height);
    // Colour modes scale the 4096-wide sensor by width / 4096. The 4:3 modes keep the full height,
    // while the 16:9 ones crop (3072 - 4096 × 9 / 16) / 2 = 384 rows from the top. For 720p, for
    // example, the scale is 0.3125 and cy is (cy - 384) × 0.3125.
    const double scale = c.width / 4096.0, y0 = (c.width * 3 == c.height * 4) ? 0 : 384;
    EXPECT_NEAR(p.fy, raw.color.fy * scale, 1e-3);
    EXPECT_NEAR(p.cy, (raw.color.cy - y0) * scale, 1e-3);
  }
}

TEST(K4aRawCalibration, ExtrinsicsChainBetweenEverySensorPair) {
  const auto cal = Decode(SimulatedRaw(), K4A_DEPTH_MODE_WFOV_2X2BINNED, K4A_COLOR_RESOLUTION_720P);
  const std::array<double, 3> point{123.0, -45.0, 987.0};
  // K4A_CALIBRATION_TYPE_NUM covers depth, colour, gyro and accelerometer, so all 16 ordered pairs
  // are checked, including each sensor paired with itself.
  for (int a = 0; a < K4A_CALIBRATION_TYPE_NUM; ++a) {
    for (int b = 0; b < K4A_CALIBRATION_TYPE_NUM; ++b) {
      // a -> b -> a comes back; a -> b equals a -> depth -> b.
      const auto there = Apply(cal.extrinsics[a][b], point);
      const auto back = Apply(cal.extrinsics[b][a], there);
      const auto viaDepth = Apply(cal.extrinsics[K4A_CALIBRATION_TYPE_DEPTH][b],
                                  Apply(cal.extrinsics[a][K4A_CALIBRATION_TYPE_DEPTH], point));
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(back[i], point[i], 1e-3) << a << " " << b;
        EXPECT_NEAR(viaDepth[i], there[i], 1e-3) << a << " " << b;
      }
    }
  }
  const auto& toColor = cal.extrinsics[K4A_CALIBRATION_TYPE_DEPTH][K4A_CALIBRATION_TYPE_COLOR];
  // This matches the colour translation in the raw text, the same value the malformed-text cases
  // replace with null.
  EXPECT_FLOAT_EQ(toColor.translation[0], -32.25f);
  // The colour camera's own extrinsics record must be the same depth-to-colour transform, compared
  // byte for byte.
  EXPECT_EQ(std::memcmp(&toColor, &cal.color_camera_calibration.extrinsics, sizeof toColor), 0);
}

TEST(K4aRawCalibration, RefusesMalformedTextNamingWhatIsWrong) {
  const std::string good = SimulatedRaw();
  // Edits the first occurrence of from in the encoded text. A search text that is absent is
  // reported, because the case would otherwise test the unmodified text.
  const auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // Number cases in the table: 99999999999999999999 is above the 64-bit unsigned range and counts
  // as no integer, just like 1e3. 1e999 already fails JSON parsing, while 1e38 is parsed and then
  // refused by the finite-number check.
  const std::vector<Case> cases = {
      {"not json", "the raw calibration is not JSON text"},
      {"[1, 2]", "the raw calibration is not a JSON object"},
      {replaced("\"corvane-depth-camera-calibration\"", "\"vendor\""), "format is not"},
      {replaced("\"version\":1", "\"version\":2"), "version is not 1"},
      {replaced("\"serial\":", "\"serials\":"), "serial is missing"},
      {replaced("\"width\":1024", "\"width\":512"), "depth.size is 512 x 1024, expected the sensor's 1024 x 1024"},
      {replaced("\"width\":1024", "\"width\":1e3"), "depth.width is not an integer"},
      {replaced("\"width\":1024", "\"width\":99999999999999999999"), "depth.width is not an integer"},
      {replaced("\"fx\":504.25", "\"fx\":1e999"), "not JSON text"},
      {replaced("\"fx\":504.25", "\"fx\":1e38"), "depth.fx is not a finite number"},
      {replaced("\"fx\":504.25", "\"fx\":-504.25"), "depth.fx and fy must be above 0"},
      {replaced("\"fx\":504.25", "\"fx\":\"504\""), "depth.fx is not a number"},
      {replaced("\"k\":[0.08", "\"k\":[0.08,0"), "depth.k is not a list of 6 numbers"},
      {replaced("\"translation\":[-32.25", "\"translation\":[null"), "color.translation[0] is not a finite number"},
      {replaced("\"metric_radius\":1.7", "\"metric_radius\":-1"), "depth.metric_radius must not be negative"},
      {replaced("\"gyro\":{\"rotation\":[1.0", "\"gyro\":{\"rotation\":[2.0"),
       "gyro.rotation is not a rotation matrix"},
      {replaced("\"accel\":", "\"accelerometer\":"), "accel is missing"},
  };
  for (const Case& c : cases) {
    const auto decoded = DecodeRawCalibration(c.text);
    EXPECT_FALSE(decoded.calibration) << c.text;
    EXPECT_NE(decoded.error.find(c.error), std::string::npos) << decoded.error << " / " << c.error;
    k4a_calibration_t calibration{};
    std::string text = c.text;
    // Each bad text must also fail through the C entry point, called here with text.size() and no
    // terminating zero.
    EXPECT_EQ(k4a_calibration_get_from_raw(text.data(), text.size(), K4A_DEPTH_MODE_NFOV_UNBINNED,
                                           K4A_COLOR_RESOLUTION_720P, &calibration),
              K4A_RESULT_FAILED);
  }
  // The text ends at the first zero byte; what follows is not read.
  std::string padded = good + std::string(1, '\0') + "garbage";
  EXPECT_TRUE(DecodeRawCalibration(padded).calibration);
  k4a_calibration_t calibration{};
  // An unknown mode: 7 is not a mode yet within the enumeration's range (a value past it is not
  // a value of the type at all).
  EXPECT_EQ(k4a_calibration_get_from_raw(padded.data(), padded.size(), static_cast<k4a_depth_mode_t>(7),
                                         K4A_COLOR_RESOLUTION_720P, &calibration),
            K4A_RESULT_FAILED);
}

TEST(K4aLensModel, PixelsAndPointsRoundTripInBothCameras) {
  const auto cal = Decode(SimulatedRaw(), K4A_DEPTH_MODE_WFOV_2X2BINNED, K4A_COLOR_RESOLUTION_720P);
  struct Case {
    k4a_calibration_type_t camera;
    float u, v, depth;
  };
  for (const Case& c : {Case{K4A_CALIBRATION_TYPE_DEPTH, 256, 256, 1000},
                        {K4A_CALIBRATION_TYPE_DEPTH, 3, 500, 750},
                        {K4A_CALIBRATION_TYPE_DEPTH, 500, 12, 3000},
                        {K4A_CALIBRATION_TYPE_COLOR, 640, 360, 1500},
                        {K4A_CALIBRATION_TYPE_COLOR, 10, 710, 900},
                        {K4A_CALIBRATION_TYPE_COLOR, 1270, 5, 2000}}) {
    // Pixels spread across each image, near corners included, are taken at different depths in
    // millimetres. Each becomes a point in its own camera whose z must equal the depth, then
    // projects back within 2e-3 pixels.
    k4a_float2_t pixel{};
    pixel.xy = {c.u, c.v};
    k4a_float3_t point{};
    int valid = 0;
    ASSERT_EQ(k4a_calibration_2d_to_3d(&cal, &pixel, c.depth, c.camera, c.camera, &point, &valid),
              K4A_RESULT_SUCCEEDED);
    ASSERT_EQ(valid, 1);
    EXPECT_FLOAT_EQ(point.xyz.z, c.depth);
    k4a_float2_t back{};
    ASSERT_EQ(k4a_calibration_3d_to_2d(&cal, &point, c.camera, c.camera, &back, &valid), K4A_RESULT_SUCCEEDED);
    EXPECT_EQ(valid, 1);
    EXPECT_NEAR(back.xy.x, c.u, 2e-3);
    EXPECT_NEAR(back.xy.y, c.v, 2e-3);
  }
  // Behind the camera: not valid.
  k4a_float3_t behind{};
  behind.xyz = {10, 10, -500};
  k4a_float2_t pixel{};
  // valid starts at 1, so the call itself must clear it.
  int valid = 1;
  ASSERT_EQ(
      k4a_calibration_3d_to_2d(&cal, &behind, K4A_CALIBRATION_TYPE_DEPTH, K4A_CALIBRATION_TYPE_DEPTH, &pixel, &valid),
      K4A_RESULT_SUCCEEDED);
  EXPECT_EQ(valid, 0);
  // Across cameras the point moves by the extrinsics, then projects.
  k4a_float3_t inDepth{};
  inDepth.xyz = {100, -50, 1200};
  k4a_float3_t inColor{};
  ASSERT_EQ(k4a_calibration_3d_to_3d(&cal, &inDepth, K4A_CALIBRATION_TYPE_DEPTH, K4A_CALIBRATION_TYPE_COLOR, &inColor),
            K4A_RESULT_SUCCEEDED);
  k4a_float2_t direct{}, viaColor{};
  // direct applies the depth-to-colour extrinsics inside the projection. viaColor moves the point
  // first and then projects within the colour camera, and the two pixels must agree.
  k4a_calibration_3d_to_2d(&cal, &inDepth, K4A_CALIBRATION_TYPE_DEPTH, K4A_CALIBRATION_TYPE_COLOR, &direct, &valid);
  k4a_calibration_3d_to_2d(&cal, &inColor, K4A_CALIBRATION_TYPE_COLOR, K4A_CALIBRATION_TYPE_COLOR, &viaColor, &valid);
  EXPECT_NEAR(direct.xy.x, viaColor.xy.x, 1e-3);
  EXPECT_NEAR(direct.xy.y, viaColor.xy.y, 1e-3);
  // A gyro target has no image to project onto, so the call fails rather than reporting the point
  // as invalid.
  EXPECT_EQ(
      k4a_calibration_3d_to_2d(&cal, &inDepth, K4A_CALIBRATION_TYPE_DEPTH, K4A_CALIBRATION_TYPE_GYRO, &direct, &valid),
      K4A_RESULT_FAILED);
}

// The middle half in each direction, from width / 4 up to 3 × width / 4, holds box and the rest
// holds plane, both in millimetres. A stride of 0 lets k4a_image_create derive the row size.
k4a::image DepthImage(int width, int height, uint16_t plane, uint16_t box) {
  k4a::image image;
  EXPECT_EQ(k4a_image_create(K4A_IMAGE_FORMAT_DEPTH16, width, height, 0, image.out()), K4A_RESULT_SUCCEEDED);
  auto* samples = reinterpret_cast<uint16_t*>(k4a_image_get_buffer(image.get()));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      samples[y * width + x] =
          (x >= width / 4 && x < 3 * width / 4 && y >= height / 4 && y < 3 * height / 4) ? box : plane;
  return image;
}

TEST(K4aTransformation, PointCloudHoldsEachPixelsPointInMillimetres) {
  const auto cal = Decode(SimulatedRaw(), K4A_DEPTH_MODE_NFOV_2X2BINNED, K4A_COLOR_RESOLUTION_720P);
  const k4a::transformation transformation(k4a_transformation_create(&cal));
  ASSERT_TRUE(transformation);
  k4a::image depth = DepthImage(320, 288, 2000, 1000);
  reinterpret_cast<uint16_t*>(k4a_image_get_buffer(depth.get()))[0] = 0;  // no depth there
  k4a::image cloud;
  // The point cloud holds three int16 values per pixel (x, y, z), hence a stride of 6 × 320 bytes.
  ASSERT_EQ(k4a_image_create(K4A_IMAGE_FORMAT_CUSTOM, 320, 288, 6 * 320, cloud.out()), K4A_RESULT_SUCCEEDED);
  ASSERT_EQ(k4a_transformation_depth_image_to_point_cloud(transformation.get(), depth.get(), K4A_CALIBRATION_TYPE_DEPTH,
                                                          cloud.get()),
            K4A_RESULT_SUCCEEDED);
  const auto* xyz = reinterpret_cast<const int16_t*>(k4a_image_get_buffer(cloud.get()));
  // A pixel with depth 0 yields the point 0, 0, 0.
  EXPECT_EQ((std::vector<int16_t>{xyz[0], xyz[1], xyz[2]}), (std::vector<int16_t>{0, 0, 0}));
  // Each sampled pixel must match the lens model's own 2d_to_3d result within 0.51 mm, which
  // allows for rounding to int16. z must be copied exactly.
  for (const auto& [x, y] : {std::pair{160, 144}, {5, 7}, {300, 280}, {100, 200}}) {
    const uint16_t z = reinterpret_cast<const uint16_t*>(k4a_image_get_buffer(depth.get()))[y * 320 + x];
    k4a_float2_t pixel{};
    pixel.xy = {static_cast<float>(x), static_cast<float>(y)};
    k4a_float3_t point{};
    int valid = 0;
    k4a_calibration_2d_to_3d(&cal, &pixel, z, K4A_CALIBRATION_TYPE_DEPTH, K4A_CALIBRATION_TYPE_DEPTH, &point, &valid);
    const int16_t* got = xyz + 3 * (y * 320 + x);
    EXPECT_NEAR(got[0], point.xyz.x, 0.51) << x << "," << y;
    EXPECT_NEAR(got[1], point.xyz.y, 0.51) << x << "," << y;
    EXPECT_EQ(got[2], z);
  }
  // An output of another size is refused.
  k4a::image small;
  // A 100 × 100 output does not match the 320 × 288 depth image.
  k4a_image_create(K4A_IMAGE_FORMAT_CUSTOM, 100, 100, 600, small.out());
  EXPECT_EQ(k4a_transformation_depth_image_to_point_cloud(transformation.get(), depth.get(), K4A_CALIBRATION_TYPE_DEPTH,
                                                          small.get()),
            K4A_RESULT_FAILED);
}

TEST(K4aTransformation, DepthSeenFromTheColourCameraKeepsTheNearestSurface) {
  const auto cal = Decode(SimulatedRaw(), K4A_DEPTH_MODE_NFOV_UNBINNED, K4A_COLOR_RESOLUTION_720P);
  const k4a::transformation transformation(k4a_transformation_create(&cal));
  // NFOV unbinned depth at 640 × 576 is warped into the 1280 × 720 colour image.
  k4a::image depth = DepthImage(640, 576, 2000, 1000);
  k4a::image warped;
  ASSERT_EQ(k4a_image_create(K4A_IMAGE_FORMAT_DEPTH16, 1280, 720, 0, warped.out()), K4A_RESULT_SUCCEEDED);
  ASSERT_EQ(k4a_transformation_depth_image_to_color_camera(transformation.get(), depth.get(), warped.get()),
            K4A_RESULT_SUCCEEDED);
  const auto* out = reinterpret_cast<const uint16_t*>(k4a_image_get_buffer(warped.get()));
  // Where a depth pixel lands, the colour image holds that surface's depth in the colour camera.
  const auto expectAt = [&](float x, float y) {
    const uint16_t z = reinterpret_cast<const uint16_t*>(
        k4a_image_get_buffer(depth.get()))[static_cast<int>(y) * 640 + static_cast<int>(x)];
    k4a_float2_t pixel{};
    pixel.xy = {x, y};
    k4a_float3_t inColor{};
    k4a_float2_t at{};
    int valid = 0;
    k4a_calibration_2d_to_3d(&cal, &pixel, z, K4A_CALIBRATION_TYPE_DEPTH, K4A_CALIBRATION_TYPE_COLOR, &inColor, &valid);
    k4a_calibration_3d_to_2d(&cal, &inColor, K4A_CALIBRATION_TYPE_COLOR, K4A_CALIBRATION_TYPE_COLOR, &at, &valid);
    // The landing spot is rounded to the nearest colour pixel. The warped value there may differ
    // from the colour-frame depth by up to 8 mm.
    const int u = static_cast<int>(std::lround(at.xy.x)), v = static_cast<int>(std::lround(at.xy.y));
    ASSERT_TRUE(u >= 0 && u < 1280 && v >= 0 && v < 720);
    EXPECT_NEAR(out[v * 1280 + u], inColor.xyz.z, 8.0) << x << "," << y;
  };
  expectAt(320, 288);  // the box
  expectAt(200, 100);  // the plane
  expectAt(450, 500);
  // Every pixel inside the box's footprint is covered (no holes) and nearer than the plane.
  int covered = 0;
  // A 60 × 60 square around the colour image's centre (640, 360) must hold only values strictly
  // between 900 and 1100. That is the 1000 mm box, not the 2000 mm plane and not 0.
  for (int v = 330; v < 390; ++v)
    for (int u = 610; u < 670; ++u) covered += out[v * 1280 + u] > 900 && out[v * 1280 + u] < 1100;
  EXPECT_EQ(covered, 60 * 60);
}

// A depth image whose points land far off the colour image covers none of it; the box around such
// a footprint lies beyond what an int holds (UBSan flags the conversion otherwise). The colour lens
// takes any point here: no distortion, no radius limit, and the cameras differ by a translation only.
TEST(K4aTransformation, DepthProjectedFarOffTheColourImageCoversNothing) {
  auto cal = Decode(SimulatedRaw(), K4A_DEPTH_MODE_NFOV_2X2BINNED, K4A_COLOR_RESOLUTION_720P);
  auto& lens = cal.color_camera_calibration;
  // With distortion and the radius limit off and an identity rotation, only the per-case
  // translation moves the points.
  lens.metric_radius = 0;
  auto& p = lens.intrinsics.parameters.param;
  p.k1 = p.k2 = p.k3 = p.k4 = p.k5 = p.k6 = p.p1 = p.p2 = 0;
  auto& toColor = cal.extrinsics[K4A_CALIBRATION_TYPE_DEPTH][K4A_CALIBRATION_TYPE_COLOR];
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::memcpy(toColor.rotation, identity, sizeof identity);
  struct Case {
    float tx, ty;  // millimetres
    bool covers;
  };
  // A translation of 1e12 mm in x, y or both pushes every projected pixel far outside the image,
  // so only the zero translation covers any pixels.
  for (const Case& c : {Case{0, 0, true},
                        {1e12f, 0, false},
                        {-1e12f, 0, false},
                        {0, 1e12f, false},
                        {0, -1e12f, false},
                        {1e12f, 1e12f, false}}) {
    toColor.translation[0] = c.tx;
    toColor.translation[1] = c.ty;
    toColor.translation[2] = 0;
    // Created after the translation is set, so each case's transformation uses that case's
    // calibration.
    const k4a::transformation transformation(k4a_transformation_create(&cal));
    k4a::image depth = DepthImage(320, 288, 2000, 1000);
    k4a::image warped;
    ASSERT_EQ(k4a_image_create(K4A_IMAGE_FORMAT_DEPTH16, 1280, 720, 0, warped.out()), K4A_RESULT_SUCCEEDED);
    ASSERT_EQ(k4a_transformation_depth_image_to_color_camera(transformation.get(), depth.get(), warped.get()),
              K4A_RESULT_SUCCEEDED);
    const auto* out = reinterpret_cast<const uint16_t*>(k4a_image_get_buffer(warped.get()));
    int covered = 0;
    // A warped pixel of 0 is uncovered, and any nonzero value counts as covered.
    for (int i = 0; i < 1280 * 720; ++i) covered += out[i] != 0;
    EXPECT_EQ(covered > 0, c.covers) << c.tx << "," << c.ty << ": " << covered;
  }
}

// --- simulated cameras ---

std::shared_ptr<SimulatedCameras> Cameras(SimulatedCameraOptions options, size_t count = 1) {
  // Installs count cameras, all with the same options.
  return std::make_shared<SimulatedCameras>(std::vector<SimulatedCameraOptions>(count, options));
}

k4a_device_configuration_t Configuration(k4a_image_format_t format = K4A_IMAGE_FORMAT_COLOR_BGRA32,
                                         k4a_fps_t fps = K4A_FRAMES_PER_SECOND_15) {
  // The accepted baseline is 720p BGRA colour with WFOV 2 × 2 binned depth at 15 fps. The
  // lifecycle test derives its refused configurations from it.
  k4a_device_configuration_t configuration{};
  configuration.color_format = format;
  configuration.color_resolution = K4A_COLOR_RESOLUTION_720P;
  configuration.depth_mode = K4A_DEPTH_MODE_WFOV_2X2BINNED;
  configuration.camera_fps = fps;
  configuration.synchronized_images_only = true;
  return configuration;
}

TEST(K4aSimulatedCameras, WithoutASelectionThereIsNoDevice) {
  unsetenv(kCameraSelectionVariable);
  // Unsetting the variable alone is not enough, because the selection is cached. The reset makes
  // the next call read the variable again.
  ResetCameraSelectionForTesting();
  EXPECT_EQ(k4a_device_get_installed_count(), 0u);
  k4a_device_t device = nullptr;
  EXPECT_EQ(k4a_device_open(0, &device), K4A_RESULT_FAILED);
  EXPECT_EQ(device, nullptr);
}

TEST(K4aSimulatedCameras, TheVariableIsReadOnceAndABadOneFailsEveryCall) {
  setenv(kCameraSelectionVariable, "board:devices=2", 1);
  ResetCameraSelectionForTesting();
  EXPECT_EQ(k4a_device_get_installed_count(), 2u);
  setenv(kCameraSelectionVariable, "board:devices=3", 1);
  // No reset happened here, so the new value 3 is not seen.
  EXPECT_EQ(k4a_device_get_installed_count(), 2u);  // read once
  setenv(kCameraSelectionVariable, "sofa", 1);
  ResetCameraSelectionForTesting();
  EXPECT_EQ(ErrorText([] { k4a_device_get_installed_count(); }),
            "CORVANE_SIM_K4A: unknown simulated camera set-up 'sofa' (known: board)");
  k4a_device_t device = nullptr;
  EXPECT_EQ(ErrorText([&] { k4a_device_open(0, &device); }),
            "CORVANE_SIM_K4A: unknown simulated camera set-up 'sofa' (known: board)");
  // Leaves no selection behind for the tests that follow, since they share this process's
  // environment.
  unsetenv(kCameraSelectionVariable);
  ResetCameraSelectionForTesting();
}

TEST(K4aSimulatedCameras, SelectionTextsAndTheirRefusals) {
  // Lists separate values with +, the acceleration separates X, Y and Z with /, and fail takes
  // call names.
  const auto cameras = MakeCameraSetup(
      "board:color=bgra32,timeouts=2+5,failures=9,nocolor=3,imu_timeouts=1,"
      "fail=open+raw,plane=3000,box=800,temperature=-4.5,acc=1/-2.5/0");
  ASSERT_EQ(cameras->Count(), 1u);
  const SimulatedCameraOptions& o = cameras->At(0).Options();
  EXPECT_EQ(o.colorDelivery, ColorDelivery::Bgra32);
  EXPECT_EQ(o.captureTimeouts, (std::set<uint64_t>{2, 5}));
  EXPECT_EQ(o.captureFailures, (std::set<uint64_t>{9}));
  EXPECT_EQ(o.missingColor, (std::set<uint64_t>{3}));
  EXPECT_EQ(o.imuTimeouts, (std::set<uint64_t>{1}));
  EXPECT_EQ(o.failingCalls, (std::set<FailingCall>{FailingCall::Open, FailingCall::RawCalibration}));
  EXPECT_EQ(o.planeMm, 3000);
  EXPECT_EQ(o.boxMm, 800);
  EXPECT_EQ(o.temperature, -4.5f);
  EXPECT_EQ(o.acceleration, (std::array<float, 3>{1, -2.5f, 0}));
  // The serial is the device number counted from 1 and padded to twelve digits, so At(2) is device
  // 3.
  EXPECT_EQ(MakeCameraSetup("board:devices=3")->At(2).Options().serial, "000000000003");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"board:colour=bgra32", "simulated camera set-up 'board' has no option 'colour'"},
      {"board:devices=9", "option devices=9 is not a whole number from 1 to 8"},
      {"board:timeouts=2+x", "option timeouts=x is not a whole number"},
      {"board:timeouts=0", "option timeouts=0 is not a whole number from 1"},
      {"board:plane=70000", "option plane=70000 is not a whole number from 1 to 65535"},
      {"board:color=rgb", "option color=rgb is not bgra32 or mjpg"},
      {"board:acc=1/2", "option acc=1/2 is not X/Y/Z"},
      {"board:acc=1/2/inf", "option acc=inf is not a finite number"},
      {"board:fail=close", "option fail=close names no call"},
      {"board:plane", "option 'plane' is not key=value"},
  };
  for (const auto& [text, error] : refused) {
    const std::string got = ErrorText([&] { MakeCameraSetup(text); });
    // rfind(prefix, 0) == 0 checks that the message starts with the prefixed text. More text may
    // follow it.
    EXPECT_EQ(got.rfind("CORVANE_SIM_K4A: " + error, 0), 0u) << text << ": " << got;
  }
}

TEST(K4aSimulatedCameras, DeviceCallsFollowTheLifecycle) {
  // Two cameras with default options.
  const ScopedSimulatedCameras use(Cameras({}, 2));
  ASSERT_EQ(k4a_device_get_installed_count(), 2u);
  k4a::device device;
  ASSERT_EQ(k4a_device_open(1, device.out()), K4A_RESULT_SUCCEEDED);
  k4a_device_t again = nullptr;
  EXPECT_EQ(k4a_device_open(1, &again), K4A_RESULT_FAILED);  // already open
  // Index 2 is past the two installed cameras.
  EXPECT_EQ(k4a_device_open(2, &again), K4A_RESULT_FAILED);

  size_t size = 0;
  // A null buffer asks only for the size: 13 bytes, twelve digits plus the terminating zero.
  EXPECT_EQ(k4a_device_get_serialnum(device.get(), nullptr, &size), K4A_BUFFER_RESULT_TOO_SMALL);
  EXPECT_EQ(size, 13u);
  std::string serial(size, '\0');
  EXPECT_EQ(k4a_device_get_serialnum(device.get(), serial.data(), &size), K4A_BUFFER_RESULT_SUCCEEDED);
  EXPECT_STREQ(serial.c_str(), "000000000001");

  k4a::capture capture;
  EXPECT_EQ(k4a_device_get_capture(device.get(), capture.out(), 100), K4A_WAIT_RESULT_FAILED);  // not started
  EXPECT_EQ(k4a_device_start_imu(device.get()), K4A_RESULT_FAILED);                             // cameras first
  struct Refused {
    const char* what;
    k4a_device_configuration_t configuration;
  };
  auto bothOff = Configuration();
  bothOff.depth_mode = K4A_DEPTH_MODE_OFF;
  bothOff.color_resolution = K4A_COLOR_RESOLUTION_OFF;
  auto tooFast = Configuration(K4A_IMAGE_FORMAT_COLOR_BGRA32, K4A_FRAMES_PER_SECOND_30);
  tooFast.depth_mode = K4A_DEPTH_MODE_WFOV_UNBINNED;
  for (const Refused& r : {Refused{"both cameras off", bothOff}, Refused{"30 fps in WFOV unbinned", tooFast},
                           Refused{"NV12", Configuration(K4A_IMAGE_FORMAT_COLOR_NV12)},
                           Refused{"MJPG without the codec", Configuration(K4A_IMAGE_FORMAT_COLOR_MJPG)}}) {
    EXPECT_EQ(k4a_device_start_cameras(device.get(), &r.configuration), K4A_RESULT_FAILED) << r.what;
  }
  const auto configuration = Configuration();
  ASSERT_EQ(k4a_device_start_cameras(device.get(), &configuration), K4A_RESULT_SUCCEEDED);
  EXPECT_EQ(k4a_device_start_imu(device.get()), K4A_RESULT_SUCCEEDED);

  k4a_calibration_t calibration{};
  // Calibration can be requested for a mode other than the one started: NFOV unbinned depth is 640
  // wide, while the cameras run WFOV binned.
  ASSERT_EQ(
      k4a_device_get_calibration(device.get(), K4A_DEPTH_MODE_NFOV_UNBINNED, K4A_COLOR_RESOLUTION_1080P, &calibration),
      K4A_RESULT_SUCCEEDED);
  EXPECT_EQ(calibration.depth_camera_calibration.resolution_width, 640);
  size = 0;
  EXPECT_EQ(k4a_device_get_raw_calibration(device.get(), nullptr, &size), K4A_BUFFER_RESULT_TOO_SMALL);
  std::vector<uint8_t> raw(size);
  EXPECT_EQ(k4a_device_get_raw_calibration(device.get(), raw.data(), &size), K4A_BUFFER_RESULT_SUCCEEDED);
  // The raw calibration ends with its zero byte. Decoding the whole buffer, that byte included,
  // gives the device's serial.
  EXPECT_EQ(raw.back(), 0);
  EXPECT_EQ(DecodeRawCalibration(std::string(raw.begin(), raw.end())).calibration->serial, "000000000001");

  device.reset();  // closes: the camera can be opened again
  EXPECT_EQ(k4a_device_open(1, device.out()), K4A_RESULT_SUCCEEDED);
}

TEST(K4aSimulatedCameras, CapturesComeAtTheFrameRateWithTimeoutsAndFailuresOnRequest) {
  SimulatedCameraOptions options;
  options.captureTimeouts = {2};
  options.captureFailures = {5};
  options.missingColor = {3};
  options.missingDepth = {4};
  options.planeMm = 2500;
  options.boxMm = 900;
  const ScopedSimulatedCameras use(Cameras(options));
  k4a::device device;
  ASSERT_EQ(k4a_device_open(0, device.out()), K4A_RESULT_SUCCEEDED);
  const auto configuration = Configuration(K4A_IMAGE_FORMAT_COLOR_BGRA32, K4A_FRAMES_PER_SECOND_30);
  ASSERT_EQ(k4a_device_start_cameras(device.get(), &configuration), K4A_RESULT_SUCCEEDED);

  struct Expected {
    k4a_wait_result_t result;
    bool color, depth;
    uint64_t timestamp;
  };
  // Scripted numbers count get_capture calls from 1: call 2 times out, call 3 lacks colour, call 4
  // lacks depth and call 5 fails. Timeouts and failures do not advance the clock, so the delivered
  // captures are 1000000 + 33333 k µs for k = 0 .. 3 at 30 fps.
  const std::vector<Expected> expected = {
      {K4A_WAIT_RESULT_SUCCEEDED, true, true, 1000000},  {K4A_WAIT_RESULT_TIMEOUT, false, false, 0},
      {K4A_WAIT_RESULT_SUCCEEDED, false, true, 1033333}, {K4A_WAIT_RESULT_SUCCEEDED, true, false, 1066666},
      {K4A_WAIT_RESULT_FAILED, false, false, 0},         {K4A_WAIT_RESULT_SUCCEEDED, true, true, 1099999}};
  for (size_t n = 0; n < expected.size(); ++n) {
    k4a::capture capture;
    ASSERT_EQ(k4a_device_get_capture(device.get(), capture.out(), 0), expected[n].result) << n;
    const k4a::image color(k4a_capture_get_color_image(capture.get()));
    const k4a::image depth(k4a_capture_get_depth_image(capture.get()));
    EXPECT_EQ(static_cast<bool>(color), expected[n].color) << n;
    EXPECT_EQ(static_cast<bool>(depth), expected[n].depth) << n;
    if (depth) {
      EXPECT_EQ(k4a_image_get_device_timestamp_usec(depth.get()), expected[n].timestamp);
      ASSERT_EQ(k4a_image_get_format(depth.get()), K4A_IMAGE_FORMAT_DEPTH16);
      // WFOV 2 × 2 binned depth is 512 wide. Pixel (256, 256) lies inside the box, and pixel 0
      // lies on the plane.
      ASSERT_EQ(k4a_image_get_width_pixels(depth.get()), 512);
      const auto* samples = reinterpret_cast<const uint16_t*>(k4a_image_get_buffer(depth.get()));
      EXPECT_EQ(samples[0], 2500);
      EXPECT_EQ(samples[256 * 512 + 256], 900);
    }
    if (color) {
      EXPECT_EQ(k4a_image_get_format(color.get()), K4A_IMAGE_FORMAT_COLOR_BGRA32);
      // BGRA uses 4 bytes per pixel, so a 720p row is 5120 bytes and the image is 3686400 bytes.
      EXPECT_EQ(k4a_image_get_stride_bytes(color.get()), 4 * 1280);
      EXPECT_EQ(k4a_image_get_size(color.get()), 4u * 1280 * 720);
    }
  }
}

// A pop that fails takes the tracker's oldest capture with it: the queue never stays full of
// captures the tracker failed on, and the next pop gives the capture after it.
TEST(K4aScriptedTracker, AFailedPopTakesTheOldestCaptureOutOfTheQueue) {
  SimulatedCameraOptions options;
  options.bodies = SimulatedBodies({7});
  SimulatedTrackerOptions tracker;
  // Pop calls are counted from 1, so pops 1, 2, 3, 5 and 21 fail.
  tracker.popFailures = {1, 2, 3, 5, 21};
  const ScopedSimulatedCameras use(std::make_shared<SimulatedCameras>(std::vector{options}, tracker));
  k4a::device device;
  ASSERT_EQ(k4a_device_open(0, device.out()), K4A_RESULT_SUCCEEDED);
  const auto configuration = Configuration(K4A_IMAGE_FORMAT_COLOR_BGRA32, K4A_FRAMES_PER_SECOND_30);
  ASSERT_EQ(k4a_device_start_cameras(device.get(), &configuration), K4A_RESULT_SUCCEEDED);
  k4a_calibration_t calibration{};
  ASSERT_EQ(
      k4a_device_get_calibration(device.get(), configuration.depth_mode, configuration.color_resolution, &calibration),
      K4A_RESULT_SUCCEEDED);
  k4abt::tracker made;
  ASSERT_EQ(k4abt_tracker_create(&calibration, {}, made.out()), K4A_RESULT_SUCCEEDED);
  // Pops one result: the capture it carries (its pelvis lies at x = -600 + 20 c in capture c), -1
  // without one.
  const auto pop = [&made](k4a_wait_result_t expected) {
    k4abt::frame frame;
    EXPECT_EQ(k4abt_tracker_pop_result(made.get(), frame.out(), 0), expected);
    k4abt_skeleton_t skeleton{};
    if (!frame || k4abt_frame_get_body_skeleton(frame.get(), 0, &skeleton) != K4A_RESULT_SUCCEEDED) return -1.0;
    return (skeleton.joints[0].position.xyz.x + 600.0) / 20.0;
  };
  const auto enqueue = [&device, &made](int captures, k4a_wait_result_t expected) {
    for (int n = 0; n < captures; ++n) {
      k4a::capture capture;
      ASSERT_EQ(k4a_device_get_capture(device.get(), capture.out(), 0), K4A_WAIT_RESULT_SUCCEEDED);
      EXPECT_EQ(k4abt_tracker_enqueue_capture(made.get(), capture.get(), 0), expected);
    }
  };
  enqueue(16, K4A_WAIT_RESULT_SUCCEEDED);  // captures 0 to 15 fill the queue
  // The capture taken here is dropped, and the next get_capture yields capture 17.
  enqueue(1, K4A_WAIT_RESULT_TIMEOUT);     // capture 16: no room
  for (int n = 0; n < 3; ++n) pop(K4A_WAIT_RESULT_FAILED);
  enqueue(3, K4A_WAIT_RESULT_SUCCEEDED);  // room for captures 17 to 19
  enqueue(1, K4A_WAIT_RESULT_TIMEOUT);
  EXPECT_EQ(pop(K4A_WAIT_RESULT_SUCCEEDED), 3);  // captures 0 to 2 are gone
  EXPECT_EQ(pop(K4A_WAIT_RESULT_FAILED), -1);    // capture 4 goes with it
  // Pops 6 to 16 give captures 5 to 15, and pops 17 to 19 give captures 17 to 19. Capture 16 was
  // never queued.
  for (int c = 5; c < 16; ++c) EXPECT_EQ(pop(K4A_WAIT_RESULT_SUCCEEDED), c);
  for (int c = 17; c < 20; ++c) EXPECT_EQ(pop(K4A_WAIT_RESULT_SUCCEEDED), c);
  EXPECT_EQ(pop(K4A_WAIT_RESULT_TIMEOUT), -1);  // pop 20: nothing is left
  EXPECT_EQ(pop(K4A_WAIT_RESULT_FAILED), -1);   // pop 21 fails on an empty queue: nothing to take
  enqueue(1, K4A_WAIT_RESULT_SUCCEEDED);        // capture 21
  EXPECT_EQ(pop(K4A_WAIT_RESULT_SUCCEEDED), 21);
}

TEST(K4aSimulatedCameras, ImuSamplesAreScripted) {
  SimulatedCameraOptions options;
  options.acceleration = {0.0f, 1.0f, 0.0f};
  // The scripted numbers count the get_imu_sample calls made after start_imu: call 2 times out and
  // call 3 fails. The temperature defaults to 31.25.
  options.imuTimeouts = {2};
  options.imuFailures = {3};
  const ScopedSimulatedCameras use(Cameras(options));
  k4a::device device;
  ASSERT_EQ(k4a_device_open(0, device.out()), K4A_RESULT_SUCCEEDED);
  const auto configuration = Configuration();
  ASSERT_EQ(k4a_device_start_cameras(device.get(), &configuration), K4A_RESULT_SUCCEEDED);
  k4a_imu_sample_t sample{};
  EXPECT_EQ(k4a_device_get_imu_sample(device.get(), &sample, K4A_WAIT_INFINITE), K4A_WAIT_RESULT_FAILED);  // no IMU
  ASSERT_EQ(k4a_device_start_imu(device.get()), K4A_RESULT_SUCCEEDED);
  EXPECT_EQ(k4a_device_get_imu_sample(device.get(), &sample, K4A_WAIT_INFINITE), K4A_WAIT_RESULT_SUCCEEDED);
  EXPECT_EQ(sample.temperature, 31.25f);
  EXPECT_EQ(sample.acc_sample.xyz.y, 1.0f);
  EXPECT_EQ(k4a_device_get_imu_sample(device.get(), &sample, K4A_WAIT_INFINITE), K4A_WAIT_RESULT_TIMEOUT);
  EXPECT_EQ(k4a_device_get_imu_sample(device.get(), &sample, K4A_WAIT_INFINITE), K4A_WAIT_RESULT_FAILED);
  EXPECT_EQ(k4a_device_get_imu_sample(device.get(), &sample, K4A_WAIT_INFINITE), K4A_WAIT_RESULT_SUCCEEDED);
  EXPECT_EQ(sample.acc_timestamp_usec, 1001000u);
}

TEST(K4aSimulatedCameras, FailingCallsFailOnRequest) {
  struct Case {
    FailingCall call;
    const char* what;
  };
  for (const Case& c : {Case{FailingCall::Open, "open"},
                        {FailingCall::Serial, "serial"},
                        {FailingCall::StartCameras, "start"},
                        {FailingCall::StartImu, "imu"},
                        {FailingCall::Calibration, "calibration"},
                        {FailingCall::RawCalibration, "raw"}}) {
    SimulatedCameraOptions options;
    options.failingCalls = {c.call};
    const ScopedSimulatedCameras use(Cameras(options));
    k4a::device device;
    const bool opened = k4a_device_open(0, device.out()) == K4A_RESULT_SUCCEEDED;
    size_t size = 0;
    std::string serial(32, '\0');
    // The 32-byte buffer is large enough for the 13-byte serial.
    size = serial.size();
    auto configuration = Configuration();
    configuration.color_resolution = K4A_COLOR_RESOLUTION_OFF;  // nothing to draw
    const bool started = opened && k4a_device_start_cameras(device.get(), &configuration) == K4A_RESULT_SUCCEEDED;
    k4a_calibration_t calibration{};
    // results is indexed by FailingCall's numeric value, so it must follow the enumeration order
    // Open, Serial, StartCameras, StartImu, Calibration, RawCalibration. The raw calibration entry
    // is probed by its size query, where TOO_SMALL counts as success.
    const bool results[] = {
        opened,
        opened && k4a_device_get_serialnum(device.get(), serial.data(), &size) == K4A_BUFFER_RESULT_SUCCEEDED,
        started,
        started && k4a_device_start_imu(device.get()) == K4A_RESULT_SUCCEEDED,
        opened && k4a_device_get_calibration(device.get(), K4A_DEPTH_MODE_WFOV_2X2BINNED, K4A_COLOR_RESOLUTION_720P,
                                             &calibration) == K4A_RESULT_SUCCEEDED,
        opened && k4a_device_get_raw_calibration(device.get(), nullptr, &size) == K4A_BUFFER_RESULT_TOO_SMALL};
    for (int i = 0; i < 6; ++i) {
      // A failed open fails everything; a failed start keeps the IMU from starting.
      const bool expected = i != static_cast<int>(c.call) && c.call != FailingCall::Open &&
                            !(i == static_cast<int>(FailingCall::StartImu) && c.call == FailingCall::StartCameras);
      EXPECT_EQ(results[i], expected) << c.what << " " << i;
    }
  }
}

TEST(K4aImages, ReferencesAndBufferReleases) {
  // released counts calls of the release callback, which receives &released as its context.
  static int released = 0;
  released = 0;
  std::vector<uint8_t> memory(64 * 4);
  k4a_image_t image = nullptr;
  ASSERT_EQ(k4a_image_create_from_buffer(
                K4A_IMAGE_FORMAT_COLOR_BGRA32, 8, 8, 32, memory.data(), memory.size(),
                [](void*, void* context) { ++*static_cast<int*>(context); }, &released, &image),
            K4A_RESULT_SUCCEEDED);
  k4a_image_t tooShort = nullptr;
  // An 8 × 9 image with 32-byte rows needs 288 bytes, but the buffer holds 256, so it is refused.
  EXPECT_EQ(k4a_image_create_from_buffer(K4A_IMAGE_FORMAT_COLOR_BGRA32, 8, 9, 32, memory.data(), memory.size(), nullptr,
                                         nullptr, &tooShort),
            K4A_RESULT_FAILED);
  k4a_capture_t capture = nullptr;
  ASSERT_EQ(k4a_capture_create(&capture), K4A_RESULT_SUCCEEDED);
  k4a_capture_set_color_image(capture, image);
  k4a_image_release(image);  // the capture holds it
  k4a_image_t got = k4a_capture_get_color_image(capture);
  EXPECT_EQ(got, image);
  EXPECT_EQ(k4a_capture_get_depth_image(capture), nullptr);
  k4a_capture_release(capture);
  EXPECT_EQ(released, 0);  // `got` still holds it
  EXPECT_EQ(k4a_image_get_buffer(got), memory.data());
  k4a_image_release(got);
  // Releasing the last reference calls the callback exactly once.
  EXPECT_EQ(released, 1);

  k4a_image_t refused = nullptr;
  EXPECT_EQ(k4a_image_create(K4A_IMAGE_FORMAT_COLOR_MJPG, 8, 8, 0, &refused), K4A_RESULT_FAILED);
  EXPECT_EQ(k4a_image_create(K4A_IMAGE_FORMAT_DEPTH16, 8, 8, 15, &refused), K4A_RESULT_FAILED);  // stride < row
  // The 100000 × 100000 depth image, 2 × 10^10 bytes, is refused.
  EXPECT_EQ(k4a_image_create(K4A_IMAGE_FORMAT_DEPTH16, 100000, 100000, 0, &refused), K4A_RESULT_FAILED);
  // Every failed creation leaves the output handle null.
  EXPECT_EQ(refused, nullptr);
}

}  // namespace

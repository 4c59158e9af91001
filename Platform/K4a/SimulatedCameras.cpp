/*
 * Produces synthetic camera devices that film a marker board, and chooses which set of them the
 * process sees. A camera's StartCameras checks the configuration, turns the raw calibration text
 * into a per-mode calibration and renders fixed frames once: a colour image of the board,
 * ray-traced through the colour lens with 3 x 3 samples per pixel, and a depth image of a plane
 * with a raised central box. NextCapture and NextImuSample then wrap those frames or constant
 * samples with evenly spaced timestamps, and the option sets inject failures, timeouts and missing
 * images by 1-based request number. One mutex guards each camera's state, and a second, separate
 * mutex guards the shared scene codec. Nested scopes override which cameras are current; otherwise
 * an environment variable is parsed once, on first use, by MakeCameraSetup.
 */
#include "Platform/K4a/SimulatedCameras.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <utility>

#include "Platform/K4a/CameraModel.hpp"
#include "Platform/K4a/K4aObjects.hpp"
#include "Platform/SimulationOptions.hpp"

namespace Quillon::Platform::K4a {

namespace {

using Matrix3 = std::array<double, 9>;

// Row-major 3 x 3 product c = a b: c[3i + j] sums row i of a times column j of b, so b acts on a
// vector first.
Matrix3 Multiply(const Matrix3& a, const Matrix3& b) {
  Matrix3 c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) c[3 * i + j] += a[3 * i + k] * b[3 * k + j];
  return c;
}

// Right-handed rotation about x, row-major; e.g. RotationX(90) takes (0, 1, 0) to (0, 0, 1).
Matrix3 RotationX(double degrees) {
  const double a = degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  return {1, 0, 0, 0, c, -s, 0, s, c};
}
Matrix3 RotationY(double degrees) {
  const double a = degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  return {c, 0, s, 0, 1, 0, -s, 0, c};
}
Matrix3 RotationZ(double degrees) {
  const double a = degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  return {c, -s, 0, s, c, 0, 0, 0, 1};
}

// Function-local statics are built on first use; Codec() is only touched with CodecMutex() held,
// by SetSceneCodec and GetSceneCodec.
std::mutex& CodecMutex() {
  static std::mutex mutex;
  return mutex;
}
SceneCodec& Codec() {
  static SceneCodec codec;
  return codec;
}

}  // namespace

// Four 120 mm markers centred at (+-80, +-80) mm leave a 40 mm gap between neighbours; e.g. the
// first, centred at (-80, 80), has corners (-140, 140), (-20, 140), (-20, 20), (-140, 20):
// top-left, top-right, bottom-right, bottom-left with y up.
SimulatedBoard DefaultSimulatedBoard() {
  SimulatedBoard board;
  board.dictionary = 0;
  board.markerLength = 120.0f;
  board.ids = {1, 2, 3, 4};
  const float half = board.markerLength / 2;
  for (const auto& [cx, cy] : {std::pair{-80.0f, 80.0f}, {80.0f, 80.0f}, {-80.0f, -80.0f}, {80.0f, -80.0f}}) {
    board.corners.push_back(
        {{{cx - half, cy + half, 0}, {cx + half, cy + half, 0}, {cx + half, cy - half, 0}, {cx - half, cy - half, 0}}});
  }
  // The board faces the camera (its y axis up in the image, its z axis towards the camera), tilted.
  const Matrix3 facing{1, 0, 0, 0, -1, 0, 0, 0, -1};
  // facing acts on board points first, then the y tilt, then the x tilt; the pose is relative to
  // the depth camera, whose frame BoardPainter maps on into the colour camera, 1100 mm in front.
  board.rotation = Multiply(Multiply(RotationX(10), RotationY(-15)), facing);
  board.translation = {40, -30, 1100};
  return board;
}

// Fixed lens values at the native sensor sizes; the gyro and accelerometer keep the identity
// rotation, and only their translations are set.
RawCalibration SimulatedRawCalibration(const std::string& serial) {
  RawCalibration raw;
  raw.serial = serial;
  raw.depth.width = kDepthSensorWidth;
  raw.depth.height = kDepthSensorHeight;
  raw.depth.fx = 504.25;
  raw.depth.fy = 504.75;
  raw.depth.cx = 515.25;
  raw.depth.cy = 508.5;
  raw.depth.k = {0.08, -0.02, 0.0, 0.0, 0.0, 0.0};
  raw.depth.p1 = 0.0004;
  raw.depth.p2 = -0.0002;
  raw.depth.metricRadius = 1.7;
  raw.color.width = kColorSensorWidth;
  raw.color.height = kColorSensorHeight;
  raw.color.fx = 1940.0;
  raw.color.fy = 1939.5;
  raw.color.cx = 2045.25;
  raw.color.cy = 1550.75;
  raw.color.k = {0.075, -0.06, 0.015, 0.0, 0.0, 0.0};
  raw.color.p1 = 0.0006;
  raw.color.p2 = -0.0003;
  raw.color.metricRadius = 1.5;
  // RotationX(6) acts first, so the colour camera is mostly pitched 6 degrees against the depth
  // camera, with small y and z turns after.
  raw.colorFromDepth.rotation = Multiply(Multiply(RotationZ(0.2), RotationY(-0.4)), RotationX(6));
  raw.colorFromDepth.translation = {-32.25, -2.0, 3.875};
  raw.gyroFromDepth.translation = {-50.5, 3.25, -1.0};
  raw.accelFromDepth.translation = {-51.0, 0.5, 0.25};
  return raw;
}

// Replaces the shared codec under the lock; GetSceneCodec returns a copy, so callers use it
// without holding the lock.
void SetSceneCodec(SceneCodec codec) {
  std::lock_guard lock(CodecMutex());
  Codec() = std::move(codec);
}

SceneCodec GetSceneCodec() {
  std::lock_guard lock(CodecMutex());
  return Codec();
}

// --- one camera ---------------------------------------------------------------------------------

struct SimulatedCamera::Stream {
  // Cleared after MJPG encoding in StartCameras, so then only jpeg holds the colour frame.
  std::vector<uint8_t> bgra;  // colour, BGRA32
  std::vector<uint8_t> jpeg;  // colour, MJPG (when delivered so)
  k4a_image_format_t colorFormat = K4A_IMAGE_FORMAT_COLOR_BGRA32;
  int colorWidth = 0, colorHeight = 0;
  std::vector<uint16_t> depth;
  int depthWidth = 0, depthHeight = 0;
  // Spacing of capture timestamps, set from the frame rate.
  uint64_t periodUsec = 0;
};

namespace {

// Grey level of the scene seen along a colour-camera ray: the board (white, markers from their
// cells) where the ray meets it, else the background.
class BoardPainter {
 public:
  // Composes the board pose with the depth-to-colour extrinsics into one board-to-colour
  // transform, then records each marker's box from its opposite corners 0 and 2 and grows the
  // union of those boxes by board.margin; markers pair ids with corners up to the shorter list.
  BoardPainter(const SimulatedBoard& board, const k4a_calibration_t& calibration, const SceneCodec& codec)
      : board_(board) {
    // Board into the colour camera: Rdc * (Rbd B + tbd) + tdc.
    const auto& e = calibration.extrinsics[K4A_CALIBRATION_TYPE_DEPTH][K4A_CALIBRATION_TYPE_COLOR];
    Matrix3 depthToColor{};
    for (int i = 0; i < 9; ++i) depthToColor[i] = e.rotation[i];
    rotation_ = Multiply(depthToColor, board.rotation);
    for (int i = 0; i < 3; ++i) {
      translation_[i] = e.translation[i];
      for (int k = 0; k < 3; ++k) translation_[i] += depthToColor[3 * i + k] * board.translation[k];
    }
    for (size_t m = 0; m < board.ids.size() && m < board.corners.size(); ++m) {
      Marker marker;
      marker.x0 = board.corners[m][0][0];
      marker.y0 = board.corners[m][0][1];
      marker.x1 = board.corners[m][2][0];
      marker.y1 = board.corners[m][2][1];
      if (codec.markerCells) marker.cells = codec.markerCells(board.dictionary, board.ids[m]);
      // The cell list must be a square; e.g. 36 cells give side 6, while 35 round to side 6 too,
      // fail the 6 x 6 check and fall back to one black cell.
      marker.side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(marker.cells.size()))));
      if (marker.side * marker.side != static_cast<int>(marker.cells.size()) || marker.side == 0) {
        marker.cells.assign(1, 0);  // no cells: a black square
        marker.side = 1;
      }
      boardMinX_ = std::min({boardMinX_, marker.x0, marker.x1});
      boardMaxX_ = std::max({boardMaxX_, marker.x0, marker.x1});
      boardMinY_ = std::min({boardMinY_, marker.y0, marker.y1});
      boardMaxY_ = std::max({boardMaxY_, marker.y0, marker.y1});
      markers_.push_back(std::move(marker));
    }
    boardMinX_ -= board.margin, boardMaxX_ += board.margin;
    boardMinY_ -= board.margin, boardMaxY_ += board.margin;
  }

  // The board's outline in the colour camera's frame (for the pixel box to paint).
  std::vector<Point3> Outline() const {
    std::vector<Point3> outline;
    if (markers_.empty()) return outline;
    // Samples 17 evenly spaced points along each of the four edges of the padded board box, mapped
    // into the colour frame; PaintColor only needs their spread, so repeated corners do no harm,
    // and with no markers the list is empty.
    constexpr int kSteps = 16;
    for (int i = 0; i <= kSteps; ++i) {
      const double t = static_cast<double>(i) / kSteps;
      const double x = boardMinX_ + t * (boardMaxX_ - boardMinX_), y = boardMinY_ + t * (boardMaxY_ - boardMinY_);
      for (const auto& [bx, by] : {std::pair{x, boardMinY_}, {x, boardMaxY_}, {boardMinX_, y}, {boardMaxX_, y}}) {
        outline.push_back(ToColor(bx, by));
      }
    }
    return outline;
  }

  // Grey level (0..255) along the ray (x, y, 1), or -1 when the ray misses the board.
  int Shade(double x, double y) const {
    // The board plane B.z = 0: n . (s d - t) = 0 with n the board's z axis in colour coordinates.
    const double nx = rotation_[2], ny = rotation_[5], nz = rotation_[8];
    // The ray is d = (x, y, 1) in colour coordinates, and the board normal n is the third column
    // of rotation_; s = (n . t) / (n . d) is how far along d the plane lies.
    const double along = nx * x + ny * y + nz;
    // A ray parallel to the board never meets it.
    if (std::fabs(along) < 1e-9) return -1;
    const double s = (nx * translation_[0] + ny * translation_[1] + nz * translation_[2]) / along;
    // The plane lies behind the camera along this ray.
    if (s <= 0) return -1;
    const double px = s * x - translation_[0], py = s * y - translation_[1], pz = s - translation_[2];
    // Board coordinates are the transpose of rotation_ applied to p = s d - t, which inverts the
    // board-to-colour transform.
    const double bx = rotation_[0] * px + rotation_[3] * py + rotation_[6] * pz;
    const double by = rotation_[1] * px + rotation_[4] * py + rotation_[7] * pz;
    // Outside the padded box the ray shows background.
    if (bx < boardMinX_ || bx > boardMaxX_ || by < boardMinY_ || by > boardMaxY_) return -1;
    for (const Marker& m : markers_) {
      // u runs from x0 to x1 and v downwards from the top edge y0; e.g. the first default marker
      // at bx = -80, by = 80 gives u = v = 0.5, and with side 6 that is column 3, row 3.
      const double u = (bx - m.x0) / (m.x1 - m.x0), v = (m.y0 - by) / (m.y0 - m.y1);
      if (u < 0 || u >= 1 || v < 0 || v >= 1) continue;
      const int col = std::min(m.side - 1, static_cast<int>(u * m.side));
      const int row = std::min(m.side - 1, static_cast<int>(v * m.side));
      // Cells are row-major from the marker's top-left corner, and their values are used directly
      // as grey levels.
      return m.cells[static_cast<size_t>(row) * m.side + col];
    }
    // On the board but on no marker: white.
    return 255;
  }

 private:
  struct Marker {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<uint8_t> cells;
    int side = 0;
  };

  // A board point (bx, by, 0) in colour coordinates: only the first two columns of rotation_ are
  // needed.
  Point3 ToColor(double bx, double by) const {
    return {rotation_[0] * bx + rotation_[1] * by + translation_[0],
            rotation_[3] * bx + rotation_[4] * by + translation_[1],
            rotation_[6] * bx + rotation_[7] * by + translation_[2]};
  }

  const SimulatedBoard& board_;
  Matrix3 rotation_{};
  std::array<double, 3> translation_{};
  std::vector<Marker> markers_;
  // Extreme start values, so the first marker sets the box.
  double boardMinX_ = 1e300, boardMaxX_ = -1e300, boardMinY_ = 1e300, boardMaxY_ = -1e300;
};

// Left-to-right gradient from 96 up to just under 160; e.g. width 1280, x 640 gives 128;
// max(width, 1) avoids dividing by zero.
uint8_t BackgroundGrey(int x, int width) { return static_cast<uint8_t>(96 + (64 * x) / std::max(width, 1)); }

// Paints the background gradient everywhere, with alpha 255 from the fill, then ray-traces only
// the pixel box that the board's projected outline spans, padded by two pixels and clipped to the
// image.
void PaintColor(std::vector<uint8_t>& bgra, const k4a_calibration_t& calibration, const SimulatedBoard& board,
                const SceneCodec& codec) {
  const auto& camera = calibration.color_camera_calibration;
  const int width = camera.resolution_width, height = camera.resolution_height;
  bgra.assign(4 * static_cast<size_t>(width) * height, 255);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* pixel = &bgra[4 * (static_cast<size_t>(y) * width + x)];
      pixel[0] = pixel[1] = pixel[2] = BackgroundGrey(x, width);
    }
  }
  const BoardPainter painter(board, calibration, codec);
  // Start values that stay inverted when no outline point projects, so the box loops below run
  // empty for any image wider and taller than three pixels.
  double uMin = width, uMax = -1, vMin = height, vMax = -1;
  for (const Point3& point : painter.Outline()) {
    Point2 pixel;
    // Points on or behind the camera plane cannot be projected; the negated test also skips NaN.
    if (!(point.z > 0)) continue;
    Project(camera, point, pixel);
    uMin = std::min(uMin, pixel.x), uMax = std::max(uMax, pixel.x);
    vMin = std::min(vMin, pixel.y), vMax = std::max(vMax, pixel.y);
  }
  const int x0 = std::max(0, static_cast<int>(uMin) - 2), x1 = std::min(width - 1, static_cast<int>(uMax) + 2);
  const int y0 = std::max(0, static_cast<int>(vMin) - 2), y1 = std::min(height - 1, static_cast<int>(vMax) + 2);
  // 3 x 3 samples per pixel: edges get intermediate greys, as a lens gives them.
  constexpr int kSamples = 3;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const int background = BackgroundGrey(x, width);
      int sum = 0;
      for (int j = 0; j < kSamples; ++j) {
        for (int i = 0; i < kSamples; ++i) {
          Point2 ray;
          // Sample offsets are -1/3, 0 and +1/3 of a pixel around the pixel centre.
          const Point2 at{x + (i + 0.5) / kSamples - 0.5, y + (j + 0.5) / kSamples - 0.5};
          // A sample whose pixel cannot be unprojected, or whose ray misses the board, shows the
          // background.
          const int shade = Unproject(camera, at, ray) ? painter.Shade(ray.x, ray.y) : -1;
          sum += shade < 0 ? background : shade;
        }
      }
      uint8_t* pixel = &bgra[4 * (static_cast<size_t>(y) * width + x)];
      // Rounded mean of the nine samples: adding 4 before dividing by 9.
      pixel[0] = pixel[1] = pixel[2] = static_cast<uint8_t>((sum + kSamples * kSamples / 2) / (kSamples * kSamples));
    }
  }
}

}  // namespace

// An empty raw text in the options means the default calibration for this serial, encoded once
// here.
SimulatedCamera::SimulatedCamera(SimulatedCameraOptions options)
    : options_(std::move(options)),
      raw_(options_.rawCalibration.empty() ? EncodeRawCalibration(SimulatedRawCalibration(options_.serial))
                                           : options_.rawCalibration) {}

SimulatedCamera::~SimulatedCamera() = default;

bool SimulatedCamera::Open() {
  std::lock_guard lock(mutex_);
  // A second Open is refused like an injected failure.
  if (open_ || options_.failingCalls.count(FailingCall::Open)) return false;
  open_ = true;
  // Request counters restart, so the request numbers in the failure, timeout and missing-image
  // sets count from 1 again after each Open.
  captureRequests_ = capturesDelivered_ = imuRequests_ = imuDelivered_ = 0;
  return true;
}

void SimulatedCamera::Close() {
  std::lock_guard lock(mutex_);
  // Closing also stops the cameras and the IMU and drops the rendered frames.
  open_ = camerasRunning_ = imuRunning_ = false;
  stream_.reset();
}

bool SimulatedCamera::Serial(std::string& serial) {
  std::lock_guard lock(mutex_);
  if (!open_ || options_.failingCalls.count(FailingCall::Serial)) return false;
  serial = options_.serial;
  return true;
}

bool SimulatedCamera::StartCameras(const k4a_device_configuration_t& configuration) {
  std::lock_guard lock(mutex_);
  // The range checks below rely on the order of the mode, resolution and frame-rate enumerators.
  if (!open_ || camerasRunning_ || options_.failingCalls.count(FailingCall::StartCameras)) return false;
  const auto depthMode = configuration.depth_mode;
  const auto resolution = configuration.color_resolution;
  if (depthMode < K4A_DEPTH_MODE_OFF || depthMode > K4A_DEPTH_MODE_WFOV_UNBINNED) return false;
  if (resolution < K4A_COLOR_RESOLUTION_OFF || resolution > K4A_COLOR_RESOLUTION_3072P) return false;
  if (configuration.camera_fps < K4A_FRAMES_PER_SECOND_5 || configuration.camera_fps > K4A_FRAMES_PER_SECOND_30) {
    return false;
  }
  // At least one of the two cameras must be on.
  if (depthMode == K4A_DEPTH_MODE_OFF && resolution == K4A_COLOR_RESOLUTION_OFF) return false;
  // The camera cannot run its largest modes at 30 frames per second.
  if (configuration.camera_fps == K4A_FRAMES_PER_SECOND_30 &&
      (depthMode == K4A_DEPTH_MODE_WFOV_UNBINNED || resolution == K4A_COLOR_RESOLUTION_3072P)) {
    return false;
  }
  // The stream is built in full before it is published, so any refusal below leaves stream_,
  // configuration_ and camerasRunning_ as they were.
  auto stream = std::make_shared<Stream>();
  if (resolution != K4A_COLOR_RESOLUTION_OFF) {
    switch (options_.colorDelivery) {
      case ColorDelivery::AsConfigured:
        stream->colorFormat = configuration.color_format;
        break;
      case ColorDelivery::Bgra32:
        stream->colorFormat = K4A_IMAGE_FORMAT_COLOR_BGRA32;
        break;
      case ColorDelivery::Mjpg:
        stream->colorFormat = K4A_IMAGE_FORMAT_COLOR_MJPG;
        break;
    }
    // AsConfigured may pass on any configured format, but only BGRA32 and MJPG frames can be
    // produced.
    if (stream->colorFormat != K4A_IMAGE_FORMAT_COLOR_BGRA32 && stream->colorFormat != K4A_IMAGE_FORMAT_COLOR_MJPG) {
      return false;
    }
  }
  // The scene is drawn with the camera's own calibration: the decoded raw text, or the simulated
  // camera's when that text is not one.
  const auto decoded = DecodeRawCalibration(raw_);
  // Falls back to the default calibration when raw_ does not decode, so capture still works while
  // GetCalibration fails.
  const RawCalibration lens = decoded.calibration ? *decoded.calibration : SimulatedRawCalibration(options_.serial);
  k4a_calibration_t calibration{};
  if (!MakeModeCalibration(lens, depthMode, resolution, calibration)) return false;
  const SceneCodec codec = GetSceneCodec();
  if (resolution != K4A_COLOR_RESOLUTION_OFF) {
    stream->colorWidth = calibration.color_camera_calibration.resolution_width;
    stream->colorHeight = calibration.color_camera_calibration.resolution_height;
    PaintColor(stream->bgra, calibration, options_.board, codec);
    if (stream->colorFormat == K4A_IMAGE_FORMAT_COLOR_MJPG) {
      // MJPG needs an encoder in the scene codec; a missing encoder or an empty result refuses the
      // start.
      if (!codec.encodeJpeg) return false;
      stream->jpeg =
          codec.encodeJpeg(stream->bgra.data(), stream->colorWidth, stream->colorHeight, 4 * stream->colorWidth);
      if (stream->jpeg.empty()) return false;
      stream->bgra.clear();
    }
  }
  if (depthMode != K4A_DEPTH_MODE_OFF) {
    const int width = calibration.depth_camera_calibration.resolution_width;
    const int height = calibration.depth_camera_calibration.resolution_height;
    stream->depthWidth = width;
    stream->depthHeight = height;
    // Plane depth everywhere, with the central half-by-half rectangle at box depth; e.g. at 640 x
    // 576 that is rows 144 to 431 and columns 160 to 479.
    stream->depth.assign(static_cast<size_t>(width) * height, options_.planeMm);
    for (int y = height / 4; y < 3 * height / 4; ++y) {
      std::fill_n(stream->depth.begin() + static_cast<ptrdiff_t>(y) * width + width / 4, width / 2, options_.boxMm);
    }
  }
  static constexpr uint64_t kPeriods[] = {200000, 66666, 33333};
  // Indexed by the frame-rate value, which the check above keeps to the three enumerators from 5
  // to 30 per second; 33333 us is about 1/30 s.
  stream->periodUsec = kPeriods[configuration.camera_fps];
  configuration_ = configuration;
  stream_ = std::move(stream);
  camerasRunning_ = true;
  return true;
}

// Stopping the cameras also stops the IMU, since StartImu needs running cameras; the stream and
// configuration stay.
void SimulatedCamera::StopCameras() {
  std::lock_guard lock(mutex_);
  camerasRunning_ = imuRunning_ = false;
}

bool SimulatedCamera::StartImu() {
  std::lock_guard lock(mutex_);
  // The IMU can only start while the cameras run, and only once.
  if (!camerasRunning_ || imuRunning_ || options_.failingCalls.count(FailingCall::StartImu)) return false;
  imuRunning_ = true;
  return true;
}

void SimulatedCamera::StopImu() {
  std::lock_guard lock(mutex_);
  imuRunning_ = false;
}

k4a_wait_result_t SimulatedCamera::NextCapture(k4a_capture_t& capture) {
  std::lock_guard lock(mutex_);
  if (!camerasRunning_) return K4A_WAIT_RESULT_FAILED;
  // The counter advances even for requests that fail or time out, so the option sets name 1-based
  // request numbers.
  const uint64_t request = ++captureRequests_;
  if (options_.captureFailures.count(request)) return K4A_WAIT_RESULT_FAILED;
  if (options_.captureTimeouts.count(request)) return K4A_WAIT_RESULT_TIMEOUT;
  // Only delivered captures advance the clock, keeping timestamps evenly spaced; e.g. a first
  // timestamp of 1000000 at 33333 us puts the third delivered capture at 1066666.
  const uint64_t timestamp = options_.firstTimestampUsec + capturesDelivered_++ * stream_->periodUsec;
  k4a_capture_create(&capture);
  const std::shared_ptr<Stream>& stream = stream_;
  // A missing-image request still succeeds, just without that image.
  if (stream->colorWidth > 0 && !options_.missingColor.count(request)) {
    k4a_image_t image = nullptr;
    if (stream->colorFormat == K4A_IMAGE_FORMAT_COLOR_MJPG) {
      // Compressed frames get stride 0.
      image = MakeImage(K4A_IMAGE_FORMAT_COLOR_MJPG, stream->colorWidth, stream->colorHeight, 0, stream->jpeg.data(),
                        stream->jpeg.size(), stream, timestamp);
    } else {
      image = MakeImage(K4A_IMAGE_FORMAT_COLOR_BGRA32, stream->colorWidth, stream->colorHeight, 4 * stream->colorWidth,
                        stream->bgra.data(), stream->bgra.size(), stream, timestamp);
    }
    k4a_capture_set_color_image(capture, image);
    // The local reference is released once the image has been handed to the capture.
    k4a_image_release(image);
  }
  if (stream->depthWidth > 0 && !options_.missingDepth.count(request)) {
    k4a_image_t image =
        MakeImage(K4A_IMAGE_FORMAT_DEPTH16, stream->depthWidth, stream->depthHeight, 2 * stream->depthWidth,
                  reinterpret_cast<uint8_t*>(stream->depth.data()), 2 * stream->depth.size(), stream, timestamp);
    k4a_capture_set_depth_image(capture, image);
    k4a_image_release(image);
  }
  return K4A_WAIT_RESULT_SUCCEEDED;
}

k4a_wait_result_t SimulatedCamera::NextImuSample(k4a_imu_sample_t& sample) {
  std::lock_guard lock(mutex_);
  if (!imuRunning_) return K4A_WAIT_RESULT_FAILED;
  const uint64_t request = ++imuRequests_;
  if (options_.imuFailures.count(request)) return K4A_WAIT_RESULT_FAILED;
  if (options_.imuTimeouts.count(request)) return K4A_WAIT_RESULT_TIMEOUT;
  // IMU samples are 1 ms apart and counted from delivered samples only, like captures.
  const uint64_t timestamp = options_.firstTimestampUsec + imuDelivered_++ * 1000;
  sample = {};
  sample.temperature = options_.temperature;
  for (int i = 0; i < 3; ++i) {
    sample.acc_sample.v[i] = options_.acceleration[i];
    sample.gyro_sample.v[i] = options_.rotationRate[i];
  }
  sample.acc_timestamp_usec = sample.gyro_timestamp_usec = timestamp;
  return K4A_WAIT_RESULT_SUCCEEDED;
}

// Decodes raw_ on every call, with no fallback, so a raw text that does not decode makes every
// call fail.
bool SimulatedCamera::GetCalibration(k4a_depth_mode_t depthMode, k4a_color_resolution_t colorResolution,
                                     k4a_calibration_t& calibration) {
  std::lock_guard lock(mutex_);
  if (!open_ || options_.failingCalls.count(FailingCall::Calibration)) return false;
  const auto decoded = DecodeRawCalibration(raw_);
  return decoded.calibration && MakeModeCalibration(*decoded.calibration, depthMode, colorResolution, calibration);
}

// The text is handed out without a terminating zero.
bool SimulatedCamera::GetRawCalibration(std::string& raw) {
  std::lock_guard lock(mutex_);
  if (!open_ || options_.failingCalls.count(FailingCall::RawCalibration)) return false;
  raw = raw_;
  return true;
}

bool SimulatedCamera::IsOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}
bool SimulatedCamera::CamerasRunning() const {
  std::lock_guard lock(mutex_);
  return camerasRunning_;
}
bool SimulatedCamera::ImuRunning() const {
  std::lock_guard lock(mutex_);
  return imuRunning_;
}
uint64_t SimulatedCamera::CaptureRequests() const {
  std::lock_guard lock(mutex_);
  return captureRequests_;
}
k4a_device_configuration_t SimulatedCamera::Configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

// One camera per options entry, in order.
SimulatedCameras::SimulatedCameras(const std::vector<SimulatedCameraOptions>& cameras) {
  for (const auto& options : cameras) cameras_.push_back(std::make_unique<SimulatedCamera>(options));
}

// --- selection ----------------------------------------------------------------------------------

namespace {

// scopes is a stack that overrides the environment variable; variableRead, selected and error
// cache the single reading of that variable.
struct Selection {
  std::mutex mutex;
  std::vector<std::shared_ptr<SimulatedCameras>> scopes;  // innermost last
  bool variableRead = false;
  std::shared_ptr<SimulatedCameras> selected;
  std::string error;
};

Selection& TheSelection() {
  static Selection selection;
  return selection;
}

// Never returns, as its attribute promises.
[[noreturn]] void Refuse(const std::string& text) { RefuseSelection(kCameraSelectionVariable, text); }

uint64_t ParseNumber(std::string_view key, std::string_view text, uint64_t low, uint64_t high) {
  return SelectionNumber(kCameraSelectionVariable, key, text, low, high);
}

float ParseFloat(std::string_view key, std::string_view text) {
  return SelectionFloat(kCameraSelectionVariable, key, text);
}

std::set<uint64_t> ParseRequests(std::string_view key, std::string_view text) {
  return SelectionRequests(kCameraSelectionVariable, key, text);
}

// Twelve digits, zero-padded and 1-based: index 0 gives 000000000001.
std::string SerialOf(size_t index) {
  std::string digits = std::to_string(index + 1);
  return std::string(12 - digits.size(), '0') + digits;
}

}  // namespace

// The destructor pops the last entry, so scopes must end in reverse order of creation; the newest
// hides the others.
ScopedSimulatedCameras::ScopedSimulatedCameras(std::shared_ptr<SimulatedCameras> cameras) {
  Selection& selection = TheSelection();
  std::lock_guard lock(selection.mutex);
  selection.scopes.push_back(std::move(cameras));
}

ScopedSimulatedCameras::~ScopedSimulatedCameras() {
  Selection& selection = TheSelection();
  std::lock_guard lock(selection.mutex);
  selection.scopes.pop_back();
}

// The innermost scope wins; otherwise the variable is read once, an unset or empty one leaves a
// null result, and a set-up error is cached and thrown again on every call until
// ResetCameraSelectionForTesting.
std::shared_ptr<SimulatedCameras> CurrentCameras() {
  Selection& selection = TheSelection();
  std::lock_guard lock(selection.mutex);
  if (!selection.scopes.empty()) return selection.scopes.back();
  if (!selection.variableRead) {
    selection.variableRead = true;
    if (const char* value = std::getenv(kCameraSelectionVariable); value != nullptr && *value != '\0') {
      try {
        selection.selected = MakeCameraSetup(value);
      } catch (const std::exception& e) {
        selection.error = e.what();
      }
    }
  }
  if (!selection.error.empty()) throw std::runtime_error(selection.error);
  return selection.selected;
}

// Parses name[:key=value,...], where the only name is board; e.g.
// board:devices=2,color=mjpg,timeouts=3 gives two cameras that both time out on their third
// capture request. A repeated key replaces the earlier value, except fail, whose calls add up.
std::shared_ptr<SimulatedCameras> MakeCameraSetup(std::string_view text) {
  const size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  if (name != "board") Refuse("unknown simulated camera set-up '" + std::string(name) + "' (known: board)");
  SimulatedCameraOptions options;
  size_t devices = 1;
  if (colon != std::string_view::npos) {
    for (std::string_view option : SplitSelection(text.substr(colon + 1), ',')) {
      const size_t equals = option.find('=');
      if (equals == std::string_view::npos) Refuse("option '" + std::string(option) + "' is not key=value");
      const std::string_view key = option.substr(0, equals), value = option.substr(equals + 1);
      if (key == "devices") {
        // Between 1 and 8 cameras.
        devices = ParseNumber(key, value, 1, 8);
      } else if (key == "color") {
        if (value == "bgra32") {
          options.colorDelivery = ColorDelivery::Bgra32;
        } else if (value == "mjpg") {
          options.colorDelivery = ColorDelivery::Mjpg;
        } else {
          Refuse("option color=" + std::string(value) + " is not bgra32 or mjpg");
        }
      } else if (key == "timeouts") {
        options.captureTimeouts = ParseRequests(key, value);
      } else if (key == "failures") {
        options.captureFailures = ParseRequests(key, value);
      } else if (key == "nocolor") {
        options.missingColor = ParseRequests(key, value);
      } else if (key == "nodepth") {
        options.missingDepth = ParseRequests(key, value);
      } else if (key == "imu_timeouts") {
        options.imuTimeouts = ParseRequests(key, value);
      } else if (key == "imu_failures") {
        options.imuFailures = ParseRequests(key, value);
      } else if (key == "fail") {
        static const std::map<std::string_view, FailingCall> kCalls = {{"open", FailingCall::Open},
                                                                       {"serial", FailingCall::Serial},
                                                                       {"start", FailingCall::StartCameras},
                                                                       {"imu", FailingCall::StartImu},
                                                                       {"calibration", FailingCall::Calibration},
                                                                       {"raw", FailingCall::RawCalibration}};
        // Call names are joined with '+', e.g. fail=open+raw.
        for (std::string_view call : SplitSelection(value, '+')) {
          const auto found = kCalls.find(call);
          if (found == kCalls.end()) {
            Refuse("option fail=" + std::string(call) + " names no call (open, serial, start, imu, calibration, raw)");
          }
          options.failingCalls.insert(found->second);
        }
      } else if (key == "plane") {
        // The accepted range fits uint16_t, so the cast loses nothing.
        options.planeMm = static_cast<uint16_t>(ParseNumber(key, value, 1, 65535));
      } else if (key == "box") {
        options.boxMm = static_cast<uint16_t>(ParseNumber(key, value, 1, 65535));
      } else if (key == "temperature") {
        options.temperature = ParseFloat(key, value);
      } else if (key == "acc") {
        // Three '/'-separated floats, e.g. acc=0/0/-9.81.
        const auto parts = SplitSelection(value, '/');
        if (parts.size() != 3) Refuse("option acc=" + std::string(value) + " is not X/Y/Z");
        for (int i = 0; i < 3; ++i) options.acceleration[i] = ParseFloat(key, parts[i]);
      } else {
        Refuse("simulated camera set-up 'board' has no option '" + std::string(key) + "'");
      }
    }
  }
  // Every camera gets the same options; only the serials differ.
  std::vector<SimulatedCameraOptions> cameras(devices, options);
  for (size_t i = 0; i < devices; ++i) cameras[i].serial = SerialOf(i);
  return std::make_shared<SimulatedCameras>(cameras);
}

// Makes the next CurrentCameras read the variable again; the scopes are left untouched.
void ResetCameraSelectionForTesting() {
  Selection& selection = TheSelection();
  std::lock_guard lock(selection.mutex);
  selection.variableRead = false;
  selection.selected.reset();
  selection.error.clear();
}

}  // namespace Quillon::Platform::K4a

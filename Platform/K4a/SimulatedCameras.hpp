#pragma once
// Simulated depth cameras behind the functions of Platform/K4a/K4aApi.hpp.
//
// A SimulatedCameras set is what k4a_device_get_installed_count counts and k4a_device_open opens,
// in order. Each SimulatedCamera has a raw calibration (SimulatedRawCalibration: a lens model close
// to a real camera's, with a small rotation and offset between its depth and colour cameras) and
// a static scene it renders once per start of its cameras:
//   - colour: a grey background and a white marker board (SimulatedBoard) at a known pose,
//     projected with the calibration of the configured resolution; BGRA32, or MJPG (the codec
//     encodes the BGRA32 image once);
//   - depth: a plane at `planeMm` and, in the central quarter of the image, a box face at `boxMm`
//     (the camera's Z, millimetres);
//   - IMU: the same sample each time (temperature, acceleration, rotation rate), with increasing
//     time stamps;
//   - people: the bodies a body tracker reports (SimulatedBody), walking along straight lines; each
//     capture carries their skeletons at that capture (ScriptedBodies). They are not drawn into the
//     images: the scripted tracker (Platform/K4a/K4abtApi.hpp) hands them back as they are.
// Captures never wait: each request either times out or fails (on request, by its number) or
// delivers the next capture, whose images carry device time stamps that grow by one frame period
// of the configured rate. The images of every capture share the rendered pixel memory of their
// stream: the scene does not change, and readers must not write into it.
//
// Selecting a set:
//   - a test: `ScopedSimulatedCameras use(cameras);` while it runs;
//   - a process: CORVANE_SIM_K4A="name[:key=value,...]", read once at the first device call. "board"
//     is the built-in set-up (options below); unset, there is no device; an unknown name or option
//     makes every device call throw an error naming it.
// This is a simulation mode, not hardware support.
//
// Marker cells and the MJPG encoder come from a SceneCodec (the OpenCV part of the stand-in,
// Platform/K4a/SimulatedSceneCodec.cpp, installs one when it is linked). Without one, markers are
// drawn as black squares and a camera configured for MJPG fails to start.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/K4a/K4aApi.hpp"
#include "Platform/K4a/K4abtApi.hpp"
#include "Platform/K4a/RawCalibration.hpp"

namespace Quillon::Platform::K4a {

// The marker board of the scene: markers of one OpenCV predefined dictionary, each four corners
// (x, y, z = 0) in board millimetres, in OpenCV's corner order (top left, top right, bottom right,
// bottom left as seen on the board, y up); the board's pose takes a board point into the depth
// camera: X = rotation * B + translation.
struct SimulatedBoard {
  int dictionary = 0;  // OpenCV's DICT_4X4_50
  float markerLength = 120.0f;
  std::vector<int> ids;
  std::vector<std::array<std::array<float, 3>, 4>> corners;
  float margin = 40.0f;  // white border around the markers, millimetres
  std::array<double, 9> rotation{};
  std::array<double, 3> translation{};
};

// Ids 1, 2, 3, 4 of DICT_4X4_50, 120 mm markers centred at (-80, 80), (80, 80), (-80, -80),
// (80, -80): a 280 mm square inside a white 360 mm board, about 1.1 m in front of the depth camera,
// turned 10 degrees about its x axis and -15 degrees about its y axis.
SimulatedBoard DefaultSimulatedBoard();

// The raw calibration of the simulated camera with serial `serial`.
RawCalibration SimulatedRawCalibration(const std::string& serial);

// One person of the scene as the body tracker reports it: the pelvis is at `start` (depth camera,
// millimetres) in the first capture of the started cameras and moves by `step` per capture; the
// other joints keep their offsets from the pelvis (SimulatedSkeletonOffsets). In capture c the
// person at place i of the scene's list turns joint j about the camera's y axis by
// 0.05 j + 0.1 i + 0.01 c radians (orientation w, x, y, z = cos(a/2), 0, sin(a/2), 0), and rates
// its confidence level (i + j) mod 4.
struct SimulatedBody {
  uint32_t id = 1;
  std::array<double, 3> start{-600, 300, 2500};
  std::array<double, 3> step{20, 0, 0};
};

// The joints' offsets from the pelvis (millimetres, camera axes: x right, y down, z away from the
// camera) of a person standing upright and facing the camera. No joint is nearer to the camera
// than the pelvis.
const std::array<std::array<double, 3>, K4ABT_JOINT_COUNT>& SimulatedSkeletonOffsets();

// People with the ids `ids`, in that order: person i starts at x = -600 + 400 (i mod 4), y = 300,
// z = depthMm + 500 floor(i / 4), and moves by `step` per capture.
std::vector<SimulatedBody> SimulatedBodies(const std::vector<uint32_t>& ids, double depthMm = 2500,
                                           std::array<double, 3> step = {20, 0, 0});

// One tracked body of a capture.
struct ScriptedBody {
  uint32_t id = 0;
  k4abt_skeleton_t skeleton{};
};
// The people of `bodies` in capture `capture` (counted from 0 since the cameras started).
std::vector<ScriptedBody> ScriptedBodies(const std::vector<SimulatedBody>& bodies, uint64_t capture);

// What a body tracker made while the cameras are selected does besides handing back the people.
struct SimulatedTrackerOptions {
  // A capture's result is ready once this many later captures were enqueued (below 16: a tracker
  // holds 16 captures, then enqueueing times out).
  uint32_t latency = 0;
  // Enqueue and pop calls (counted from 1 since the tracker was made) that time out or fail; a pop
  // that fails takes the oldest capture the tracker holds with it.
  std::set<uint64_t> enqueueTimeouts, enqueueFailures, popTimeouts, popFailures;
  std::set<uint32_t> skeletonFailures;  // body ids whose skeleton cannot be read
  bool createFails = false;
};

enum class ColorDelivery { AsConfigured, Bgra32, Mjpg };

// The device calls that fail on request (their texts in the node: "Failed to open device!", ...).
enum class FailingCall { Open, Serial, StartCameras, StartImu, Calibration, RawCalibration };

struct SimulatedCameraOptions {
  std::string serial = "000000000001";
  // What the colour camera delivers: the configured format, or always this one (a simulated camera
  // may deliver BGRA32 where the configuration asks for MJPG, so that raw colour can be checked).
  ColorDelivery colorDelivery = ColorDelivery::AsConfigured;
  // Capture requests (counted from 1 since the device was opened) that time out, fail, or deliver
  // a capture without a colour or a depth image.
  std::set<uint64_t> captureTimeouts, captureFailures, missingColor, missingDepth;
  std::set<uint64_t> imuTimeouts, imuFailures;  // IMU sample requests, counted the same way
  std::set<FailingCall> failingCalls;
  uint16_t planeMm = 2000;
  uint16_t boxMm = 1000;
  float temperature = 31.25f;
  std::array<float, 3> acceleration{0.5f, -9.75f, 0.25f};    // metres per second squared
  std::array<float, 3> rotationRate{0.01f, -0.02f, 0.005f};  // radians per second
  uint64_t firstTimestampUsec = 1000000;
  SimulatedBoard board = DefaultSimulatedBoard();
  // Replaces the raw calibration text (SimulatedRawCalibration(serial) when empty).
  std::string rawCalibration;
  // The people a body tracker reports, in its order.
  std::vector<SimulatedBody> bodies;
};

// The OpenCV part the scene draws with: the cells of one marker (a square of cells, 0 black,
// 255 white, border included, row by row from the marker's top) and a JPEG encoder of a BGRA32
// image. Empty functions: not available.
struct SceneCodec {
  std::function<std::vector<uint8_t>(int dictionary, int id)> markerCells;
  std::function<std::vector<uint8_t>(const uint8_t* bgra, int width, int height, int stride)> encodeJpeg;
};
void SetSceneCodec(SceneCodec codec);
SceneCodec GetSceneCodec();

class SimulatedCamera {
 public:
  explicit SimulatedCamera(SimulatedCameraOptions options);
  ~SimulatedCamera();
  SimulatedCamera(const SimulatedCamera&) = delete;
  SimulatedCamera& operator=(const SimulatedCamera&) = delete;

  const SimulatedCameraOptions& Options() const { return options_; }
  const std::string& RawCalibrationText() const { return raw_; }

  // What the device calls do (Platform/K4a/K4aDevice.cpp); each takes the camera's lock.
  bool Open();
  void Close();
  bool Serial(std::string& serial);
  bool StartCameras(const k4a_device_configuration_t& configuration);
  void StopCameras();
  bool StartImu();
  void StopImu();
  k4a_wait_result_t NextCapture(k4a_capture_t& capture);
  k4a_wait_result_t NextImuSample(k4a_imu_sample_t& sample);
  bool GetCalibration(k4a_depth_mode_t depthMode, k4a_color_resolution_t colorResolution,
                      k4a_calibration_t& calibration);
  bool GetRawCalibration(std::string& raw);

  // For tests: what the host did.
  bool IsOpen() const;
  bool CamerasRunning() const;
  bool ImuRunning() const;
  uint64_t CaptureRequests() const;
  k4a_device_configuration_t Configuration() const;

 private:
  struct Stream;  // rendered pixels of one started configuration
  void Render(const k4a_calibration_t& calibration);

  const SimulatedCameraOptions options_;
  const std::string raw_;
  mutable std::mutex mutex_;
  bool open_ = false;
  bool camerasRunning_ = false;
  bool imuRunning_ = false;
  k4a_device_configuration_t configuration_{};
  uint64_t captureRequests_ = 0;
  uint64_t capturesDelivered_ = 0;
  uint64_t imuRequests_ = 0;
  uint64_t imuDelivered_ = 0;
  std::shared_ptr<Stream> stream_;
};

class SimulatedCameras {
 public:
  explicit SimulatedCameras(const std::vector<SimulatedCameraOptions>& cameras, SimulatedTrackerOptions tracker = {});
  size_t Count() const { return cameras_.size(); }
  SimulatedCamera& At(size_t index) { return *cameras_.at(index); }
  // For the body trackers made while this set is selected.
  const SimulatedTrackerOptions& Tracker() const { return tracker_; }

 private:
  std::vector<std::unique_ptr<SimulatedCamera>> cameras_;
  const SimulatedTrackerOptions tracker_;
};

// Puts `cameras` in the place of what CORVANE_SIM_K4A selected while alive; scopes nest.
class ScopedSimulatedCameras {
 public:
  explicit ScopedSimulatedCameras(std::shared_ptr<SimulatedCameras> cameras);
  ~ScopedSimulatedCameras();
  ScopedSimulatedCameras(const ScopedSimulatedCameras&) = delete;
  ScopedSimulatedCameras& operator=(const ScopedSimulatedCameras&) = delete;
};

// The set the device calls see: the innermost ScopedSimulatedCameras, else what CORVANE_SIM_K4A
// selected (null: no device). Throws the selection's error.
std::shared_ptr<SimulatedCameras> CurrentCameras();

inline constexpr const char* kCameraSelectionVariable = "CORVANE_SIM_K4A";

// Builds the set a selection text names: "board[:key=value,...]", keys
//   devices=N                      number of cameras (1 to 8, default 1), serials 000000000001, ...
//   color=bgra32|mjpg              colour delivered whatever the configuration asks
//   timeouts=, failures=           capture requests that time out / fail, numbers joined by '+'
//   nocolor=, nodepth=             capture requests delivered without that image
//   imu_timeouts=, imu_failures=   IMU sample requests that time out / fail
//   fail=open+serial+start+imu+calibration+raw+tracker   device calls that fail (tracker: making a
//                                  body tracker)
//   plane=, box=                   depth of the plane and of the box face, millimetres (1 to 65535)
//   temperature=T, acc=X/Y/Z       the IMU sample (degrees Celsius, metres per second squared)
//   bodies=N, body_ids=A+B+...     the people the body tracker reports: ids 1 to N (0 to 1000
//                                  people), or these ids in this order (at most 1000)
//   body_depth=Z, body_step=X/Y/Z  the first person's pelvis depth (millimetres, default 2500) and
//                                  everyone's step per capture (default 20/0/0)
//   latency=L                      body tracker results come L captures late (0 to 15)
//   enqueue_timeouts=, enqueue_failures=, pop_timeouts=, pop_failures=   tracker calls that time
//                                  out / fail
//   skeleton_failures=A+B          body ids whose skeleton cannot be read
// Throws std::runtime_error naming an unknown set-up, key or a malformed value.
std::shared_ptr<SimulatedCameras> MakeCameraSetup(std::string_view selection);

// Forgets what CORVANE_SIM_K4A selected: the next device call reads the variable again (tests).
void ResetCameraSelectionForTesting();

}  // namespace Quillon::Platform::K4a

#pragma once
// The capture seam of "videoFeed": the camera the node grabs from and the clock it paces by.
//
// OpenCamera opens OpenCV's video capture (V4L2 and the other back ends of this system), unless a
// *simulated* camera is selected:
//   - a test: `ScopedSimulatedVideoCamera use(settings);` while it runs;
//   - a process: CORVANE_SIM_CAMERA="pattern[:key=value,...]" or "none", read once at the first
//     OpenCamera. "pattern" is a camera showing a moving pattern with its frame number (keys
//     below); "none" is no camera at all; an unknown name or key makes every OpenCamera throw an
//     error naming it. Unset: OpenCV's capture.
// This is a simulation mode, not hardware support.
//
// A real camera's grab waits for its next image, so the time between grabs follows the camera. The
// simulated one does not wait: its clock advances by `tickMs` per grab (default one frame period,
// rounded up to whole nanoseconds), and the node asks the camera for the time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace cv {
class UMat;
}

namespace Quillon::Corvane {

class CameraSource {
 public:
  virtual ~CameraSource() = default;
  // Grabs and decodes the next image; false when the camera gives none.
  virtual bool Read(cv::UMat& image) = 0;
  virtual double FrameRate() = 0;  // 0: unknown
  virtual int32_t Width() = 0;
  virtual int32_t Height() = 0;
  virtual std::string BackendName() = 0;
  // The monotonic time the node measures the intervals between images with.
  virtual std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
};

struct SimulatedVideoCameraSettings {
  bool connected = true;  // false: no camera ("none")
  double frameRate = 30.0;
  int32_t width = 640;
  int32_t height = 480;
  std::set<uint64_t> failures;   // grabs (counted from 1) that deliver no image
  std::optional<double> tickMs;  // clock advance per grab; default one frame period
};

// Opens camera `index` with capture back end `backend` (SystemCaptureBackend applied); null when
// it cannot be opened. The simulated camera is camera 0.
std::unique_ptr<CameraSource> OpenCamera(int32_t index, int32_t backend);

inline constexpr const char* kVideoCameraSelectionVariable = "CORVANE_SIM_CAMERA";

// The settings a selection text names: "none", or "pattern[:key=value,...]" with keys
//   fps=F           frame rate the camera reports (0 or more; default 30)
//   width=W, height=H   image size (1 to 8192; default 640 x 480)
//   failures=N+M    grabs that deliver no image
//   tick=T          milliseconds the clock advances per grab (0 or more; default 1000 / fps)
// Throws std::runtime_error naming an unknown set-up, key or a malformed value.
SimulatedVideoCameraSettings ParseVideoCameraSelection(std::string_view selection);

// Puts a simulated camera in the place of what CORVANE_SIM_CAMERA selected while alive.
class ScopedSimulatedVideoCamera {
 public:
  explicit ScopedSimulatedVideoCamera(SimulatedVideoCameraSettings settings);
  ~ScopedSimulatedVideoCamera();
  ScopedSimulatedVideoCamera(const ScopedSimulatedVideoCamera&) = delete;
  ScopedSimulatedVideoCamera& operator=(const ScopedSimulatedVideoCamera&) = delete;
};

}  // namespace Quillon::Corvane

// The capture seam (VideoCapture.hpp): OpenCV's video capture, and the simulated camera.
#include "plugins/VideoFeed/VideoCapture.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <stdexcept>
#include <vector>

#include "Platform/SimulationOptions.hpp"
#include "plugins/VideoFeed/VideoFeedSettings.hpp"

namespace Quillon::Corvane {

namespace {

// Wraps a real OpenCV capture. It does not override Now, so the node paces it by the steady clock.
// FrameRate, Width and Height ask the capture's properties on each call, and the node treats a
// reported 0 as unknown.
class OpenCvCamera : public CameraSource {
 public:
  explicit OpenCvCamera(cv::VideoCapture capture) : capture_(std::move(capture)) {}
  bool Read(cv::UMat& image) override { return capture_.read(image); }
  double FrameRate() override { return capture_.get(cv::CAP_PROP_FPS); }
  // The double property is cast to int32_t, which truncates any fraction.
  int32_t Width() override { return static_cast<int32_t>(capture_.get(cv::CAP_PROP_FRAME_WIDTH)); }
  int32_t Height() override { return static_cast<int32_t>(capture_.get(cv::CAP_PROP_FRAME_HEIGHT)); }
  std::string BackendName() override { return capture_.getBackendName(); }

 private:
  cv::VideoCapture capture_;
};

// A moving pattern: a colour ramp that scrolls with the frame number, a white bar crossing the
// image, and the frame number written in its corner.
class SimulatedVideoCamera : public CameraSource {
 public:
  explicit SimulatedVideoCamera(const SimulatedVideoCameraSettings& settings)
      : settings_(settings), tick_(TickOf(settings)) {}

  // Counting the grab and advancing the clock come before the failure check, so a failed grab
  // still uses up a frame number and a tick. With failures {3}, grabs 1 and 2 give images, grab 3
  // returns false with the clock at three ticks, and grab 4 shows "frame 4".
  bool Read(cv::UMat& image) override {
    ++grabs_;
    now_ += tick_;
    if (settings_.failures.count(grabs_) != 0) return false;
    cv::Mat frame(settings_.height, settings_.width, CV_8UC3);
    for (int y = 0; y < frame.rows; ++y) {
      auto* row = frame.ptr<cv::Vec3b>(y);
      for (int x = 0; x < frame.cols; ++x) {
        // Blue is (x + 4·grab) mod 256, red is its complement and green is the row mod 256. A
        // given shade sits 4 pixels further left on each grab, so the ramp scrolls left.
        const auto shade = static_cast<uint8_t>((x + 4 * grabs_) & 0xFF);
        row[x] = cv::Vec3b(shade, static_cast<uint8_t>(y & 0xFF), static_cast<uint8_t>(255 - shade));
      }
    }
    // The bar starts at 8·grab mod width. At width 640 it is back at column 0 on grab 80. It is 8
    // pixels wide, and near the right edge the rectangle is clipped to the image.
    const int bar = static_cast<int>((8 * grabs_) % static_cast<uint64_t>(frame.cols));
    cv::rectangle(frame, cv::Point(bar, 0), cv::Point(bar + 7, frame.rows - 1), cv::Scalar(255, 255, 255), cv::FILLED);
    cv::putText(frame, "frame " + std::to_string(grabs_), cv::Point(10, frame.rows - 10), cv::FONT_HERSHEY_SIMPLEX, 0.8,
                cv::Scalar(0, 0, 0), 2);
    // The pattern is built in a host cv::Mat and then copied into the caller's UMat.
    frame.copyTo(image);
    return true;
  }
  double FrameRate() override { return settings_.frameRate; }
  int32_t Width() override { return settings_.width; }
  int32_t Height() override { return settings_.height; }
  std::string BackendName() override { return "SIMULATED"; }
  // Simulated time starts at the default time_point and moves only in Read. So BuildUp's starting
  // Now reads that start, and the first grab is exactly one tick later.
  std::chrono::steady_clock::time_point Now() override { return now_; }

 private:
  // Rounded up to whole nanoseconds: a grab one frame period after the last is past that period,
  // as a camera's next image is.
  static std::chrono::nanoseconds TickOf(const SimulatedVideoCameraSettings& settings) {
    // A given tick wins, even 0. Otherwise the tick is one frame period, and a frame rate of 0
    // gives a tick of 0. At 30 fps the period is 33.333… ms, which ceil turns into 33333334 ns.
    // That is just over 1/30 s, so the node's strict "elapsed > period" test passes on every grab.
    const double milliseconds = settings.tickMs          ? *settings.tickMs
                                : settings.frameRate > 0 ? 1000.0 / settings.frameRate
                                                         : 0.0;
    return std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(milliseconds * 1e6)));
  }

  const SimulatedVideoCameraSettings settings_;
  const std::chrono::nanoseconds tick_;
  // Starts at 0, so the first grab is number 1, matching how failures are numbered.
  uint64_t grabs_ = 0;
  std::chrono::steady_clock::time_point now_{};
};

// Process-wide selection state shared by OpenCamera and the scope guards, always touched under the
// mutex. The scopes stack and override the variable. variableRead makes the variable be read once.
// error keeps a parse failure so it can be reported again.
struct Selection {
  std::mutex mutex;
  std::vector<SimulatedVideoCameraSettings> scopes;  // innermost last
  bool variableRead = false;
  std::optional<SimulatedVideoCameraSettings> selected;
  std::string error;
};

// A function-local static, built on first use, so the selection exists before any caller touches
// it.
Selection& TheSelection() {
  static Selection selection;
  return selection;
}

// The simulated camera in use, if any (the innermost scope, else CORVANE_SIM_CAMERA).
std::optional<SimulatedVideoCameraSettings> CurrentSimulation() {
  Selection& selection = TheSelection();
  std::lock_guard lock(selection.mutex);
  // An active scope wins and does not cause the variable to be read.
  if (!selection.scopes.empty()) return selection.scopes.back();
  // The variable is read only once, so later changes to the environment have no effect.
  if (!selection.variableRead) {
    selection.variableRead = true;
    // An empty value counts as unset.
    if (const char* value = std::getenv(kVideoCameraSelectionVariable); value != nullptr && *value != '\0') {
      try {
        selection.selected = ParseVideoCameraSelection(value);
      } catch (const std::exception& e) {
        // The message is stored rather than rethrown here, so every later call throws the same
        // error, not just the first.
        selection.error = e.what();
      }
    }
  }
  // The throw happens while the lock is held. lock_guard releases the lock as the stack unwinds.
  if (!selection.error.empty()) throw std::runtime_error(selection.error);
  return selection.selected;
}

}  // namespace

std::unique_ptr<CameraSource> OpenCamera(int32_t index, int32_t backend) {
  if (const auto simulation = CurrentSimulation()) {
    // "none", or any index other than 0, yields null, which BuildUp reports as a camera that
    // failed to open.
    if (!simulation->connected || index != 0) return nullptr;
    // Each call builds a fresh camera, with its grab count and clock back at zero.
    return std::make_unique<SimulatedVideoCamera>(*simulation);
  }
  cv::VideoCapture capture;
  // The back end passes through SystemCaptureBackend, so 700 and 1400 open with CAP_ANY.
  if (!capture.open(index, SystemCaptureBackend(backend)) || !capture.isOpened()) return nullptr;
  return std::make_unique<OpenCvCamera>(std::move(capture));
}

SimulatedVideoCameraSettings ParseVideoCameraSelection(std::string_view text) {
  using namespace Platform;
  const std::string_view variable = kVideoCameraSelectionVariable;
  SimulatedVideoCameraSettings settings;
  // With no colon, the name is the whole text.
  const size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  // "none" is accepted only on its own. "none:…" falls through to the unknown-name refusal.
  if (name == "none" && colon == std::string_view::npos) {
    settings.connected = false;
    return settings;
  }
  if (name != "pattern") {
    RefuseSelection(variable, "unknown simulated camera '" + std::string(name) + "' (known: pattern, none)");
  }
  // "pattern" alone keeps every default: 640 x 480 at 30 fps.
  if (colon == std::string_view::npos) return settings;
  // Options are applied in order, so a repeated key ends with its last value. For example,
  // "pattern:fps=15,width=320" gives a 320 x 480 camera with a tick of 66.666667 ms.
  for (std::string_view option : SplitSelection(text.substr(colon + 1), ',')) {
    const size_t equals = option.find('=');
    if (equals == std::string_view::npos)
      RefuseSelection(variable, "option '" + std::string(option) + "' is not key=value");
    // The split is at the first '=', so the value may itself contain '='.
    const std::string_view key = option.substr(0, equals), value = option.substr(equals + 1);
    if (key == "fps" || key == "tick") {
      const float number = SelectionFloat(variable, key, value);
      // Negatives are refused but 0 is allowed. fps=0 reports an unknown rate and, with no tick
      // given, a clock that never advances.
      if (number < 0) RefuseSelection(variable, "option " + std::string(option) + " is negative");
      if (key == "fps") {
        settings.frameRate = number;
      } else {
        settings.tickMs = number;
      }
    } else if (key == "width") {
      settings.width = static_cast<int32_t>(SelectionNumber(variable, key, value, 1, 8192));
    } else if (key == "height") {
      settings.height = static_cast<int32_t>(SelectionNumber(variable, key, value, 1, 8192));
    } else if (key == "failures") {
      settings.failures = SelectionRequests(variable, key, value);
    } else {
      RefuseSelection(variable, "simulated camera 'pattern' has no option '" + std::string(key) + "'");
    }
  }
  return settings;
}

// Pushes a copy of the settings. Nested scopes stack, and the innermost one is used.
ScopedSimulatedVideoCamera::ScopedSimulatedVideoCamera(SimulatedVideoCameraSettings settings) {
  Selection& selection = TheSelection();
  std::lock_guard lock(selection.mutex);
  selection.scopes.push_back(std::move(settings));
}

ScopedSimulatedVideoCamera::~ScopedSimulatedVideoCamera() {
  Selection& selection = TheSelection();
  std::lock_guard lock(selection.mutex);
  // Removes the innermost scope, so the enclosing scope (or, with none left, the variable's
  // selection) applies again.
  selection.scopes.pop_back();
}

}  // namespace Quillon::Corvane

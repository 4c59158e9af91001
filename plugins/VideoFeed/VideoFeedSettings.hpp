#pragma once
// The settings of a "videoFeed" node and the rules it applies to them: parameter keys, the capture
// back ends, the frame rate and size settled against the camera's, the sync file's lines, the time
// overlay's text and the mean interval between processed images. OpenCV-free.
// Source, which makes frames of its own: videoFeed.
// Reads its first listed section only: videoFeed.
//
//   key                type    default  meaning
//   DeviceID           Int32   0        camera index
//   CaptureBackendAPI  String  CAP_DSHOW  "CAP_ANY" 0, "CAP_DSHOW" 700, other 1400 (OpenCV's
//                                       numbers; on Linux 700 and 1400 open with CAP_ANY)
//   ShowLiveVideo      Bool    true     each processed image in the window "Camera <DeviceID>"
//                                       (without a display: a Warning, and no window)
//   SaveVideo          Bool    true     write the video file and the sync file
//   OverlayTimeAsText  Bool    true     draw the time into each processed image
//   FrameRate          Float   0        processed images per second; 0: the camera's
//   VideoFrameWidth    Int32   0        image width; 0 (or no height): the camera's size
//   VideoFrameHeight   Int32   0        image height
//   VideoCodec         String  "MJPG"   exactly four characters, the writer's code
//   VideoFileName      String  empty    video file (relative: to the flow's folder)
//   SyncFileName       String  empty    sync file (relative: to the flow's folder)
// Only the first parameter section given is read.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "Core/Corvane.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

struct VideoFeedSettings {
  int32_t deviceId = 0;
  int32_t captureBackend = 700;
  bool showLiveVideo = true;
  bool saveVideo = true;
  bool overlayTime = true;
  std::array<char, 4> videoCodec{'M', 'J', 'P', 'G'};
  int32_t frameWidth = 0;
  int32_t frameHeight = 0;
  float frameRate = 0.0f;
  std::string videoFileName;  // resolved
  std::string syncFileName;   // resolved
};

// Reads the keys of one section onto `settings` (absent keys and values of another type leave
// their fields). FlowConfigurationError "Invalid codec: <text>" for a codec of other than four
// characters.
void ReadVideoFeedParameters(const FlowContext& context, const Serialization::ParameterSection* section,
                             VideoFeedSettings& settings);

// "CAP_ANY" 0, "CAP_DSHOW" 700, any other text 1400.
int32_t CaptureBackendOf(std::string_view name);
// The back end to open on this system: DirectShow (700) and Media Foundation (1400) do not exist
// on Linux and open with CAP_ANY (0); other numbers are OpenCV's own.
int32_t SystemCaptureBackend(int32_t backend);

// A setting settled against the camera's, with the Warning to log (empty: none).
struct SettledRate {
  float rate = 0.0f;
  std::string warning;
};
SettledRate SettleFrameRate(float configured, double camera);

struct SettledSize {
  int32_t width = 0;
  int32_t height = 0;
  std::string warning;
};
SettledSize SettleFrameSize(int32_t configuredWidth, int32_t configuredHeight, int32_t cameraWidth,
                            int32_t cameraHeight);

// One line of the sync file for wall-clock time `seconds` since 1970 (whole milliseconds,
// truncated) and video frame `number`, with its line end.
std::string SyncLine(double seconds, uint64_t number);

// "POSIX: <milliseconds>, UTC: %Y-%m-%d %H:%M:%S" for wall-clock time `seconds` since 1970.
std::string OverlayText(double seconds);

// The mean interval after a processed image `elapsed` seconds after the last one, with `calls`
// Process calls before this one (skipped ones included): 1 / rate for the first call, else the
// running mean with weights in float.
double NextMeanInterval(double mean, uint64_t calls, double elapsed, float rate);

}  // namespace Quillon::Corvane

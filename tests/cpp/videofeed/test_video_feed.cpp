// "videoFeed" (plugins/VideoFeed): its keys and rules, and the node on the simulated camera
// (ScopedSimulatedVideoCamera) whose clock advances a set time per grab: which images are
// processed, the sync file, the Warnings and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "cpp/ParameterTestSupport.hpp"
#include "kit/ErrorText.hpp"
#include "kit/FileContent.hpp"
#include "kit/LogCapture.hpp"
#include "kit/ScratchFolder.hpp"
#include "plugins/VideoFeed/VideoCapture.hpp"
#include "plugins/VideoFeed/VideoFeed.hpp"
#include "plugins/VideoFeed/VideoFeedSettings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Quillon::Corvane;
using namespace ParameterTest;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::LogCapture;
using Quillon::Corvane::TestKit::ReadText;
using Quillon::Corvane::TestKit::ScratchFolder;
using Quillon::Serialization::Fnv1a32;

// Each run's SectionRef and each Set use this id, so the node reads its parameters from this one
// section.
constexpr uint32_t kSection = Fnv1a32("video");

// The parameter id is the FNV-1a hash of the key name, matching how the node looks keys up.
Param Key(const char* name, ArrayMaker value) { return {Fnv1a32(name), std::move(value)}; }

// Parameters are sorted by hashed id before building, so callers may list keys in any order.
std::vector<uint8_t> Set(std::vector<Param> params) {
  std::sort(params.begin(), params.end(), [](const Param& a, const Param& b) { return a.id < b.id; });
  return BuildSet({Section{kSection, params}});
}

// File names are resolved against the root: "v.avi" becomes "/flows/here/v.avi" and absolute paths
// are kept. With an empty root the current directory is used, and an empty name stays empty.
VideoFeedSettings Read(std::vector<Param> params, const std::string& root = "/flows/here") {
  const auto set = Set(std::move(params));
  VideoFeedSettings settings;
  ReadVideoFeedParameters(FlowContext{root, "flow"}, RootOf(set)->array()->Get(0), settings);
  return settings;
}

TEST(VideoFeedSettings, KeysOverDefaultsAndTheirTables) {
  // Defaults: backend 700, live video, saving and the time overlay on, codec MJPG, and frame rate
  // 0, which settles to the camera's rate.
  const VideoFeedSettings defaults = Read({});
  EXPECT_EQ(defaults.captureBackend, 700);
  EXPECT_TRUE(defaults.showLiveVideo && defaults.saveVideo && defaults.overlayTime);
  EXPECT_EQ(std::string(defaults.videoCodec.begin(), defaults.videoCodec.end()), "MJPG");
  EXPECT_EQ(defaults.frameRate, 0.0f);

  const VideoFeedSettings set =
      Read({Key("DeviceID", Int32s({2})), Key("ShowLiveVideo", Bools({0})), Key("FrameRate", Floats({12.5f})),
            Key("VideoFrameWidth", Int32s({320})), Key("VideoCodec", Strings({"H264"})),
            Key("VideoFileName", Strings({"v.avi"})), Key("SyncFileName", Strings({"/data/sync.txt"})),
            Key("VideoFrameHeight", Floats({240.0f}))});  // another type: left
  EXPECT_EQ(set.deviceId, 2);
  EXPECT_FALSE(set.showLiveVideo);
  EXPECT_EQ(set.frameRate, 12.5f);
  EXPECT_EQ(set.frameWidth, 320);
  EXPECT_EQ(set.frameHeight, 0);
  EXPECT_EQ(std::string(set.videoCodec.begin(), set.videoCodec.end()), "H264");
  EXPECT_EQ(set.videoFileName, "/flows/here/v.avi");
  EXPECT_EQ(set.syncFileName, "/data/sync.txt");
  EXPECT_EQ(Read({Key("SyncFileName", Strings({"s.txt"}))}, "").syncFileName, (fs::current_path() / "s.txt").string());
  EXPECT_EQ(Read({Key("VideoFileName", Strings({""}))}).videoFileName, "");

  // A codec must be exactly four characters: three or five are refused with the text shown.
  EXPECT_EQ(ErrorText([] { Read({Key("VideoCodec", Strings({"MJP"}))}); }), "Invalid codec: MJP");
  EXPECT_EQ(ErrorText([] { Read({Key("VideoCodec", Strings({"MJPEG"}))}); }), "Invalid codec: MJPEG");

  // The backend names map to the numbers in the table. SystemCaptureBackend turns 700 and 1400
  // into 0 and keeps 0 and 200 as given.
  for (const auto& [name, backend, system] : std::vector<std::tuple<std::string, int32_t, int32_t>>{
           {"CAP_ANY", 0, 0}, {"CAP_DSHOW", 700, 0}, {"CAP_MSMF", 1400, 0}, {"CAP_V4L2", 1400, 0}}) {
    EXPECT_EQ(Read({Key("CaptureBackendAPI", Strings({name}))}).captureBackend, backend) << name;
    EXPECT_EQ(SystemCaptureBackend(backend), system) << name;
  }
  EXPECT_EQ(SystemCaptureBackend(200), 200);  // V4L2 asked for by its own number
}

TEST(VideoFeedSettings, RateAndSizeSettleAgainstTheCamera) {
  struct RateCase {
    float configured;
    double camera;
    float rate;
    std::string warning;
  };
  for (const RateCase& c : std::vector<RateCase>{
           {0, 30, 30, ""},
           {60, 30, 30, "Configured FPS: 60 exceedes device FPS: 30. Device PFS used"},
           {10, 30, 10, ""},
           {10, 0, 10, ""},
           {0, 0, 0, ""},
       }) {
    // Rate rules: 0 takes the camera's rate. A rate above the camera's is cut to it with a
    // warning. A camera reporting 0 leaves the configured rate, so 0 and 0 stays 0.
    const SettledRate settled = SettleFrameRate(c.configured, c.camera);
    EXPECT_EQ(settled.rate, c.rate) << c.configured << " " << c.camera;
    EXPECT_EQ(settled.warning, c.warning);
  }
  struct SizeCase {
    int32_t width, height, cameraWidth, cameraHeight, expectedWidth, expectedHeight;
    std::string warning;
  };
  for (const SizeCase& c : std::vector<SizeCase>{
           {1920, 0, 640, 480, 640, 480, ""},
           {0, 0, 640, 480, 640, 480, ""},
           {320, 240, 640, 480, 320, 240, ""},
           {1920, 1080, 640, 480, 640, 480,
            "Configured video resolution: { 1920 } x { 1080 }  exceedes device video resolution: { 640 } x { 480 } "
            ". Device video resolution used"},
           {640, 960, 640, 480, 640, 480,
            "Configured video resolution: { 640 } x { 960 }  exceedes device video resolution: { 640 } x { 480 } "
            ". Device video resolution used"},
           {1920, 1080, 0, 0, 1920, 1080, ""},
       }) {
    // Size rules: if either configured side is 0, the camera size is used silently (1920 x 0 gives
    // 640 x 480). If either side exceeds the camera, the camera size is used with a warning (640 x
    // 960). A 0 x 0 camera keeps the configured size.
    const SettledSize settled = SettleFrameSize(c.width, c.height, c.cameraWidth, c.cameraHeight);
    EXPECT_EQ(settled.width, c.expectedWidth) << c.width << " x " << c.height;
    EXPECT_EQ(settled.height, c.expectedHeight);
    EXPECT_EQ(settled.warning, c.warning);
  }
}

TEST(VideoFeedSettings, SyncLineOverlayTextAndMeanInterval) {
  // Seconds become whole milliseconds by truncation: 1700000000.1239 gives 1700000000123.
  EXPECT_EQ(SyncLine(1700000000.1239, 7),
            "{\"TimeStamp\": 1700000000123, \"RGBCameraRecorderData\": {\"VideoFrameNumber\": 7}}\n");
  EXPECT_EQ(OverlayText(1700000000.1239), "POSIX: 1700000000123, UTC: 2023-11-14 22:13:20");
  EXPECT_EQ(OverlayText(59.9999), "POSIX: 59999, UTC: 1970-01-01 00:00:59");
  // At count 0 the mean is 1 / rate, 0.1, and the interval is ignored. After that it is the
  // running mean old·n/(n+1) + new/(n+1): (0.1 + 0.3) / 2 = 0.2, and with n = 3 the weights are
  // 0.75 and 0.25.
  EXPECT_DOUBLE_EQ(NextMeanInterval(0.0, 0, 0.5, 10.0f), 0.1);
  EXPECT_DOUBLE_EQ(NextMeanInterval(0.1, 1, 0.3, 10.0f), 0.2);
  EXPECT_DOUBLE_EQ(NextMeanInterval(0.12, 3, 0.04, 10.0f), 0.75 * 0.12 + 0.25 * 0.04);
}

TEST(SimulatedVideoCamera, SelectionTexts) {
  // The text is a camera kind, then comma-separated key=value options; failures lists grab numbers
  // joined by '+'.
  const SimulatedVideoCameraSettings pattern =
      ParseVideoCameraSelection("pattern:fps=25,width=320,height=200,failures=2+5,tick=40");
  EXPECT_TRUE(pattern.connected);
  EXPECT_EQ(pattern.frameRate, 25.0);
  EXPECT_EQ(pattern.width, 320);
  EXPECT_EQ(pattern.height, 200);
  EXPECT_EQ(pattern.failures, (std::set<uint64_t>{2, 5}));
  EXPECT_EQ(pattern.tickMs, 40.0);
  EXPECT_FALSE(ParseVideoCameraSelection("none").connected);
  // Without a tick option, tickMs stays zero.
  EXPECT_FALSE(ParseVideoCameraSelection("pattern").tickMs);
  EXPECT_EQ(ErrorText([] { ParseVideoCameraSelection("webcam"); }),
            "CORVANE_SIM_CAMERA: unknown simulated camera 'webcam' (known: pattern, none)");
  EXPECT_EQ(ErrorText([] { ParseVideoCameraSelection("pattern:zoom=2"); }),
            "CORVANE_SIM_CAMERA: simulated camera 'pattern' has no option 'zoom'");
  EXPECT_EQ(ErrorText([] { ParseVideoCameraSelection("pattern:width=0"); }),
            "CORVANE_SIM_CAMERA: option width=0 is not a whole number from 1 to 8192");
  EXPECT_EQ(ErrorText([] { ParseVideoCameraSelection("pattern:fps=-1"); }),
            "CORVANE_SIM_CAMERA: option fps=-1 is negative");
}

// A node on a simulated camera (30 FPS, 320 x 240, grabbed every `tickMs`), run for `ticks`
// Process calls; the files go to a scratch folder.
struct FeedRun {
  // Holds every file the node writes, so the checks below can read them or test that the folder is
  // empty.
  ScratchFolder folder;
  std::vector<std::string> log;
  // Holds the message of the first exception from BuildUp, Process or TearDown, or stays empty.
  std::string error;
  size_t processed = 0;

  // The simulated size is forced to 320 x 240 and live display is turned off. Ticks are Process
  // calls on one input slot writing to slot 1. A throw skips the remaining steps, including
  // TearDown.
  FeedRun(std::vector<Param> params, int ticks, SimulatedVideoCameraSettings camera = {}) {
    camera.width = 320;
    camera.height = 240;
    // The simulated camera is in force only until the constructor returns, so the node is built,
    // run and torn down inside it.
    const ScopedSimulatedVideoCamera use(camera);
    params.push_back(Key("ShowLiveVideo", Bools({0})));
    const auto set = Set(std::move(params));
    const std::vector<SectionRef> sections{{0, kSection}};
    std::vector<FrameRecord> records(2);
    const std::vector<uint32_t> inputs{0};
    // The capture is made before the try, so messages logged before a throw are still collected.
    const LogCapture capture;
    try {
      VideoFeed node(Fnv1a32("videoFeed.v"));
      node.SetParameters(FlowContext{folder.Path().string(), "flow"}, set, sections);
      node.BuildUp();
      for (int i = 0; i < ticks; ++i) EXPECT_EQ(node.Process(records, inputs, 1), ProcessResult::Continue);
      node.TearDown();
    } catch (const std::exception& e) {
      error = e.what();
    }
    log = capture.Lines();
  }

  // Splits the sync file in the scratch folder into one entry per line, without the newline.
  std::vector<std::string> SyncLines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(folder.Path() / "sync.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  bool Logged(const std::string& text) const { return std::find(log.begin(), log.end(), text) != log.end(); }
};

std::vector<Param> Saving(std::vector<Param> params) {
  params.push_back(Key("VideoFileName", Strings({"video.avi"})));
  params.push_back(Key("SyncFileName", Strings({"sync.txt"})));
  return params;
}

SimulatedVideoCameraSettings Ticking(double milliseconds) {
  SimulatedVideoCameraSettings camera;
  camera.tickMs = milliseconds;
  return camera;
}

TEST(VideoFeedNode, ProcessesAnImageWhenAFramePeriodHasPassedAndSyncsEachVideoFrame) {
  // 10 FPS wanted, a grab every 40 ms: images 3, 6, 9, ... pass the 100 ms period.
  const FeedRun run(Saving({Key("FrameRate", Floats({10.0f}))}), 30, Ticking(40));
  ASSERT_EQ(run.error, "");
  const auto lines = run.SyncLines();
  // Thirty 40 ms grabs give ten processed images. Their video frame numbers run from 1 in steps of
  // one, and their timestamps never go backwards.
  ASSERT_EQ(lines.size(), 10u);
  const std::regex line(R"(\{"TimeStamp": ([0-9]+), "RGBCameraRecorderData": \{"VideoFrameNumber": ([0-9]+)\}\})");
  int64_t previous = 0;
  for (size_t k = 0; k < lines.size(); ++k) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[k], match, line)) << lines[k];
    EXPECT_EQ(std::stoul(match[2]), k + 1);
    EXPECT_GE(std::stoll(match[1]), previous);
    previous = std::stoll(match[1]);
  }
  EXPECT_GT(fs::file_size(run.folder.Path() / "video.avi"), 0u);
  EXPECT_TRUE(run.Logged("VideoCapture backend: SIMULATED"));
  EXPECT_TRUE(run.Logged("Video Codec: MJPG, Container: .avi, Resolution: {320}x{240}, 10 FPS"));
  // Mean interval: 1/10 s at the first call, then the running mean over the calls.
  EXPECT_TRUE(std::any_of(run.log.begin(), run.log.end(), [](const std::string& l) {
    return std::regex_match(l, std::regex(R"(VideoFeed: Actual FrameRate = \{[0-9]+\.[0-9]{6}\})"));
  }));
}

TEST(VideoFeedNode, SettlesRateAndSizeWithTheirWarnings) {
  // Rate 60 settles to 30 with the warning; six ticks give six sync lines.
  const FeedRun faster(Saving({Key("FrameRate", Floats({60.0f}))}), 6);  // the camera's 30: every grab
  EXPECT_TRUE(faster.Logged("Configured FPS: 60 exceedes device FPS: 30. Device PFS used"));
  EXPECT_EQ(faster.SyncLines().size(), 6u);

  // Width 1920 with height 0 takes the camera's 320 x 240 and logs no 'exceedes' warning.
  const FeedRun wide(Saving({Key("VideoFrameWidth", Int32s({1920}))}), 2);
  EXPECT_EQ(wide.error, "");
  EXPECT_TRUE(wide.Logged("Video Codec: MJPG, Container: .avi, Resolution: {320}x{240}, 30 FPS"));
  EXPECT_FALSE(std::any_of(wide.log.begin(), wide.log.end(),
                           [](const std::string& l) { return l.find("exceedes") != std::string::npos; }));

  // Neither the parameters nor the camera give a rate, so the node says so and writes no sync
  // line.
  SimulatedVideoCameraSettings noRate;
  noRate.frameRate = 0;
  noRate.tickMs = 1000;
  const FeedRun never(Saving({}), 5, noRate);
  EXPECT_TRUE(
      never.Logged("VideoFeed: neither FrameRate nor the camera gives a frame rate: no image will be processed"));
  EXPECT_TRUE(never.SyncLines().empty());
}

TEST(VideoFeedNode, RefusalsAndFilesLeftUnwritten) {
  SimulatedVideoCameraSettings none;
  none.connected = false;
  // A camera that is not connected makes the run fail with the open error.
  EXPECT_EQ(FeedRun(Saving({}), 1, none).error, "Failed to open VideoCapture");

  // Grab 2 fails, so the third tick's run stops with an error naming the node by its hashed id.
  SimulatedVideoCameraSettings failing;
  failing.failures = {2};
  EXPECT_EQ(FeedRun(Saving({}), 3, failing).error,
            "videoFeed node " + std::to_string(Fnv1a32("videoFeed.v")) + ": Can't grab camera frame.");

  // An empty sync file name next to a video file name is refused, and the message ends after the
  // colon.
  EXPECT_EQ(FeedRun({Key("VideoFileName", Strings({"video.avi"})), Key("SyncFileName", Strings({""}))}, 1).error,
            "Can't open sync file: ");

  // With only a sync name, nothing is written to the folder.
  const FeedRun unsaved({Key("SyncFileName", Strings({"sync.txt"}))}, 3);  // no video file: neither is written
  EXPECT_EQ(unsaved.error, "");
  EXPECT_TRUE(fs::is_empty(unsaved.folder.Path()));
  // SaveVideo off writes neither file, even when both names are set.
  const FeedRun off({Key("SaveVideo", Bools({0})), Key("VideoFileName", Strings({"video.avi"})),
                     Key("SyncFileName", Strings({"sync.txt"}))},
                    3);
  EXPECT_TRUE(fs::is_empty(off.folder.Path()));
}

}  // namespace

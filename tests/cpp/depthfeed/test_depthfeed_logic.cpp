// The OpenCV-free part of "depthFeed" (plugins/DepthFeed/DepthFeedConfig, DepthFeedCadence): keys,
// name tables and build-up checks; the time-stamp table, the learning and point-cloud cadences, the
// point-cloud filter, IMU values, depth scaling and row packing.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>

#include "Core/CorvaneExceptions.hpp"
#include "cpp/ParameterTestSupport.hpp"
#include "kit/ErrorText.hpp"
#include "plugins/DepthFeed/DepthFeedCadence.hpp"
#include "plugins/DepthFeed/DepthFeedConfig.hpp"

namespace {

using namespace Quillon::Corvane;
using namespace ParameterTest;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Serialization::Fnv1a32;

// The parameters are sorted by their hashed id, so tests may list keys in any order. The root is
// the flow directory that relative file paths are resolved against.
DepthFeedConfig Read(std::vector<Param> params, const std::string& root = "/flows/here") {
  std::sort(params.begin(), params.end(), [](const Param& a, const Param& b) { return a.id < b.id; });
  const auto set = BuildSet({Section{1, params}});
  DepthFeedConfig config;
  ReadDepthFeedParameters(FlowContext{root, "flow"}, RootOf(set)->array()->Get(0), config);
  return config;
}

// A key's id is the FNV-1a hash of its name.
Param Key(const char* name, ArrayMaker value) { return {Fnv1a32(name), std::move(value)}; }

TEST(DepthFeedConfiguration, KeysOverDefaults) {
  // An empty parameter list yields every default.
  const DepthFeedConfig defaults = Read({});
  EXPECT_EQ(defaults.frameRate, 15);
  EXPECT_EQ(std::string(defaults.videoCodec.begin(), defaults.videoCodec.end()), "MJPG");
  EXPECT_EQ(defaults.rgbOutput, ImageOutputMode::Off);
  EXPECT_EQ(defaults.deviceOrientation, 0);
  EXPECT_EQ(defaults.depthMode, K4A_DEPTH_MODE_WFOV_2X2BINNED);
  EXPECT_EQ(defaults.depthMaximumMm, 0.0f);
  EXPECT_FALSE(defaults.markers.dictionary);
  // The GPU device id is optional and empty unless a key gives it.
  EXPECT_FALSE(defaults.trackerGpuDeviceId);

  // Several checks ride on this one read. NFOV_UNBINNED brings its 3860 mm maximum from the depth
  // table. A GPU id of -1 leaves the optional empty. BgMaxUpdateCounter given as floats keeps its
  // default of 100.
  const DepthFeedConfig set =
      Read({Key("VideoCodec", Strings({"XVID"})), Key("RGBOutput", Strings({"Raw"})),
            Key("DepthOutput", Strings({"Compressed"})), Key("FrameRate", Int32s({25})),
            Key("DepthInputMode", Strings({"NFOV_UNBINNED"})), Key("TrackerGpuDeviceId", Int32s({-1})),
            Key("EnableIMU", Bools({1})), Key("SubordinateDelayOffMaster", UInt32s({160})),
            Key("BgMaxUpdateCounter", Floats({3.0f})),  // another type: left as it was
            Key("RGBFilePath", Strings({"videos/colour.avi"})), Key("DepthFilePath", Strings({"/tmp/depth.avi"}))});
  EXPECT_EQ(std::string(set.videoCodec.begin(), set.videoCodec.end()), "XVID");
  EXPECT_EQ(set.rgbOutput, ImageOutputMode::Raw);
  EXPECT_EQ(set.depthOutput, ImageOutputMode::Compressed);
  EXPECT_EQ(set.frameRate, 25);
  // FrameRateCode knows only 5, 15 and 30, so 25 gives no code.
  EXPECT_FALSE(FrameRateCode(set.frameRate));  // "Wrong frame rate for Kinect" at build-up
  EXPECT_EQ(set.depthMode, K4A_DEPTH_MODE_NFOV_UNBINNED);
  EXPECT_EQ(set.depthMaximumMm, 3860.0f);
  EXPECT_FALSE(set.trackerGpuDeviceId);
  EXPECT_TRUE(set.enableImu);
  EXPECT_EQ(set.subordinateDelayOffMaster, 160u);
  EXPECT_EQ(set.bgMaxUpdateCounter, 100);
  // A relative path is joined to the flow root, while an absolute one is kept as written.
  EXPECT_EQ(set.rgbFilePath, "/flows/here/videos/colour.avi");
  EXPECT_EQ(set.depthFilePath, "/tmp/depth.avi");
  // With an empty root, a relative path is resolved against the process's working directory.
  EXPECT_EQ(Read({Key("RGBFilePath", Strings({"c.avi"}))}, "").rgbFilePath,
            (std::filesystem::current_path() / "c.avi").string());
  EXPECT_EQ(Read({Key("TrackerGpuDeviceId", Int32s({2}))}).trackerGpuDeviceId, 2);

  // A codec must be exactly four characters: five and three are both refused, naming the value.
  EXPECT_EQ(ErrorText([] { Read({Key("VideoCodec", Strings({"ABCDE"}))}); }), "Invalid video codec: ABCDE");
  EXPECT_EQ(ErrorText([] { Read({Key("VideoCodec", Strings({"MJP"}))}); }), "Invalid video codec: MJP");
}

TEST(DepthFeedConfiguration, NameTables) {
  struct DepthCase {
    const char* name;
    int32_t mode;
    float minimum, maximum;
  };
  // Matching is case-sensitive: the lowercase WFOV name yields the same values as WFOV_UNBINNED
  // (mode 4, 250 to 2210 mm), not those of WFOV_2X2BINNED.
  for (const DepthCase& c : {DepthCase{"NFOV_2X2BINNED", 1, 500, 5460},
                             {"NFOV_UNBINNED", 2, 500, 3860},
                             {"WFOV_2X2BINNED", 3, 250, 2880},
                             {"WFOV_UNBINNED", 4, 250, 2210},
                             {"wfov_2x2binned", 4, 250, 2210}}) {
    const DepthModeEntry entry = DepthModeOf(c.name);
    EXPECT_EQ(entry.mode, c.mode) << c.name;
    EXPECT_EQ(entry.minimumMm, c.minimum) << c.name;
    EXPECT_EQ(entry.maximumMm, c.maximum) << c.name;
  }
  // The bare "720P" does not match COLOR_MODE_720P and yields 6, the same as COLOR_MODE_3072P.
  const std::vector<std::pair<const char*, int32_t>> colors = {
      {"COLOR_MODE_OFF", 0},   {"COLOR_MODE_720P", 1},  {"COLOR_MODE_1080P", 2}, {"COLOR_MODE_1440P", 3},
      {"COLOR_MODE_1536P", 4}, {"COLOR_MODE_2160P", 5}, {"COLOR_MODE_3072P", 6}, {"720P", 6}};
  for (const auto& [name, value] : colors) EXPECT_EQ(ColorResolutionOf(name), value) << name;
  // Mode 0 has a size of 0 x 0, while mode 5 has no size at all (an empty result).
  EXPECT_EQ(ColorResolutionImageSize(6), (std::pair{4096, 3072}));
  EXPECT_EQ(DepthModeImageSize(0), (std::pair{0, 0}));
  EXPECT_FALSE(DepthModeImageSize(5));
  EXPECT_EQ(WiredSyncModeOf("MASTER"), 1);
  EXPECT_EQ(WiredSyncModeOf("SLAVE"), 2);
  // As with the other tables, the lowercase "gpu" gives 4 rather than matching a listed upper-case
  // name.
  EXPECT_EQ(TrackerProcessingModeOf("GPU_TENSORRT"), 3);
  EXPECT_EQ(TrackerProcessingModeOf("gpu"), 4);
  EXPECT_EQ(DeviceOrientationOf("CounterClockwise90"), 2);
  EXPECT_EQ(DeviceOrientationOf("Upside"), 3);
  EXPECT_EQ(BackgroundChannelOf("ALL"), 3);
  // Channel 4 ("NONE") is returned here but refused by CheckParameters below.
  EXPECT_EQ(BackgroundChannelOf("NONE"), 4);
  // The lowercase "raw" does not match and falls to Off.
  EXPECT_EQ(ImageOutputModeOf("raw"), ImageOutputMode::Off);
  for (const auto& [fps, code] : {std::pair{5, 0}, {15, 1}, {30, 2}}) EXPECT_EQ(FrameRateCode(fps), code);
}

// CheckParameters stops at the first broken rule, so each case changes one field of a default
// config, and the text of the first failing check is expected.
TEST(DepthFeedConfiguration, CheckParametersInOrderWithTheirTexts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void(DepthFeedConfig&)> change;
    std::string error;
  };
  // Point cloud without body tracking, two bad resize factors, a refused channel and a NaN
  // coefficient together. Only the point-cloud text may come out, which shows that check runs
  // first.
  const auto everythingWrong = [nan](DepthFeedConfig& c) {
    c.enablePointCloud = true;
    c.rgbResizeFactor = 2;
    c.depthResizeFactor = -1;
    c.rgbBgChannel = 4;
    c.rgbBgFilterCoefficient = nan;
  };
  // "<no exception>" is the expected ErrorText when CheckParameters returns normally.
  const std::vector<Case> cases = {
      {"defaults", [](DepthFeedConfig&) {}, "<no exception>"},
      {"point cloud first, whatever else is wrong", everythingWrong,
       "DepthFeed depth point cloud alg requires body tracking enabled!"},
      {"colour resize", [](DepthFeedConfig& c) { c.rgbResizeFactor = 1.5f; },
       "RGBCompressedOutputResizeFactor must be in [0, 1] interval!"},
      {"colour resize NaN", [nan](DepthFeedConfig& c) { c.rgbResizeFactor = nan; },
       "RGBCompressedOutputResizeFactor must be in [0, 1] interval!"},
      {"depth resize", [](DepthFeedConfig& c) { c.depthResizeFactor = -0.1f; },
       "DepthCompressedOutputResizeFactor must be in [0, 1] interval"},
      {"smoothing with tracking",
       [](DepthFeedConfig& c) {
         c.enableBodyTracking = true;
         c.trackerSmoothingFactor = 1.5f;
       },
       "Invalid value for trackerSmoothingFactor_ from par file, must be in the interval [0, 1]"},
      {"smoothing without tracking", [](DepthFeedConfig& c) { c.trackerSmoothingFactor = 1.5f; }, "<no exception>"},
      {"point-cloud update rate",
       [](DepthFeedConfig& c) {
         // Both flags are set so the point-cloud checks are reached without tripping the
         // body-tracking check first.
         c.enableBodyTracking = c.enablePointCloud = true;
         c.pointCloudUpdateRate = 0;
       },
       "DepthFeed invalid depth update rate"},
      {"point-cloud coefficient",
       [nan](DepthFeedConfig& c) {
         c.enableBodyTracking = c.enablePointCloud = true;
         c.pointCloudFilterCoefficient = nan;
       },
       "DepthFeed invalid value for depthBgFilterCoefficient, must satisfy 0<=depthBgFilterCoefficient<=1"},
      {"point-cloud output rate",
       [](DepthFeedConfig& c) {
         c.enableBodyTracking = c.enablePointCloud = true;
         c.pointCloudOutputRate = 0;
       },
       "DepthFeed invalid DepthPointCloudOutputRate 0, must be above 0"},
      {"channel", [](DepthFeedConfig& c) { c.rgbBgChannel = BackgroundChannelOf("NONE"); },
       "RGBBgChannelToUse is not set up correctly, allowed values are B, G, R or ALL!"},
      {"colour coefficient", [](DepthFeedConfig& c) { c.rgbBgFilterCoefficient = 1.01f; },
       "DepthFeed invalid value for RGBBgFilterCoefficient, must satisfy 0<=RGBBgFilterCoefficient<=1"},
      {"depth coefficient", [nan](DepthFeedConfig& c) { c.depthBgFilterCoefficient = nan; },
       "DepthFeed invalid value for DepthBgFilterCoefficient, must satisfy 0<=DepthBgFilterCoefficient<=1"},
      {"background rate", [](DepthFeedConfig& c) { c.bgUpdateOutputRate = -2; },
       "DepthFeed invalid BgUpdateOutputRate -2, must be above 0"},
      {"coefficients without detection",
       [](DepthFeedConfig& c) {
         // The colour-coefficient case above fails under the defaults, so the defaults have marker
         // detection on. With it off, the coefficient and rate checks are skipped.
         c.enableMarkerDetection = false;
         c.rgbBgFilterCoefficient = 7;
         c.bgUpdateOutputRate = 0;
       },
       "<no exception>"},
  };
  for (const Case& c : cases) {
    DepthFeedConfig config;
    c.change(config);
    EXPECT_EQ(ErrorText([&] { CheckParameters(config); }), c.error) << c.what;
  }
  // A refused configuration is reported as a FlowConfigurationError, not just as text.
  DepthFeedConfig refused;
  refused.rgbBgChannel = 4;
  EXPECT_THROW(CheckParameters(refused), FlowConfigurationError);
}

TEST(DepthFeedCapture, TimestampTableKeepsTheHitAndNewer) {
  struct Case {
    uint64_t looked;
    bool found;
    std::vector<uint64_t> left;
  };
  // Looking up a key keeps the hit and every newer entry and drops older ones; a miss (250, 400)
  // empties the table.
  for (const Case& c : {Case{200, true, {200, 300}},
                        {250, false, {}},
                        {100, true, {100, 200, 300}},
                        {300, true, {300}},
                        {400, false, {}}}) {
    CaptureTimestampTable table;
    table.Record(100, 5000);
    table.Record(200, 5040);
    table.Record(300, 5080);
    // Recording a key again keeps its first host time.
    table.Record(200, 9999);  // fetched again: the first fetch time stays
    EXPECT_EQ(table.Lookup(c.looked), c.found) << c.looked;
    std::vector<uint64_t> left;
    for (const auto& [key, host] : table.Entries()) left.push_back(key);
    EXPECT_EQ(left, c.left) << c.looked;
    if (c.found) {
      // The host time of the hit is its first recorded time: key k maps to 5000 + 40 * (k / 100 -
      // 1), so 200 gives 5040.
      EXPECT_EQ(table.HostTimeMs(), 5000 + 40 * static_cast<int64_t>(c.looked / 100 - 1));
    }
  }
}

TEST(DepthFeedCapture, OffsetStatisticsReportEvery64thAndRestartAfter512) {
  CaptureOffsetStatistics statistics;
  std::vector<float> offsets;
  int reports = 0;
  for (int n = 0; n < 512; ++n) {
    // The offsets cycle through the values 20 to 32.
    const float offset = static_cast<float>(20 + (n * 7) % 13);
    offsets.push_back(offset);
    reports += statistics.Add(offset);
  }
  // Add returns true on every 64th sample, so 512 samples give 8 reports.
  EXPECT_EQ(reports, 8);
  const double mean = std::accumulate(offsets.begin(), offsets.end(), 0.0) / offsets.size();
  double squares = 0;
  for (float v : offsets) squares += (v - mean) * (v - mean);
  EXPECT_NEAR(statistics.Mean(), mean, 1e-3);
  // The standard deviation is the sample one, dividing by n - 1.
  EXPECT_NEAR(statistics.StandardDeviation(), std::sqrt(squares / (offsets.size() - 1)), 1e-3);
  EXPECT_EQ(statistics.Count(), 512u);
  // After 512 samples the next Add starts a fresh run: the count drops to 1, the mean becomes that
  // sample, and no report is due.
  EXPECT_FALSE(statistics.Add(100.0f));
  EXPECT_EQ(statistics.Count(), 1u);
  EXPECT_EQ(statistics.Mean(), 100.0f);
}

TEST(DepthFeedCapture, LearningAndDetectionCadence) {
  struct Case {
    int32_t maxCounter, rate;
    std::vector<int> detections;  // frame numbers (from 0)
    int verifiedAt;
  };
  // Each case gives a maximum counter and a detection rate, with the expected detection frames and
  // the single frame of the minimum check. For example, 5/3 detects at 0 and 3 and verifies at 6;
  // 0/1 detects only at frame 0 and verifies at 1.
  for (const Case& c : {Case{2, 2, {0, 2}, 3}, Case{2, 1, {0, 1, 2}, 3}, Case{0, 1, {0}, 1}, Case{5, 3, {0, 3}, 6}}) {
    MarkerLearning learning;
    std::vector<int> detections;
    std::vector<int> verified;
    for (int frame = 0; frame < 12; ++frame) {
      const auto step = learning.Next(c.maxCounter, c.rate);
      if (step.detect) detections.push_back(frame);
      if (step.verifyMinimum) verified.push_back(frame);
      // A frame either detects or verifies the minimum, never both.
      EXPECT_FALSE(step.detect && step.verifyMinimum);
    }
    EXPECT_EQ(detections, c.detections) << c.maxCounter << "/" << c.rate;
    EXPECT_EQ(verified, std::vector<int>{c.verifiedAt}) << c.maxCounter << "/" << c.rate;
  }
  MarkerLearning defaults;
  int detections = 0;
  for (int frame = 0; frame < 300; ++frame) detections += defaults.Next(100, 1).detect;
  // With a maximum of 100 and rate 1, detection runs on frames 0 to 100 and then stops for the
  // rest of the 300 frames.
  EXPECT_EQ(detections, 101);
}

TEST(DepthFeedCapture, PointCloudCadenceAndFilter) {
  PointCloudCadence cadence;
  std::vector<int> updates, outputs;
  for (int frame = 0; frame < 31; ++frame) {
    // With rates 5 and 15, the cloud updates every 5th frame and is output every 15th, both
    // starting at frame 0.
    const auto step = cadence.Next(5, 15);
    if (step.update) updates.push_back(frame);
    if (step.output) outputs.push_back(frame);
  }
  EXPECT_EQ(updates, (std::vector<int>{0, 5, 10, 15, 20, 25, 30}));
  EXPECT_EQ(outputs, (std::vector<int>{0, 15, 30}));
  // Pause restarts the count, so the next call reaches counter 1 and is not an update frame.
  cadence.Pause();  // a near body: counting starts again at 1
  EXPECT_FALSE(cadence.Next(5, 15).update);
  EXPECT_EQ(cadence.Counter(), 1);

  std::vector<int16_t> filtered;
  // With no previous cloud, the first input is taken as is.
  FilterPointCloud(std::vector<int16_t>{10, -3, 1000}, 0.5f, filtered);
  EXPECT_EQ(filtered, (std::vector<int16_t>{10, -3, 1000}));
  // With coefficient 0.5 each value is the mean of old and new: (10 + 13) / 2 = 11.5 and (-3 + 0)
  // / 2 = -1.5 are cut toward zero, and (1000 - 1000) / 2 = 0.
  FilterPointCloud(std::vector<int16_t>{13, 0, -1000}, 0.5f, filtered);
  EXPECT_EQ(filtered, (std::vector<int16_t>{11, -1, 0}));        // 11.5 -> 11, -1.5 -> -1: toward zero
  // A cloud of a different length replaces the kept one instead of blending.
  FilterPointCloud(std::vector<int16_t>{1, 2}, 0.5f, filtered);  // another size starts over
  EXPECT_EQ(filtered, (std::vector<int16_t>{1, 2}));
}

TEST(DepthFeedCapture, ImuRollAndPitch) {
  struct Case {
    float ax, ay, az;
    float roll, pitch;
  };
  // Roll and pitch are in degrees from the accelerometer. For example, gravity along +y gives roll
  // 90, equal x and z gives pitch -45, and both negated gives +45.
  for (const Case& c :
       {Case{0, 1, 0, 90, 0}, {0, -1, 0, -90, 0}, {1, 0, 1, 0, -45}, {0, 1, 1, 45, 0}, {-2, 0, -2, 0, 45}}) {
    k4a_imu_sample_t sample{};
    sample.temperature = 30.5f;
    sample.acc_sample.xyz = {c.ax, c.ay, c.az};
    const auto values = ImuValues(sample);
    // Element 0 is the temperature and element 3 the z acceleration; elements 4 and 5 are roll and
    // pitch.
    EXPECT_EQ(values[0], 30.5f);
    EXPECT_EQ(values[3], c.az);
    EXPECT_NEAR(values[4], c.roll, 1e-4) << c.ax << " " << c.ay << " " << c.az;
    EXPECT_NEAR(values[5], c.pitch, 1e-4) << c.ax << " " << c.ay << " " << c.az;
  }
}

TEST(DepthFeedImages, DepthScaledOverTheRangeWithoutShifting) {
  // m = 250, M = 2880: M - m = 2630 is the top; samples between are not shifted by m.
  const std::vector<uint16_t> samples = {0, 250, 251, 1315, 2629, 2630, 2879, 2880, 60000};
  // Samples at or below m map to 0. Others scale as sample * 255 / (M - m) with rounding and
  // saturate at 255. For example, 251 * 255 / 2630 = 24.3 gives 24, and 1315 gives 127.5, which
  // becomes 128.
  const auto scaled = ScaleDepthTo8Bit(samples, 250, 2880);
  EXPECT_EQ(scaled, (std::vector<uint8_t>{0, 0, 24, 128, 255, 255, 255, 255, 255}));
  // An empty range (M = m) cannot be scaled and throws FlowProcessError.
  EXPECT_THROW(ScaleDepthTo8Bit(samples, 0, 0), FlowProcessError);
}

TEST(DepthFeedImages, RowsArePackedOnlyWhenPadded) {
  // The bytes hold 0 to 27, so each output byte shows its source offset.
  std::vector<uint8_t> image(3 * 8 + 4);  // 3 rows of 6 bytes in a stride of 8, short last row
  std::iota(image.begin(), image.end(), 0);
  std::vector<uint8_t> packed;
  // The arguments are width 3, height 3, stride 8 and 2 bytes per pixel. Each 6-byte row is copied
  // into packed without its 2 padding bytes, and the result views packed.
  const auto rows = PackedRows(image, 3, 3, 8, 2, packed);
  EXPECT_EQ(std::vector<uint8_t>(rows.begin(), rows.end()),
            (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 16, 17, 18, 19, 20, 21}));
  // A 4-pixel row fills the whole stride, so no copy is made and the result points straight into
  // the image.
  const auto direct = PackedRows(image, 4, 2, 8, 2, packed);
  EXPECT_EQ(direct.data(), image.data());
  EXPECT_EQ(direct.size(), 16u);
  // Four rows need 3 * 8 + 6 = 30 bytes, more than the 28 held.
  EXPECT_TRUE(PackedRows(image, 3, 4, 8, 2, packed).empty());  // rows beyond the buffer
  // Five 2-byte pixels make a 10-byte row, which cannot fit in a stride of 8.
  EXPECT_TRUE(PackedRows(image, 5, 2, 8, 2, packed).empty());  // stride below the row
}

}  // namespace

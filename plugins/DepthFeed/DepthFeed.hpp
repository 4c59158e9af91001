#pragma once
// "depthFeed": the depth-camera source. Opens a camera at build-up (Platform/K4a: simulated cameras
// or none) and turns each capture into one frame: colour, depth, the raw calibration (once) and the
// point cloud in the capture signal, IMU samples, and on marker-learning frames the filtered depth,
// the markers found and the marker board's pose. Keys: DepthFeedConfig.hpp.
//
// Frame signals, in the order added (stored ids):
//   0xF01924A9 capture         colour 0x4A6B75EB UInt32 [h, w] (BGRA32) or 0x2C02C8E0 Binary (MJPG);
//                              depth 0x1216AD95 UInt16 [h, w]; raw calibration 0xB6D2AF1E Binary
//                              (first capture signal only); point cloud 0xC8349998 Int16 [h, w, 3]
//   0xE4BC21F3 IMU             0x61D34E0C Float: temperature, ax, ay, az, roll, pitch
//   0x8D21A0F8 filtered depth  0x60506F77 UInt16 [rows, columns]
//   0x96A8186F markers         0x81634FC2 Float [4 x markers, 7]
//   0xD40AD56D board markers   0x81634FC2 Float [4 x markers, 5]
//   0x914A768E board pose      0x5EFA60A4 Float [3, 1] offset, then 0xD3F84533 Float [3, 3] rotation
// Sequence number: counts frames that carry a signal. Time stamp: the host time at which the
// capture was fetched (else now), milliseconds since 1970.
//
// Body tracking is not available yet: EnableBodyTracking is refused at build-up.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Platform/K4a/K4aHandles.hpp"
#include "plugins/ArUcoCommon/ArUcoCommon.hpp"
#include "plugins/DepthFeed/DepthFeedCadence.hpp"
#include "plugins/DepthFeed/DepthFeedConfig.hpp"

namespace Quillon::Corvane {

class DepthFeedImaging;

class DepthFeed : public FlowNode {
 public:
  explicit DepthFeed(uint32_t nodeId);
  ~DepthFeed() override;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

 private:
  using ArrayOffset = flatbuffers::Offset<Serialization::SignalArray>;

  void OpenDevice();
  k4a::capture GetCapture();
  bool AddCaptureSignal(k4a_capture_t capture);
  bool AddColorImage(k4a_capture_t capture, std::vector<ArrayOffset>& arrays);
  bool AddDepthImage(k4a_capture_t capture, std::vector<ArrayOffset>& arrays);
  void AddRawCalibration(std::vector<ArrayOffset>& arrays);
  void AddPointCloud(k4a_capture_t capture, std::vector<ArrayOffset>& arrays);
  std::optional<k4a_imu_sample_t> ReadImuSample();
  void AddImu(const k4a_imu_sample_t& sample);
  void RunDetectionFrame(k4a_capture_t capture);
  void AddSignal(uint32_t semantic, const std::vector<ArrayOffset>& arrays);
  ProcessResult FinishFrame(FrameRecord& own);
  void Release();

  DepthFeedConfig config_;
  bool detecting_ = false;  // marker detection on and a capture to run it on
  k4a::device device_;
  std::string serial_;
  k4a_device_configuration_t deviceConfiguration_{};
  bool camerasStarted_ = false;
  k4a_calibration_t calibration_{};
  k4a::transformation transformation_;
  CameraCalibrationMats cameraMats_;
  ArucoDetectionState markers_;
  std::unique_ptr<DepthFeedImaging> imaging_;

  CaptureTimestampTable timestamps_;
  CaptureOffsetStatistics offsets_;
  MarkerLearning learning_;
  PointCloudCadence pointCloudCadence_;
  int32_t sequence_ = 0;

  // The frame being built (during Process).
  flatbuffers::FlatBufferBuilder* builder_ = nullptr;
  std::vector<flatbuffers::Offset<Serialization::Signal>> signals_;

  // The current capture's depth samples, packed (a view into the image or into depthPacked_).
  std::span<const uint16_t> depthSamples_;
  int depthWidth_ = 0;
  int depthHeight_ = 0;
  std::vector<uint8_t> depthPacked_;
  std::vector<uint8_t> colorPacked_;
  k4a::image pointCloudImage_;
  std::vector<uint8_t> pointCloudPacked_;
  std::vector<int16_t> filteredPointCloud_;
  bool rawCalibrationSent_ = false;
  bool imuRead_ = false;
};

}  // namespace Quillon::Corvane

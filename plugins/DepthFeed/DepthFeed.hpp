#pragma once
// "depthFeed": the depth-camera source. Opens a camera at build-up (Platform/K4a: simulated cameras
// or none) and turns each capture into one frame: colour, depth, the raw calibration (once) and the
// point cloud in the capture signal, IMU samples, and on marker-learning frames the filtered depth,
// the markers found and the marker board's pose. Keys: DepthFeedConfig.hpp.
// Source, which makes frames of its own: depthFeed.
//
// With EnableBodyTracking every capture goes into a body tracker (Platform/K4a/K4abtApi.hpp: the
// scripted one) and each call takes one tracker result, if one is ready (else Break): its bodies
// (joint tables: DepthFeedBodies.hpp), and, once a board pose exists, the bodies in the board's
// frame; the capture signal is that of the result's capture, and skeletons are drawn into the
// displayed and recorded images (EnableBodySkeletonOverlay). A joint nearer than
// DepthPointCloudFarDistMM pauses the point cloud. A body whose skeleton the tracker cannot give is
// left out of the frame; a capture lost on the way (the tracker would not take it, had no room for
// it or failed on it; an image missing or unusable) never becomes one: both are told as Warnings
// naming the node and counted (Common/DropReport.hpp). Captures the tracker still holds at the
// tear-down go with it, told at Info.
//
// Frame signals, in the order added (stored ids):
//   0xF5AB828B bodies          per body (id - 1) mod 100 + 1: Float [32, 13]; 0x1B09839F UInt32 [n] ids
//   0xFA286B27 board bodies    per body (id - 1) mod 100 + 1: Float [32, 5]; 0x1B09839F UInt32 [n] ids
//                              (two bodies of one array id, 5 and 105: one Warning per pair)
//   0xF01924A9 capture         colour 0x4A6B75EB UInt32 [h, w] (BGRA32) or 0x2C02C8E0 Binary (MJPG);
//                              depth 0x1216AD95 UInt16 [h, w]; raw calibration 0xB6D2AF1E Binary
//                              (first capture signal only); point cloud 0xC8349998 Int16 [h, w, 3]
//   0xE4BC21F3 IMU             0x61D34E0C Float: temperature, ax, ay, az, roll, pitch
//   0x8D21A0F8 filtered depth  0x60506F77 UInt16 [rows, columns]
//   0x96A8186F markers         0x81634FC2 Float [4 x markers, 7]
//   0xD40AD56D board markers   0x81634FC2 Float [4 x markers, 5]
//   0x914A768E board pose      0x5EFA60A4 Float [3, 1] offset, then 0xD3F84533 Float [3, 3] rotation
// Sequence number: counts frames that carry a signal (a lost capture leaves no gap). Time stamp: the
// host time at which the capture was fetched (else now), milliseconds since 1970; with body
// tracking, that of the result's capture.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Common/DropReport.hpp"
#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Platform/K4a/K4aHandles.hpp"
#include "Platform/K4a/K4abtHandles.hpp"
#include "plugins/ArUcoCommon/ArUcoCommon.hpp"
#include "plugins/DepthFeed/DepthFeedBodies.hpp"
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

  // Whether the windows asked for may open; without a display, one Warning naming their keys.
  void AllowWindows();
  void OpenDevice();
  void CreateTracker();
  void EnqueueCapture();
  k4abt::frame PopBodyFrame();
  // Tells and counts a capture that never becomes a frame ("lost a capture: <reason>"); false.
  bool LoseCapture(std::string_view reason);
  void AddBodies(k4abt_frame_t frame);
  void AddBodiesInBoardFrame();
  uint32_t BodyCount(k4abt_frame_t frame);
  bool ReadSkeleton(k4abt_frame_t frame, uint32_t index, uint32_t body, k4abt_skeleton_t& skeleton);
  JointPixel Project(const k4a_float3_t& position, k4a_calibration_type_t camera) const;
  const BodyJointPixels* Overlay(const BodyJointPixels& joints) const;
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
  bool windows_ = true;     // a display is there for the windows the keys ask for
  k4a::device device_;
  std::string serial_;
  k4a_device_configuration_t deviceConfiguration_{};
  bool camerasStarted_ = false;
  k4a_calibration_t calibration_{};
  k4a::transformation transformation_;
  k4abt::tracker tracker_;
  uint64_t trackerHolds_ = 0;  // captures the tracker took and has not given back (or failed on)
  CameraCalibrationMats cameraMats_;
  ArucoDetectionState markers_;
  std::unique_ptr<DepthFeedImaging> imaging_;

  CaptureTimestampTable timestamps_;
  CaptureOffsetStatistics offsets_;
  MarkerLearning learning_;
  PointCloudCadence pointCloudCadence_;
  int32_t sequence_ = 0;

  // The latest body frame's bodies whose skeleton was read (until the next one): ids, skeletons,
  // joints in the colour and the depth image, the depth of every joint.
  std::vector<uint32_t> bodyIds_;
  std::vector<k4abt_skeleton_t> skeletons_;
  BodyJointPixels colorJoints_;
  BodyJointPixels depthJoints_;
  std::vector<float> jointDepths_;
  SharedBodyArrayIds sharedArrayIds_;  // the pairs of bodies told to share an array id
  DropReport unreadSkeletons_;         // bodies left out of a frame
  DropReport lostCaptures_;            // captures that never became frames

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

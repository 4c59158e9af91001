/*
 * Runs one depth camera as a flow node. BuildUp checks the staged configuration, decides whether
 * windows can be shown, and opens the device. Each Process call then rebuilds the frame record of
 * its data slot as one size-prefixed SignalFrame. Process points builder_ at that record, and the
 * Add* methods create arrays through it and collect signals in signals_: bodies in camera and
 * board frame, the capture's images, the raw calibration, the point cloud, IMU values and marker
 * detections. FinishFrame wraps the collected signals into the frame and clears builder_. Release
 * frees tracker, images, transformation and device in a fixed order, and both TearDown and the
 * destructor call it.
 */
#include "plugins/DepthFeed/DepthFeed.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "plugins/DepthFeed/DepthFeedFrame.hpp"
#include "plugins/DepthFeed/DepthFeedImaging.hpp"
#include "plugins/PluginKit/PluginKit.hpp"
#include "plugins/PluginKit/WindowSystem.hpp"

namespace Quillon::Corvane {

namespace ser = ::Quillon::Serialization;

namespace {

using namespace DepthFeedFrame;

// Wall-clock milliseconds since the epoch. They serve as the host time of a fetched capture and as
// the frame timestamp when no capture time was found.
int64_t HostNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Array shapes take 16-bit dimensions; the image size in pixels is converted as it stands.
uint16_t Dimension(int value) { return static_cast<uint16_t>(value); }

// Builds one SignalArray with a semantic tag. The shape is copied into a vector for
// BuildVariantArray, and an empty shape ({}) is used for binary blobs and the flat IMU values.
template <ser::VariantType T>
flatbuffers::Offset<ser::SignalArray> MakeArray(flatbuffers::FlatBufferBuilder& b, uint32_t semantic,
                                                std::initializer_list<uint16_t> shape,
                                                std::span<const ser::VariantElement<T>> data) {
  const std::vector<uint16_t> dims(shape);
  return ser::CreateSignalArray(b, semantic, ser::BuildVariantArray<T>(b, dims, data));
}

// Collects an image's format, buffer, size, width, height and stride without copying pixels. The
// buffer pointer stays usable only while the k4a image is held.
CameraImage ViewOf(k4a_image_t image) {
  return {k4a_image_get_format(image),       k4a_image_get_buffer(image),        k4a_image_get_size(image),
          k4a_image_get_width_pixels(image), k4a_image_get_height_pixels(image), k4a_image_get_stride_bytes(image)};
}

}  // namespace

// The two DropReports count left-out skeletons and lost captures. They log them at Warning under
// this node's name, grouped per DefaultInterval instead of once per event.
DepthFeed::DepthFeed(uint32_t nodeId)
    : FlowNode(nodeId),
      imaging_(std::make_unique<DepthFeedImaging>(config_)),
      unreadSkeletons_(LogLevel::Warning, NodeName("depthFeed", nodeId) + ":", "skeleton", DropReport::DefaultInterval,
                       "left out"),
      lostCaptures_(LogLevel::Warning, NodeName("depthFeed", nodeId) + ":", "capture", DropReport::DefaultInterval,
                    "lost") {}

// Releases the device and tracker even when TearDown was never called.
DepthFeed::~DepthFeed() { Release(); }

// Fewer than 8 bytes cannot hold a flatbuffers size prefix plus root offset, so such a set, or one
// with no sections, changes nothing.
void DepthFeed::SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                              std::span<const SectionRef> sections) {
  if (parameterSet.size() < 8 || sections.empty()) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  // Staged: a refused value leaves the configuration as it was.
  DepthFeedConfig staged = config_;
  // Every listed section is read into the same staged copy, in the order given.
  for (const SectionRef& ref : sections) ReadDepthFeedParameters(context, ser::FindSection(set, ref.section), staged);
  config_ = std::move(staged);
}

// The checks run before any device is touched, so a refused configuration opens nothing. Each
// refusal is thrown as a FlowConfigurationError.
void DepthFeed::BuildUp() {
  CVLOG(LogLevel::Debug) << "DepthFeed::BuildUp()";
  try {
    // CheckParameters' own message is logged, then rethrown behind "Buildup failed! ".
    CheckParameters(config_);
  } catch (const std::exception& e) {
    CVLOG(LogLevel::Error) << e.what();
    ThrowFlowConfigurationError(std::string("Buildup failed! ") + e.what());  // the error says which check
  }
  // Compressed images are written only to a video file: without one every capture would fail and
  // the node would return Break pass after pass, for ever.
  const struct {
    const char* key;
    ImageOutputMode mode;
    const char* fileKey;
    const std::string& file;
  } videos[] = {{"RGBOutput", config_.rgbOutput, "RGBFilePath", config_.rgbFilePath},
                {"DepthOutput", config_.depthOutput, "DepthFilePath", config_.depthFilePath}};
  // Example: DepthOutput "Compressed" with an empty DepthFilePath is refused here, naming
  // DepthOutput and DepthFilePath.
  for (const auto& video : videos) {
    if (video.mode == ImageOutputMode::Compressed && video.file.empty()) {
      ThrowFlowConfigurationError(NodeErrorPrefix("depthFeed", id) + video.key + " \"Compressed\" needs " +
                                  video.fileKey + " (the video file): compressed images are written nowhere else");
    }
  }
  // Body tracking takes a capture every call, whatever the image outputs say.
  const bool capturing = config_.rgbOutput != ImageOutputMode::Off || config_.depthOutput != ImageOutputMode::Off ||
                         config_.enableBodyTracking;
  // Detection works on capture images, so with no capture taken it stays off rather than failing.
  detecting_ = config_.enableMarkerDetection && capturing;
  // The warning is given only with the IMU on. With every source off, Process returns EndOfData on
  // its first call anyway.
  if (config_.enableMarkerDetection && !capturing && config_.enableImu) {
    CVLOG(LogLevel::Warning) << "DepthFeed: marker detection needs captures (RGBOutput or DepthOutput); with the IMU "
                                "alone no capture is taken and markers are not detected";
  }
  // A board cannot be made without a dictionary, and CreateArucoBoard runs only when detecting_ is
  // set.
  if (detecting_ && !config_.markers.dictionary) {
    ThrowFlowConfigurationError(
        "DepthFeed: EnableArUcoMarkerDetection needs ArUcoDictionary (the markers' dictionary)");
  }
  // Each of these three paths colours depth samples over the configured range.
  const bool coloursDepth = config_.depthOutput == ImageOutputMode::Compressed || config_.liveDepthVideo ||
                            (detecting_ && config_.showDebugBoardAxis);
  // The test is written as "not greater" so that an equal minimum and maximum are refused too, as
  // well as a maximum below the minimum.
  if (coloursDepth && !(config_.depthMaximumMm > config_.depthMinimumMm)) {
    ThrowFlowConfigurationError(
        "DepthFeed: coloured depth images (DepthOutput \"Compressed\", EnableLiveDepthVideo, ShowDebugArUcoBoardAxis) "
        "need the depth range of DepthInputMode, which was not given");
  }
  // The window decision is made before the device is opened, so it is in place before the video
  // writers open and before any Process call shows images.
  AllowWindows();
  try {
    // A FlowConfigurationError passes on unchanged. Any other failure of opening, such as a
    // k4a::error, is rethrown as one with the same message.
    OpenDevice();
  } catch (const FlowConfigurationError&) {
    throw;
  } catch (const std::exception& e) {
    ThrowFlowConfigurationError(e.what());
  }
  CVLOG(LogLevel::Debug) << "Kinect device build-up finished, started recording!";
}

// Sets windows_ to true only when at least one window was asked for and WindowSystemProblem
// reports nothing. The imaging part is told the same decision.
void DepthFeed::AllowWindows() {
  // Images are still written and markers detected: only their windows are left out, so a run
  // without a display keeps its data. The display is looked at only when a window is asked for.
  std::string keys;
  const std::pair<const char*, bool> asked[] = {{"EnableLiveRGBVideo", config_.liveRgbVideo},
                                                {"EnableLiveDepthVideo", config_.liveDepthVideo},
                                                {"ShowDebugMarkerWindow", config_.showDebugMarkerWindow},
                                                {"ShowDebugArUcoBoardAxis", config_.showDebugBoardAxis}};
  for (const auto& [key, on] : asked) {
    // Example: EnableLiveRGBVideo and ShowDebugArUcoBoardAxis on give keys "EnableLiveRGBVideo,
    // ShowDebugArUcoBoardAxis" for the warning.
    if (on) keys += (keys.empty() ? "" : ", ") + std::string(key);
  }
  const std::string problem = keys.empty() ? std::string() : WindowSystemProblem();
  windows_ = !keys.empty() && problem.empty();
  imaging_->AllowWindows(windows_);
  if (!problem.empty()) {
    CVLOG(LogLevel::Warning) << NodeName("depthFeed", id) << ": running without the windows of " << keys << ": "
                             << problem;
  }
}

// The steps run in this order: configure, open, read the serial, start cameras, open video
// writers, start the IMU, read the calibration, then build the tracker, transformation and board.
// Later steps need the calibration read earlier. Every failure throws k4a::error and leaves
// cleanup to Release.
void DepthFeed::OpenDevice() {
  const uint32_t count = k4a_device_get_installed_count();
  if (count == 0) throw k4a::error("No k4a devices attached!");
  CVLOG(LogLevel::Debug) << "There are " << count << " device(s) attached!";

  const auto fps = FrameRateCode(config_.frameRate);
  // FrameRateCode gives nothing for a rate the device has no code for.
  if (!fps) throw k4a::error("Wrong frame rate for Kinect");
  deviceConfiguration_ = {};
  // Body tracking gets uncompressed BGRA32 colour, and everything else gets MJPG. AddColorImage
  // handles both formats.
  deviceConfiguration_.color_format =
      config_.enableBodyTracking ? K4A_IMAGE_FORMAT_COLOR_BGRA32 : K4A_IMAGE_FORMAT_COLOR_MJPG;
  deviceConfiguration_.color_resolution = static_cast<k4a_color_resolution_t>(config_.colorResolution);
  deviceConfiguration_.depth_mode = static_cast<k4a_depth_mode_t>(config_.depthMode);
  deviceConfiguration_.camera_fps = static_cast<k4a_fps_t>(*fps);
  deviceConfiguration_.wired_sync_mode = static_cast<k4a_wired_sync_mode_t>(config_.wiredSyncMode);
  deviceConfiguration_.subordinate_delay_off_master_usec = config_.subordinateDelayOffMaster;
  // Captures must hold both images. AddColorImage and AddDepthImage drop a capture that lacks
  // either one.
  deviceConfiguration_.synchronized_images_only = true;
  deviceConfiguration_.depth_delay_off_color_usec = 0;
  deviceConfiguration_.disable_streaming_indicator = false;

  CVLOG(LogLevel::Debug) << "DeviceIndex: " << config_.deviceIndex;
  // A negative index is refused before the cast, which would otherwise turn it into a very large
  // unsigned index.
  if (config_.deviceIndex < 0 ||
      k4a_device_open(static_cast<uint32_t>(config_.deviceIndex), device_.out()) != K4A_RESULT_SUCCEEDED) {
    throw k4a::error("Failed to open device!");
  }
  size_t size = 0;
  // The first call, with no buffer, only reports the needed size, so anything but "too small" is a
  // failure.
  if (k4a_device_get_serialnum(device_.get(), nullptr, &size) != K4A_BUFFER_RESULT_TOO_SMALL) {
    throw k4a::error("Failed to read device serial number!");
  }
  std::string serial(size, '\0');
  if (k4a_device_get_serialnum(device_.get(), serial.data(), &size) != K4A_BUFFER_RESULT_SUCCEEDED) {
    throw k4a::error("Failed to read device serial number!");
  }
  // Taking c_str() stops the text at the first zero byte, which leaves out the terminator the
  // buffer is filled with.
  serial_ = serial.c_str();
  CVLOG(LogLevel::Debug) << "device serial number: " << serial_;

  if (k4a_device_start_cameras(device_.get(), &deviceConfiguration_) != K4A_RESULT_SUCCEEDED) {
    throw k4a::error("Failed to start cameras!");
  }
  // Set at once, so Release stops the cameras even if a later step of this method throws.
  camerasStarted_ = true;
  imaging_->OpenVideoWriters();
  if (config_.enableImu && k4a_device_start_imu(device_.get()) != K4A_RESULT_SUCCEEDED) {
    throw k4a::error("Failed to start IMU!");
  }
  // The calibration for the configured depth mode and colour resolution is read after the cameras
  // start. It feeds the tracker, the transformation, Project and cameraMats_.
  if (k4a_device_get_calibration(device_.get(), deviceConfiguration_.depth_mode, deviceConfiguration_.color_resolution,
                                 &calibration_) != K4A_RESULT_SUCCEEDED) {
    throw k4a::error("Failed to read device calibration!");
  }
  if (config_.enableBodyTracking) {
    CVLOG(LogLevel::Debug) << " Kinect BodyTracking enabled!";
    CreateTracker();
  }
  transformation_.reset(k4a_transformation_create(&calibration_));
  if (!transformation_) throw k4a::error("Failed to create transformation from calibration!");
  cameraMats_ = MakeCameraCalibrationMats(calibration_);
  if (detecting_) CreateArucoBoard(config_.markers, markers_);
}

// The tracker is built from calibration_, so OpenDevice calls this only after reading it.
// trackerHolds_ counts captures enqueued but not yet popped.
void DepthFeed::CreateTracker() {
  const k4abt_tracker_configuration_t configuration = TrackerConfiguration(config_);
  CVLOG(LogLevel::Debug3) << "processing_mode: " << TrackerProcessingModeName(config_.trackerProcessingMode)
                          << ", gpu_device_id: " << configuration.gpu_device_id;
  if (k4abt_tracker_create(&calibration_, configuration, tracker_.out()) != K4A_RESULT_SUCCEEDED) {
    throw k4a::error("Failed to create k4abt tracker!");
  }
  trackerHolds_ = 0;
  k4abt_tracker_set_temporal_smoothing(tracker_.get(), config_.trackerSmoothingFactor);
}

ProcessResult DepthFeed::Process(std::span<FrameRecord> records, std::span<const uint32_t> /*inputs*/,
                                 uint32_t dataSlot) {
  // Unlike BuildUp's flag, this one leaves body tracking out, because the tracking branch below
  // fetches its own captures.
  const bool capturing = config_.rgbOutput != ImageOutputMode::Off || config_.depthOutput != ImageOutputMode::Off;
  if (!config_.enableBodyTracking && !config_.enableImu && !capturing) {
    CVLOG(LogLevel::Debug) << "All data capture modes are off! No data!";
    return ProcessResult::EndOfData;
  }
  // Every record write goes through records[dataSlot], so a slot past the end is refused before
  // anything is cleared.
  if (dataSlot >= records.size()) {
    throw std::out_of_range("DepthFeed node " + std::to_string(id) + ": data slot " + std::to_string(dataSlot) +
                            " is beyond the " + std::to_string(records.size()) + " frame records");
  }
  FrameRecord& own = records[dataSlot];
  // builder_ is the cleared record's builder, and every Add* method below writes into it.
  builder_ = &ser::ClearFrameRecord(own);
  signals_.clear();
  // Clears last call's depth view, so detection never works on samples of an earlier capture.
  depthSamples_ = {};
  depthWidth_ = depthHeight_ = 0;

  unreadSkeletons_.FlushIfDue();
  lostCaptures_.FlushIfDue();
  k4a::capture capture;
  if (config_.enableBodyTracking) {
    // The tracker gives results later than it takes captures: this call's capture goes in, and the
    // frame is that of the oldest result ready, if any.
    EnqueueCapture();
    // With no tracker result ready, the call ends with Break.
    const k4abt::frame bodyFrame = PopBodyFrame();
    if (!bodyFrame) return ProcessResult::Break;
    AddBodies(bodyFrame.get());
    // The board pose used here comes from an earlier detection, because RunDetectionFrame runs
    // only later in this call.
    if (markers_.boardPoseValid) AddBodiesInBoardFrame();
    // This is the capture the popped result was computed from, which can be one enqueued in an
    // earlier call.
    capture.reset(k4abt_frame_get_capture(bodyFrame.get()));
    if (!capture) LoseCapture("the body tracker's result came without it");
    if (!capture || !AddCaptureSignal(capture.get())) return ProcessResult::Break;
  } else if (capturing) {
    capture = GetCapture();
    if (!capture || !AddCaptureSignal(capture.get())) return ProcessResult::Break;
  }
  if (config_.enableImu) {
    // The IMU wait is infinite (ReadImuSample), so this blocks until a sample arrives.
    if (const auto sample = ReadImuSample()) AddImu(*sample);
  }
  if (detecting_) {
    // learning_ says per call whether to detect now or to check the count of known markers.
    const MarkerLearning::Step step = learning_.Next(config_.bgMaxUpdateCounter, config_.bgUpdateOutputRate);
    if (step.detect) {
      // capture is set here: detecting_ needs captures, and a call without one has already
      // returned Break.
      RunDetectionFrame(capture.get());
      return FinishFrame(own);
    }
    // Throws when fewer distinct marker ids are known than MinimumDetectedMarkers. Example: a
    // minimum of 4 with 3 known ids fails the flow.
    if (step.verifyMinimum && static_cast<int64_t>(markers_.knownIds.size()) < config_.minimumDetectedMarkers) {
      ThrowFlowProcessError("Invalid Aruco Marker Detection. Atleast minimum " +
                            std::to_string(config_.minimumDetectedMarkers) + " markers should be detected.");
    }
    if (!markers_.knownIds.empty()) ClearDetections(markers_);
  }
  return FinishFrame(own);
}

// A device timeout enqueues nothing, and Process still tries to pop a result.
void DepthFeed::EnqueueCapture() {
  const k4a::capture capture = GetCapture();
  if (!capture) return;
  // A capture the tracker does not take is gone: it never becomes a frame, and the frames' sequence
  // numbers do not show it.
  switch (k4abt_tracker_enqueue_capture(tracker_.get(), capture.get(), config_.enqueueCaptureTimeoutMs)) {
    case K4A_WAIT_RESULT_SUCCEEDED:
      // Only captures the tracker took are counted, which keeps PopBodyFrame and TearDown in step
      // with the tracker's queue.
      ++trackerHolds_;
      return;
    case K4A_WAIT_RESULT_TIMEOUT:
      LoseCapture("the body tracker's queue had no room for it (Timeout to enqueue capture to tracker!)");
      return;
    default:
      LoseCapture("the body tracker would not take it (Failed to enqueue capture to tracker!)");
      return;
  }
}

k4abt::frame DepthFeed::PopBodyFrame() {
  k4abt::frame frame;
  switch (k4abt_tracker_pop_result(tracker_.get(), frame.out(), config_.trackerTimeoutMs)) {
    case K4A_WAIT_RESULT_SUCCEEDED:
      // The guard keeps the count at zero for a result that arrives with none counted.
      if (trackerHolds_ > 0) --trackerHolds_;
      return frame;
    case K4A_WAIT_RESULT_TIMEOUT:
      CVLOG(LogLevel::Debug3) << "Timeout to pop result from tracker!";
      return {};
    default:
      // A failed result takes the tracker's oldest capture with it (K4abtApi.hpp), when it holds one:
      // its place in the tracker's queue is free again, and the capture never becomes a frame.
      if (trackerHolds_ == 0) {
        CVLOG(LogLevel::Debug3) << "Failed to pop result from tracker!";
        return {};
      }
      --trackerHolds_;
      LoseCapture("the body tracker failed on it (Failed to pop result from tracker!)");
      return {};
  }
}

// Returns false so callers can end with "return LoseCapture(...)".
bool DepthFeed::LoseCapture(std::string_view reason) {
  lostCaptures_.Drop(reason);
  return false;
}

// Only the first kMaxBodies bodies by index are kept; the rest are left out of the frame.
uint32_t DepthFeed::BodyCount(k4abt_frame_t frame) {
  const uint32_t count = k4abt_frame_get_num_bodies(frame);
  if (count <= kMaxBodies) return count;
  CVLOG(LogLevel::Warning) << "Maximum number of body's reached! Discarding all bodies after " << kMaxBodies;
  return kMaxBodies;
}

bool DepthFeed::ReadSkeleton(k4abt_frame_t frame, uint32_t index, uint32_t body, k4abt_skeleton_t& skeleton) {
  if (k4abt_frame_get_body_skeleton(frame, index, &skeleton) == K4A_RESULT_SUCCEEDED) return true;
  // No joints of this body to give: the frame goes without it rather than with another body's.
  unreadSkeletons_.Drop("body " + std::to_string(body) +
                        "'s could not be read (Get body skeleton failed!): the frame goes without that body");
  return false;
}

// Projects a point from depth-camera space into the pixels of `camera`. The validity flag is not
// used, so points outside the view keep their projected coordinates. A failed call throws.
JointPixel DepthFeed::Project(const k4a_float3_t& position, k4a_calibration_type_t camera) const {
  k4a_float2_t pixel{};
  int valid = 0;  // points outside the camera's view are kept as they project
  if (k4a_calibration_3d_to_2d(&calibration_, &position, K4A_CALIBRATION_TYPE_DEPTH, camera, &pixel, &valid) !=
      K4A_RESULT_SUCCEEDED) {
    throw k4a::error("Calibration contained invalid transformation parameters!");
  }
  return {pixel.xy.x, pixel.xy.y};
}

// Rebuilds the per-frame caches. skeletons_[i] stays paired with bodyIds_[i], which
// AddBodiesInBoardFrame relies on. jointDepths_ holds the depth of every joint of every kept body
// for AddPointCloud. The joint pixels are keyed by body id for the overlays.
void DepthFeed::AddBodies(k4abt_frame_t frame) {
  const uint32_t count = BodyCount(frame);
  bodyIds_.clear();
  skeletons_.clear();
  colorJoints_.clear();
  depthJoints_.clear();
  jointDepths_.clear();
  auto& b = *builder_;
  std::vector<ArrayOffset> arrays;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = k4abt_frame_get_body_id(frame, i);
    k4abt_skeleton_t skeleton{};
    // An unreadable body is left out of the ids, skeletons, pixels and arrays alike.
    if (!ReadSkeleton(frame, i, id, skeleton)) continue;
    bodyIds_.push_back(id);
    skeletons_.push_back(skeleton);
    JointPixels color, depth;
    for (size_t j = 0; j < kJoints; ++j) {
      const k4a_float3_t& position = skeleton.joints[j].position;
      jointDepths_.push_back(position.xyz.z);
      color[j] = Project(position, K4A_CALIBRATION_TYPE_COLOR);
      depth[j] = Project(position, K4A_CALIBRATION_TYPE_DEPTH);
    }
    colorJoints_[id] = color;
    depthJoints_[id] = depth;
    const JointTable table = MakeJointTable(skeleton, color, depth);
    arrays.push_back(MakeArray<ser::VariantType::Float>(b, BodyArraySemantic(id), {kJoints, kJointTableColumns},
                                                        std::span<const float>(table)));
  }
  // The ids array comes last, with its count as its only dimension. With no bodies its shape is
  // {0}.
  arrays.push_back(MakeArray<ser::VariantType::UInt32>(b, kBodyIdsArray, {static_cast<uint16_t>(bodyIds_.size())},
                                                       std::span<const uint32_t>(bodyIds_)));
  AddSignal(kBodiesSignal, arrays);
  // Example by the rule the message gives: bodies 3 and 103 both map to array id 3.
  for (const auto& [lower, higher] : sharedArrayIds_.NewPairs(bodyIds_))
    CVLOG(LogLevel::Warning) << NodeName("depthFeed", id) << ": bodies " << lower << " and " << higher
                             << " share the array id " << BodyArraySemantic(lower)
                             << " ((id - 1) mod 100 + 1): in the body signals one's joint table hides the other's";
}

// Board-frame joint tables are built from the board rotation and offset of the last valid pose.
void DepthFeed::AddBodiesInBoardFrame() {
  // The bodies of the camera-frame signal, from the skeletons read for it.
  auto& b = *builder_;
  std::vector<ArrayOffset> arrays;
  for (size_t i = 0; i < bodyIds_.size(); ++i) {
    const BoardJointTable table = MakeBoardJointTable(skeletons_[i], markers_.boardRotation, markers_.boardOffset);
    arrays.push_back(MakeArray<ser::VariantType::Float>(
        b, BodyArraySemantic(bodyIds_[i]), {kJoints, kBoardJointTableColumns}, std::span<const float>(table)));
  }
  arrays.push_back(MakeArray<ser::VariantType::UInt32>(b, kBodyIdsArray, {static_cast<uint16_t>(bodyIds_.size())},
                                                       std::span<const uint32_t>(bodyIds_)));
  AddSignal(kBoardBodiesSignal, arrays);
}

// No overlay unless it is enabled and some body's pixels exist.
const BodyJointPixels* DepthFeed::Overlay(const BodyJointPixels& joints) const {
  return config_.enableBodySkeletonOverlay && !joints.empty() ? &joints : nullptr;
}

// A timeout returns an empty capture, and any other failure throws. For each fetched capture, the
// depth image's device time is paired with the host fetch time, so FinishFrame can stamp the frame
// with it.
k4a::capture DepthFeed::GetCapture() {
  k4a::capture capture;
  switch (k4a_device_get_capture(device_.get(), capture.out(), config_.captureTimeoutMs)) {
    case K4A_WAIT_RESULT_SUCCEEDED:
      break;
    case K4A_WAIT_RESULT_TIMEOUT:
      CVLOG(LogLevel::Everything) << "Timeout to get capture from device!";
      return {};
    default:
      throw k4a::error("DepthFeed node " + std::to_string(id) + ": Failed to get capture from device!");
  }
  const int64_t fetched = HostNowMs();
  const k4a::image depth(k4a_capture_get_depth_image(capture.get()));
  // A capture without a depth image records nothing.
  if (depth) timestamps_.Record(k4a_image_get_device_timestamp_usec(depth.get()), fetched);
  return capture;
}

bool DepthFeed::AddCaptureSignal(k4a_capture_t capture) {
  {
    const k4a::image depth(k4a_capture_get_depth_image(capture));
    const uint64_t timestamp = depth ? k4a_image_get_device_timestamp_usec(depth.get()) : 0;
    // The lookup sets what FinishFrame later reads through Found() and HostTimeMs(). A capture
    // without depth looks up 0.
    if (!timestamps_.Lookup(timestamp)) {
      CVLOG(LogLevel::Everything) << "Capture frame timestamp not in LUT: " << timestamp;
    }
  }
  std::vector<ArrayOffset> arrays;
  // A false from either image drops the whole capture signal for this call, and Process returns
  // Break.
  if (!AddColorImage(capture, arrays)) return false;
  if (!AddDepthImage(capture, arrays)) return false;
  // The raw calibration goes out once, in the first capture signal that gets this far.
  if (!rawCalibrationSent_) AddRawCalibration(arrays);
  if (config_.enablePointCloud) AddPointCloud(capture, arrays);
  // With no image output Raw and nothing else added, no capture signal is made.
  if (!arrays.empty()) AddSignal(kCaptureSignal, arrays);
  return true;
}

bool DepthFeed::AddColorImage(k4a_capture_t capture, std::vector<ArrayOffset>& arrays) {
  const k4a::image color(k4a_capture_get_color_image(capture));
  if (!color) return LoseCapture("it holds no colour image (Could not retrieve RGB image from original capture!)");
  // The rule BuildUp enforces, checked again for each capture.
  if (config_.rgbOutput == ImageOutputMode::Compressed && config_.rgbFilePath.empty()) {
    return LoseCapture("RGBOutput \"Compressed\" has no RGBFilePath to write it to");
  }
  // Sizes come from each image: an image of another size is taken as it is.
  const CameraImage image = ViewOf(color.get());
  // A non-empty return from ShowColor is the reason the capture is dropped.
  if (config_.rgbOutput == ImageOutputMode::Compressed || config_.liveRgbVideo) {
    const std::string unshown = imaging_->ShowColor(image, detecting_ ? &markers_ : nullptr, Overlay(colorJoints_));
    if (!unshown.empty()) return LoseCapture(unshown);
  }
  // Only Raw output puts colour into the signal; Compressed goes to the video file alone.
  if (config_.rgbOutput != ImageOutputMode::Raw) return true;
  if (image.format == K4A_IMAGE_FORMAT_COLOR_MJPG) {
    if (image.data == nullptr || image.size == 0) return LoseCapture("its compressed colour image is empty");
    arrays.push_back(
        MakeArray<ser::VariantType::Binary>(*builder_, kCompressedColorArray, {}, {image.data, image.size}));
  } else if (image.format == K4A_IMAGE_FORMAT_COLOR_BGRA32) {
    // Copies the rows without stride padding, 4 bytes per pixel. An empty result means the buffer
    // is shorter than its dimensions need, as the message reports.
    const auto rows = PackedRows({image.data, image.size}, image.width, image.height, image.stride, 4, colorPacked_);
    if (rows.empty()) {
      return LoseCapture("its colour image of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                         " pixels, stride " + std::to_string(image.stride) + ", holds only " +
                         std::to_string(image.size) + " bytes");
    }
    // Each BGRA pixel becomes one uint32. Example: 1280 x 720 gives 3,686,400 bytes and 921,600
    // values, shaped {720, 1280}.
    const std::span<const uint32_t> pixels(reinterpret_cast<const uint32_t*>(rows.data()), rows.size() / 4);
    arrays.push_back(MakeArray<ser::VariantType::UInt32>(*builder_, kColorArray,
                                                         {Dimension(image.height), Dimension(image.width)}, pixels));
  }
  return true;
}

bool DepthFeed::AddDepthImage(k4a_capture_t capture, std::vector<ArrayOffset>& arrays) {
  const k4a::image depth(k4a_capture_get_depth_image(capture));
  // Cleared first, so a rejected image leaves no depth view behind.
  depthSamples_ = {};
  depthWidth_ = depthHeight_ = 0;
  if (!depth) return LoseCapture("it holds no depth image (Could not retrieve depth image from original capture!)");
  const CameraImage image = ViewOf(depth.get());
  // Only DEPTH16 is packed, at 2 bytes per sample. Any other format yields empty rows and loses
  // the capture.
  const auto rows = image.format == K4A_IMAGE_FORMAT_DEPTH16
                        ? PackedRows({image.data, image.size}, image.width, image.height, image.stride, 2, depthPacked_)
                        : std::span<const uint8_t>();
  if (rows.empty()) {
    return LoseCapture("its depth image (format " + std::to_string(image.format) + ", " + std::to_string(image.width) +
                       " x " + std::to_string(image.height) + ", stride " + std::to_string(image.stride) + ", " +
                       std::to_string(image.size) + " bytes) is no DEPTH16 image");
  }
  // The packed samples stay valid while the capture is held (this Process call).
  depthSamples_ = {reinterpret_cast<const uint16_t*>(rows.data()), rows.size() / 2};
  depthWidth_ = image.width;
  depthHeight_ = image.height;
  // Same rule as for colour. The samples are already set, but Process ends with Break.
  if (config_.depthOutput == ImageOutputMode::Compressed && config_.depthFilePath.empty()) {
    return LoseCapture("DepthOutput \"Compressed\" has no DepthFilePath to write it to");
  }
  if (config_.depthOutput == ImageOutputMode::Compressed || config_.liveDepthVideo) {
    const std::string unshown = imaging_->ShowDepth(depthSamples_, depthWidth_, depthHeight_,
                                                    detecting_ ? &markers_ : nullptr, Overlay(depthJoints_));
    if (!unshown.empty()) return LoseCapture(unshown);
  }
  if (config_.depthOutput == ImageOutputMode::Raw) {
    // The shape is rows then columns, matching the packed sample order.
    arrays.push_back(MakeArray<ser::VariantType::UInt16>(
        *builder_, kDepthArray, {Dimension(depthHeight_), Dimension(depthWidth_)}, depthSamples_));
  }
  return true;
}

// Uses the same two-call size query as the serial number; a reported size of zero is also refused.
void DepthFeed::AddRawCalibration(std::vector<ArrayOffset>& arrays) {
  size_t size = 0;
  if (k4a_device_get_raw_calibration(device_.get(), nullptr, &size) != K4A_BUFFER_RESULT_TOO_SMALL || size == 0) {
    throw k4a::error("Failed to read raw device calibration!");
  }
  std::vector<uint8_t> raw(size);
  if (k4a_device_get_raw_calibration(device_.get(), raw.data(), &size) != K4A_BUFFER_RESULT_SUCCEEDED) {
    throw k4a::error("Failed to read raw device calibration!");
  }
  // Keeps only the bytes the second call reports as written.
  raw.resize(size);
  arrays.push_back(MakeArray<ser::VariantType::Binary>(*builder_, kRawCalibrationArray, {}, raw));
  // Set only after success, so a failed read is tried again with the next capture.
  rawCalibrationSent_ = true;
}

void DepthFeed::AddPointCloud(k4a_capture_t capture, std::vector<ArrayOffset>& arrays) {
  // A tracked body as near as DepthPointCloudFarDistMM pauses the point cloud and restarts its count.
  if (AnyJointWithin(jointDepths_, config_.pointCloudFarDistMm)) {
    pointCloudCadence_.Pause();
    return;
  }
  const k4a::image depth(k4a_capture_get_depth_image(capture));
  if (!depth) {
    CVLOG(LogLevel::Warning) << "Could not retrieve depth image from original capture!";
    return;
  }
  // The cadence decides separately whether to recompute the cloud and whether to emit it.
  const PointCloudCadence::Step step =
      pointCloudCadence_.Next(config_.pointCloudUpdateRate, config_.pointCloudOutputRate);
  const int width = k4a_image_get_width_pixels(depth.get());
  const int height = k4a_image_get_height_pixels(depth.get());
  if (step.update) {
    // The cloud image is kept between calls and created again only for a new depth size. Its
    // stride of 6 * width holds three int16 values per pixel.
    if (!pointCloudImage_ || k4a_image_get_width_pixels(pointCloudImage_.get()) != width ||
        k4a_image_get_height_pixels(pointCloudImage_.get()) != height) {
      if (k4a_image_create(K4A_IMAGE_FORMAT_CUSTOM, width, height, 6 * width, pointCloudImage_.out()) !=
          K4A_RESULT_SUCCEEDED) {
        throw k4a::error("Failed to create image!");
      }
    }
    if (k4a_transformation_depth_image_to_point_cloud(transformation_.get(), depth.get(), K4A_CALIBRATION_TYPE_DEPTH,
                                                      pointCloudImage_.get()) != K4A_RESULT_SUCCEEDED) {
      throw k4a::error("Failed to transform depth image to point cloud!");
    }
    const CameraImage cloud = ViewOf(pointCloudImage_.get());
    // After packing, the cloud has width * height * 3 int16 values, which FilterPointCloud smooths
    // into filteredPointCloud_.
    const auto rows = PackedRows({cloud.data, cloud.size}, width, height, cloud.stride, 6, pointCloudPacked_);
    FilterPointCloud({reinterpret_cast<const int16_t*>(rows.data()), rows.size() / 2},
                     config_.pointCloudFilterCoefficient, filteredPointCloud_);
  }
  // An output step without an update emits the last filtered cloud, shaped from this capture's
  // depth size.
  if (step.output && !filteredPointCloud_.empty()) {
    arrays.push_back(MakeArray<ser::VariantType::Int16>(*builder_, kPointCloudArray,
                                                        {Dimension(height), Dimension(width), 3}, filteredPointCloud_));
  }
}

// Waits with no time limit, so the timeout branch stays as a fallback only. The first sample read
// is also printed to stdout once.
std::optional<k4a_imu_sample_t> DepthFeed::ReadImuSample() {
  k4a_imu_sample_t sample{};
  switch (k4a_device_get_imu_sample(device_.get(), &sample, K4A_WAIT_INFINITE)) {
    case K4A_WAIT_RESULT_SUCCEEDED:
      break;
    case K4A_WAIT_RESULT_TIMEOUT:
      return std::nullopt;
    default:
      throw k4a::error("DepthFeed node " + std::to_string(id) + ": Failed to get IMU sample from device!");
  }
  if (!imuRead_) {
    imuRead_ = true;
    const auto v = ImuValues(sample);
    CVLOG(LogLevel::Debug) << "IMU data read successfully!";
    std::printf("IMU Data:  T= %.2f, (ax,ay,az) = (%.2f, %.2f, %.2f), (roll, pitch): (%.2f, %.2f) \n", v[0], v[1], v[2],
                v[3], v[4], v[5]);
    std::fflush(stdout);
  }
  return sample;
}

// The IMU values go out as one flat float array with an empty shape.
void DepthFeed::AddImu(const k4a_imu_sample_t& sample) {
  const auto values = ImuValues(sample);
  AddSignal(kImuSignal, {MakeArray<ser::VariantType::Float>(*builder_, kImuArray, {}, values)});
}

// Updates the background from colour and depth, detects markers on it, and estimates 3D corners
// and the board pose. It then adds the filtered-depth, marker, board-marker and board-pose signals
// that apply.
void DepthFeed::RunDetectionFrame(k4a_capture_t capture) {
  const k4a::image color(k4a_capture_get_color_image(capture));
  const CameraImage colorImage = color ? ViewOf(color.get()) : CameraImage{};
  const ImageView background = imaging_->UpdateBackground(colorImage, depthSamples_, depthWidth_, depthHeight_);
  // No background view means there was no colour image: detection is skipped, but the estimates
  // still run on markers_ as it stands.
  if (background.data == nullptr) {
    CVLOG(LogLevel::Warning) << "DepthFeed: no colour image to detect markers in";
  } else {
    DetectMarkers(markers_, background);
  }
  if (config_.showDebugMarkerWindow && windows_ && !markers_.knownIds.empty()) {
    imaging_->ShowMarkerWindow(colorImage, markers_);
  }
  EstimateMarkerCorners3D(markers_, cameraMats_, config_.markers.markerSideLength);
  // Axes are drawn only when windows are allowed and a marker is known. Otherwise an empty view is
  // passed.
  const bool showAxes = config_.showDebugBoardAxis && windows_;
  const ImageView axes = showAxes && !markers_.knownIds.empty()
                             ? imaging_->ColorizeDepth(depthSamples_, depthWidth_, depthHeight_)
                             : ImageView{};
  EstimateBoardPose(markers_, cameraMats_, axes, showAxes);

  auto& b = *builder_;
  if (config_.enableFilteredDepthOutput) {
    int rows = 0, columns = 0;
    const auto filtered = imaging_->DepthBackground(rows, columns);
    if (!filtered.empty()) {
      AddSignal(kFilteredDepthSignal, {MakeArray<ser::VariantType::UInt16>(
                                          b, kFilteredDepthArray, {Dimension(rows), Dimension(columns)}, filtered)});
    }
  }
  // Four rows per known marker. Example: 2 markers give the shapes {8, 7} here and {8, 5} for the
  // board frame.
  const auto markers = static_cast<uint16_t>(4 * markers_.knownIds.size());
  if (!markers_.knownIds.empty()) {
    AddSignal(kMarkersSignal,
              {MakeArray<ser::VariantType::Float>(b, kMarkersArray, {markers, 7}, SerializeMarkers3D(markers_))});
  }
  if (markers_.boardPoseValid && !markers_.knownIds.empty()) {
    AddSignal(kBoardMarkersSignal,
              {MakeArray<ser::VariantType::Float>(b, kMarkersArray, {markers, 5}, MarkersInBoardFrame(markers_))});
  }
  // The board pose is sent as a 3 x 1 offset and a row-major 3 x 3 rotation, converted to float.
  if (markers_.boardPoseValid) {
    std::array<float, 3> offset{};
    std::array<float, 9> rotation{};
    for (int i = 0; i < 3; ++i) offset[i] = static_cast<float>(markers_.boardOffset[i]);
    for (int i = 0; i < 9; ++i) rotation[i] = static_cast<float>(markers_.boardRotation[i]);
    const auto offsetArray = MakeArray<ser::VariantType::Float>(b, kBoardOffsetArray, {3, 1}, offset);
    const auto rotationArray = MakeArray<ser::VariantType::Float>(b, kBoardRotationArray, {3, 3}, rotation);
    AddSignal(kBoardPoseSignal, {offsetArray, rotationArray});
  }
}

// The signal is created in the current builder and kept until FinishFrame puts it in the frame.
void DepthFeed::AddSignal(uint32_t semantic, const std::vector<ArrayOffset>& arrays) {
  signals_.push_back(ser::CreateSignal(*builder_, semantic, builder_->CreateVector(arrays)));
}

// Finishes the record: updates offset statistics, advances the sequence, stamps and finishes the
// frame, and marks the record written.
ProcessResult DepthFeed::FinishFrame(FrameRecord& own) {
  const int64_t now = HostNowMs();
  // The offset is now minus the host fetch time of this capture's depth timestamp. Add's result
  // decides whether the running statistics are logged.
  if (timestamps_.Found() && offsets_.Add(static_cast<float>(now - timestamps_.HostTimeMs()))) {
    CVLOG(LogLevel::Debug3) << "Capture frame offset, mean: " << offsets_.Mean()
                            << ", stdvar: " << offsets_.StandardDeviation() << ", N: " << offsets_.Count();
  }
  // Only frames carrying signals advance the sequence number. Example: sequences 5, then an empty
  // frame, then 6.
  if (!signals_.empty()) ++sequence_;
  const uint64_t timestamp = static_cast<uint64_t>(timestamps_.Found() ? timestamps_.HostTimeMs() : now);
  auto& b = *builder_;
  b.FinishSizePrefixed(
      ser::CreateSignalFrame(b, static_cast<uint32_t>(sequence_), timestamp, 0, 0, b.CreateVector(signals_)));
  own.MarkWritten();
  builder_ = nullptr;
  // A frame with no signals is still written, but the flow gets Break.
  return signals_.empty() ? ProcessResult::Break : ProcessResult::Continue;
}

// Flushes both DropReports first, so counts pending since their last interval are reported before
// the tracker and device go away.
void DepthFeed::TearDown() {
  unreadSkeletons_.Flush();
  lostCaptures_.Flush();
  // What the tracker still holds goes with it: captures on their way, not lost on it (the tracker's
  // latency); told below the default level.
  if (tracker_ && trackerHolds_ > 0) {
    CVLOG(LogLevel::Info) << NodeName("depthFeed", id) << ": the run ended with " << trackerHolds_
                          << (trackerHolds_ == 1
                                  ? " capture in the body tracker: it goes with it and never becomes a frame"
                                  : " captures in the body tracker: they go with it and never become frames");
  }
  Release();
}

// Called by TearDown and the destructor. A second call finds every handle already reset and does
// nothing more.
void DepthFeed::Release() {
  tracker_.reset();  // first: it may hold captures of the device
  trackerHolds_ = 0;
  pointCloudImage_.reset();
  transformation_.reset();
  // Stopped only when the start succeeded, as camerasStarted_ records.
  if (device_ && camerasStarted_) k4a_device_stop_cameras(device_.get());
  camerasStarted_ = false;
  device_.reset();
  if (imaging_) imaging_->Close();
}

}  // namespace Quillon::Corvane

// Registers DepthFeed as the node type "depthFeed".
CORVANE_PLUGIN_NODE("depthFeed", Quillon::Corvane::DepthFeed)

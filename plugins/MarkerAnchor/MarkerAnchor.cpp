/*
 * Anchors tracked bodies to a marker board seen by a depth camera. BuildUp validates settings_ and
 * creates the board. Each Process call uses only the first parent's frame: the first call extracts
 * the camera calibration, then every frame carrying the markers array updates the averaged corners
 * and re-estimates the board pose. The first frame without that array ends corner input for good,
 * leaving the last pose fixed. Once a pose exists, each frame's bodies are transformed in place in
 * the parent's record.
 */
#include "plugins/MarkerAnchor/MarkerAnchor.hpp"

#include <string>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Platform/K4a/K4aHandles.hpp"
#include "plugins/CalibrationStore/CalibrationStore.hpp"
#include "plugins/DepthFeed/DepthFeedFrame.hpp"
#include "plugins/PluginKit/PluginKit.hpp"

namespace Quillon::Corvane {

namespace ser = ::Quillon::Serialization;

// Every listed section goes through ReadMarkerAnchorParameters into the same settings_, in list
// order. A set shorter than its size prefix, or an empty section list, leaves the settings as they
// are.
void MarkerAnchor::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                 std::span<const SectionRef> sections) {
  if (parameterSet.size() < 8 || sections.empty()) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  for (const SectionRef& ref : sections) ReadMarkerAnchorParameters(ser::FindSection(set, ref.section), settings_);
}

void MarkerAnchor::BuildUp() {
  CVLOG(LogLevel::Debug) << "MarkerAnchor in BuildUp";
  // The checks come before the board: a board without ids or geometry is OpenCV's error, not ours.
  ConfirmParamsValid(settings_);
  if (!settings_.markers.dictionary) ThrowFlowConfigurationError(Prefix() + "no ArUcoDictionary given");
  // The board is kept for every later pose estimate.
  CreateArucoBoard(settings_.markers, board_);
}

std::string MarkerAnchor::Prefix() const { return NodeErrorPrefix("MarkerAnchor", id); }

ProcessResult MarkerAnchor::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                    uint32_t /*dataSlot*/) {
  // Slot 0 is the tick frame: a root's only input, never a parent's frame.
  if (inputs.empty() || inputs[0] == 0 || inputs[0] >= records.size()) {
    ThrowFlowProcessError(Prefix() + "needs a parent whose frames carry tracked bodies");
  }
  // Only the first parent is read.
  FrameRecord& parent = records[inputs[0]];
  parent.RefuseRawBuffer("MarkerAnchor", id, inputs[0]);
  // Both checks run before the frame is read, since the frame is rewritten in place below.
  parent.PrepareInPlaceWrite("MarkerAnchor", id);
  const ser::SignalFrame* frame = parent.GetSignalFrame();
  if (frame == nullptr) {
    ThrowFlowProcessError(Prefix() + "the parent's data slot " + std::to_string(inputs[0]) + " holds no frame");
  }
  // calibrationReady_ is set only after success, so a throwing extraction is attempted again on
  // the next frame.
  if (!calibrationReady_) ExtractRawCalibParams(frame);
  if (!cornerInputEnded_) ExtractDepthCorners(frame);
  // The pose is re-estimated on each tick that delivered corners, following the moving average.
  if (cornersReceived_ && !cornerInputEnded_) MakeCurrentRotTranslate();
  // The rewrite counts as a write of the parent's record, so converted copies of the old values
  // are not handed out any more.
  if (poseReady_ && TransformBodiesInPlace(frame, pose_, Prefix())) parent.MarkWritten();
  return ProcessResult::Continue;
}

void MarkerAnchor::ExtractRawCalibParams(const ser::SignalFrame* frame) {
  using namespace DepthFeedFrame;
  // An empty or absent raw calibration array stops the node on the first frame.
  const auto raw = ser::GetSignalHelper<ser::VariantType::Binary>(frame, kCaptureSignal, kRawCalibrationArray).data;
  if (raw.empty()) ThrowRuntimeError("MarkerAnchor: No camera calibration to extract on first frame!");
  std::vector<char> blob(raw.begin(), raw.end());
  // The premade branch looks up calibration by directory, raw calibration text, depth mode text
  // and color resolution text instead of parsing the blob.
  if (settings_.usePremadeCalibration) {
    const std::string dir = settings_.premadeCalibrationDir.string();
    CVLOG(LogLevel::Debug) << "Using premade calibration, loading from " << dir;
    CVLOG(LogLevel::Debug) << "Raw calib vals: " << std::string(blob.begin(), blob.end());
    CVLOG(LogLevel::Debug) << "Depth mode: " << settings_.depthModeText;
    CVLOG(LogLevel::Debug) << "Color resolution: " << settings_.colorResolutionText;
    calibration_ = GetCalibFromDir(settings_.premadeCalibrationDir, RawCalibrationText({blob.data(), blob.size()}),
                                   settings_.depthModeText, settings_.colorResolutionText);
  } else if (k4a_calibration_get_from_raw(blob.data(), blob.size(), static_cast<k4a_depth_mode_t>(settings_.depthMode),
                                          static_cast<k4a_color_resolution_t>(settings_.colorResolution),
                                          &calibration_) != K4A_RESULT_SUCCEEDED) {
    throw k4a::error("Failed to load calibration from raw calibration blob!");
  }
  // Camera matrices are derived once, from whichever calibration was loaded.
  cameraMats_ = MakeCameraCalibrationMats(calibration_);
  calibrationReady_ = true;
}

void MarkerAnchor::ExtractDepthCorners(const ser::SignalFrame* frame) {
  using namespace DepthFeedFrame;
  // Setting cornersReceived_ on every call lets Process estimate a pose in the same tick the
  // corners arrive.
  cornersReceived_ = true;
  // A missing markers array sets cornerInputEnded_, so neither this extraction nor pose estimation
  // runs again.
  if (ser::FindSignalArray(frame, kMarkersSignal, kMarkersArray) == nullptr) {
    CVLOG(LogLevel::Everything) << "No more 2d depth corners to extract";
    if (!poseReady_) {
      CVLOG(LogLevel::Debug) << Prefix()
                             << "the first frame has no marker corners: no board pose, frames pass "
                                "unchanged";
    }
    cornerInputEnded_ = true;
    return;
  }
  const auto records = ser::GetSignalHelper<ser::VariantType::Float>(frame, kMarkersSignal, kMarkersArray).data;
  // Folds this frame's corner values into the moving average.
  corners_.Update(records, settings_.movingAverage, Prefix());
}

void MarkerAnchor::MakeCurrentRotTranslate() {
  std::vector<int32_t> ids;
  std::vector<MarkerCorners2> corners;
  corners_.ForPose(ids, corners, Prefix());
  // The estimate returns how many markers it used; fewer than one means no pose, and the node
  // stops.
  if (EstimateBoardPoseFromCorners(board_, cameraMats_, ids, corners, pose_) < 1) {
    ThrowRuntimeError(
        "MarkerAnchor::MakeCurrentRotTranslate: No markers found! Check parameters (colorMode, depthMode, all aruco "
        "stuff)");
  }
  poseReady_ = true;
}

}  // namespace Quillon::Corvane

// Registers the node under the name "MarkerAnchor".
CORVANE_PLUGIN_NODE("MarkerAnchor", Quillon::Corvane::MarkerAnchor)

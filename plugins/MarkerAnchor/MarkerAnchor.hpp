#pragma once
// "MarkerAnchor": re-expresses the skeletons a "depthFeed" source tracks in the frame of a marker
// board in the room. It works on its first parent's frame in place and writes nothing of its own
// (run it with processInplace="true" to tap the rewritten frames behind it):
//   1. from the first frame, the camera calibration: the raw calibration 0xF01924A9/0xB6D2AF1E, or,
//      with UsePremadeCalibration, the store in PremadeCalibrationDir keyed by that raw text;
//   2. from every frame while they come, the markers' corners in the depth image (0x96A8186F/
//      0x81634FC2, rows id, corner, X, Y, Z, u, v), averaged per marker or the latest, and from them
//      the board's pose; the first frame without corners fixes the pose for good (and one without
//      a pose never gets one);
//   3. once a pose exists, the board-frame joints of every body (0xFA286B27, Float [32, 5]) become
//      R^T (p - t) of the body's camera-frame joints p (0xF5AB828B, Float [32, 13]).
// Parameters: MarkerAnchorCore.hpp.
// Needs its parents' frames: MarkerAnchor.
#include <cstdint>
#include <span>
#include <string>

#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "Platform/K4a/K4aApi.hpp"
#include "plugins/ArUcoCommon/ArUcoCommon.hpp"
#include "plugins/MarkerAnchor/MarkerAnchorCore.hpp"

namespace Quillon::Corvane {

class MarkerAnchor : public FlowNode {
 public:
  explicit MarkerAnchor(uint32_t nodeId) : FlowNode(nodeId) {}

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  void BuildUp() override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

 private:
  void ExtractRawCalibParams(const Serialization::SignalFrame* frame);
  void ExtractDepthCorners(const Serialization::SignalFrame* frame);
  void MakeCurrentRotTranslate();
  std::string Prefix() const;

  MarkerAnchorSettings settings_;
  ArucoDetectionState board_;
  k4a_calibration_t calibration_{};
  CameraCalibrationMats cameraMats_;
  DepthCornerStore corners_;
  BoardPose pose_;
  bool calibrationReady_ = false;
  bool cornersReceived_ = false;
  bool cornerInputEnded_ = false;
  bool poseReady_ = false;
};

}  // namespace Quillon::Corvane

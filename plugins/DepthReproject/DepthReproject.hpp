#pragma once
// "DepthReproject": the depth images of a "depthFeed" source, reprojected into the colour camera's
// geometry (mode 0) or passed on in the depth camera's (modes 1 and 2). With the first frame it
// also delivers, once, the pixel-ray tables of the output geometry and the raw calibration.
// Library corvane_depthreproject (OpenCV-free, over the depth-camera calls of Platform/K4a); the
// plug-in DepthReproject.so registers it.
// Needs its parents' frames: DepthReproject.
// Reads its first listed section only: DepthReproject.
//
//   key             type    default          meaning
//   TransformMode   String  "DepthToColor"   "DepthToColor" 0, "ColorToDepth" 1, any other text 2
//                                            (treated as 1, announced as 2)
//   DepthInputMode  String  WFOV_2X2BINNED   "NFOV_2X2BINNED", "NFOV_UNBINNED", "WFOV_2X2BINNED",
//                                            other: WFOV unbinned; decodes the calibration
// Only the first parameter section given is read. The colour resolution is 720P.
//
// Input (the first parent's frame), signal 0xF01924A9:
//   0xB6D2AF1E Binary   raw calibration, first frame only
//   0x2C02C8E0 Binary   bytes passed on unchanged (absent: left out)
//   0x1216AD95 UInt16   depth image [height, width], millimetres
// A Binary array's length is its data's byte count, or its first shape value when that is smaller.
//
// Output, one frame per input frame; sequence number 0, 1, ...; the input's time stamp; signal
// 0xF01924A9 with, in this order:
//   0x2C02C8E0 Binary   the pass-through bytes (when the input has them)
//   0x1216AD95 UInt16   [height, width] the output depth image (mode 0: 720 x 1280)
//   first frame only:
//   0xC3965C2E Float    x of each output pixel's ray at depth 1 (width x height, row-major, no shape)
//   0xDEF8B027 Float    y of the same rays (0 and 0 where a pixel has none)
//   0xB6D2AF1E Binary   the raw calibration
// Every frame but the first carries a parameter set (semantic 0) announcing the mode: section
// 0x35009E87, TransformMode (0x7E00DBC4) Int32 [1].
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "Platform/K4a/K4aHandles.hpp"

namespace Quillon::Corvane {

class DepthReproject : public FlowNode {
 public:
  explicit DepthReproject(uint32_t nodeId) : FlowNode(nodeId) {}

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  void BuildUp() override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  enum TransformMode : int32_t { DepthToColor = 0, ColorToDepth = 1, Other = 2 };

 private:
  void CreateTransformation(std::span<const uint8_t> rawCalibration);
  void PrepareOutput(int inputWidth, int inputHeight);
  std::string Prefix() const;

  int32_t transformMode_ = DepthToColor;
  int32_t depthMode_ = K4A_DEPTH_MODE_WFOV_2X2BINNED;
  int32_t colorResolution_ = K4A_COLOR_RESOLUTION_OFF;
  bool builtUp_ = false;
  uint32_t frameCounter_ = 0;
  uint64_t timestamp_ = 0;
  k4a_calibration_t calibration_{};
  k4a::transformation transformation_;
  k4a::image input_;
  k4a::image output_;
  k4a::image xTable_;
  k4a::image yTable_;
  int outputWidth_ = 0;
  int outputHeight_ = 0;
};

}  // namespace Quillon::Corvane

#pragma once
// "RigSurveyor": fills and checks the depth-camera calibration store (CalibrationStore.hpp). From
// the first frame of its first parent (a "depthFeed" frame) it takes the raw calibration, decodes
// it for the configured modes and either adds it to the store or verifies that the stored copy is
// identical; then it ends its branch of the flow (EndOfData). Every step is logged at Debug and
// appended to D/log.txt.
// Needs its parents' frames: RigSurveyor.
//
//   key                   type    default  meaning
//   ColorResolution       String  off      "COLOR_MODE_OFF" ... "COLOR_MODE_2160P", other: 3072P;
//                                          the text is the index's level-3 key
//   DepthInputMode        String  off      "NFOV_2X2BINNED", "NFOV_UNBINNED", "WFOV_2X2BINNED",
//                                          other: WFOV unbinned; the text is the level-2 key
//   Path                  String  empty    only echoed in the log ("File: ")
//   CalibrationDirectory  String  empty    the store directory D
//   TempTestFile          String  empty    scratch file of the archive comparison
// Every section is read in order, a later one overriding an earlier one; a value that is no String
// is ignored.
//
// Input: the Binary array 0xB6D2AF1E of signal 0xF01924A9 (its data bytes).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "Platform/K4a/K4aApi.hpp"
#include "plugins/CalibrationStore/CalibrationStore.hpp"

namespace Quillon::Corvane {

class RigSurveyor : public FlowNode {
 public:
  explicit RigSurveyor(uint32_t nodeId) : FlowNode(nodeId) {}

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  void BuildUp() override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

 private:
  void ExtractRawCalibParams(FrameRecord& parent, uint32_t slot);
  void Report(const std::string& text);

  int32_t depthMode_ = K4A_DEPTH_MODE_OFF;
  int32_t colorResolution_ = K4A_COLOR_RESOLUTION_OFF;
  std::string depthModeText_;
  std::string colorResolutionText_;
  std::filesystem::path path_;
  CalibrationStorePaths store_;
  std::filesystem::path tempTestFile_;
  std::ofstream log_;
  uint16_t nextArchiveNumber_ = 0;
  k4a_calibration_t calibration_{};
};

}  // namespace Quillon::Corvane

#pragma once
// "TreviUsbFeed": the presence sensor as a flow source, through the TarnBench library over an
// FT4222 or FT232H USB bridge. Each Process waits for the sensor's next 250 ms frame and turns its
// presence record into a frame (plugins/PresenceFrame/PresenceFrame.hpp); the first frame after
// build-up carries the sensor's description as the state-change section "FTDISource".
// Source, which makes frames of its own: TreviUsbFeed.
//
//   key (own section)    type          default            meaning
//   CalibrationFilePath  String        (none: required)   the sensor's configuration blob ("v004");
//                                                         relative to the flow's root folder
//   Sources              String array  {"ft4222", "ft232"} bridges to try in order
//
// TarnBench serves one sensor per process: while one TreviUsbFeed node is built up, the build-up of
// another is refused, naming both.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class TreviUsbFeed : public FlowNode {
 public:
  explicit TreviUsbFeed(uint32_t nodeId);
  ~TreviUsbFeed() override;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  // TarnBench's log levels as the host's: 1 Error, 2 Warning, any other Info.
  static void LogFromTarnBench(uint32_t level, const char* text);

  std::filesystem::path calibrationFilePath;
  std::vector<uint32_t> sources{2, 1};  // TarnBench modes: 2 FT4222, 1 FT232H
  std::vector<uint8_t> calibration;     // kept alive while TarnBench runs: it keeps the pointer
  uint32_t frameCount = 1;
  uint32_t sampleId = 0;
  std::string driverVersion;
  std::string sensorSystem = "SensorAPI";
  std::string sensorSubSystem;

 private:
  void Close();

  bool opened_ = false;
  bool recordsStopped_ = false;  // the Warning after a recovery is given once
  std::vector<uint8_t> record_;
  std::vector<float> values_;
  std::vector<uint32_t> words_;
};

}  // namespace Quillon::Corvane

/*
 * Fills or checks the calibration store from a parent's raw calibration. SetParameters keeps each
 * mode both as a number for decoding and as text for the store's keys, and it also keeps the
 * paths. BuildUp opens the append-only log and echoes the settings. Process then hands the first
 * input's frame to ExtractRawCalibParams, which decodes the blob with the k4a library for the
 * configured modes and passes it to StoreOrVerifyCalibration. After that one frame the node ends
 * its branch. Report sends each line both to the Debug log and to the log file.
 */
#include "plugins/RigSurveyor/RigSurveyor.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Platform/K4a/K4aHandles.hpp"
#include "plugins/CalibrationStore/CalibrationModeNames.hpp"
#include "plugins/DepthFeed/DepthFeedFrame.hpp"
#include "plugins/PluginKit/PluginKit.hpp"

namespace Quillon::Corvane {

namespace ser = ::Quillon::Serialization;

namespace {

using DepthFeedFrame::kCaptureSignal;
using DepthFeedFrame::kRawCalibrationArray;

// Empty when the key has no string at index 0. The caller then keeps the value it already had.
std::optional<std::string> ReadString(const ser::ParameterSection* section, const char* key) {
  return ser::GetStringAt(ser::FindParameterValue(section, key), 0);
}

}  // namespace

void RigSurveyor::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                std::span<const SectionRef> sections) {
  CVLOG(LogLevel::Debug) << "In set Params, RigSurveyor";
  // A size-prefixed buffer needs 4 bytes of size and 4 bytes of root offset. Anything shorter is
  // ignored and every setting stays as it was.
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  for (const SectionRef& ref : sections) {
    const ser::ParameterSection* section = ser::FindSection(set, ref.section);
    if (section == nullptr) continue;
    // The number drives the k4a decoding, and the text is the store's key for the same mode.
    if (auto text = ReadString(section, "ColorResolution")) {
      colorResolution_ = ColorResolutionNumber(*text);
      colorResolutionText_ = *text;
    }
    if (auto text = ReadString(section, "DepthInputMode")) {
      depthMode_ = DepthModeNumber(*text);
      depthModeText_ = *text;
    }
    if (auto text = ReadString(section, "Path")) path_ = *text;
    // The store's paths, the log file among them, all come from this one directory.
    if (auto text = ReadString(section, "CalibrationDirectory")) store_ = CalibrationStorePaths::Of(*text);
    if (auto text = ReadString(section, "TempTestFile")) tempTestFile_ = *text;
  }
}

void RigSurveyor::BuildUp() {
  // A log that does not open leaves the stream failed: its lines are dropped, the node goes on.
  log_.open(store_.log, std::ios::app);
  Report("RigSurveyor in BuildUp");
  Report("File: " + path_.string());
  Report("Color resolution: " + colorResolutionText_);
  Report("Depth mode: " + depthModeText_);
}

ProcessResult RigSurveyor::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                   uint32_t /*dataSlot*/) {
  // Slot 0 is the tick frame: a root's only input, never a parent's frame.
  if (inputs.empty() || inputs[0] == 0 || inputs[0] >= records.size()) {
    ThrowFlowProcessError("RigSurveyor node " + std::to_string(id) +
                          ": needs a parent whose frame carries the raw calibration");
  }
  // The frame is fetched by the parent's slot, not by dataSlot, which this node leaves unused.
  ExtractRawCalibParams(records[inputs[0]], inputs[0]);
  Report("\n");
  // Only the first frame is ever used: EndOfData ends this branch after it.
  return ProcessResult::EndOfData;
}

void RigSurveyor::ExtractRawCalibParams(FrameRecord& parent, uint32_t slot) {
  parent.RefuseRawBuffer("RigSurveyor", id, slot);
  const auto raw =
      ser::GetSignalHelper<ser::VariantType::Binary>(parent.GetSignalFrame(), kCaptureSignal, kRawCalibrationArray);
  // An empty result means the parent's frame has no raw calibration array. The node logs this and
  // throws instead of trying to decode nothing.
  if (raw.data.empty()) {
    Report("!!!!!!!!!!!!!!No calibration to extract!");
    ThrowRuntimeError("No calibration to extract!!!!!!!!!!!");
  }
  Report("Raw Calibration extracted.");
  // Copied because the k4a decoder takes a mutable char pointer to the raw bytes.
  std::vector<char> blob(raw.data.begin(), raw.data.end());
  // The stored integers are cast back to the k4a enumerations that ColorResolutionNumber and
  // DepthModeNumber produced from the texts.
  if (k4a_calibration_get_from_raw(blob.data(), blob.size(), static_cast<k4a_depth_mode_t>(depthMode_),
                                   static_cast<k4a_color_resolution_t>(colorResolution_),
                                   &calibration_) != K4A_RESULT_SUCCEEDED) {
    throw k4a::error("Failed to load calibration from raw calibration blob!");
  }
  // The store gets the decoded calibration and the raw text together with the mode texts as keys.
  // Its messages come back through Report, so they reach the same log.
  StoreOrVerifyCalibration(store_, calibration_, RawCalibrationText({blob.data(), blob.size()}), depthModeText_,
                           colorResolutionText_, tempTestFile_, nextArchiveNumber_,
                           [this](const std::string& text) { Report(text); });
}

void RigSurveyor::Report(const std::string& text) {
  CVLOG(LogLevel::Debug) << text;
  // std::endl flushes every line, so the log file keeps what was written even if a later step
  // throws.
  log_ << text << std::endl;
}

}  // namespace Quillon::Corvane

CORVANE_PLUGIN_NODE("RigSurveyor", Quillon::Corvane::RigSurveyor)

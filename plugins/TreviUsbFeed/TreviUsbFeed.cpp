/*
 * Drives TarnBench's one sensor as a flow source. SetParameters reads the calibration file and the
 * ordered list of bridge kinds to try. BuildUp claims the process-wide sensorOwner, opens the
 * first bridge that answers, loads the calibration, reads the sensor's identity and starts
 * recording. Each Process call waits for one record and writes it as a PresenceFrame, and the
 * first frame also carries the sensor's identity as state changes. TearDown and the destructor go
 * through Close, which closes the bridge and frees the claim. TarnBench's log callback turns
 * reboot messages into the shared sensorRestarted flag, which Process uses to explain why records
 * stop.
 */
#include "plugins/TreviUsbFeed/TreviUsbFeed.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "plugins/PresenceFrame/PresenceFrame.hpp"
#include "tarnbench.h"

namespace Quillon::Corvane {

namespace ser = ::Quillon::Serialization;

namespace {

// The key of "TarnSampleID" in the sensor-info section: a fixed number, not the name's hash.
constexpr uint32_t kTarnSampleIdKey = 0xB87CDCBE;

// Set when TarnBench reports that its core rebooted the sensor after communication faults: from
// then on the core queues no records (one sensor, so one flag, per process).
std::atomic<bool> sensorRestarted{false};

// The node whose build-up holds TarnBench's one sensor (none: free).
std::atomic<const TreviUsbFeed*> sensorOwner{nullptr};

// A String array of shape {1} holding the one text, the form the state-change parameters use for
// text values.
flatbuffers::Offset<ser::VariantArray> TextValue(flatbuffers::FlatBufferBuilder& b, const std::string& text) {
  const auto strings = b.CreateVectorOfStrings(std::vector<std::string>{text});
  const uint16_t one = 1;
  const auto shape = b.CreateVector(&one, 1);
  ser::VariantArrayBuilder array(b);
  array.add_type(ser::VariantType::String);
  array.add_shape(shape);
  array.add_data_string(strings);
  return array.Finish();
}

// The state changes of the first frame: section "FTDISource", parameters sorted by key.
std::vector<uint8_t> SensorInfo(const TreviUsbFeed& node) {
  // A builder of its own, separate from the frame's builder. The finished bytes are copied out at
  // the end and handed to Write as state changes.
  flatbuffers::FlatBufferBuilder b;
  struct Entry {
    uint32_t key;
    flatbuffers::Offset<ser::VariantArray> value;
  };
  std::vector<Entry> entries{{ser::Fnv1a32("SensorSubSystem"), TextValue(b, node.sensorSubSystem)},
                             {ser::Fnv1a32("SensorSystem"), TextValue(b, node.sensorSystem)},
                             {ser::Fnv1a32("uDriverVersion"), TextValue(b, node.driverVersion)},
                             {kTarnSampleIdKey, ser::MakeScalarUInt32(b, node.sampleId)}};
  // The keys are hashes, so their order follows the hash values and not the names.
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.key < y.key; });
  std::vector<flatbuffers::Offset<ser::Parameter>> parameters;
  for (const Entry& entry : entries) parameters.push_back(ser::CreateParameter(b, entry.key, entry.value));
  const auto section = ser::CreateParameterSection(b, ser::Fnv1a32("FTDISource"), b.CreateVector(parameters));
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVector(&section, 1), 0));
  // The copy includes the size prefix, so the bytes can be used as a finished parameter set on
  // their own.
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// The refusal when no bridge of `sources` opened. Where both kinds were tried, the words the
// sensor's tools use; where Sources asked for one kind only, that one, so that a bridge of the other
// kind, left untried, is not taken for absent.
std::string NoBridgeFound(const std::vector<uint32_t>& sources) {
  const auto asked = [&](uint32_t mode) { return std::find(sources.begin(), sources.end(), mode) != sources.end(); };
  // True when both kinds were asked for, or when neither was (an empty Sources). Example: Sources
  // {"ft232"} gives "No FTDI FT232 found, and TreviUsbFeed.Sources = {"ft232"} tries no FT4222.
  // …".
  if (asked(TARNBENCH_MODE_FT4222) == asked(TARNBENCH_MODE_FT232H))
    return "Neither FTDI FT4222 nor FT232 found. Check your hardware setup.";
  const bool ft4222 = asked(TARNBENCH_MODE_FT4222);
  return std::string("No FTDI ") + (ft4222 ? "FT4222" : "FT232") + " found, and TreviUsbFeed.Sources = {\"" +
         (ft4222 ? "ft4222" : "ft232") + "\"} tries no " + (ft4222 ? "FT232" : "FT4222") +
         ". Check your hardware setup.";
}

}  // namespace

// The buffer is sized to one whole record, the size Process checks every read against.
TreviUsbFeed::TreviUsbFeed(uint32_t nodeId) : FlowNode(nodeId), record_(TARNBENCH_RECORD_BYTES) {}

// Close does nothing unless a bridge is open, so destroying a node that was never built up leaves
// TarnBench alone.
TreviUsbFeed::~TreviUsbFeed() { Close(); }

// Static, because TarnBench takes a plain function. The restart flag it sets is therefore shared
// by the whole process, not kept per node.
void TreviUsbFeed::LogFromTarnBench(uint32_t level, const char* text) {
  if (text == nullptr) return;
  if (std::strstr(text, "Tarn reboot OK") != nullptr || std::strstr(text, "Failed to upload Tarn FW") != nullptr)
    sensorRestarted = true;
  // Level 1 maps to Error and 2 to Warning; every other level, including 0, is logged as Info.
  const LogLevel mapped = level == 1 ? LogLevel::Error : level == 2 ? LogLevel::Warning : LogLevel::Info;
  CVLOG(mapped) << text;
}

void TreviUsbFeed::SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                                 std::span<const SectionRef> sections) {
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  // Only the section whose key is this node's id is read; the SectionRef list is not consulted.
  const ser::ParameterSection* own = ser::FindSection(set, id);
  if (own == nullptr) return;
  if (const auto* path = ser::FindParameterValue(own, "CalibrationFilePath")) {
    if (const auto text = ser::GetStringAt(path, 0)) {
      std::filesystem::path file(*text);
      // A relative path is resolved against the flow's root directory. With rootdir "/data",
      // "cal.bin" becomes "/data/cal.bin".
      calibrationFilePath = file.is_absolute() ? file : std::filesystem::path(context.rootdir) / file;
    }
  }
  if (const auto* value = ser::FindParameterValue(own, "Sources")) {
    // A value of the wrong type is logged and leaves the previous Sources in force.
    if (value->type() != ser::VariantType::String) {
      ser::detail::LogTypeMismatch(value->type(), ser::VariantType::String);
    } else if (const auto* names = value->data_string(); names != nullptr && names->size() > 0) {
      std::vector<uint32_t> parsed;
      for (const auto* name : *names) {
        // A null entry becomes the empty text, which the checks below reject as an invalid value.
        const std::string text = name != nullptr ? name->str() : std::string();
        if (text == "ft4222") {
          parsed.push_back(TARNBENCH_MODE_FT4222);
        } else if (text == "ft232") {
          parsed.push_back(TARNBENCH_MODE_FT232H);
        } else {
          ThrowFlowConfigurationError("The value " + text + " is not valid for the parameter TreviUsbFeed.Sources");
        }
      }
      // Assigned only after every name has parsed, so a rejected name leaves the old list intact.
      // The order of the list is the order the bridges are tried in, and duplicates are kept.
      sources = std::move(parsed);
    }
  }
}

void TreviUsbFeed::BuildUp() {
  CVLOG(LogLevel::Debug) << "TreviUsbFeed::BuildUp()";
  // Releases any bridge and claim this node still holds from an earlier build-up before claiming
  // again.
  Close();
  // TarnBench's state is the process's: opening it again would reset the core another node runs.
  const TreviUsbFeed* owner = nullptr;
  // Succeeds only while no node holds the sensor. On failure, `owner` receives the node that holds
  // it, for the message.
  if (!sensorOwner.compare_exchange_strong(owner, this)) {
    // Both in this flow: no tear-down of another flow helps, one of the two must go.
    const bool sameFlow = services != nullptr && owner->services == services;
    ThrowFlowConfigurationError(
        "TreviUsbFeed node " + std::to_string(id) +
        ": TarnBench serves one sensor per "
        "process, and TreviUsbFeed node " +
        std::to_string(owner->id) + " runs it " +
        (sameFlow ? "(both nodes are in this flow: keep one of them)" : "(tear that flow down first)"));
  }
  // Both flags start afresh, so a restart noted in an earlier build-up does not silence this one.
  sensorRestarted = false;
  recordsStopped_ = false;
  int opened = -1;
  // The first kind in Sources that opens wins, and the rest are not tried.
  for (const uint32_t mode : sources) {
    // A failed open leaves nothing open.
    if (TarnBench_open(static_cast<int>(mode), &TreviUsbFeed::LogFromTarnBench)) {
      opened = static_cast<int>(mode);
      break;
    }
  }
  if (opened < 0) {
    // The claim is released here, because opened_ is still false and Close would not release it.
    sensorOwner = nullptr;
    ThrowFlowConfigurationError(NoBridgeFound(sources));
  }
  // Set before the steps that can fail, so the catch's Close both closes the bridge and frees the
  // claim.
  opened_ = true;
  try {
    sensorSystem = "SensorAPI";
    if (opened == TARNBENCH_MODE_FT4222 || opened == TARNBENCH_MODE_FT232H) {
      sensorSubSystem = opened == TARNBENCH_MODE_FT4222 ? "ft4222" : "ft232";
      sensorSystem = "TarnBench";
    }

    const std::string path = calibrationFilePath.string();
    // Opened at the end, so tellg gives the file's size.
    std::ifstream file(calibrationFilePath, std::ios::binary | std::ios::ate);
    if (!file) ThrowFlowConfigurationError("Error opening the calibration data file " + path);
    const std::streamoff size = file.tellg();
    // tellg returns -1 when it cannot tell the position.
    if (size < 0) ThrowFlowConfigurationError("Error reading the calibration data file " + path);
    calibration.resize(static_cast<size_t>(size));
    file.seekg(0);
    // An empty file skips the read. Whether an empty calibration is accepted is then left to
    // TarnBench_setConfiguration.
    if (size > 0 && !file.read(reinterpret_cast<char*>(calibration.data()), size))
      ThrowFlowConfigurationError("Error reading the calibration data file " + path);

    if (!TarnBench_setConfiguration(calibration.data(), calibration.size()))
      ThrowFlowConfigurationError("Error when parsing the calibration data in " + path +
                                  "Size: " + std::to_string(calibration.size()));

    sampleId = static_cast<uint32_t>(TarnBench_getTarnSampleId());
    driverVersion = TarnBench_getVersion();
    CVLOG(LogLevel::Debug) << "Tarn Sample Id: " << sampleId;
    CVLOG(LogLevel::Debug) << "QuillonHPD version: " << driverVersion;
    CVLOG(LogLevel::Debug) << "sensor System: " << sensorSystem;
    CVLOG(LogLevel::Debug) << "sensor SubSystem: " << sensorSubSystem;

    if (!TarnBench_start()) throw std::runtime_error("Error while activating QuillonHPD");
  } catch (...) {
    // Not built up: no tear-down follows, so the bridge is closed here.
    Close();
    throw;
  }
  // Starts at 1 so that the first Process attaches the sensor information and the error messages
  // count iterations from 1.
  frameCount = 1;
}

ProcessResult TreviUsbFeed::Process(std::span<FrameRecord> records, std::span<const uint32_t>, uint32_t dataSlot) {
  // A failed wait ends the flow with an error naming the iteration, whereas a short record below
  // only breaks.
  if (!TarnBench_waitForData())
    ThrowFlowProcessError("TreviUsbFeed node " + std::to_string(id) + ": Error processing data in iteration " +
                          std::to_string(frameCount));
  // A record of the wrong size ends this iteration with Break. The restart warning is given once,
  // and only after at least one frame has been written.
  if (TarnBench_getRecordingData(record_.data(), record_.size()) != TARNBENCH_RECORD_BYTES) {
    if (sensorRestarted && frameCount > 1 && !recordsStopped_) {
      recordsStopped_ = true;
      CVLOG(LogLevel::Warning) << "TreviUsbFeed: no more frames: the sensor was restarted after communication "
                                  "errors and records nothing since (build the flow up again to record)";
    }
    return ProcessResult::Break;
  }
  veltro_recording_data_t record;
  // The bytes are copied into a properly typed record rather than read through a cast of the byte
  // buffer.
  std::memcpy(&record, record_.data(), sizeof record);
  PresenceFrame::Fill(record, values_, words_);
  std::vector<uint8_t> stateChanges;
  // Only the first frame of a build-up carries the sensor information.
  if (frameCount <= 1) {
    stateChanges = SensorInfo(*this);
    CVLOG(LogLevel::Debug) << "Sending stateChange for FrameCount: " << frameCount;
  }
  // The frame's sequence number is the sensor's own frame counter, not frameCount.
  PresenceFrame::Write(records[dataSlot], record.frame_counter, values_, words_, stateChanges);
  ++frameCount;
  return ProcessResult::Continue;
}

void TreviUsbFeed::TearDown() { Close(); }

void TreviUsbFeed::Close() {
  // The guard makes Close safe to call repeatedly. opened_ is true only after the claim succeeded,
  // so clearing sensorOwner below releases this node's own claim.
  if (!opened_) return;
  opened_ = false;
  TarnBench_close();
  sensorOwner = nullptr;
}

}  // namespace Quillon::Corvane

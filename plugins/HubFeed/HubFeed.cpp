#include "plugins/HubFeed/HubFeed.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/NarrowedParameter.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "plugins/PresenceFrame/PresenceFrame.hpp"

namespace Quillon::Corvane {

namespace ser = ::Quillon::Serialization;

namespace {

// The values of `key` when it is a non-empty UInt32 array; other types and empty arrays are
// ignored without a message.
std::span<const uint32_t> UInt32s(const ser::ParameterSection* section, const std::string& key) {
  const ser::VariantArray* value = ser::FindParameterValue(section, key.c_str());
  if (value == nullptr || value->type() != ser::VariantType::UInt32 || value->data_uint32() == nullptr) return {};
  return {value->data_uint32()->data(), value->data_uint32()->size()};
}

// The identity keys keep 16 or 8 bits of the value: one outside that range is refused (Narrowed),
// naming `who` and the key, rather than cut to another identity.
void ReadIdentity(const ser::ParameterSection* section, const std::string& prefix, Guid& identity,
                  const std::string& who) {
  const auto first = [&](const char* key, auto& field) {
    using Kept = typename std::remove_reference_t<decltype(field)>::value_type;
    if (const auto values = UInt32s(section, prefix + key); !values.empty())
      field = ser::Narrowed<Kept>(values[0], who, prefix + key);
  };
  first("SensorType", identity.SensorType);
  first("VendorId", identity.VendorId);
  first("SensorSubType", identity.SensorSubType);
  first("InstanceId", identity.InstanceId);
  first("Flags", identity.Flags);
  const auto uid = UInt32s(section, prefix + "Uid");
  const size_t count = std::min(identity.Uid.size(), uid.size());
  ser::NarrowedEach(uid.first(count), std::span<uint8_t>(identity.Uid.data(), count), who, prefix + "Uid");
}

}  // namespace

HPDSource::HPDSource(uint32_t nodeId, int sourceKind) : FlowNode(nodeId), kind(sourceKind) {}

Guid HPDSource::DefaultRecordingIdentity() {
  Guid identity;
  identity.SensorType = 0;
  identity.VendorId = 0;
  identity.SensorSubType = 0;
  identity.InstanceId = 0;
  identity.Flags = 0;
  return identity;
}

const char* HPDSource::Label() const { return kind == 1 ? "HubFeed" : kind == 2 ? "SFHSource" : "UnknownSource"; }

void HPDSource::SetParameters(const FlowContext&, std::span<const uint8_t> parameterSet,
                              std::span<const SectionRef> sections) {
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  const ser::ParameterSection* own = ser::FindSection(set, id);
  if (own == nullptr) return;
  // Staged: a refused set leaves every identity as it was.
  const std::string who = NodeErrorPrefix(kind == 2 ? "sfhSource" : "hubFeed", id);
  Guid sensor = sensorIdentity, recording = recordingIdentity, virtualSensor = virtualIdentity;
  try {
    ReadIdentity(own, "", sensor, who);
    ReadIdentity(own, "Recording", recording, who);
    ReadIdentity(own, "Virtual", virtualSensor, who);
  } catch (const FlowConfigurationError& e) {
    // A published set arrives in the middle of its publisher's call: its refusal must not end the run.
    if (!sections.empty()) throw;
    CVLOG(LogLevel::Warning) << who << "published set ignored: " << e.what();
    return;
  }
  sensorIdentity = sensor;
  recordingIdentity = recording;
  virtualIdentity = virtualSensor;
}

void HPDSource::BuildUp() {
  CVLOG(LogLevel::Debug) << Label() << "::BuildUp()";
  // A failed creation leaves no recorder behind, not an earlier one, and its reason for the run's error.
  recorder.reset();
  creationFailure.clear();
  try {
    recorder = kind == 2 ? SenseTap::CreateForSFH(recordingIdentity, virtualIdentity)
                         : SenseTap::CreateForISH(recordingIdentity, sensorIdentity);
  } catch (const std::runtime_error& e) {
    creationFailure = e.what();
    if (creationFailure.empty()) creationFailure = "Unknown exception";
    std::cerr << "Error: " << creationFailure << "\n";
  }
  buildUpTime = std::chrono::steady_clock::now();
}

ProcessResult HPDSource::Process(std::span<FrameRecord> records, std::span<const uint32_t>, uint32_t dataSlot) {
  if (!recorder) {
    const std::string why = creationFailure.empty() ? std::string() : ": " + creationFailure;
    ThrowFlowProcessError(std::string(Label()) + " node " + std::to_string(id) +
                          ": no sensor hub recorder (its creation failed at build-up" + why + ")");
  }
  own_ = &records[dataSlot];
  bool polled = false;
  try {
    polled = recorder->Poll([this](const veltro_recording_data_t& record) { OnRecord(record); });
  } catch (...) {
    own_ = nullptr;
    throw;
  }
  own_ = nullptr;
  if (polled) return ProcessResult::Continue;
  if (recorder->Finished()) return ProcessResult::EndOfData;
  // Nothing pending on a live hub: a bounded pause, so that the run loop does not spin on it and
  // still sees a stop between ticks.
  if (idleWait.count() > 0) std::this_thread::sleep_for(idleWait);
  return ProcessResult::Break;
}

void HPDSource::OnRecord(const veltro_recording_data_t& record) {
  PresenceFrame::Fill(record, outputSamples, outputValues);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - buildUpTime).count();
  CVLOG(LogLevel::Debug) << Label() << ": frame_counter: " << record.frame_counter << ", elapsed: " << elapsed;
  if (own_ != nullptr) PresenceFrame::Write(*own_, record.frame_counter, outputSamples, outputValues);
}

void HPDSource::TearDown() {
  recorder.reset();
  recordingIdentity = DefaultRecordingIdentity();
}

}  // namespace Quillon::Corvane

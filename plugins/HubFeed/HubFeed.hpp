#pragma once
// "hubFeed" and "sfhSource": presence records from the PC's sensor hub through its recorder library
// SenseTap (Platform/SenseTap/SenseTap.hpp), as the frames TreviUsbFeed writes but without the
// sensor-info section (plugins/PresenceFrame/PresenceFrame.hpp). "hubFeed" reads an integrated
// sensor hub (kind 1), "sfhSource" a fusion sensor hub (kind 2).
// Sources, which make frames of their own: hubFeed, sfhSource.
//
// Parameters, read from the node's own section only; each key is taken only as a non-empty UInt32
// array (other types and empty arrays are ignored). The identity keeps 16 or 8 bits of a value: one
// outside that range is refused, naming the key (a published set holding it is ignored with a
// Warning):
//
//   key                     type    default  meaning
//   SensorType              UInt32  unset    the sensor identity ("hubFeed"): the first value,
//                                            0 .. 65535 (kept in 16 bits)
//   VendorId                UInt32  unset    the first value, 0 .. 65535 (kept in 16 bits)
//   SensorSubType           UInt32  unset    the first value, 0 .. 65535 (kept in 16 bits)
//   InstanceId              UInt32  unset    the first value, 0 .. 255 (kept in 8 bits)
//   Flags                   UInt32  unset    the first value, 0 .. 255 (kept in 8 bits)
//   Uid                     UInt32  0        value i, 0 .. 255: Uid byte i, i < 8 (the others stay)
//   RecordingSensorType     UInt32  0        the recording identity, as above (back to 0 at tear-down)
//   RecordingVendorId       UInt32  0
//   RecordingSensorSubType  UInt32  0
//   RecordingInstanceId     UInt32  0
//   RecordingFlags          UInt32  0
//   RecordingUid            UInt32  0
//   VirtualSensorType       UInt32  unset    the virtual sensor's identity ("sfhSource"), as above
//   VirtualVendorId         UInt32  unset
//   VirtualSensorSubType    UInt32  unset
//   VirtualInstanceId       UInt32  unset
//   VirtualFlags            UInt32  unset
//   VirtualUid              UInt32  0
//
// Each Process polls the recorder once: Continue with a frame when it delivered a record;
// EndOfData once a replayed recording has given its last record; Break after a pause of idleWait
// when a live recorder had none pending.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"
#include "Platform/SenseTap/SenseTap.hpp"

namespace Quillon::Corvane {

class HPDSource : public FlowNode {
 public:
  HPDSource(uint32_t nodeId, int kind);

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  // One record from the recorder: the output lists, a Debug line and the node's frame.
  void OnRecord(const veltro_recording_data_t& record);

  // The recording identity before any parameter: all five fields set to 0.
  static Guid DefaultRecordingIdentity();
  const char* Label() const;

  Guid sensorIdentity;
  Guid recordingIdentity = DefaultRecordingIdentity();
  Guid virtualIdentity;
  std::shared_ptr<SenseTap> recorder;
  std::string creationFailure;  // why the last build-up made no recorder
  std::vector<uint32_t> outputValues;
  std::vector<float> outputSamples;
  std::chrono::steady_clock::time_point buildUpTime;
  std::chrono::milliseconds idleWait{10};  // per Process that found nothing pending on a live hub
  int kind;

 private:
  FrameRecord* own_ = nullptr;  // the node's record while a poll runs
};

class HubFeed : public HPDSource {
 public:
  explicit HubFeed(uint32_t nodeId) : HPDSource(nodeId, 1) {}
};

class SFHSource : public HPDSource {
 public:
  explicit SFHSource(uint32_t nodeId) : HPDSource(nodeId, 2) {}
};

}  // namespace Quillon::Corvane

#pragma once
// "tarnSource", "tarnSource_i2c", "tarnSource_spi": streams frames from one Tarn chip behind an
// FT4222 bridge (TarnDriver/), read on the flow thread (synchronous) or by an acquisition thread
// into an unbounded queue (asynchronous). All three types are the same node; `Interface` picks the bus.
// Sources, which make frames of their own: tarnSource, tarnSource_i2c, tarnSource_spi.
//
// Parameters: the node's sections in order (at most 2), a later one winning; with exactly one
// section reference the chip section ChipTarn (stored id 0x1CA267B3, or the hash of "ChipTarn")
// is read after it. Values of another type are ignored. Before build-up values are checked and
// kept; after it each chip setting goes to the chip at once.
// Fixed section read as its own: ChipTarn (with one section reference).
//
//   key                        type    unit  default      valid
//   NumberFormat               String  -     "Float"      "Float", "RawBytes"
//   Interface                  String  -     none         "SPI", "I2C"
//   Connection                 String  -     none         "FT4222" ("Linux Native" is refused)
//   Address                    Int32   -     -1           0..255, the I2C address (needed for SPI too)
//   SCLKSpeedHz, SCLKSpeedHZ   Int32   Hz    -1           >= 0 for SPI; I2C: negative gives 400000
//   Asynchronous               Bool    -     false
//   AsynchronousReadTimeoutMS  Int32   ms    2147483647   2147483647: no limit; <= 0: no wait
//   ReportInterval             Float   s     10           timing statistics (Debug) every
//                                                         ReportInterval x FPS frames
//   StateChangeInterval        Float   s     none         repeat range and chip sections every
//                                                         trunc(FPS x interval) frames
//   MicrosecondTimestamp       Bool    -     false        monotonic microseconds, signal 0x041BA579
//   SensorModule               String  -     ""           "", "TarnAlto", "TarnBasso", "TarnCanto",
//                                                         "OtherIRQOnGPIO4Module" (last two: IRQ pin 4)
//   CenterFreq                 Int32   code  -1           3, 4, 6, 7, 8
//   TXPower                    Int32   -     chip's       0..3
//   PRFDivisor                 Int32   -     -1           4..255
//   DACRange                   Int32   -     -1, -1       {min[, max]}, 0..2047, min <= max
//   FrameAreaOffset            Float   m     0            -100..100
//   FrameArea                  Float   m     -1000        {start[, end]}; applied when the end is set
//   FPS                        Float   1/s   -1           0..1000000 (0 stops the chip)
//   Iterations                 Int32   -     -1           0..255 (the chip keeps 8 bits)
//   PulsesPerStep              Int32   -     -1           0..65535
//   DownConversion             Int32   -     -1           0, 1
//   BytesPerCounter            Int32   -     -1           0..255
//   GetRegsPerFrame            UInt32  -     {}           one row of registers 0..255 (0x80..: XIF)
//   SetRegs                    UInt32  -     {}           rows {register, value}, each 0..255
//
// Frames: signal 0x5AF51478 (0x041BA579 with MicrosecondTimestamp), sequence number the chip's
// frame counter, one array: RF_FLOAT32 Float {1, bins} / BBIQ_FLOAT32 Float {2, bins} (I row, Q
// row) / RF_BYTES Binary {bins, bytes per counter} / BBIQ_BYTES Binary {bins, 2, bytes per
// counter}. The first frame, every bin-count change and every StateChangeInterval carry the range
// section (RangeInfo) and the chip section (ChipTarn) as state changes; GetRegsPerFrame adds
// GetRegs Binary {n, 2} to every frame. Build-up publishes ChipTarnSampleIdSet (semantic
// 0x20F63721, ChipTarn.SampleID).
//
// A failed chip read ends the run as a failure, FlowProcessError "TarnSource node <id>: Tarn Driver
// error: ..." with the driver's status, once the frames read before it are handed on (asynchronous:
// the queued ones too), never as an end of data. A chip that paces itself (SPI) sweeps on while the
// flow is busy: frames it swept between two reads are lost, counted from its frame counter and told
// as Warnings ("TarnSource node <id>: lost a frame: ...", then a count a second).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Common/DropReport.hpp"
#include "Core/Corvane.hpp"
#include "Nodes/TarnSource/TarnAcquisition.hpp"

namespace flatbuffers {
class FlatBufferBuilder;
}

namespace Quillon {
struct tarndriver;
class TarnHostPacing;
}  // namespace Quillon

namespace Quillon::Corvane {

class TarnSource : public FlowNode {
 public:
  enum NumberFormat : int32_t { Float = 0, RawBytes = 1, InvalidFormat = 2 };
  enum SensorModuleKind : int32_t {
    Unset = 0,
    TarnAlto = 1,
    TarnBasso = 2,
    TarnCanto = 3,
    OtherIRQOnGPIO4Module = 4,
    Unrecognised = 5
  };

  static constexpr uint32_t kSampleIdSetSemantic = 0x20F63721u;  // Fnv1a32("semantic")
  static constexpr uint32_t kKeyFrameAreaOffset = 0x827BFD70u;
  static constexpr uint32_t kKeyGetRegs = 0xFE691348u;
  static constexpr int32_t kNoTimeout = 2147483647;

  // What the node holds; the bracketed values of the parameter table.
  struct Settings {
    int32_t numberFormat = Float;
    std::string interface;
    std::string connection;  // not reset at tear-down
    int32_t address = -1;
    int32_t sclkSpeedHz = -1;  // not reset
    bool asynchronous = false;
    int32_t asynchronousReadTimeoutMs = kNoTimeout;
    float reportInterval = 10.0f;              // not reset
    std::optional<float> stateChangeInterval;  // not reset
    bool microsecondTimestamp = false;         // not reset
    uint32_t sampleId = 0;
    int32_t sensorModule = Unset;
    int32_t centerFreq = -1;
    int32_t txPower = -1;
    int32_t prfDivisor = -1;
    int32_t dacMin = -1;
    int32_t dacMax = -1;
    float frameAreaOffset = 0.0f;  // not reset
    float frameAreaStart = -1000.0f;
    float frameAreaEnd = -1000.0f;
    float fps = -1.0f;
    int32_t iterations = -1;
    int32_t pulsesPerStep = -1;
    int32_t downConversion = -1;
    int32_t bytesPerCounter = -1;
    std::vector<std::array<uint8_t, 2>> pendingRegisterWrites;
    std::vector<uint8_t> perFrameRegisters;
  };

  explicit TarnSource(uint32_t nodeId);
  ~TarnSource() override;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  // Setters: a given value is checked and kept; with the driver ready the (kept) value goes to the
  // chip, a missing one is refused.
  void SetSensorModule(const std::optional<std::string>& module);
  void SetCenterFreq(std::optional<int32_t> value);
  void SetTXPower(std::optional<int32_t> value);
  void SetPRFDivisor(std::optional<int32_t> value);
  void SetDACRangeFrom(std::optional<int32_t> value);
  void SetDACRangeTo(std::optional<int32_t> value);
  void SetFrameAreaOffset(std::optional<float> value);
  void SetFrameAreaEnd(std::optional<float> value);
  void SetIterations(std::optional<int32_t> value);
  void SetPulsesPerStep(std::optional<int32_t> value);
  void SetDownConversion(std::optional<int32_t> value);
  void SetBytesPerCounter(std::optional<int32_t> value);
  void SetSetRegs(std::optional<std::span<const uint32_t>> values, std::span<const uint16_t> shape);
  void SetFPS(std::optional<float> value);
  // A non-zero driver status: std::runtime_error "TarnDriver gave status <status> when setting <name>".
  static void check(const char* name, int status);

  const Settings& GetSettings() const { return settings_; }
  bool DriverReady() const { return driverReady_; }
  tarndriver* Driver() const { return driver_; }
  size_t QueuedFrames() const { return acquisition_.Queued(); }

 private:
  void ReadSection(const void* section);
  // One frame into `builder`: 0, or 2 when the wait for it was stopped. A failed chip access throws
  // FlowProcessError "TarnSource node <id>: Tarn Driver error: ..." naming the driver's status.
  int ReadFrame(flatbuffers::FlatBufferBuilder& builder);
  [[noreturn]] void ReadFailed(const std::string& what) const;
  // What ended the acquisition thread, naming the node.
  std::string AcquisitionFailure() const;
  void PublishSampleId();
  void ApplySettings();
  void ReleaseDriver();
  void ResetRunState();

  Settings settings_;
  tarndriver* driver_ = nullptr;
  bool driverReady_ = false;
  bool publishAll_ = true;
  int32_t lastBins_ = -1;
  int32_t stateCountdown_ = 0;
  std::optional<int32_t> statePeriod_;
  std::unique_ptr<TarnHostPacing> pacing_;
  TarnAcquisition acquisition_;
  bool failureReported_ = false;  // Process raised the acquisition thread's failed read
  // The chip's counter of the last frame read, and the frames the chip swept between two reads.
  std::optional<uint32_t> lastCounter_;
  DropReport sweptOver_;
  std::vector<uint8_t> rawFrame_;  // a raw frame as read, before its wanted bytes are kept

  struct Statistics {
    uint64_t count = 0;
    double mean = 0.0, m2 = 0.0, m3 = 0.0, m4 = 0.0;
  } statistics_;
};

}  // namespace Quillon::Corvane

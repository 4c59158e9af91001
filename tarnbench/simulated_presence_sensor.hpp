#pragma once
// The presence sensor behind a simulated bridge (a simulation mode, not hardware support): its
// controller at I2C address 0x5A, modelled by TarnSim (tarnbench/tarnsim.h) over synthetic recorded
// frames, its enable line (the bridge's GPIO2 or ADBUS4) and its interrupt output (the bridge's
// interrupt input, low while TarnSim raises its interrupt).
//
// Every I2C write is one controller command (the first byte) with its payload; every read takes
// bytes from the controller's pointer. While the sensor is switched off, and while a test has it
// stop answering, its address is not acknowledged; a command TarnSim refuses is not acknowledged
// in its data.
//
// TarnSim copies the detector of the presence core that drives it at its first sweep, so the
// sensor is built for one core context (TarnBench's own, in the set-ups TarnBench registers).
//
// Frames: frame f is a synthetic 320-byte record (static clutter over 18 bins, a slowly moving
// target, a little noise; two blocks at offsets 28 and 172), generated as the sweeps reach it:
// the frames kept grow by 320 bytes a frame, up to the 65,536 frames of the controller's counter.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Ftdi/SimulatedBridge.hpp"
#include "quillon_hpd.h"
#include "tarnsim.h"

namespace Quillon::Platform::Simulated {

class SimulatedPresenceSensor final : public Ftdi::BridgeTarget {
 public:
  static constexpr uint8_t kAddress = 0x5A;
  static constexpr uint32_t kDefaultSampleId = 0x2C0FFE;

  // `sampleId`: the 24 bits the controller's status block reports.
  SimulatedPresenceSensor(quillon_hpd_context_t* core, uint32_t sampleId = kDefaultSampleId);
  ~SimulatedPresenceSensor() override;

  void Attach(Ftdi::SimulatedBridge& bridge) override;
  void Detach() override;
  Ftdi::I2cReply I2cWrite(uint8_t address, std::span<const uint8_t> bytes) override;
  Ftdi::I2cReply I2cRead(uint8_t address, std::span<uint8_t> bytes) override;
  void EnableChanged(bool level) override;

  // Fault knob: while off, the sensor acknowledges no transfer.
  void SetAnswering(bool on);
  bool Enabled() const;
  uint32_t Sweeps() const;  // sweeps run since construction

  // Synthetic recorded frame `index` (320 bytes).
  static void SyntheticFrame(uint32_t index, uint8_t* record);

 private:
  void DriveInterrupt();  // locked

  mutable std::mutex mutex_;
  std::unique_ptr<tarnsim_t> sim_;
  std::vector<uint8_t> frames_;
  Ftdi::SimulatedBridge* bridge_ = nullptr;
  bool answering_ = true;
  uint32_t sweeps_ = 0;
};

// The set-ups "presence-ft4222" (one FT4222H in mode 0) and "presence-ft232h" (one FT232H listed
// as "UM232H") with a SimulatedPresenceSensor at 0x5A driven by `core`. Options: loc (location id,
// default 4096), sampleid (below 2^24). Throws std::runtime_error naming an unknown set-up or
// option, or a value out of range.
std::shared_ptr<Ftdi::SimulatedDevices> MakePresenceSetup(const std::string& setup, const Ftdi::SetupOptions& options,
                                                          quillon_hpd_context_t* core,
                                                          std::shared_ptr<SimulatedPresenceSensor>* sensor = nullptr);

}  // namespace Quillon::Platform::Simulated

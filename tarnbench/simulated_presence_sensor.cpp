/*
 * Answers a simulated presence sensor's I2C traffic with a TarnSim model, each entry point holding
 * the sensor's one mutex. A write goes to TarnSim as command byte and payload. Before a sweep
 * command, the store of synthetic records is first extended up to and including TarnSim's current
 * frame. After each write that reaches TarnSim, the attached bridge's interrupt line is brought in
 * line with TarnSim's interrupt. Reads are served by TarnSim from the same model.
 * MakePresenceSetup builds a bridge with one such sensor at kAddress.
 */
#include "simulated_presence_sensor.hpp"

#include <array>
#include <cstring>
#include <stdexcept>

#include "tarn_controller.h"

namespace Quillon::Platform::Simulated {
namespace {

constexpr uint32_t kFrameBytes = TARNSIM_RECORD_BYTES;
constexpr uint32_t kBins = 18;
constexpr uint32_t kBlockOffsets[2] = {TARNSIM_RECORD_BLOCK_A, TARNSIM_RECORD_BLOCK_B};

// An integer hash, so that the frames are the same on every platform (and easy to rebuild).
uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

int32_t Spread(uint32_t hash, uint32_t width) {
  // Maps a hash onto -width..width: for width 800, hash % 1601 gives 0..1600, and subtracting 800
  // centres it.
  return static_cast<int32_t>(hash % (2 * width + 1)) - static_cast<int32_t>(width);
}

// A phasor of amplitude 600 in 16 steps.
constexpr std::array<int32_t, 16> kCos{600,  554,  424,  230,  0, -230, -424, -554,
                                       -600, -554, -424, -230, 0, 230,  424,  554};

// Keeps the low 16 bits in two's complement, low byte first: -230 becomes 0xFF1A, stored as 0x1A,
// 0xFF. Values here stay within ±1420 (800 clutter, 20 noise, 600 phasor), so nothing wraps.
void StoreI16(uint8_t* at, int32_t value) {
  const auto v = static_cast<uint16_t>(static_cast<int16_t>(value));
  at[0] = static_cast<uint8_t>(v & 0xFF);
  at[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

void SimulatedPresenceSensor::SyntheticFrame(uint32_t index, uint8_t* record) {
  std::memset(record, 0, kFrameBytes);
  // The target steps one bin every 20 frames through bins 5 to 8: frame 45 gives 45 / 20 = 2, so
  // bin 7.
  const uint32_t targetBin = 5 + (index / 20) % 4;
  for (uint32_t b = 0; b < 2; ++b) {
    for (uint32_t k = 0; k < kBins; ++k) {
      // Block 0 uses keys 0 to 35, block 1 keys 64 to 99. The 0x1000 term depends on the key
      // alone, giving the same clutter in every frame. The second term mixes in the frame index,
      // and since keys stay below 256 the shifted index never overlaps them.
      const uint32_t key = 64 * b + 2 * k;
      int32_t i = Spread(Mix(0x1000 + key), 800) + Spread(Mix(index << 8 ^ key), 20);
      int32_t q = Spread(Mix(0x1000 + key + 1), 800) + Spread(Mix(index << 8 ^ (key + 1)), 20);
      if (k == targetBin) {
        const uint32_t phase = (3 * index + 5 * b) % 16;
        i += kCos[phase];
        q += kCos[(phase + 12) % 16];
      }
      uint8_t* bin = record + kBlockOffsets[b] + 8 * k;
      StoreI16(bin, i);
      StoreI16(bin + 2, q);
    }
  }
}

SimulatedPresenceSensor::SimulatedPresenceSensor(quillon_hpd_context_t* core, uint32_t sampleId)
    : sim_(std::make_unique<tarnsim_t>()) {
  TarnSim_init(sim_.get(), core);
  TarnSim_set_sample_id(sim_.get(), sampleId);
}

SimulatedPresenceSensor::~SimulatedPresenceSensor() = default;

void SimulatedPresenceSensor::Attach(Ftdi::SimulatedBridge& bridge) {
  std::lock_guard lock(mutex_);
  bridge_ = &bridge;
}

void SimulatedPresenceSensor::Detach() {
  std::lock_guard lock(mutex_);
  bridge_ = nullptr;
}

Ftdi::I2cReply SimulatedPresenceSensor::I2cWrite(uint8_t address, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!answering_ || !sim_->enabled) return Ftdi::I2cReply::AddressNack;
  if (bytes.empty()) return Ftdi::I2cReply::Ack;  // an address probe
  const bool sweep = bytes[0] == TARN_CMD_SWEEP;
  if (sweep) {
    // The record the sweep reads: frames are made as the sweeps reach them.
    const size_t needed = (static_cast<size_t>(sim_->frame_index) + 1) * kFrameBytes;
    if (frames_.size() < needed) {
      size_t at = frames_.size();
      frames_.resize(needed);
      for (; at < needed; at += kFrameBytes) SyntheticFrame(static_cast<uint32_t>(at / kFrameBytes), &frames_[at]);
      TarnSim_set_data(sim_.get(), frames_.data(), static_cast<uint32_t>(frames_.size()));
    }
  }
  const bool accepted = TarnSim_reg_write(sim_.get(), bytes[0], bytes.data() + 1, bytes.size() - 1);
  if (sweep && accepted) ++sweeps_;
  DriveInterrupt();
  return accepted ? Ftdi::I2cReply::Ack : Ftdi::I2cReply::DataNack;
}

Ftdi::I2cReply SimulatedPresenceSensor::I2cRead(uint8_t address, std::span<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!answering_ || !sim_->enabled) return Ftdi::I2cReply::AddressNack;
  return TarnSim_reg_read(sim_.get(), 0, bytes.data(), bytes.size()) ? Ftdi::I2cReply::Ack : Ftdi::I2cReply::DataNack;
}

void SimulatedPresenceSensor::EnableChanged(bool level) {
  std::lock_guard lock(mutex_);
  TarnSim_set_enabled(sim_.get(), level ? 1 : 0);
}

void SimulatedPresenceSensor::SetAnswering(bool on) {
  std::lock_guard lock(mutex_);
  answering_ = on;
}

bool SimulatedPresenceSensor::Enabled() const {
  std::lock_guard lock(mutex_);
  return sim_->enabled != 0;
}

uint32_t SimulatedPresenceSensor::Sweeps() const {
  std::lock_guard lock(mutex_);
  return sweeps_;
}

void SimulatedPresenceSensor::DriveInterrupt() {
  // Active low; only changes are driven, so that a level trigger sees one raise per interrupt.
  const bool level = !TarnSim_is_interrupt_asserted(sim_.get());
  if (bridge_ != nullptr && bridge_->InterruptLine() != level) bridge_->DriveInterruptLine(level);
}

std::shared_ptr<Ftdi::SimulatedDevices> MakePresenceSetup(const std::string& setup, const Ftdi::SetupOptions& options,
                                                          quillon_hpd_context_t* core,
                                                          std::shared_ptr<SimulatedPresenceSensor>* sensor) {
  const bool ft4222 = setup == "presence-ft4222";
  if (!ft4222 && setup != "presence-ft232h") {
    throw std::runtime_error("no simulated presence-sensor set-up '" + setup +
                             "' (known: presence-ft4222, presence-ft232h)");
  }
  Ftdi::CheckSetupOptions(setup, options, {"loc", "sampleid"});
  const uint32_t location = Ftdi::UnsignedSetupOption(setup, options, "loc", 4096);
  const uint32_t sampleId =
      Ftdi::UnsignedSetupOption(setup, options, "sampleid", SimulatedPresenceSensor::kDefaultSampleId);
  if (sampleId > 0xFFFFFF) {
    throw std::runtime_error("simulated bridge set-up '" + setup + "': sampleid must be below 16777216 (24 bits)");
  }
  auto devices = std::make_shared<Ftdi::SimulatedDevices>();
  auto bridge = ft4222 ? devices->AddFt4222(location, "PRESENCE") : devices->AddFt232h(location, "PRESENCE");
  auto presence = std::make_shared<SimulatedPresenceSensor>(core, sampleId);
  bridge->AttachI2c(SimulatedPresenceSensor::kAddress, presence);
  if (sensor != nullptr) *sensor = presence;
  return devices;
}

}  // namespace Quillon::Platform::Simulated

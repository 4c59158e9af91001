#pragma once
// A simulated Tarn radar chip on a simulated FT4222 bridge, speaking the byte protocols of the Tarn
// driver's SPI and I2C adapters (TarnDriver/TarnAdapters.hpp): registers, indirect PIF/XIF/MCU
// access, commands, the microcontroller memory with its upload and read FIFO, the sample id, the
// frame counter and the frame read. What the registers do inside a real chip is not modelled: the
// chip keeps what it is written and answers the lock bits the start-up polls as locked.
//
// Frames. A sweep makes the next frame: the counter goes up and the frame's bytes follow from it
// (FrameByte). A host read holds its frame: latching the counter (command 9 on SPI) or capturing a
// frame (command 14 on I2C) keeps that frame's bytes in the frame buffer until the host takes it
// (command 11) or latches again, so a sweep during the read makes the next frame and leaves the
// one being read whole. On SPI the chip sweeps while its frame timer runs (command 0 starts it, 1 stops it;
// the rate is MCU register 1 << 8 | register 0 frames per second, divided by MCU register 6 plus
// one) and pulses GPIO3 after each sweep while its interrupt output is on (command 7 on, 8 off).
// On I2C the host asks for a frame (command 14), which sweeps and returns it.
// Pacing of the SPI sweeps:
//   RealTime  a thread of the chip's own sweeps at the programmed rate (steady clock);
//   Lockstep  the next sweep follows the host's frame acknowledgement (command 11): as fast as the
//             host reads, one interrupt per frame, every frame read exactly once;
//   Manual    only Sweep() sweeps (tests step the chip themselves).
//
// Set-ups for CORVANE_SIM_BRIDGE: "tarn-spi" and "tarn-i2c", options loc (location id, default
// 8192), addr (I2C address, default 44), pace (realtime, lockstep; default realtime), sampleid,
// stopafter (the chip stops sweeping after that many frames: the interrupt is lost) and failafter
// (once that many frames were read, the chip goes away as the host starts reading the next one:
// every later bus transfer fails).
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "Platform/Ftdi/SimulatedBridge.hpp"

namespace Quillon::Platform::Simulated {

class SimulatedTarnChip final : public Ftdi::BridgeTarget {
 public:
  enum class Pacing { RealTime, Lockstep, Manual };
  enum class Space : uint8_t { Pif = 0, Xif = 1, Mcu = 2, Command = 3 };

  struct Options {
    Pacing pacing = Pacing::RealTime;
    uint32_t sampleId = 0x7A4E0C51;
    std::optional<uint32_t> stopAfter;  // frames
    std::optional<uint32_t> failAfter;  // frames read before the chip goes away
    bool stuckFifo = false;             // the read FIFO never empties (SPI)
    std::optional<uint16_t> corruptAt;  // memory address whose byte reads back changed
  };

  struct Write {
    Space space;
    uint8_t address;
    uint8_t value;
    bool operator==(const Write&) const = default;
  };

  explicit SimulatedTarnChip(Options options);
  SimulatedTarnChip() : SimulatedTarnChip(Options{}) {}
  ~SimulatedTarnChip() override;

  // Byte i of the frame with counter `frame`.
  static uint8_t FrameByte(uint32_t frame, uint32_t i);

  // One sweep now (any thread): the next frame, and the interrupt pulse when the output is on.
  void Sweep();
  // Test seam: `hook` runs (on the host's thread, the chip unlocked) after each SPI transfer that
  // latched the frame counter, between the counter read and the frame read; it may call Sweep().
  void OnCounterLatched(std::function<void()> hook);

  uint8_t Register(Space space, uint8_t address) const;
  std::vector<Write> Writes() const;  // register writes in order (commands included)
  std::vector<uint8_t> Memory(uint16_t address, size_t length) const;
  uint32_t Uploaded() const;  // bytes written into the memory since the last power-up
  uint32_t FrameCounter() const;
  uint32_t FramesRead() const;  // frames the host read ([0x05] on SPI, a captured frame on I2C)
  bool TimerRunning() const;
  bool InterruptOutput() const;
  uint32_t FrameRate() const;   // frames per second the MCU registers program
  bool ProgramStarted() const;  // I2C [0x03] or SPI register 0x1A written

  // --- BridgeTarget ---
  void Attach(Ftdi::SimulatedBridge& bridge) override;
  void Detach() override;
  Ftdi::I2cReply I2cWrite(uint8_t address, std::span<const uint8_t> bytes) override;
  Ftdi::I2cReply I2cRead(uint8_t address, std::span<uint8_t> bytes) override;
  void SpiTransfer(const Ftdi::SpiExchange& exchange) override;
  void EnableChanged(bool level) override;

 private:
  enum class I2cSource { Memory, Mcu, Frame };

  void PowerUp();                                                             // locked
  void WriteSpace(Space space, uint8_t address, uint8_t value, bool& pulse);  // locked
  uint8_t ReadSpace(Space space, uint8_t address) const;                      // locked
  void RunCommand(uint8_t code, bool& pulse);                                 // locked
  bool SweepLocked();                                                         // locked; true: pulse the interrupt
  uint8_t MemoryByte(uint16_t address) const;                                 // locked
  void WriteMemory(uint16_t address, uint8_t value);                          // locked
  void FillFifo();                                                            // locked
  void SpiWriteRegister(uint8_t address, uint8_t value);                      // locked
  uint8_t SpiReadRegister(uint8_t address);                                   // locked
  void Pulse();                                                               // not locked
  void PacerThread();

  Options options_;
  Ftdi::SimulatedBridge* bridge_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable pacerWake_;
  std::thread pacer_;
  bool pacerStop_ = false;

  std::array<uint8_t, 128> pif_{};
  std::array<uint8_t, 128> xif_{};
  std::array<uint8_t, 256> mcu_{};
  std::array<uint8_t, 128> direct_{};  // plain SPI registers
  std::vector<uint8_t> memory_ = std::vector<uint8_t>(65536, 0);
  std::vector<Write> writes_;
  uint32_t uploaded_ = 0;
  bool programStarted_ = false;
  bool enabled_ = false;

  // SPI: the data window of register 0x11 (an indirect read's value, the latched frame counter)
  std::deque<uint8_t> window_;
  // SPI: the microcontroller memory FIFO
  uint8_t fifoMode_ = 0;
  uint16_t fifoAddress_ = 0;
  std::deque<uint8_t> fifo_;

  // I2C
  uint16_t pointer_ = 0;
  I2cSource i2cSource_ = I2cSource::Memory;
  uint8_t mcuRequest_ = 0;
  uint32_t frameOffset_ = 0;

  // frames
  uint32_t counter_ = 0;
  std::optional<uint32_t> held_;  // the frame a host read holds in the frame buffer
  bool latched_ = false;          // the current SPI transfer latched the counter
  std::function<void()> counterLatched_;
  uint32_t framesRead_ = 0;
  uint32_t sweeps_ = 0;
  bool timerRunning_ = false;
  bool interruptOutput_ = false;
  bool failing_ = false;  // the chip went away: every transfer fails
  bool failReported_ = false;
};

// The set-ups "tarn-spi" and "tarn-i2c" (also registered under those names for CORVANE_SIM_BRIDGE).
std::shared_ptr<Ftdi::SimulatedDevices> MakeTarnSpiSetup(const Ftdi::SetupOptions& options);
std::shared_ptr<Ftdi::SimulatedDevices> MakeTarnI2cSetup(const Ftdi::SetupOptions& options);

}  // namespace Quillon::Platform::Simulated

#pragma once
// The byte-level bus between a radar-chip driver and its host: a bus transfer, the chip's enable
// line, its interrupt line (polled, and as a callback), a free-running microsecond clock, a
// microsecond delay and the bus frequency. Three flavours (SPI, QSPI, I2C) differ in their
// transfer; their FT4222 implementations come from the factories of ChipInterface/FT4222ChipInterface.hpp.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Quillon {

enum class TriggerEdge : uint32_t { Rising = 0, Falling = 1 };
enum class ClockPolarity : uint32_t { Low = 0, High = 1 };
enum class ClockPhase : uint32_t { Leading = 0, Trailing = 1 };
enum class BitOrder : uint32_t { MsbFirst = 0, LsbFirst = 1 };

// How the chip signals an interrupt. The pin numbers are for hosts with GPIO pins of their own;
// an FT4222 bridge always uses its GPIO2 (enable) and GPIO3 (interrupt).
struct GpioSettings {
  TriggerEdge triggerEdge = TriggerEdge::Rising;
  bool edgeTriggered = true;  // false: level triggering
  uint32_t debugPin = 17;
  uint32_t enablePin = 22;
  uint32_t irqPin = 27;
};

struct SpiSettings {
  ClockPolarity clockPolarity = ClockPolarity::Low;
  ClockPhase clockPhase = ClockPhase::Leading;
  BitOrder bitOrder = BitOrder::MsbFirst;
};

inline constexpr uint8_t kInterfaceKindI2c = 0;
inline constexpr uint8_t kInterfaceKindSpi = 2;
inline constexpr uint8_t kInterfaceKindQSpi = 3;

class ChipInterface {
 public:
  // The bus frequency in Hz the interface reports: the constructors store the frequency they
  // snapped to; an owner that changes the frequency stores SetBusFrequency's result here.
  uint32_t busFrequency = 0;
  uint8_t interfaceKind = 0;
  // Called on every interrupt event, on the interrupt watcher's thread with the bridge's port lock
  // held: it must not call SetEnable or ReadInterrupt of an interface on the same bridge, nor
  // destroy its interface. Install it with SetInterruptCallback once the interface runs.
  std::function<void()> interruptCallback;
  // Called once, on the watcher's thread (no lock held), when the interrupt watcher stopped on a
  // failure; the argument is the failure's text, which the next ReadInterrupt also throws.
  // Install it with SetInterruptFailureCallback.
  std::function<void(const std::string&)> interruptFailureCallback;

  virtual ~ChipInterface() = default;
  // Drives the chip-enable line.
  virtual void SetEnable(bool enabled) = 0;
  // The microseconds since the bridge was opened, wrapping at 2^32.
  virtual void Microseconds(uint32_t& microseconds) = 0;
  // True while the chip's interrupt line is asserted (low).
  virtual bool ReadInterrupt() = 0;
  // Waits at least `microseconds`.
  virtual void DelayMicroseconds(uint32_t microseconds) = 0;
  // Changes the bus speed where the flavour can; returns the frequency now in use.
  virtual uint32_t SetBusFrequency(uint32_t requested) = 0;

  // Install the callbacks under the lock the interrupt watcher reads them with.
  void SetInterruptCallback(std::function<void()> callback);
  void SetInterruptFailureCallback(std::function<void(const std::string&)> callback);

 protected:
  ChipInterface(uint32_t frequency, uint8_t kind) : busFrequency(frequency), interfaceKind(kind) {}
  // The lock the interrupt watcher holds while it reads the callbacks (none: no watcher).
  void GuardCallbacksWith(std::mutex* lock) { callbackLock_ = lock; }

 private:
  friend class Ft4222BridgeAccess;
  std::mutex* callbackLock_ = nullptr;
};

// A bus flavour: its transfer over buffers of `Word`, and a SetBusFrequency that keeps the request.
template <class Word>
class BusChipInterface : public ChipInterface {
 public:
  // One bus exchange; lengths in bytes.
  virtual void Transfer(const Word* write, uint32_t writeLength, Word* read, uint32_t readLength) = 0;
  uint32_t SetBusFrequency(uint32_t requested) override { return requested; }

 protected:
  using ChipInterface::ChipInterface;
};

// Transfer: one exchange of writeLength bytes from `write`, then readLength bytes into `read`.
class SpiChipInterface : public BusChipInterface<uint8_t> {
 protected:
  using BusChipInterface::BusChipInterface;
};

// Transfer: the first word of `write` and of `read` is the chip address of its phase.
class QSpiChipInterface : public BusChipInterface<uint32_t> {
 protected:
  using BusChipInterface::BusChipInterface;
};

// Transfer: a write transaction (when `write` is not null), then a read transaction (when `read`
// is not null).
class I2cChipInterface : public BusChipInterface<uint8_t> {
 protected:
  using BusChipInterface::BusChipInterface;
};

}  // namespace Quillon

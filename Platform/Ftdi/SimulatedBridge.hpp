#pragma once
// Simulated FT4222H bridges behind the driver functions of Platform/Ftdi/FtdiApi.hpp.
//
// A SimulatedDevices set is what the driver lists: entries (type, description, location id,
// serial number), each either opening an interface of a SimulatedBridge or nothing. A bridge has
// the data interface ("FT4222 A": SPI or I2C master) and the GPIO interface ("FT4222 B": GPIO2 the
// chip-enable output, GPIO3 the interrupt input), and carries BridgeTargets, the simulated chips:
// one on the SPI bus and one per 7-bit I2C address. The bridge records what the host configured
// (clocks, bus set-ups, vendor commands, GPIO2 writes) and has fault knobs.
//
// Selecting a set:
//   - a test: `ScopedSimulatedDevices use(devices);` while it runs;
//   - a process: CORVANE_SIM_BRIDGE="name[:key=value,...]", read once at the first driver call, names
//     a set-up registered with RegisterBridgeSetup ("echo" is built in); unset, the driver lists no
//     device; an unknown name makes every driver call throw an error naming it.
// This is a simulation mode, not hardware support.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quillon::Platform::Ftdi {

enum class BridgeInterface { Data, Gpio };  // "FT4222 A", "FT4222 B"

enum class I2cReply { Ack, AddressNack, DataNack };

// One SPI transaction as the chip sees it.
struct SpiExchange {
  uint32_t lines = 1;                      // 1 for the single-line calls, 2 or 4 for the multi-line call
  std::span<const uint8_t> singleLineOut;  // multi-line call: the bytes sent first on one line
  std::span<const uint8_t> out;            // the bytes sent on `lines` lines
  // Single-line read-write: as long as `out`, clocked in while `out` goes out. Multi-line: the bytes
  // read after `out`. Write-only calls: empty. Pre-filled with 0xFF (an undriven line).
  std::span<uint8_t> in;
};

class SimulatedBridge;

// A simulated chip on a bridge. The bus calls come on the thread that drives the bridge, never
// with a lock of the bridge held, so a target may drive the interrupt line from inside them; a
// target that runs threads of its own synchronises its state itself.
class BridgeTarget {
 public:
  virtual ~BridgeTarget() = default;
  // Once per bridge the target is attached to; `bridge` stays valid until Detach.
  virtual void Attach(SimulatedBridge& bridge) {}
  // Before the bridge goes: stop whatever drives it.
  virtual void Detach() {}
  virtual I2cReply I2cWrite(uint8_t address, std::span<const uint8_t> bytes) { return I2cReply::AddressNack; }
  virtual I2cReply I2cRead(uint8_t address, std::span<uint8_t> bytes) { return I2cReply::AddressNack; }
  virtual void SpiTransfer(const SpiExchange& exchange) {}
  // GPIO2, the chip-enable output, changed level.
  virtual void EnableChanged(bool level) {}
};

// What the host did to a bridge, in call order per kind.
struct BridgeRecord {
  struct SpiInit {
    uint32_t ioLines, clockDivider, polarity, phase;
    uint8_t slaveSelectMap;
    bool operator==(const SpiInit&) const = default;
  };
  struct VendorCommand {
    BridgeInterface on;
    uint8_t request;
    std::vector<uint8_t> bytes;
    bool operator==(const VendorCommand&) const = default;
  };
  std::vector<std::string> calls;          // every driver call but transfers, status polls and GPIO reads
  std::vector<uint32_t> clockRates;        // FT4222_SetClock
  std::vector<SpiInit> spiInits;           // FT4222_SPIMaster_Init
  std::vector<uint32_t> lineSelections;    // FT4222_SPIMaster_SetLines
  std::vector<uint32_t> drivingStrengths;  // FT4222_SPI_SetDrivingStrength, three values a call
  std::vector<uint32_t> i2cKbps;           // FT4222_I2CMaster_Init
  std::vector<VendorCommand> vendorCommands;
  std::vector<uint32_t> gpioDirections;     // the last FT4222_GPIO_Init, GPIO0 to GPIO3 (empty before)
  std::vector<uint32_t> interruptTriggers;  // FT4222_SetInterruptTrigger
  std::vector<int> enableWrites;            // values written to GPIO2
};

class SimulatedBridge {
 public:
  SimulatedBridge();
  // Detaches the targets.
  ~SimulatedBridge();
  SimulatedBridge(const SimulatedBridge&) = delete;
  SimulatedBridge& operator=(const SimulatedBridge&) = delete;

  // --- wiring ---
  void AttachSpi(std::shared_ptr<BridgeTarget> target);
  void AttachI2c(uint8_t address, std::shared_ptr<BridgeTarget> target);
  // Answers every I2C address that has no target of its own.
  void AttachI2cDefault(std::shared_ptr<BridgeTarget> target);

  // --- pins ---
  // Drives GPIO3 (any thread). A raise latches the interrupt, which a GPIO3 read reports and clears
  // while the wake-up interrupt is on, and signals the event the host registered: edge triggers
  // raise on their edge, level triggers on every drive to their level (and such a read reports
  // the interrupt for as long as the line stays there). Idle level: high.
  void DriveInterruptLine(bool level);
  // One raise for the trigger the host set: an edge (the line ends on its far side) or the level.
  void RaiseInterrupt();
  bool InterruptLine() const;
  bool EnableLine() const;  // GPIO2
  bool InterruptLatched() const;

  // --- faults ---
  static constexpr int kAlways = -1;
  // The driver call named `call` (e.g. "FT4222_SetClock") returns `status` for its next `times`
  // calls (kAlways: until cleared), on either interface or only on `on`.
  void FailCall(std::string call, uint32_t status, int times = kAlways,
                std::optional<BridgeInterface> on = std::nullopt);
  void ClearFaults();
  // After each I2C transaction the controller reports busy (no idle bit) for this many status polls.
  void SetI2cBusyPolls(int polls);
  // Transfers report this many bytes fewer than asked for.
  void SetTransferShortfall(uint16_t bytes);

  // --- what the host did ---
  BridgeRecord Record() const;
  int OpenInterfaces() const;

  // The driver functions' access to the bridge (Platform/Ftdi/FtdiApi.cpp).
  struct State;
  State& Internals() { return *state_; }

 private:
  void Attach(const std::shared_ptr<BridgeTarget>& target);
  std::unique_ptr<State> state_;
};

struct DeviceEntry {
  uint32_t flags = 2;
  uint32_t type = 10;        // FT4222H in mode 0
  uint32_t id = 0x0403601C;  // vendor 0403, product 601c
  uint32_t locationId = 0;
  std::string serialNumber{};  // at most 15 characters reach the list
  std::string description{};   // at most 63
};

// The devices the driver lists, in list order. Build it before installing it.
class SimulatedDevices {
 public:
  struct Entry {
    DeviceEntry info;
    std::shared_ptr<SimulatedBridge> bridge;  // null: the entry opens nothing
    BridgeInterface opens = BridgeInterface::Data;
  };
  // One FT4222H in mode 0: "FT4222 A" at `locationId` and "FT4222 B" at `locationId` + 1.
  std::shared_ptr<SimulatedBridge> AddFt4222(uint32_t locationId, const std::string& serialNumber = "FT4222");
  void AddEntry(DeviceEntry info, std::shared_ptr<SimulatedBridge> bridge = nullptr,
                BridgeInterface opens = BridgeInterface::Data);
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Makes `devices` what the driver lists while alive (tests); scopes nest.
class ScopedSimulatedDevices {
 public:
  explicit ScopedSimulatedDevices(std::shared_ptr<SimulatedDevices> devices);
  ~ScopedSimulatedDevices();
  ScopedSimulatedDevices(const ScopedSimulatedDevices&) = delete;
  ScopedSimulatedDevices& operator=(const ScopedSimulatedDevices&) = delete;

 private:
  std::shared_ptr<SimulatedDevices> previous_;
};

// --- named set-ups for CORVANE_SIM_BRIDGE ---
inline constexpr const char* kBridgeSelectionVariable = "CORVANE_SIM_BRIDGE";

using SetupOptions = std::map<std::string, std::string>;
using SetupFactory = std::function<std::shared_ptr<SimulatedDevices>(const SetupOptions&)>;

// Registers (or replaces) a set-up. A library whose static objects register set-ups must be linked
// whole, as node families are.
void RegisterBridgeSetup(const std::string& name, SetupFactory factory);
struct BridgeSetupRegistration {
  BridgeSetupRegistration(const std::string& name, SetupFactory factory) {
    RegisterBridgeSetup(name, std::move(factory));
  }
};

// Builds the set-up a selection text names ("name[:key=value,...]"); throws std::runtime_error
// naming an unknown set-up or a malformed text.
std::shared_ptr<SimulatedDevices> MakeBridgeSetup(std::string_view selection);

// For set-up factories: refuses option keys outside `known`, naming the set-up and the key.
void CheckSetupOptions(const std::string& setup, const SetupOptions& options, std::initializer_list<std::string> known);
// The unsigned decimal value of option `key`, or `fallback` when absent; refuses other text.
uint32_t UnsignedSetupOption(const std::string& setup, const SetupOptions& options, const std::string& key,
                             uint32_t fallback);

// Forgets what CORVANE_SIM_BRIDGE selected: the next driver call reads the variable again (tests).
void ResetBridgeSelectionForTesting();

}  // namespace Quillon::Platform::Ftdi

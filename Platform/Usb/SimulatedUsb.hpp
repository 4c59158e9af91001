#pragma once
// Simulated USB buses behind the object layer of Platform/Usb/Usb.hpp. This is a simulation mode,
// not hardware support.
//
// A SimulatedBus lists simulated devices, each with its ids and a SimulatedFunction that answers
// its bulk transfers. Two functions come with it:
//   - ScriptedPackets: what each bulk IN transfer returns is queued by a test (bytes, or a result
//     code), and every bulk OUT transfer is kept: the seam through which a receiver that
//     reassembles messages from packets is tested;
//   - QlrpcUsbTarget: a QLRPC target (Platform/Simulated/QlrpcTargetCore.hpp) on bulk endpoints
//     0x01 (OUT) and 0x81 (IN): OUT bytes are split into messages by their length prefix; each
//     reply starts at an IN transfer and is handed out in the pieces the host asks for.
//
// Selecting a bus for a whole process: CORVANE_SIM_USB="qlrpc[:key=value,...]", read once; every
// Usb::Init then makes a new bus of the set-up. Options of "qlrpc": devices (how many QLRPC targets
// the bus lists, default 1), vid and pid (their ids, default 0x2FE3 and 0x0100, decimal), endok
// (1: OK ends a call with a type-4 message), unplugafter (N: the device is gone once it has handed
// out N data messages, as if pulled: every later transfer gives kErrorNoDevice), and the target
// core's flows, frames, framebytes, status, silent, badframe and framefile. An unknown set-up or
// option makes Usb::Init throw, naming it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Simulated/QlrpcTargetCore.hpp"
#include "Platform/Usb/Usb.hpp"

namespace Quillon::Usb {

inline constexpr const char* kUsbSelectionVariable = "CORVANE_SIM_USB";

// What a simulated device does on its bulk endpoints: the contract of DeviceHandle::BulkTransfer.
// Called on the host's threads.
class SimulatedFunction {
 public:
  virtual ~SimulatedFunction() = default;
  virtual int BulkTransfer(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeoutMs) = 0;
};

struct SimulatedDeviceIds {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
};

class SimulatedBus final : public Context {
 public:
  SimulatedBus();
  // A device at the end of the list; it has configuration 1 with one interface.
  void AddDevice(SimulatedDeviceIds ids, std::shared_ptr<SimulatedFunction> function);
  std::vector<std::shared_ptr<Device>> GetDeviceList() override;

  // What the host did, in order: "open <index>", "claim <index>:<interface>", "release <index>:<interface>".
  std::vector<std::string> Calls() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Bulk IN transfers hand out what the test queued, one item per transfer, in order; with nothing
// queued a transfer waits up to its time-out (kErrorTimeout). An item longer than the transfer
// gives kErrorOverflow with the transfer filled. Bulk OUT transfers are kept and succeed.
class ScriptedPackets final : public SimulatedFunction {
 public:
  // The bytes one IN transfer returns.
  void Push(std::vector<uint8_t> bytes);
  // One IN transfer returns `result` with nothing transferred.
  void PushResult(int result);
  // From now on every transfer gives kErrorNoDevice at once, and a waiting one ends so.
  void Unplug();

  int BulkTransfer(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeoutMs) override;

  // The lengths the IN transfers asked for, in order (transfers that waited in vain included).
  std::vector<int> InLengths() const;
  // Every OUT transfer's bytes, with its endpoint.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> Out() const;
  // Until `count` IN transfers have been asked for; false when the safety net ran out.
  bool WaitForInTransfers(size_t count, unsigned safetyNetMs = 60000) const;

 private:
  struct Item {
    std::vector<uint8_t> bytes;
    int result = kSuccess;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Item> items_;
  std::vector<int> inLengths_;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out_;
  bool unplugged_ = false;
};

// A QLRPC target on bulk endpoints 0x01 (OUT) and 0x81 (IN).
class QlrpcUsbTarget final : public SimulatedFunction {
 public:
  static constexpr uint8_t kEndpointOut = 0x01;
  static constexpr uint8_t kEndpointIn = 0x81;

  // `unplugAfter`: the data messages handed out before the device is gone (none: never).
  explicit QlrpcUsbTarget(Platform::Simulated::QlrpcTargetOptions options = {},
                          std::optional<uint32_t> unplugAfter = std::nullopt);

  int BulkTransfer(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeoutMs) override;

  const Platform::Simulated::QlrpcTargetCore& Core() const { return core_; }

 private:
  Platform::Simulated::QlrpcTargetCore core_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> incoming_;  // OUT bytes not yet a whole message
  std::vector<uint8_t> outgoing_;  // what is left of the reply being handed out
  size_t outgoingAt_ = 0;
  const std::optional<uint32_t> unplugAfter_;
  uint32_t dataHandedOut_ = 0;
  bool gone_ = false;
};

// The bus a selection text ("name[:key=value,...]") names; throws std::runtime_error naming an
// unknown set-up or option.
std::shared_ptr<SimulatedBus> MakeUsbSetup(std::string_view selection);

// A new bus of the set-up CORVANE_SIM_USB names (read once); none when the variable is unset.
std::shared_ptr<SimulatedBus> MakeSelectedSimulatedBus();

}  // namespace Quillon::Usb

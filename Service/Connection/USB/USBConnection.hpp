#pragma once
// The connection to a QLRPC target that presents itself as a USB device (vendor 0x2FE3, product
// 0x0100) with bulk endpoints 0x01 (OUT) and 0x81 (IN) on interface 0.
//
// Construction takes the first such device of the context's list, reads its configuration 1,
// opens it and claims interface 0 ("USBConnection: Corvane Service device not found." when none
// matches; the USB layer's errors pass), then starts the receive thread. That thread reads 64-byte
// packets: a message starts at a packet, its length field says how long it is, and what the first
// packet does not hold comes in one more bulk IN transfer. Packets of fewer than 3 bytes, messages
// shorter than their packet and incomplete ones are dropped; read time-outs and errors are silent
// and reading goes on (failures other than time-outs 10 ms apart), except that a device that is
// gone, or a failure of the thread itself (no memory, say), ends reading with one Error line and one
// call of the error callback (nothing more can arrive). When no error callback is set then, the
// thread waits for one and reports to it once it comes, as the TCP connection does.
//
// Send is synchronous: one bulk OUT transfer (250 ms time-out) on the caller's thread, then the
// completion, also there; its flag says whether the whole message went out. Sends are serialised.
// Messages that arrive while no message callback is set are dropped with a Debug line;
// ClearCallbacks returns once no callback runs.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Usb/Usb.hpp"
#include "Service/Connection/CorvaneConnection.hpp"

namespace Quillon {

class USBConnection final : public CorvaneConnection {
 public:
  static constexpr uint16_t kVendorId = 0x2FE3;
  static constexpr uint16_t kProductId = 0x0100;
  static constexpr uint8_t kConfiguration = 1;
  static constexpr int kInterface = 0;
  static constexpr uint8_t kEndpointOut = 0x01;
  static constexpr uint8_t kEndpointIn = 0x81;
  static constexpr size_t kPacketSize = 64;
  static constexpr unsigned kSendTimeoutMs = 250;
  static constexpr unsigned kReceiveTimeoutMs = 500;
  // Between receive attempts that failed at once (other than a time-out).
  static constexpr unsigned kErrorPauseMs = 10;

  // The device on the USB context of Usb::Init(0).
  USBConnection();
  // The device on `context` (a simulated bus in tests).
  explicit USBConnection(std::shared_ptr<Usb::Context> context);
  // Stops the receive thread (it sees the stop within one receive time-out).
  ~USBConnection() override;
  USBConnection(const USBConnection&) = delete;
  USBConnection& operator=(const USBConnection&) = delete;

  void Send(const uint8_t* buffer, size_t length, SendCompletion completion) override;
  void Send(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength,
            SendCompletion completion) override;
  void SetCallbacks(MessageCallback onMessage, ErrorCallback onError) override;
  void ClearCallbacks() override;

 private:
  void USBReceiveThread();
  // Reads until the device is gone (false) or the connection stops (true).
  bool ReceiveUntilGone();
  // Reading has ended for good: the error callback runs once, on this thread, as soon as one is set
  // (or never, when the connection stops first).
  void ReportReceiveEnd();
  // Completes the message whose first packet is in the packet buffer and hands it on.
  void ReadUsbMessageBody(size_t messageSize);
  void Deliver(std::unique_ptr<QLRPCMessage> message);
  // One bulk OUT transfer of the message; true when all of it went out.
  bool WriteMessage(const uint8_t* bytes, size_t length);

  std::shared_ptr<Usb::Context> context_;
  std::shared_ptr<Usb::DeviceHandle> device_;

  std::mutex callbackMutex_;  // held while a callback runs
  std::condition_variable callbacksChanged_;
  MessageCallback onMessage_;
  ErrorCallback onError_;

  std::atomic<bool> stop_{false};
  std::array<uint8_t, kPacketSize> packet_{};
  size_t packetBytes_ = 0;

  std::mutex sendMutex_;
  std::vector<uint8_t> sendBuffer_;

  std::thread receiver_;  // last: starts once everything above exists
};

}  // namespace Quillon

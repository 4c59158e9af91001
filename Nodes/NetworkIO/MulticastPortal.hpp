#pragma once
// UDP multicast transport: one sending socket aimed at a destination, one receiving socket bound
// and joined to a group, and the I/O thread of their I/O context. Sends and receives run on the
// caller's thread, straight on the sockets.
//
// Datagrams, flatbuffer mode: one finished size-prefixed SignalFrame (uint32 length n, then n
// bytes), n + 4 <= 65536; 0 bytes mark the end of the data.
// Datagrams, raw mode (little-endian, unaligned): byte 0 'P'; bytes 1..4 content id (12: baseband
// I/Q with the 24-byte header, 0x026F1379: baseband float with the 44-byte header); the header;
// bins I values then bins Q values as float32. At most 1416 bytes.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

namespace Quillon::Corvane {

class FrameRecord;

class ITransport {
 public:
  virtual ~ITransport() = default;
  virtual size_t Send(std::span<const uint8_t> datagram) = 0;
  virtual size_t Receive(std::span<uint8_t> buffer) = 0;
};

struct MulticastPortalConfig {
  boost::asio::ip::address senderAddress;
  uint16_t senderPort = 0;
  boost::asio::ip::address listenAddress;
  boost::asio::ip::address receiverAddress;
  uint16_t receiverPort = 0;
};

namespace Multicast {
constexpr size_t FlatbufferLimit = 65536;  // bytes of one flatbuffer-mode datagram
constexpr size_t RawLimit = 1416;          // bytes of one raw-mode datagram
constexpr uint8_t RawType = 0x50;          // 'P'
constexpr uint32_t ContentBasebandIq = 12;
constexpr uint32_t ContentBasebandFloat = 0x026F1379;
}  // namespace Multicast

class MulticastPortal : public ITransport {
 public:
  enum class ReceiveStatus {
    Datagram,     // `size` bytes were copied into the buffer (0 for an empty datagram)
    Oversized,    // a datagram larger than the buffer arrived and was dropped; `size` is its length
    Closed,       // the portal was closed before or during the wait
    Interrupted,  // a signal or the time limit ended the wait; nothing was taken from the socket
    Failed,       // the socket reported `error`
  };
  struct ReceiveOutcome {
    ReceiveStatus status = ReceiveStatus::Closed;
    size_t size = 0;
    std::error_code error;
  };

  // Opens both sockets, joins the group and starts the I/O thread. Socket failures raise
  // std::system_error whose text starts with "open", "set_option" or "bind"; a listen address
  // other than the unspecified one must be IPv4 (else boost::asio::ip::bad_address_cast).
  explicit MulticastPortal(const MulticastPortalConfig& config);
  ~MulticastPortal() override;
  MulticastPortal(const MulticastPortal&) = delete;
  MulticastPortal& operator=(const MulticastPortal&) = delete;

  // One datagram to the destination, synchronously on the caller's thread; "send_to" on failure.
  size_t Send(std::span<const uint8_t> datagram) override;
  // Blocks until a datagram fits the buffer; 0 for an empty datagram and for every failure.
  size_t Receive(std::span<uint8_t> buffer) override;
  // Waits for the next datagram and receives it straight into `buffer`, telling a real empty
  // datagram from an oversized one, a socket error and a closed portal. The wait ends early on a
  // signal or after `limit` with Interrupted, so a caller can consult its stop check; a negative
  // limit is none of the caller's, yet the wait still ends so once an hour.
  ReceiveOutcome ReceiveDatagram(std::span<uint8_t> buffer,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(-1));
  // The same, with the datagram's first head.size() bytes in `head` and the rest in `tail`.
  ReceiveOutcome ReceiveDatagram(std::span<uint8_t> head, std::span<uint8_t> tail, std::chrono::milliseconds limit);
  // Ends a waiting receive (Closed) and waits until it has left the socket, closes the receiving
  // socket, stops and joins the I/O thread. Any thread but the I/O thread
  // (std::errc::resource_deadlock_would_occur there); a second call does nothing.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Quillon::Corvane

/*
 * Construction opens and claims the first matching device, then starts a receive thread that reads
 * packets, builds each message from its first packet plus at most one more transfer, and hands it
 * to the message callback while holding callbackMutex_. When reading ends for good, that thread
 * waits until an error callback is set or the connection stops. Sends run on the caller's thread:
 * sendMutex_ lets one transfer out at a time, and the two-part send copies header and data into
 * one buffer so the message goes out in a single bulk transfer. The destructor sets stop_, wakes
 * and joins the thread, and only then clears the callbacks.
 */
#include "Service/Connection/USB/USBConnection.hpp"

#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "Common/LittleEndian.hpp"
#include "Common/Log.hpp"
#include "Core/ForcedUnwind.hpp"
#include "Service/Connection/GuardedCall.hpp"
#include "Service/Connection/MessageDump.hpp"
#include "Service/Connection/QLRPC.hpp"

namespace Quillon {
namespace {

// Devices are checked in list order and the first one whose vendor and product ids match is used.
// An exception from reading the configuration, opening the device or claiming the interface leaves
// the loop, so a later matching device is not tried.
std::shared_ptr<Usb::DeviceHandle> OpenFirstDevice(Usb::Context& context) {
  for (const auto& device : context.GetDeviceList()) {
    const Usb::DeviceDescriptor descriptor = device->GetDeviceDescriptor();
    if (descriptor.idVendor != USBConnection::kVendorId || descriptor.idProduct != USBConnection::kProductId) continue;
    device->GetConfigDescriptor(USBConnection::kConfiguration);
    auto handle = device->Open();
    handle->ClaimInterface(USBConnection::kInterface);
    return handle;
  }
  throw std::runtime_error("USBConnection: Corvane Service device not found.");
}

// The receive thread's own failure; the line is lost when even logging fails.
CORVANE_CATCHES_FORCED_UNWIND void LogReceiveFailure(const char* what) {
  try {
    CVLOG(LogLevel::Error) << "USBConnection: receiving failed (" << what << "), receiving stops";
  } catch (abi::__forced_unwind&) {
    // A forced unwind (thread cancellation) that is caught and not rethrown ends the process, so
    // it must pass through.
    throw;
  } catch (...) {
  }
}

}  // namespace

USBConnection::USBConnection() : USBConnection(Usb::Init(0)) {}

USBConnection::USBConnection(std::shared_ptr<Usb::Context> context) : context_(std::move(context)) {
  if (!context_) throw std::invalid_argument("USBConnection needs a USB context");
  device_ = OpenFirstDevice(*context_);
  CVLOG(LogLevel::Debug3) << "USBConnection: Corvane Service device found.";
  // Starts only after device_ is set. If OpenFirstDevice throws, no thread exists and the
  // destructor does not run.
  receiver_ = std::thread(&USBConnection::USBReceiveThread, this);
}

USBConnection::~USBConnection() {
  {
    // Under the mutex: a receive thread waiting for an error callback sees the stop.
    std::lock_guard lock(callbackMutex_);
    stop_ = true;
  }
  callbacksChanged_.notify_all();
  // The join comes before ClearCallbacks, so the receive thread cannot run a callback once they
  // are cleared.
  if (receiver_.joinable()) receiver_.join();
  ClearCallbacks();
}

// --- sending ------------------------------------------------------------------------------------

bool USBConnection::WriteMessage(const uint8_t* bytes, size_t length) {
  // BulkTransfer takes an int length. A message of 2^31 bytes or more fails here instead of being
  // cut short by the cast.
  if (length > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  int transferred = 0;
  const int result = device_->BulkTransfer(kEndpointOut, const_cast<uint8_t*>(bytes), static_cast<int>(length),
                                           &transferred, kSendTimeoutMs);
  // A short transfer counts as a failure even when the call succeeded: 100 of 120 bytes gives
  // false.
  return result == Usb::kSuccess && static_cast<size_t>(transferred) == length;
}

void USBConnection::Send(const uint8_t* buffer, size_t length, SendCompletion completion) {
  MessageDump::SentHeader(buffer, length);
  bool ok = false;
  {
    // Serialises transfers, so messages from different threads never interleave on the OUT
    // endpoint.
    std::lock_guard lock(sendMutex_);
    ok = WriteMessage(buffer, length);
  }
  // Runs after the lock is released, so a completion that calls Send again does not block on the
  // non-recursive sendMutex_.
  completion(ok);
}

void USBConnection::Send(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength,
                         SendCompletion completion) {
  MessageDump::Sent(header, headerLength, data, dataLength);
  bool ok = false;
  {
    std::lock_guard lock(sendMutex_);
    try {
      // sendBuffer_ is reused under sendMutex_ and keeps the size of the largest message so far. A
      // header of 8 bytes and data of 100 go out as one 108-byte transfer.
      sendBuffer_.resize(headerLength + dataLength);
      // A zero-length part may come with a null pointer, and memcpy must not be given one.
      if (headerLength > 0) std::memcpy(sendBuffer_.data(), header, headerLength);
      if (dataLength > 0) std::memcpy(sendBuffer_.data() + headerLength, data, dataLength);
      ok = WriteMessage(sendBuffer_.data(), sendBuffer_.size());
    } catch (const std::bad_alloc&) {
      // ok stays false, so the completion still runs, with false.
      CVLOG(LogLevel::Error) << "USBConnection: no memory for a message of " << headerLength << " + " << dataLength
                             << " bytes";
    }
  }
  completion(ok);
}

// --- receiving ----------------------------------------------------------------------------------

CORVANE_CATCHES_FORCED_UNWIND void USBConnection::USBReceiveThread() {
  try {
    // true means a stop was asked for: the thread ends without reporting.
    if (ReceiveUntilGone()) return;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    // Nothing may leave the thread (that would end the process): reading ends as for a lost device.
    LogReceiveFailure(e.what());
  } catch (...) {
    LogReceiveFailure("unknown exception");
  }
  // Reached when the device is gone or an exception ended reading.
  ReportReceiveEnd();
}

void USBConnection::ReportReceiveEnd() {
  std::unique_lock lock(callbackMutex_);
  // A device lost before anyone listened is reported to the first error callback that comes.
  callbacksChanged_.wait(lock, [this] { return stop_ || onError_; });
  // Runs with callbackMutex_ held, so ClearCallbacks waits for it. When the stop woke the wait, no
  // callback runs.
  if (!stop_) GuardedCall("USBConnection: the error callback", onError_);
}

bool USBConnection::ReceiveUntilGone() {
  // Checked once per pass, so a stop is seen only after the current transfer returns, at most one
  // receive time-out later.
  while (!stop_) {
    int transferred = 0;
    const int result = device_->BulkTransfer(kEndpointIn, packet_.data(), static_cast<int>(packet_.size()),
                                             &transferred, kReceiveTimeoutMs);
    if (result == Usb::kErrorNoDevice) {
      // Without this the loop would spin: a device that is gone fails every transfer at once.
      CVLOG(LogLevel::Error) << "USBConnection: the device is gone (" << Usb::ErrorName(result) << "), receiving stops";
      return false;
    }
    if (result != Usb::kSuccess) {
      // A time-out took its time already; other failures come back at once and are paced.
      if (result != Usb::kErrorTimeout) std::this_thread::sleep_for(std::chrono::milliseconds(kErrorPauseMs));
      continue;
    }
    packetBytes_ = static_cast<size_t>(transferred);
    // Fewer than 3 bytes cannot hold the 24-bit length field.
    if (packetBytes_ < 3) continue;
    // A length field of 16 gives a message of 16 + QLRPC::kPrefixSize bytes, so the field counts
    // only the bytes after the prefix.
    const size_t messageSize = size_t{LittleEndian::Read24(packet_.data())} + QLRPC::kPrefixSize;
    CVLOG(LogLevel::Everything) << "Got packet prefix len: " << messageSize;
    ReadUsbMessageBody(messageSize);
  }
  return true;
}

void USBConnection::ReadUsbMessageBody(size_t messageSize) {
  // A packet that holds more bytes than its message claims is dropped whole, extra bytes included.
  if (messageSize < packetBytes_) {
    CVLOG(LogLevel::Debug) << "USBConnection: dropped a packet of " << packetBytes_ << " bytes holding a message of "
                           << messageSize;
    return;
  }
  std::unique_ptr<QLRPCMessage> message;
  try {
    // The size comes from the device, so up to about 16 MiB can be asked for. A failed allocation
    // drops this message and reading goes on.
    message = std::make_unique<QLRPCMessage>(messageSize);
  } catch (const std::bad_alloc&) {
    CVLOG(LogLevel::Error) << "USBConnection: no memory for a message of " << messageSize << " bytes";
    return;
  }
  std::memcpy(message->Data(), packet_.data(), packetBytes_);
  const size_t remaining = messageSize - packetBytes_;
  // remaining is zero when the whole message fit in its first packet. Example: messageSize 200
  // with a 64-byte packet asks for 136 more bytes in one transfer.
  if (remaining > 0) {
    int transferred = 0;
    const int result = device_->BulkTransfer(kEndpointIn, message->Data() + packetBytes_, static_cast<int>(remaining),
                                             &transferred, kReceiveTimeoutMs);
    // The bytes of a short read are lost. The next packet read is taken as the start of a new
    // message.
    if (result != Usb::kSuccess || static_cast<size_t>(transferred) < remaining) {
      CVLOG(LogLevel::Debug) << "USBConnection: dropped a message of " << messageSize
                             << " bytes: " << static_cast<size_t>(transferred < 0 ? 0 : transferred) << " of the "
                             << remaining << " after its first packet arrived (" << Usb::ErrorName(result) << ")";
      return;
    }
  }
  MessageDump::Received(message->Bytes());
  Deliver(std::move(message));
}

void USBConnection::Deliver(std::unique_ptr<QLRPCMessage> message) {
  // Held while the callback runs, so the callback must not call SetCallbacks or ClearCallbacks,
  // which take the same non-recursive mutex.
  std::lock_guard lock(callbackMutex_);
  if (!onMessage_) {
    CVLOG(LogLevel::Debug) << "USBConnection: no message callback set, dropped a message of " << message->Size()
                           << " bytes";
    return;
  }
  // Ownership of the message passes to the callback.
  GuardedCall("USBConnection: the message callback", [&] { onMessage_(std::move(message)); });
}

// --- callbacks ----------------------------------------------------------------------------------

void USBConnection::SetCallbacks(MessageCallback onMessage, ErrorCallback onError) {
  {
    // Replacing the callbacks under the lock waits for a running callback to return.
    std::lock_guard lock(callbackMutex_);
    onMessage_ = std::move(onMessage);
    onError_ = std::move(onError);
  }
  // Wakes a receive thread in ReportReceiveEnd that is waiting for an error callback.
  callbacksChanged_.notify_all();
}

void USBConnection::ClearCallbacks() {
  // Returns only after any running callback has finished, since callbacks run with this mutex
  // held.
  std::lock_guard lock(callbackMutex_);
  onMessage_ = nullptr;
  onError_ = nullptr;
}

}  // namespace Quillon

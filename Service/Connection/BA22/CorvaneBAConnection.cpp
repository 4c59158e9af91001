// The BA22 connection's bring-up, its interface operations and its end; the transport it starts is
// in BA22Transport.cpp.
#include "Service/Connection/BA22/CorvaneBAConnection.hpp"

#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "ChipInterface/FT4222ChipInterface.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Service/Connection/Firmware/BA22ConnectionCommon.hpp"
#include "Service/Connection/MessageDump.hpp"

namespace Quillon {
namespace {

constexpr uint32_t kQSpiBringUpFrequency = 6000000;
constexpr uint32_t kSpiStressTestAddress = 0x10000000;
constexpr uint32_t kI2cStressTestAddress = 0x0A000000;
constexpr uint32_t kFirmwareStartWaitUs = 400000;

std::unique_ptr<ChipInterface> OpenBridge(const ConnectionParameters& settings) {
  const std::string& bus = settings.CommunicationInterface;
  try {
    if (bus == "I2C") {
      CVLOG(LogLevel::Debug) << "Interface communication: I2C@" << settings.I2cSpeed << "Hz to target address 0x"
                             << std::hex << settings.I2cTargetAddress;
      return CreateFt4222I2cInterface(settings.I2cSpeed, static_cast<uint8_t>(settings.I2cTargetAddress),
                                      settings.GpioSettings, settings.HostInterfaceId);
    }
    if (bus == "SPI") {
      CVLOG(LogLevel::Debug) << "Interface communication SPI";
    } else {
      CVLOG(LogLevel::Debug) << "Interface communication: QSPI";
    }
    return CreateFt4222QSpiInterface(settings.SpiSettings, settings.GpioSettings, kQSpiBringUpFrequency,
                                     settings.HostInterfaceId, bus == "SPI" ? 0 : 2);
  } catch (const std::runtime_error& e) {
    Corvane::ThrowRuntimeError(std::string("Error initialising FTDI chip: ") + e.what());
  }
}

}  // namespace

// The members unwind in reverse order, so a throw anywhere below closes the bridge first and then
// restores the priority and timer resolution raised in the next two lines.
CorvaneBAConnection::CorvaneBAConnection(ConnectionParameters settings) : settings_(std::move(settings)) {
  CVLOG(LogLevel::Debug) << "Using CorvaneBAConnection";
  timer_.emplace();
  priority_.emplace("CorvaneBAConnection: SetPriority(HIGH) failed. Might cause jitter/framedrops.");
  // The FNV-1a hash of the interface name is only logged here, in hex, as the selected interface.
  interfaceHash_ = Serialization::Fnv1a32(settings_.CommunicationInterface);
  CVLOG(LogLevel::Info) << "Selected interface: " << std::hex << interfaceHash_;
  const std::string& bus = settings_.CommunicationInterface;
  // Validated after the timer and priority are raised; a throw here unwinds them again.
  if (bus != "SPI" && bus != "QSPI" && bus != "I2C") {
    Corvane::ThrowRuntimeError(
        "Wrong communication interface, must be one of the following \"SPI\", \"QSPI\", \"I2C\"");
  }
  const bool i2c = bus == "I2C";
  // Without an IRQPin setting, interruptPin_ keeps kDefaultInterruptPin (10).
  if (settings_.IRQPin) interruptPin_ = *settings_.IRQPin;

  protocol_ = std::make_unique<WrenProtocolDriver>(OpenBridge(settings_),
                                                   i2c ? WrenProtocolDriver::kI2c : WrenProtocolDriver::kSpi);

  // The callback holds a reference into the driver, which lives as long as protocol_; the
  // destructor removes the callback before protocol_ goes.
  std::atomic<bool>& interruptFlag = protocol_->InterruptFlag();
  protocol_->Chip().SetInterruptCallback([this, &interruptFlag] {
    // The driver's flag is set before the chip mutex is taken, so it is raised even while another
    // thread holds the chip.
    interruptFlag.exchange(true);
    std::lock_guard chip(chipMutex_);
    interruptPending_ = true;
    receiverWake_.notify_all();
  });
  // A watcher failure is stored under the chip mutex and wakes the receiver so WaitForWork can
  // report it as Failed.
  protocol_->Chip().SetInterruptFailureCallback([this](const std::string& failure) {
    std::lock_guard chip(chipMutex_);
    interruptFailure_ = failure;
    receiverWake_.notify_all();
  });

  uint32_t chipId = 0;
  Bus().ReadRegister(kWrenChipIdAddress, chipId);  // a failed read leaves 0: "Invalid chip id"
  std::unique_ptr<WrenAddresses::Addresses> table = SelectAddressTable(chipId);
  if (!table) {
    std::ostringstream text;
    text << "Wren chip id 0x" << std::hex << chipId << " has no address table: the chip is not supported";
    Corvane::ThrowRuntimeError(text.str());
  }
  protocol_->SetAddressTable(std::move(table));
  // The first table was moved into the driver, so a second one is selected for Addresses(); this
  // call got a non-null table for the same chip id just above.
  addresses_ = SelectAddressTable(chipId);

  description_ = FirmwareDescription(settings_, chipId);

  // The SPI stress test runs before the firmware upload, against kSpiStressTestAddress; the I2C
  // one runs only after the firmware has started.
  if (bus == "SPI" && settings_.DoStressTest) {
    const int errors = protocol_->BringUpInterface(settings_.StressTestSpeed, kSpiStressTestAddress);
    CVLOG(LogLevel::Info) << "Interface stress test: " << errors << " errors";
  }

  const std::filesystem::path path = BA22ConnectionCommon::SelectFirmwarePath(settings_, chipId);
  CVLOG(LogLevel::Debug) << "Reading firmware from: " << path.string();
  const std::span<const uint8_t> image = BA22ConnectionCommon::ReadFirmware(settings_, path);

  CVLOG(LogLevel::Everything) << "LoadFirmware start";
  // GetSampleID later returns the previously fetched value under the chip mutex without touching
  // the bus.
  protocol_->GetSampleID();
  Bus().LoadFirmware(image);
  // Waits 400,000 µs (0.4 s) for the uploaded firmware to start before anything else talks to it.
  protocol_->Chip().DelayMicroseconds(kFirmwareStartWaitUs);
  CVLOG(LogLevel::Everything) << "LoadFirmware end";

  if (i2c && settings_.DoStressTest) {
    const int errors = protocol_->BringUpInterface(settings_.StressTestSpeed, kI2cStressTestAddress);
    CVLOG(LogLevel::Info) << "Interface stress test: " << errors << " errors";
  }
}

CorvaneBAConnection::~CorvaneBAConnection() {
  // No interrupt callback runs from here on (the watcher calls it under the port lock this takes).
  if (protocol_) protocol_->Chip().SetInterruptCallback(nullptr);
  priority_.reset();
  timer_.reset();
  if (started_) {
    // Each empty lock below orders the store with a thread that checks running_ under that mutex,
    // so the notify that follows cannot be missed.
    running_ = false;
    { std::lock_guard queue(queueMutex_); }
    senderWake_.notify_one();
    { std::lock_guard chip(chipMutex_); }
    receiverWake_.notify_all();
    if (sender_.joinable()) sender_.join();
    if (receiver_.joinable()) receiver_.join();
  }
  // Whatever is still queued, including sends that arrived after the threads ended, gets its
  // completion here.
  CompleteQueued();
  {
    // Taking the callback mutex waits for a callback that is still running.
    std::lock_guard callbacks(callbackMutex_);
    onMessage_ = nullptr;
    onError_ = nullptr;
  }
  addresses_.reset();
  // Closes the bridge and joins its interrupt watcher: a failure callback still running only
  // touches state that outlives this.
  protocol_.reset();
}

std::string CorvaneBAConnection::Description() { return description_; }

uint64_t CorvaneBAConnection::GetSampleID() {
  std::lock_guard chip(chipMutex_);
  return WrenProtocolDriver::GetPreviouslyFetchedSampleID();
}

uint32_t CorvaneBAConnection::GetOtpVersion() {
  std::lock_guard chip(chipMutex_);
  return protocol_->GetOtpVersion();
}

// I2C returns at once; only a SpiSpeed of exactly 15,000,000 or 20,000,000 changes the clock, and
// a SpiSpeed of 12,000,000, for example, only logs the message below.
void CorvaneBAConnection::UpdateBusSpeed() {
  std::lock_guard chip(chipMutex_);
  if (settings_.CommunicationInterface == "I2C") return;
  if (settings_.SpiSpeed == 15000000 || settings_.SpiSpeed == 20000000) {
    ChipInterface& interface = protocol_->Chip();
    // busFrequency keeps whatever SetBusFrequency returns, not the requested SpiSpeed.
    interface.busFrequency = interface.SetBusFrequency(settings_.SpiSpeed);
    return;
  }
  CVLOG(LogLevel::Debug) << "Requirements to update bus speed not met, verify you are configured in SPI @15MHz";
}

void CorvaneBAConnection::Send(const uint8_t* buffer, size_t length, SendCompletion completion) {
  Send(buffer, length, nullptr, 0, std::move(completion));
}

void CorvaneBAConnection::DumpSend(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength) {
  MessageDump::Sent(header, headerLength, data, dataLength);
}

void CorvaneBAConnection::Send(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength,
                               SendCompletion completion) {
  // The message is dumped before the size check, so rejected messages appear in the dump too.
  DumpSend(header, headerLength, data, dataLength);
  constexpr size_t kLimit = std::numeric_limits<uint32_t>::max();
  // Subtraction avoids an overflowing sum: header 10 and data 0xFFFFFFF8 give a limit of
  // 0xFFFFFFF5 for the data, so the message is refused.
  if (headerLength > kLimit || dataLength > kLimit - headerLength) {
    CVLOG(LogLevel::Warning) << "BAConnection: a message of " << headerLength << " + " << dataLength
                             << " bytes cannot be sent";
    // The completion runs on the caller's thread and the message never reaches the queue.
    completion(false);
    return;
  }
  // PendingMessage keeps only the pointers, so the caller's buffers must stay valid until the
  // completion runs; false queues it at the back.
  Enqueue(PendingMessage{header, data, static_cast<uint32_t>(headerLength), static_cast<uint32_t>(dataLength),
                         std::move(completion)},
          false);
}

void CorvaneBAConnection::SetCallbacks(MessageCallback onMessage, ErrorCallback onError) {
  {
    std::lock_guard callbacks(callbackMutex_);
    // The callbacks are in place before Start, so the receiver can deliver to them from its first
    // message.
    onMessage_ = std::move(onMessage);
    onError_ = std::move(onError);
  }
  if (started_) return;
  running_ = true;
  try {
    Start();
  } catch (...) {
    // running_ is reset only if Start did not get as far as setting started_; the callbacks are
    // dropped and the exception passes on.
    if (!started_) running_ = false;
    std::lock_guard callbacks(callbackMutex_);
    onMessage_ = nullptr;
    onError_ = nullptr;
    throw;
  }
}

void CorvaneBAConnection::ClearCallbacks() {
  std::lock_guard callbacks(callbackMutex_);
  onMessage_ = nullptr;
  onError_ = nullptr;
}

// Nothing to do: the receiver thread delivers messages on its own.
void CorvaneBAConnection::Poll(uint32_t) {}

}  // namespace Quillon

/*
 * Test chips attached to simulated bridges through BridgeTarget. The bridge calls them with its
 * own lock released, so each target guards its state with its own mutex. EchoTarget keeps the last
 * write per I2C address and per multi-line SPI. RecordingTarget logs every transaction, answers
 * reads from a queue and lets a test choose the reply per I2C address.
 */
#include "Platform/Ftdi/BridgeTargets.hpp"

#include <algorithm>

namespace Quillon::Platform::Ftdi {
namespace {

// Copies `from` into `to`, cut or padded with `pad`.
void CopyPadded(std::span<const uint8_t> from, std::span<uint8_t> to, uint8_t pad) {
  // For example, 3 bytes into 5 copies all 3 and pads 2, while 5 bytes into 3 copies only the
  // first 3.
  const size_t n = std::min(from.size(), to.size());
  std::copy_n(from.begin(), n, to.begin());
  std::fill(to.begin() + static_cast<std::ptrdiff_t>(n), to.end(), pad);
}

}  // namespace

I2cReply EchoTarget::I2cWrite(uint8_t address, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // Each write replaces what the address held before; nothing is appended.
  i2cMemory_[address].assign(bytes.begin(), bytes.end());
  return I2cReply::Ack;
}

I2cReply EchoTarget::I2cRead(uint8_t address, std::span<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // operator[] creates an empty entry for an address never written, so its reads return all zeros.
  CopyPadded(i2cMemory_[address], bytes, 0);
  return I2cReply::Ack;
}

void EchoTarget::SpiTransfer(const SpiExchange& exchange) {
  std::lock_guard lock(mutex_);
  // Single-line transfers do not touch spiMemory_, so they never disturb what a multi-line read
  // returns.
  if (exchange.lines == 1) {
    CopyPadded(exchange.out, exchange.in, 0);
    return;
  }
  // When one exchange both writes and reads, the write is stored first and the read returns those
  // same bytes.
  if (!exchange.out.empty()) spiMemory_.assign(exchange.out.begin(), exchange.out.end());
  if (!exchange.in.empty()) CopyPadded(spiMemory_, exchange.in, 0);
}

void RecordingTarget::QueueReply(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(bytes));
}

void RecordingTarget::SetI2cReply(uint8_t address, I2cReply reply) {
  std::lock_guard lock(mutex_);
  i2cReplies_[address] = reply;
}

std::vector<RecordingTarget::I2cTransaction> RecordingTarget::I2cTransactions() const {
  std::lock_guard lock(mutex_);
  return i2c_;
}

std::vector<RecordingTarget::SpiTransaction> RecordingTarget::SpiTransactions() const {
  std::lock_guard lock(mutex_);
  return spi_;
}

std::vector<bool> RecordingTarget::EnableChanges() const {
  std::lock_guard lock(mutex_);
  return enableChanges_;
}

void RecordingTarget::FillFromQueue(std::span<uint8_t> bytes) {
  // An empty queue reads as all 0xFF bytes.
  if (replies_.empty()) {
    std::fill(bytes.begin(), bytes.end(), 0xFF);
    return;
  }
  // Each read consumes one whole reply, however many bytes it takes from it.
  CopyPadded(replies_.front(), bytes, 0xFF);
  replies_.pop_front();
}

I2cReply RecordingTarget::I2cWrite(uint8_t address, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // Writes are logged before the reply is chosen, so NACKed writes appear in the log too.
  i2c_.push_back(I2cTransaction{address, false, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  const auto found = i2cReplies_.find(address);
  return found == i2cReplies_.end() ? I2cReply::Ack : found->second;
}

I2cReply RecordingTarget::I2cRead(uint8_t address, std::span<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  const auto found = i2cReplies_.find(address);
  const I2cReply reply = found == i2cReplies_.end() ? I2cReply::Ack : found->second;
  // A NACKed read consumes no reply and logs the buffer exactly as the caller passed it.
  if (reply == I2cReply::Ack) FillFromQueue(bytes);
  i2c_.push_back(I2cTransaction{address, true, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  return reply;
}

void RecordingTarget::SpiTransfer(const SpiExchange& exchange) {
  std::lock_guard lock(mutex_);
  // Only the length of the `in` side is logged, not the bytes returned.
  spi_.push_back(SpiTransaction{exchange.lines,
                                std::vector<uint8_t>(exchange.singleLineOut.begin(), exchange.singleLineOut.end()),
                                std::vector<uint8_t>(exchange.out.begin(), exchange.out.end()), exchange.in.size()});
  if (!exchange.in.empty()) FillFromQueue(exchange.in);
}

void RecordingTarget::EnableChanged(bool level) {
  std::lock_guard lock(mutex_);
  enableChanges_.push_back(level);
}

std::shared_ptr<SimulatedDevices> MakeEchoSetup(const SetupOptions& options) {
  // Rejects options other than loc.
  CheckSetupOptions("echo", options, {"loc"});
  auto devices = std::make_shared<SimulatedDevices>();
  auto bridge = devices->AddFt4222(UnsignedSetupOption("echo", options, "loc", 4096), "ECHO");
  auto echo = std::make_shared<EchoTarget>();
  // One EchoTarget is attached on both buses, so SPI and I2C share its mutex.
  bridge->AttachSpi(echo);
  bridge->AttachI2cDefault(echo);
  return devices;
}

}  // namespace Quillon::Platform::Ftdi

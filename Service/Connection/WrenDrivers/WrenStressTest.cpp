// The interface bring-up: the bus exercised with eight word patterns before (SPI) or after (I2C)
// the firmware upload.
#include <utility>

#include "Common/Log.hpp"
#include "Service/Connection/WrenDrivers/WrenProtocolDriver.hpp"

namespace Quillon {

void StressTestContext::CommunicationStressTest(const std::string& name) {
  // 65,520 bytes per pass, so each burst splits into 16 chunks of 4,092 bytes and one of 48.
  constexpr auto kBytes = static_cast<uint32_t>(kWords * sizeof(uint32_t));
  int patternErrors = 0;
  for (int repetition = 1; repetition <= kRepetitions; ++repetition) {
    WrenCommunicationDriverInterface& bus = driver.Bus();
    // The read runs only if the write succeeded. A failure in either one skips the comparison for
    // that repetition, which then adds no errors but still logs its progress line.
    if (ReportCommunicationFailure(
            bus.WriteBurst(address, reinterpret_cast<const uint8_t*>(writeBuffer.data()), kBytes)) &&
        ReportCommunicationFailure(bus.ReadBurst(address, reinterpret_cast<uint8_t*>(readBuffer.data()), kBytes))) {
      // One error per differing word, so one pattern can count up to 10 × 16,380 = 163,800.
      for (size_t i = 0; i < kWords; ++i) patternErrors += writeBuffer[i] != readBuffer[i] ? 1 : 0;
    }
    CVLOG(LogLevel::Info) << name << " : Interface stress test " << repetition << "/" << kRepetitions;
  }
  if (patternErrors > 0) {
    CVLOG(LogLevel::Debug) << "CommunicationStressTest: test " << name << " generated " << patternErrors << " errors";
  }
  errors += patternErrors;
}

int WrenProtocolDriver::BringUpInterface(uint32_t speed, uint32_t address) {
  std::vector<uint32_t> writeBuffer(StressTestContext::kWords, 0);
  std::vector<uint32_t> readBuffer(StressTestContext::kWords, 0);
  CVLOG(LogLevel::Info) << "Starting interface stress test";
  const bool spi = interfaceKind_ == kSpi;
  if (spi) {
    // Its result is not used here; a failed write has already logged its Warning line.
    ConfigureWrenPll(*this);
    CVLOG(LogLevel::Debug) << "Updating clock speed to " << speed << "Hz";
    // Stores whatever SetBusFrequency returns as the interface's bus frequency.
    chipInterface_->busFrequency = chipInterface_->SetBusFrequency(speed);
  } else {
    CVLOG(LogLevel::Debug) << "Change clock speed for non SPI interface not implemented";
  }

  StressTestContext context{*this, address, writeBuffer, readBuffer};
  // Each pattern computes word i. Traveling one gives 1, 2, 4, … and repeats every 32 words, so
  // word 33 is 0x2.
  const std::pair<const char*, uint32_t (*)(size_t)> patterns[] = {
      {"zero (1/8)", [](size_t) -> uint32_t { return 0x00000000; }},
      {"one (2/8)", [](size_t) -> uint32_t { return 0xFFFFFFFF; }},
      {"toggle (3/8)", [](size_t) -> uint32_t { return 0xAAAAAAAA; }},
      {"flipped toggle (4/8)", [](size_t) -> uint32_t { return 0x55555555; }},
      {"A5 pattern (5/8)", [](size_t) -> uint32_t { return 0xA5A5A5A5; }},
      {"5A pattern (6/8)", [](size_t) -> uint32_t { return 0x5A5A5A5A; }},
      {"traveling one (7/8)", [](size_t i) -> uint32_t { return 1u << (i % 32); }},
      {"traveling zero (8/8)", [](size_t i) -> uint32_t { return ~(1u << (i % 32)); }},
  };
  for (const auto& [name, word] : patterns) {
    for (size_t i = 0; i < writeBuffer.size(); ++i) writeBuffer[i] = word(i);
    context.CommunicationStressTest(name);
  }

  if (spi) {
    CVLOG(LogLevel::Debug) << "Set back SPI speed to default :" << kDefaultSpiSpeed;
    // Restored only over SPI, after all eight patterns have run.
    chipInterface_->busFrequency = chipInterface_->SetBusFrequency(kDefaultSpiSpeed);
  }
  return context.errors;
}

}  // namespace Quillon

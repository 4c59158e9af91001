// What the FT4222 chip interfaces put on the bus and ask of the bridge: frequencies and bus set-up,
// the QSPI header word and bit orders, SPI padding, I2C status polling, delays and the clock.
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <cstring>
#include <functional>

#include "BridgeFixture.hpp"
#include "ChipInterface/FT4222ChipInterface.hpp"
#include "Platform/Clock.hpp"
#include "kit/ErrorText.hpp"

namespace {

using namespace Quillon;
using Platform::Ftdi::BridgeInterface;
using Platform::Ftdi::BridgeRecord;
using Platform::Ftdi::I2cReply;
using Platform::Ftdi::RecordingTarget;
using Platform::Ftdi::SimulatedBridge;
using Quillon::Corvane::TestKit::ErrorText;
using Bytes = std::vector<uint8_t>;

using Rig = Quillon::Corvane::TestKit::QuietBridge;

// A clock that moves only when waited on: a yield advances it by `step`, a sleep by its length.
class SteppingClock final : public Platform::MonotonicClock {
 public:
  // Time stands still between calls: only SleepFor and Yield move it, so a test can count waits
  // exactly.
  Platform::SteadyTime Now() override { return now; }
  void SleepFor(std::chrono::nanoseconds duration) override {
    sleeps.push_back(duration);
    now += duration;
  }
  // With the 1 µs step, the yield count equals the microseconds spent busy-waiting. The I2C and
  // delay tests compare that count directly.
  void Yield() override {
    ++yields;
    now += step;
  }
  // The fields are public so a test can set the time directly, as the microseconds test does.
  Platform::SteadyTime now{std::chrono::hours(1)};
  std::chrono::nanoseconds step{std::chrono::microseconds(1)};
  std::vector<std::chrono::nanoseconds> sleeps;
  long yields = 0;
};

// Each request snaps down to the largest supported value not above it. SPI picks from 20, 15, 12,
// 10, 7.5, 6, 5, 2.5 and 1.25 MHz and 940 kHz; I2C picks from 5, 3.4 and 1 MHz and 400 and 100
// kHz. Below the lowest entry the lowest is used, so 0 gives 940 kHz and 100 kHz, and 8 MHz gives
// 7.5 MHz and 5 MHz.
TEST(ChipFrequencies, snap_to_the_supported_sets) {
  const struct {
    uint32_t requested, spi, i2c;
  } cases[] = {
      {0xFFFFFFFF, 20000000, 5000000}, {20000000, 20000000, 5000000}, {19999999, 15000000, 5000000},
      {12000000, 12000000, 5000000},   {10000000, 10000000, 5000000}, {8000000, 7500000, 5000000},
      {6000000, 6000000, 5000000},     {5000000, 5000000, 5000000},   {4999999, 2500000, 3400000},
      {3400000, 2500000, 3400000},     {1250000, 1250000, 1000000},   {1249999, 940000, 1000000},
      {1000000, 940000, 1000000},      {999999, 940000, 400000},      {400000, 940000, 400000},
      {350000, 940000, 100000},        {0, 940000, 100000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SnapSpiFrequency(c.requested), c.spi) << c.requested;
    EXPECT_EQ(SnapI2cFrequency(c.requested), c.i2c) << c.requested;
  }
}

TEST(ChipFrequencies, qspi_clock_selection_divides_down_to_each_supported_frequency) {
  // Indexed by the FT4222_ClockRate value, so the order must follow that enum: index 0 is 60 MHz,
  // 1 is 24 MHz, 2 is 48 MHz and 3 is 80 MHz.
  const uint32_t systemClockHz[] = {60000000, 24000000, 48000000, 80000000};  // by FT4222_ClockRate
  for (const uint32_t frequency :
       {940000u, 1250000u, 2500000u, 5000000u, 6000000u, 7500000u, 10000000u, 12000000u, 15000000u, 20000000u}) {
    const QSpiClock clock = SelectQSpiClock(frequency);
    // FT4222_SPIClock k divides by 2^k; 940 kHz stands for 60 MHz / 64 = 937.5 kHz.
    const uint32_t divided = systemClockHz[clock.systemClock] >> clock.divider;
    EXPECT_NEAR(divided, frequency, 2500.0) << frequency;
  }
  EXPECT_EQ(SelectQSpiClock(6000000).systemClock, SYS_CLK_24);
  EXPECT_EQ(SelectQSpiClock(12000000).systemClock, SYS_CLK_48);
  // 8 MHz is not in the supported SPI set, so the selection refuses it instead of snapping.
  EXPECT_THROW(SelectQSpiClock(8000000), std::invalid_argument);
}

TEST(ChipFrequencies, construction_sets_up_the_bus_and_set_bus_frequency_reprograms_only_qspi) {
  using SpiInit = BridgeRecord::SpiInit;
  using VendorCommand = BridgeRecord::VendorCommand;
  // A vendor command on the GPIO interface that each I2C case records once.
  const VendorCommand unknownSetting{BridgeInterface::Gpio, 0xFF, {0x04, 0xAF, 0x01}};
  // Non-default polarity, phase and bit order. The QSPI cases pass them on as CLK_IDLE_HIGH and
  // CLK_TRAILING, while the SPI case still initialises with CLK_IDLE_LOW and CLK_LEADING.
  const SpiSettings unusual{ClockPolarity::High, ClockPhase::Trailing, BitOrder::LsbFirst};
  const struct {
    const char* name;
    std::function<std::unique_ptr<ChipInterface>()> create;
    uint32_t busFrequency;
    uint32_t request, answer;  // SetBusFrequency
    std::vector<uint32_t> kbps{};
    std::vector<VendorCommand> vendorCommands{};
    std::vector<uint32_t> clockRates{};  // after SetBusFrequency
    std::vector<SpiInit> spiInits{};
    std::vector<uint32_t> lines{};
  } cases[] = {
      {"I2C 350 kHz",
       [] { return CreateFt4222I2cInterface(350000, 0x2A, GpioSettings{}); },
       100000,
       1000000,
       1000000,
       {350},
       {unknownSetting}},
      {"I2C 400 kHz",
       [] { return CreateFt4222I2cInterface(400000, 0x2A, GpioSettings{}); },
       400000,
       350000,
       100000,
       {400},
       {unknownSetting, {BridgeInterface::Gpio, 0x52, {0x10}}}},
      {"I2C 1 MHz",
       [] { return CreateFt4222I2cInterface(1000000, 0x2A, GpioSettings{}); },
       1000000,
       8000000,
       5000000,
       {1000},
       {unknownSetting}},
      {"SPI",
       [&] { return CreateFt4222SpiInterface(unusual, GpioSettings{}, 20000000); },
       20000000,
       1000000,
       940000,
       {},
       {},
       {SYS_CLK_80},
       {SpiInit{SPI_IO_SINGLE, CLK_DIV_16, CLK_IDLE_LOW, CLK_LEADING, 1}}},
      {"QSPI quad",
       [&] { return CreateFt4222QSpiInterface(unusual, GpioSettings{}, 6000000, std::nullopt, 2); },
       6000000,
       8000000,
       7500000,
       {},
       {},
       {SYS_CLK_24, SYS_CLK_60},
       {SpiInit{SPI_IO_QUAD, CLK_DIV_4, CLK_IDLE_HIGH, CLK_TRAILING, 1}},
       {SPI_IO_QUAD}},
      {"QSPI single",
       [] { return CreateFt4222QSpiInterface(SpiSettings{}, GpioSettings{}, 8000000, std::nullopt, 0); },
       7500000,
       1000000,
       940000,
       {},
       {},
       {SYS_CLK_60, SYS_CLK_60},
       {SpiInit{SPI_IO_QUAD, CLK_DIV_8, CLK_IDLE_LOW, CLK_LEADING, 1}},
       {SPI_IO_SINGLE}},
      {"QSPI dual",
       [] { return CreateFt4222QSpiInterface(SpiSettings{}, GpioSettings{}, 20000000, std::nullopt, 1); },
       20000000,
       12000000,
       12000000,
       {},
       {},
       {SYS_CLK_80, SYS_CLK_48},
       {SpiInit{SPI_IO_QUAD, CLK_DIV_4, CLK_IDLE_LOW, CLK_LEADING, 1}},
       {SPI_IO_DUAL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const auto chip = c.create();
    // busFrequency is the snapped value, but the I2C init gets the raw request in kbps: 350 kHz is
    // recorded as 350 yet reported as 100000.
    EXPECT_EQ(chip->busFrequency, c.busFrequency);
    // For I2C and SPI, SetBusFrequency only snaps and returns, and the record shows no new kbps or
    // clock. QSPI appends a second clock rate: 8 MHz snaps to 7.5 MHz on SYS_CLK_60.
    EXPECT_EQ(chip->SetBusFrequency(c.request), c.answer);
    const BridgeRecord record = rig.bridge->Record();
    EXPECT_EQ(record.i2cKbps, c.kbps);
    EXPECT_EQ(record.vendorCommands, c.vendorCommands);
    EXPECT_EQ(record.clockRates, c.clockRates);
    EXPECT_EQ(record.spiInits, c.spiInits);
    // Every QSPI init asks for SPI_IO_QUAD. The line mode given at construction is applied
    // afterwards through a line selection, with 0, 1 and 2 giving single, dual and quad.
    EXPECT_EQ(record.lineSelections, c.lines);
    // Every interface kind sets the same four GPIO directions, with the third pin as the only
    // output.
    EXPECT_EQ(record.gpioDirections, (std::vector<uint32_t>{GPIO_INPUT, GPIO_INPUT, GPIO_OUTPUT, GPIO_INPUT}));
  }
}

// One recorded SPI exchange. lines is the line count, singleLineOut the bytes sent on one line
// before the multi-line part, out the remaining bytes, and inLength the number of bytes clocked
// in.
struct Exchange {
  uint32_t lines;
  Bytes singleLineOut, out;
  size_t inLength;
};

void ExpectExchanges(const RecordingTarget& chip, const std::vector<Exchange>& expected) {
  const auto recorded = chip.SpiTransactions();
  // The count is asserted first so the index loop never reads past either vector.
  ASSERT_EQ(recorded.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(recorded[i].lines, expected[i].lines) << "exchange " << i;
    EXPECT_EQ(recorded[i].singleLineOut, expected[i].singleLineOut) << "exchange " << i;
    EXPECT_EQ(recorded[i].out, expected[i].out) << "exchange " << i;
    EXPECT_EQ(recorded[i].inLength, expected[i].inLength) << "exchange " << i;
  }
}

// Fixed at 6 MHz; only line mode and bit order vary.
std::unique_ptr<QSpiChipInterface> OpenQSpi(uint32_t lineMode, BitOrder bitOrder) {
  return CreateFt4222QSpiInterface(SpiSettings{.bitOrder = bitOrder}, GpioSettings{}, 6000000, std::nullopt, lineMode);
}

TEST(QSpiTransfer, header_word_and_data_on_the_bus) {
  constexpr auto Msb = BitOrder::MsbFirst;
  constexpr auto Lsb = BitOrder::LsbFirst;
  // Write buffers: the address word, then the data word 0x12345678 (bytes 78 56 34 12).
  const std::vector<uint32_t> write{0x60000014, 0x12345678};
  const struct {
    const char* name;
    uint32_t lineMode;
    BitOrder bitOrder;
    uint32_t writeLength, readLength;  // read buffers hold the address 0x78000008
    std::vector<Exchange> expected;
  } cases[] = {
      {"read 4, single", 0, Msb, 0, 4, {{1, {}, {0x08, 0x00, 0x78, 0x00, 0, 0, 0, 0}, 8}}},
      {"read 4, single, LsbFirst", 0, Lsb, 0, 4, {{1, {}, {0x10, 0x00, 0x1E, 0x00, 0, 0, 0, 0}, 8}}},
      {"write a word, single", 0, Msb, 8, 0, {{1, {}, {0x15, 0x00, 0x60, 0x03, 0x78, 0x56, 0x34, 0x12}, 0}}},
      {"write a word, single, LsbFirst", 0, Lsb, 8, 0, {{1, {}, {0xA8, 0x00, 0x06, 0xC0, 0x1E, 0x6A, 0x2C, 0x48}, 0}}},
      {"write a word, dual", 1, Msb, 8, 0, {{2, {0x15, 0x00, 0x60, 0x07}, {0x78, 0x56, 0x34, 0x12}, 0}}},
      {"write a word, dual, LsbFirst: only the header",
       1,
       Lsb,
       8,
       0,
       {{2, {0xA8, 0x00, 0x06, 0xE0}, {0x78, 0x56, 0x34, 0x12}, 0}}},
      {"write a word, quad, LsbFirst: nibbles swapped",
       2,
       Lsb,
       8,
       0,
       {{4, {0xA8, 0x00, 0x06, 0xE0}, {0x87, 0x65, 0x43, 0x21}, 0}}},
      {"read 8, quad", 2, Msb, 0, 8, {{4, {0x08, 0x00, 0x78, 0x07}, {}, 8}}},
      {"write 6, LsbFirst: the 2 trailing bytes stay",
       0,
       Lsb,
       6,
       0,
       {{1, {}, {0xA8, 0x00, 0x06, 0xC0, 0x78, 0x56}, 0}}},
      {"both: the read first",
       0,
       Msb,
       8,
       4,
       {{1, {}, {0x08, 0x00, 0x78, 0x00, 0, 0, 0, 0}, 8},
        {1, {}, {0x15, 0x00, 0x60, 0x03, 0x78, 0x56, 0x34, 0x12}, 0}}},
      {"lengths below 4 send nothing", 0, Msb, 3, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto chip = OpenQSpi(c.lineMode, c.bitOrder);
    // The first word holds the read address, and the spare words give the longest read, 8 bytes,
    // room.
    std::vector<uint32_t> read{0x78000008, 0, 0};
    // Buffers are 32-bit words while lengths count bytes. A single-line read goes out as one
    // 8-byte exchange: the 4 header bytes and 4 zeros, with 8 bytes clocked in. Multi-line
    // transfers send the header on one line first. With LsbFirst, single line reverses each data
    // byte's bits (0x78 becomes 0x1E) and quad swaps nibbles (0x78 becomes 0x87).
    chip->Transfer(write.data(), c.writeLength, read.data(), c.readLength);
    ExpectExchanges(*rig.chip, c.expected);
  }
}

TEST(QSpiTransfer, read_data_are_converted_after_receiving_whole_words_only) {
  const Bytes data{0x01, 0x02, 0x80, 0x40, 0x12, 0x34};
  // Single-line LsbFirst reverses bits (0x01 becomes 0x80), quad swaps nibbles (0x01 becomes
  // 0x10), and dual leaves the bytes as they are. In every mode 0x12 0x34, the bytes of the
  // unfinished word, stay untouched.
  const struct {
    uint32_t lineMode;
    BitOrder bitOrder;
    Bytes expected;
  } cases[] = {
      {0, BitOrder::MsbFirst, data},
      {0, BitOrder::LsbFirst, {0x80, 0x40, 0x01, 0x02, 0x12, 0x34}},
      {1, BitOrder::LsbFirst, data},
      {2, BitOrder::LsbFirst, {0x10, 0x20, 0x08, 0x04, 0x12, 0x34}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lineMode);
    Rig rig;
    auto chip = OpenQSpi(c.lineMode, c.bitOrder);
    Bytes reply = data;
    // A single-line read clocks the answer in after the 4 header bytes.
    if (c.lineMode == 0) reply.insert(reply.begin(), {0xEE, 0xEE, 0xEE, 0xEE});
    rig.chip->QueueReply(reply);
    std::vector<uint32_t> read{0x78000008, 0xCCCCCCCC};
    // Six bytes are read into a buffer whose first word holds the address, and the answer
    // overwrites it from byte 0.
    chip->Transfer(nullptr, 0, read.data(), 6);
    Bytes got(6);
    std::memcpy(got.data(), read.data(), 6);
    EXPECT_EQ(got, c.expected);
    // On a little-endian host, bytes 6 and 7 are the upper half of read[1]. 0xCCCC there shows
    // that exactly 6 bytes were written.
    EXPECT_EQ(read[1] >> 16, 0xCCCCu);  // nothing beyond the 6 bytes
  }
}

TEST(QSpiTransfer, refusals_and_bridge_failures) {
  // 16,385 words are 65,540 bytes, enough for the 65,536-byte write below.
  const std::vector<uint32_t> write(16384 + 1, 0);
  const struct {
    const char* name;
    uint32_t lineMode;
    std::function<void(SimulatedBridge&)> fault;
    uint32_t writeLength, readLength;
    std::string error;
  } cases[] = {
      {"write above 65,535 bytes, before the read", 0, [](SimulatedBridge&) {}, 65536, 4,
       "QSPI write of 65536 bytes: more than the bridge's 65,535-byte transfer"},
      {"single-line read above the bridge's count", 0, [](SimulatedBridge&) {}, 0, 65532,
       "Error reading data over FT4222:QSPI"},
      {"short single-line read", 0, [](SimulatedBridge& b) { b.SetTransferShortfall(1); }, 0, 8,
       "Error reading data over FT4222:QSPI"},
      {"short quad read", 2, [](SimulatedBridge& b) { b.SetTransferShortfall(1); }, 0, 8,
       "Error reading data over FT4222:QSPI"},
      {"failing single-line write", 0, [](SimulatedBridge& b) { b.FailCall("FT4222_SPIMaster_SingleWrite", 4); }, 8, 0,
       "Error writing data over FT4222:QSPI"},
      {"failing quad write", 2, [](SimulatedBridge& b) { b.FailCall("FT4222_SPIMaster_MultiReadWrite", 4); }, 8, 0,
       "Error writing data over FT4222:QSPI"},
  };
  // 65,532 read bytes plus the 4 header bytes make 65,536, one over the bridge's limit. The write
  // check comes before the read, so a write that is too long sends nothing at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto chip = OpenQSpi(c.lineMode, BitOrder::MsbFirst);
    c.fault(*rig.bridge);
    // Enough words for the read, each holding the address, so the first word is the address
    // whatever the length.
    std::vector<uint32_t> read(c.readLength / 4 + 1, 0x78000008);
    EXPECT_EQ(ErrorText([&] { chip->Transfer(write.data(), c.writeLength, read.data(), c.readLength); }), c.error);
    if (c.writeLength > 65535) {
      EXPECT_TRUE(rig.chip->SpiTransactions().empty());
    }
  }
  Rig rig;
  auto chip = OpenQSpi(0, BitOrder::MsbFirst);
  // The oversized-write refusal is a std::range_error, so callers can catch it by that type.
  EXPECT_THROW(chip->Transfer(write.data(), 65536, nullptr, 0), std::range_error);
}

// An SPI transfer is one full-duplex exchange of write plus read length, here 2 + 3 = 5 bytes,
// with the read part padded with 0xFF. The bytes clocked in after the 2 written ones, 03 04 05,
// are returned.
TEST(SpiTransfer, pads_the_read_with_ff_and_returns_what_follows_the_write) {
  Rig rig;
  auto chip = CreateFt4222SpiInterface(SpiSettings{}, GpioSettings{}, 5000000);
  rig.chip->QueueReply({0x01, 0x02, 0x03, 0x04, 0x05});
  const Bytes sent{0xA1, 0xA2};
  Bytes got(3);
  chip->Transfer(sent.data(), 2, got.data(), 3);
  ExpectExchanges(*rig.chip, {{1, {}, {0xA1, 0xA2, 0xFF, 0xFF, 0xFF}, 5}});
  EXPECT_EQ(got, (Bytes{0x03, 0x04, 0x05}));

  const Bytes big(65000);
  Bytes bigRead(536);
  // 65,000 + 536 = 65,536 bytes, one more than a single exchange holds, so the call is refused
  // before anything reaches the bus.
  EXPECT_EQ(ErrorText([&] { chip->Transfer(big.data(), 65000, bigRead.data(), 536); }),
            "Error transferring data over FT4222");
  EXPECT_EQ(rig.chip->SpiTransactions().size(), 1u);  // nothing of it was sent
  // A shortfall of one byte makes the exchange come back short, which gives the same text. It is
  // cleared before the next check.
  rig.bridge->SetTransferShortfall(1);
  EXPECT_EQ(ErrorText([&] { chip->Transfer(sent.data(), 2, got.data(), 3); }), "Error transferring data over FT4222");
  rig.bridge->SetTransferShortfall(0);
  // This fails once only, so the following transfer goes through.
  rig.bridge->FailCall("FT4222_SPIMaster_SingleReadWrite", 4, 1);
  EXPECT_EQ(ErrorText([&] { chip->Transfer(sent.data(), 2, got.data(), 3); }), "Error transferring data over FT4222");
  EXPECT_NO_THROW(chip->Transfer(sent.data(), 2, got.data(), 3));
}

TEST(I2cTransfer, writes_polls_the_controller_until_idle_and_reads) {
  constexpr uint8_t kAddress = 0x2A;
  // The fixture's clock yields 1 µs at a time, so the yield count measures waiting. One status
  // query waits 100; four busy polls add four queries for 500. Two failed queries are retried and
  // the third succeeds at 300, while a third failure ends the transfer at 300. A failing write
  // reaches no query (0), and 10,000 polls make 1,000,000.
  const struct {
    const char* name;
    std::function<void(SimulatedBridge&, RecordingTarget&)> setUp;
    bool write, read;
    std::string error;
    long waitedMicroseconds;  // 100 us before each status query
  } cases[] = {
      {"write and read", [](SimulatedBridge&, RecordingTarget&) {}, true, true, "", 100},
      {"controller busy for 4 polls", [](SimulatedBridge& b, RecordingTarget&) { b.SetI2cBusyPolls(4); }, true, true,
       "", 500},
      {"two failed status queries",
       [](SimulatedBridge& b, RecordingTarget&) { b.FailCall("FT4222_I2CMaster_GetStatus", 4, 2); }, true, true, "",
       300},
      {"three failed status queries",
       [](SimulatedBridge& b, RecordingTarget&) { b.FailCall("FT4222_I2CMaster_GetStatus", 4, 3); }, true, true,
       "Error reading status from FT4222", 300},
      {"address not acknowledged",
       [](SimulatedBridge&, RecordingTarget& t) { t.SetI2cReply(kAddress, I2cReply::AddressNack); }, true, true,
       "The chip did not acknowledge the message as expected", 100},
      {"data not acknowledged",
       [](SimulatedBridge&, RecordingTarget& t) { t.SetI2cReply(kAddress, I2cReply::DataNack); }, true, false,
       "The chip did not acknowledge the message as expected", 100},
      {"read only, not acknowledged",
       [](SimulatedBridge&, RecordingTarget& t) { t.SetI2cReply(kAddress, I2cReply::AddressNack); }, false, true,
       "Error reading data from FT4222", 100},
      {"failing write", [](SimulatedBridge& b, RecordingTarget&) { b.FailCall("FT4222_I2CMaster_Write", 4); }, true,
       true, "Error writing data over FT4222", 0},
      {"controller never idle", [](SimulatedBridge& b, RecordingTarget&) { b.SetI2cBusyPolls(1 << 30); }, true, true,
       "The FT4222 I2C controller stayed busy for 10000 status polls", 1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    SteppingClock clock;
    Platform::ScopedClock useClock(clock);
    auto chip = CreateFt4222I2cInterface(400000, kAddress, GpioSettings{});
    // Faults are armed after construction, so the I2C init itself is unaffected.
    c.setUp(*rig.bridge, *rig.chip);
    rig.chip->QueueReply({0xD1, 0xD2, 0xD3});
    const Bytes sent{0x10, 0x20};
    Bytes got(3);
    std::string error = "<no exception>";
    try {
      // A NACK during a write gives the acknowledge text. A read-only transfer hit by an address
      // NACK reports "Error reading data from FT4222" instead.
      chip->Transfer(c.write ? sent.data() : nullptr, 2, c.read ? got.data() : nullptr, 3);
    } catch (const std::runtime_error& e) {
      error = e.what();
      // I2C failures say where they were thrown.
      const char* const* function =
          boost::get_error_info<boost::throw_function>(dynamic_cast<const boost::exception&>(e));
      ASSERT_NE(function, nullptr);
      EXPECT_NE(std::string(*function).find("Transfer"), std::string::npos) << *function;
    }
    EXPECT_EQ(error, c.error.empty() ? "<no exception>" : c.error);
    EXPECT_EQ(clock.yields, c.waitedMicroseconds);
    if (c.error.empty()) {
      using T = RecordingTarget::I2cTransaction;
      // On success the chip sees the write and then the read, both to 0x2A. The true flag marks
      // the read.
      EXPECT_EQ(rig.chip->I2cTransactions(),
                (std::vector<T>{{kAddress, false, sent}, {kAddress, true, {0xD1, 0xD2, 0xD3}}}));
      EXPECT_EQ(got, (Bytes{0xD1, 0xD2, 0xD3}));
    }
  }
}

// Delays under 250 µs yield in 1 µs steps until the time is up, and yield at least once even for
// 0. From 250 µs on there is one SleepFor of the whole length and no yield.
TEST(ChipTiming, delays_busy_wait_below_250_us_and_sleep_from_there) {
  const struct {
    uint32_t microseconds;
    long yields;
    std::vector<std::chrono::nanoseconds> sleeps;
  } cases[] = {
      {0, 1, {}},
      {1, 1, {}},
      {249, 249, {}},
      {250, 0, {std::chrono::microseconds(250)}},
      {1000000, 0, {std::chrono::seconds(1)}},
  };
  Rig rig;
  // The chip opens before any stepping clock is installed. Each case installs a fresh one, so its
  // counts start at zero.
  auto chip = CreateFt4222SpiInterface(SpiSettings{}, GpioSettings{}, 5000000);
  for (const auto& c : cases) {
    SteppingClock clock;
    Platform::ScopedClock useClock(clock);
    chip->DelayMicroseconds(c.microseconds);
    EXPECT_EQ(clock.yields, c.yields) << c.microseconds;
    EXPECT_EQ(clock.sleeps, c.sleeps) << c.microseconds;
  }
}

// Microseconds reports the time since the opening, truncated to 32 bits: 2^32 µs reads 0 and 2^32
// + 7 reads 7.
TEST(ChipTiming, microseconds_count_from_the_opening_and_wrap_at_2_to_the_32) {
  Rig rig;
  SteppingClock clock;
  Platform::ScopedClock useClock(clock);
  // The stepping clock is installed before construction, so the opening time comes from it. The
  // zero case shows that construction itself did not move the clock.
  auto chip = CreateFt4222I2cInterface(400000, 0x2A, GpioSettings{});
  const struct {
    std::chrono::microseconds since;
    uint32_t reported;
  } cases[] = {
      {std::chrono::microseconds(0), 0},
      {std::chrono::microseconds(1500), 1500},
      {std::chrono::microseconds(4294967295), 4294967295u},
      {std::chrono::microseconds(4294967296), 0},
      {std::chrono::microseconds(4294967296 + 7), 7},
  };
  const Platform::SteadyTime opened = clock.now;
  for (const auto& c : cases) {
    clock.now = opened + c.since;
    // Seeded with 1, so a call that left the value alone would fail the zero case.
    uint32_t reported = 1;
    chip->Microseconds(reported);
    EXPECT_EQ(reported, c.reported) << c.since.count();
  }
}

}  // namespace

// The Wren drivers over simulated FT4222 bridges: the bytes they put on each bus (against a
// recording chip), and what a simulated Wren chip makes of them (memory, registers, OTP, boot,
// firmware upload, the interface stress test, faults).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Core/CorvaneExceptions.hpp"
#include "Service/Connection/WrenDrivers/WrenI2cCommunicationDriver.hpp"
#include "Service/Connection/WrenDrivers/WrenSpiCommunicationDriver.hpp"
#include "WrenBench.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"

namespace {

using namespace Quillon;
using Corvane::TestKit::ErrorText;
using Corvane::TestKit::LogCapture;
using Corvane::TestKit::Payload;
using Corvane::TestKit::WrenBench;
using Corvane::TestKit::WrenLink;
using Platform::Ftdi::RecordingTarget;
using Platform::Simulated::SimulatedWrenChip;
using Platform::Simulated::SimulatedWrenChipOptions;
using Platform::Simulated::WrenHostAccess;
using Bytes = std::vector<uint8_t>;

// The firmware images below are read from this directory, which the build supplies through
// CORVANE_TEST_DATA_DIR.
const std::string kFirmwareDir = std::string(CORVANE_TEST_DATA_DIR) + "/firmware/";

// A file that cannot be opened gives an empty byte vector, not an exception, because a failed
// stream yields an empty range.
Bytes ReadFile(const std::string& name) {
  std::ifstream in(kFirmwareDir + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// head is taken by value, so the caller's vector is left unchanged and the joined copy is
// returned.
Bytes Concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Copies n bytes starting at from, with no bounds check, so from + n must stay within bytes; the
// frame tables use it to cut the payload into its expected chunks.
Bytes Slice(const Bytes& bytes, size_t from, size_t n) { return Bytes(bytes.begin() + from, bytes.begin() + from + n); }

// Counts the lines that contain part anywhere in them, so one phrase can match many log lines and
// an expected count of 1 also rules out repeats.
size_t CountLines(const std::vector<std::string>& lines, const std::string& part) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// --- bytes on the bus (a recording chip; MSB first, so that the QSPI bytes read as written) ---

struct I2cStep {
  // A read step is checked only by its length, because the recording chip's answer to a read plays
  // no part in the framing.
  bool read;
  Bytes bytes;  // written; for a read only its length counts
};

// Each I2C operation is a write of a header, followed by either a data write or a data read. In
// the first case, chunk k is written to 0x10000000 + 4092 * k: the address is sent low byte first
// (00 00 00 10, then FC 0F 00 10, then F8 1F 00 10), and the last chunk's length is 10000 - 2 *
// 4092 = 1816 = 0x0718, sent as 18 07.
TEST(WrenBusFraming, i2c_table) {
  // The payload is built from seed 9; any distinct bytes would serve, since each data step is
  // compared against a slice of this same vector.
  const Bytes data = Payload(9, 10000);
  const struct Case {
    const char* name;
    std::function<bool(WrenCommunicationDriverInterface&)> run;
    std::vector<I2cStep> steps;
  } cases[] = {
      {"burst write of 10,000 bytes in chunks of 4,092",
       [&](auto& bus) { return bus.WriteBurst(0x10000000, data.data(), 10000); },
       {{false, {0x00, 0x00, 0x00, 0x10, 0x55, 0xFC, 0x0F, 0x00}},
        {false, Slice(data, 0, 4092)},
        {false, {0xFC, 0x0F, 0x00, 0x10, 0x55, 0xFC, 0x0F, 0x00}},
        {false, Slice(data, 4092, 4092)},
        {false, {0xF8, 0x1F, 0x00, 0x10, 0x55, 0x18, 0x07, 0x00}},
        {false, Slice(data, 8184, 1816)}}},
      {"burst read of 5,000 bytes",
       [](auto& bus) {
         Bytes in(5000);
         return bus.ReadBurst(0x10000000, in);
       },
       {{false, {0x00, 0x00, 0x00, 0x10, 0x5A, 0xFC, 0x0F, 0x00}},
        {true, Bytes(4092)},
        {false, {0xFC, 0x0F, 0x00, 0x10, 0x5A, 0x8C, 0x03, 0x00}},
        {true, Bytes(908)}}},
      {"register read",
       [](auto& bus) {
         uint32_t value = 0;
         return bus.ReadRegister(0x78000008, value);
       },
       {{false, {0x08, 0x00, 0x00, 0x78, 0xAA}}, {true, Bytes(4)}}},
      {"register write",
       [](auto& bus) { return bus.WriteRegister(0x71000004, 0x12345678); },
       {{false, {0x04, 0x00, 0x00, 0x71, 0xA5, 0x78, 0x56, 0x34, 0x12}}}},
      {"jump",
       [](auto& bus) { return bus.WriteJumpToMemoryCommand(0x10000000); },
       {{false, {0x00, 0x00, 0x00, 0x10, 0xFF}}}},
      {"gather: header, then data after it",
       [](auto& bus) {
         const Bytes header{1, 2, 3}, body{4, 5};
         return bus.WriteGatherBurst(0x20001000, header.data(), 3, body.data(), 2);
       },
       {{false, {0x00, 0x10, 0x00, 0x20, 0x55, 0x03, 0x00, 0x00}},
        {false, {1, 2, 3}},
        {false, {0x03, 0x10, 0x00, 0x20, 0x55, 0x02, 0x00, 0x00}},
        {false, {4, 5}}}},
  };
  // Each case gets a fresh rig and driver, so its transaction list holds only that case's traffic.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // rig is declared before the interface, so it outlives the driver, and its recording chip
    // still holds every transaction when the list is read below.
    Corvane::TestKit::QuietBridge rig;
    auto chip = CreateFt4222I2cInterface(400000, 0x5A, GpioSettings{});
    WrenI2cCommunicationDriver bus(*chip);
    EXPECT_TRUE(c.run(bus));
    const auto transactions = rig.chip->I2cTransactions();
    // The count is asserted first, so a wrong number of chunks stops this case before the loop can
    // index past either vector.
    ASSERT_EQ(transactions.size(), c.steps.size());
    for (size_t i = 0; i < transactions.size(); ++i) {
      EXPECT_EQ(transactions[i].address, 0x5A);
      EXPECT_EQ(transactions[i].read, c.steps[i].read) << i;
      // For reads, only the length is compared, since step bytes for a read are just placeholders
      // of the right size.
      if (c.steps[i].read) {
        EXPECT_EQ(transactions[i].bytes.size(), c.steps[i].bytes.size()) << i;
      } else {
        EXPECT_EQ(transactions[i].bytes, c.steps[i].bytes) << i;
      }
    }
  }
}

// Each QSPI frame is a 4-byte header followed by data. The header carries the address byte by byte
// (for 0x10000000: 00|1, 00, 10), and its first byte has bit 0 set on writes (0x01) and clear on
// reads (0x00). A second frame at 0x10000000 + 4092 = 0x10000FFC starts FD 0F 10.
TEST(WrenBusFraming, spi_table) {
  const Bytes data = Payload(3, 5000);
  // These eight zero bytes are what a two-word read clocks out after its header: 5 bytes round up
  // to 2 words, so 4 + 8 = 12 bytes go in.
  const Bytes zeros(8, 0);
  const struct Case {
    const char* name;
    std::function<bool(WrenCommunicationDriverInterface&)> run;
    std::vector<std::pair<Bytes, size_t>> transactions;  // bytes out, bytes in
  } cases[] = {
      {"5-byte burst: one 12-byte frame padded with zeros",
       [&](auto& bus) { return bus.WriteBurst(0x10000000, data.data(), 5); },
       {{Concat({0x01, 0x00, 0x10, 0x03}, Concat(Slice(data, 0, 5), {0, 0, 0})), 0}}},
      {"5,000-byte burst: frames of 4,092 and 908 bytes",
       [&](auto& bus) { return bus.WriteBurst(0x10000000, data.data(), 5000); },
       {{Concat({0x01, 0x00, 0x10, 0x03}, Slice(data, 0, 4092)), 0},
        {Concat({0xFD, 0x0F, 0x10, 0x03}, Slice(data, 4092, 908)), 0}}},
      {"register read: a 4-byte read",
       [](auto& bus) {
         uint32_t value = 0;
         return bus.ReadRegister(0x78000008, value);
       },
       {{{0x08, 0x00, 0x78, 0x00, 0, 0, 0, 0}, 8}}},
      {"5-byte read: two words",
       [](auto& bus) {
         Bytes in(5);
         return bus.ReadBurst(0x10000000, in);
       },
       {{Concat({0x00, 0x00, 0x10, 0x03}, zeros), 12}}},
      {"register write",
       [](auto& bus) { return bus.WriteRegister(0x71000004, 1); },
       {{{0x05, 0x00, 0x71, 0x03, 0x01, 0x00, 0x00, 0x00}, 0}}},
      {"jump: the jump register",
       [](auto& bus) { return bus.WriteJumpToMemoryCommand(0x08000100); },
       {{{0x15, 0x00, 0x78, 0x03, 0x00, 0x01, 0x00, 0x08}, 0}}},
      {"gather: one unpadded frame",
       [&](auto& bus) { return bus.WriteGatherBurst(0x20001000, data.data(), 3, data.data() + 100, 2); },
       {{Concat({0x01, 0x10, 0x20, 0x03}, Concat(Slice(data, 0, 3), Slice(data, 100, 2))), 0}}},
      {"gather above 4,092 bytes: frames of at most 4,092",
       [&](auto& bus) { return bus.WriteGatherBurst(0x20001000, data.data(), 16, data.data() + 16, 4984); },
       {{Concat({0x01, 0x10, 0x20, 0x03}, Slice(data, 0, 4092)), 0},
        {Concat({0xFD, 0x1F, 0x20, 0x03}, Slice(data, 4092, 908)), 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Corvane::TestKit::QuietBridge rig;
    // The interface is built at 6 MHz with no location, matching the 6 MHz default that the stress
    // test later restores.
    auto chip = CreateFt4222QSpiInterface(SpiSettings{}, GpioSettings{}, 6000000, std::nullopt, 0);
    WrenSpiCommunicationDriver bus(*chip);
    EXPECT_TRUE(c.run(bus));
    const auto transactions = rig.chip->SpiTransactions();
    ASSERT_EQ(transactions.size(), c.transactions.size());
    for (size_t i = 0; i < transactions.size(); ++i) {
      // Every framing case, including the quad-configured one, is expected on a single data line,
      // as the recording chip reports it.
      EXPECT_EQ(transactions[i].lines, 1u);
      EXPECT_EQ(transactions[i].out, c.transactions[i].first) << i;
      EXPECT_EQ(transactions[i].inLength, c.transactions[i].second) << i;
    }
  }
}

// --- the simulated chip's memory ---

TEST(WrenBusMemory, bursts_arrive_whole_on_every_link) {
  // Bursts of 10,000 bytes need three chunks of at most 4,092 bytes, so chunk joins are covered on
  // each of the three links.
  const Bytes data = Payload(11, 10000);
  for (const WrenLink link : {WrenLink::I2c, WrenLink::Spi, WrenLink::Quad}) {
    SCOPED_TRACE(LinkName(link));
    WrenBench bench;
    auto driver = bench.Open(link);
    WrenCommunicationDriverInterface& bus = driver->Bus();
    ASSERT_TRUE(bus.WriteBurst(0x10000000, data.data(), 10000));
    EXPECT_EQ(bench.Memory(0x10000000, 10000), data);
    Bytes back(10000);
    ASSERT_TRUE(bus.ReadBurst(0x10000000, back));
    EXPECT_EQ(back, data);

    // Above one frame, the gathered write is chunked rather than run past its frame.
    ASSERT_TRUE(bus.WriteGatherBurst(0x20001000, data.data(), 16, data.data() + 16, 4984));
    // 16 + 4984 = 5000 bytes, more than one 4,092-byte frame; memory must hold exactly the first
    // 5000 payload bytes, the header followed by the body.
    EXPECT_EQ(bench.Memory(0x20001000, 5000), Slice(data, 0, 5000));

    // A register write of all ones and its read back have to agree on each link, and the chip must
    // have seen no malformed frame during any step of this case.
    ASSERT_TRUE(bus.WriteRegister(0x60000024, 0xFFFFFFFF));
    uint32_t flag = 0;
    ASSERT_TRUE(bus.ReadRegister(0x60000024, flag));
    EXPECT_EQ(flag, 0xFFFFFFFFu);
    EXPECT_TRUE(bench.chip->ProtocolErrors().empty());
  }
}

// A start address off a word boundary is logged once as an error line naming the address and
// position 0. The transfer still returns true.
TEST(WrenBusMemory, misaligned_chunks_warn_and_still_transfer) {
  const Bytes data = Payload(1, 6);
  for (const WrenLink link : {WrenLink::I2c, WrenLink::Spi}) {
    SCOPED_TRACE(LinkName(link));
    WrenBench bench;
    auto driver = bench.Open(link);
    LogCapture log;
    if (link == WrenLink::I2c) {
      ASSERT_TRUE(driver->Bus().WriteBurst(0x10000002, data.data(), 6));
      EXPECT_EQ(bench.Memory(0x10000002, 6), data);
    } else {
      // Memory is seeded directly on the chip, so only the read path is exercised on the SPI link.
      bench.chip->WriteMemory(0x10000000, data);
      Bytes in(4);
      // A QSPI header carries no address bits 0-1: the chip reads from the word's start.
      ASSERT_TRUE(driver->Bus().ReadBurst(0x10000002, in));
      EXPECT_EQ(in, Slice(data, 0, 4));
    }
    // The same log line is expected on both links, whichever direction the misaligned access took.
    EXPECT_EQ(CountLines(log.Lines(), "==    ERR: address:0x10000002 position:0"), 1u);
  }
}

// In each case a single fault is injected into the chip or the bridge. The operation must then
// return false and log exactly one line naming the failing step.
TEST(WrenBusMemory, failures_are_logged_and_stop_the_burst) {
  const Bytes data = Payload(5, 10000);
  const struct Case {
    const char* name;
    WrenLink link;
    std::function<void(WrenBench&)> fault;
    std::function<bool(WrenCommunicationDriverInterface&)> run;
    std::string line;
  } cases[] = {
      {"I2C register write NACKed", WrenLink::I2c, [](auto& b) { b.chip->FailAccesses(1); },
       [](auto& bus) { return bus.WriteRegister(0x60000000, 1); },
       "WriteRegister failed: The chip did not acknowledge the message as expected"},
      {"I2C register read command NACKed", WrenLink::I2c, [](auto& b) { b.chip->FailAccesses(1); },
       [](auto& bus) {
         uint32_t value;
         return bus.ReadRegister(0x60000000, value);
       },
       "ReadRegister failed to write: The chip did not acknowledge the message as expected"},
      {"I2C burst read fails on the bridge", WrenLink::I2c,
       [](auto& b) { b.bridge->FailCall("FT4222_I2CMaster_Read", FT4222_IO_ERROR, 1); },
       [](auto& bus) {
         Bytes in(8);
         return bus.ReadBurst(0x60000000, in);
       },
       "ReadBurst failed to read: Error reading data from FT4222"},
      {"I2C jump NACKed", WrenLink::I2c, [](auto& b) { b.chip->FailAccesses(1); },
       [](auto& bus) { return bus.WriteJumpToMemoryCommand(0x10000000); },
       "WriteJumpToMemoryCommand failed: The chip did not acknowledge the message as expected"},
      {"I2C second chunk NACKed", WrenLink::I2c, [](auto& b) { b.chip->FailAccesses(1, 0x10000000 + 4092); },
       [&](auto& bus) { return bus.WriteBurst(0x10000000, data.data(), 10000); },
       "WriteBurst failed to write header: The chip did not acknowledge the message as expected"},
      {"SPI write fails on the bridge", WrenLink::Spi,
       [](auto& b) { b.bridge->FailCall("FT4222_SPIMaster_SingleWrite", FT4222_IO_ERROR, 1); },
       [&](auto& bus) { return bus.WriteBurst(0x10000000, data.data(), 10000); },
       "WriteBurst failed: Error writing data over FT4222:QSPI"},
      {"SPI read fails on the bridge", WrenLink::Spi,
       [](auto& b) { b.bridge->FailCall("FT4222_SPIMaster_SingleReadWrite", FT4222_IO_ERROR, 1); },
       [](auto& bus) {
         Bytes in(8);
         return bus.ReadBurst(0x60000000, in);
       },
       "ReadBurst failed: Error reading data over FT4222:QSPI"},
      {"SPI gather fails on the bridge", WrenLink::Quad,
       [](auto& b) { b.bridge->FailCall("FT4222_SPIMaster_MultiReadWrite", FT4222_IO_ERROR, 1); },
       [&](auto& bus) { return bus.WriteGatherBurst(0x20001000, data.data(), 16, data.data(), 16); },
       "WriteGatherBurst failed: Error writing data over FT4222:QSPI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WrenBench bench;
    auto driver = bench.Open(c.link);
    // The fault is armed after Open, so the set-up traffic that Open performs is not the access
    // that fails.
    c.fault(bench);
    // Capture starts after the fault is armed, so only lines from the failing operation are
    // counted.
    LogCapture log;
    EXPECT_FALSE(c.run(driver->Bus()));
    EXPECT_EQ(CountLines(log.Lines(), c.line), 1u) << log.Text();
    // Nothing after the failed chunk: at most the first chunk of a burst reached the chip.
    EXPECT_LE(bench.Writes().size(), 1u);
  }
}

// --- chip id, OTP, sample id ---

TEST(WrenChip, address_tables_by_chip_id) {
  // The cases check which chip ids yield an address table: 0x101 is named but refused, 0x102 and
  // 0x103 are accepted, and any other value, zero included, is invalid.
  const struct Case {
    uint32_t chipId;
    bool table;
    const char* line;
  } cases[] = {{0x101, false, "IC001 is not supported"},
               {0x102, true, nullptr},
               {0x103, true, nullptr},
               {0x104, false, "Invalid chip id"},
               {0, false, "Invalid chip id"}};
  // Each case has its own capture, so the exact list of lines, and their order, can be compared.
  for (const Case& c : cases) {
    LogCapture log;
    const auto table = SelectAddressTable(c.chipId);
    EXPECT_EQ(table != nullptr, c.table) << c.chipId;
    std::vector<std::string> lines;
    // When a refusal line is expected, it comes before the debug line that gives the chip id in
    // hex.
    if (c.line) lines.emplace_back(c.line);
    std::ostringstream debug;
    debug << "Chip ID: 0x" << std::hex << c.chipId;
    lines.push_back(debug.str());
    EXPECT_EQ(log.Lines(), lines);
    if (!table) continue;
    // Both accepted ids must give the same nine addresses.
    const std::vector<uint32_t> values{
        table->TargetMailboxAddress(), table->HostMailboxAddress(),  table->HostMailboxFlagAddress(),
        table->AuxiliaryRegisterA(),   table->JumpRegisterAddress(), table->CmuResetAddress(),
        table->AuxiliaryRegisterB(),   table->LowCodeRegion(),       table->HighCodeRegion()};
    EXPECT_EQ(values, (std::vector<uint32_t>{0x60000000, 0x60000014, 0x60000024, 0x75000018, 0x78000014, 0x71000004,
                                             0x7C000004, 0x08000000, 0x10000000}));
  }
  // The designator is "IC" followed by the low byte in three decimal digits: 0x103 gives IC003,
  // and 0x1FF gives IC255.
  EXPECT_EQ(WrenChipDesignator(0x103), "IC003");
  EXPECT_EQ(WrenChipDesignator(0x1FF), "IC255");
}

// On each link, constructing the driver resets the chip, and the chip id read afterwards must
// return the configured 0x103.
TEST(WrenChip, reset_then_chip_id_on_each_link) {
  for (const WrenLink link : {WrenLink::I2c, WrenLink::Spi, WrenLink::Quad}) {
    SCOPED_TRACE(LinkName(link));
    WrenBench bench(SimulatedWrenChipOptions{.chipId = 0x103});
    LogCapture log;
    // The driver kind has to match the link, or the constructor throws (see the end of this case).
    auto driver = std::make_unique<WrenProtocolDriver>(
        bench.Interface(link), link == WrenLink::I2c ? WrenProtocolDriver::kI2c : WrenProtocolDriver::kSpi);
    // Enabled by the interface, then the reset pulse: low, 10 ms, high, 10 ms.
    EXPECT_EQ(bench.bridge->Record().enableWrites, (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(bench.clock.TakeSleeps(), (std::vector<uint32_t>{10000, 10000}));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Reset Wren", "Reset Wren done"}));
    EXPECT_EQ(driver->Bus().ReadChipId(), 0x103u);
    EXPECT_TRUE(log.Contains("chip_id: 0x103"));
    // Over SPI the chip id read holds the BA22 core in reset.
    EXPECT_EQ(bench.chip->CoreInReset(), link != WrenLink::I2c);
  }
  // A driver kind that does not match the interface is refused with std::invalid_argument in both
  // directions.
  WrenBench bench;
  EXPECT_THROW(WrenProtocolDriver(bench.Interface(WrenLink::Spi), WrenProtocolDriver::kI2c), std::invalid_argument);
  EXPECT_THROW(WrenProtocolDriver(bench.Interface(WrenLink::I2c), WrenProtocolDriver::kSpi), std::invalid_argument);
}

// The version is the high half of the OTP word: 0x00050000 gives 5, and 0x0007FFFF gives 7, its
// low half ignored. Below 6, the sample id is the timestamp divided by 1000: (0x80003039 * 1000 +
// 999) / 1000 = 0x80003039, sign-extended to 0xFFFFFFFF80003039. From 6 on, the stored sample id
// is used as it is.
TEST(WrenChip, otp_version_and_sample_id) {
  // 0x80003039 has bit 31 set: the quotient is taken as a negative 32-bit number.
  const uint64_t timestamp = 0x80003039ULL * 1000 + 999;
  const struct Case {
    WrenLink link;
    uint32_t versionWord;
    uint32_t version;
    uint64_t sampleId;
    const char* path;
  } cases[] = {
      {WrenLink::I2c, 0x00050000, 5, 0xFFFFFFFF80003039ULL, "OTP version anterior to v0.6 detected, use timestamp"},
      {WrenLink::Spi, 0x00050000, 5, 0xFFFFFFFF80003039ULL, "OTP version anterior to v0.6 detected, use timestamp"},
      {WrenLink::I2c, 0x00060000, 6, 0x0123456789ABCDEFULL, "OTP version equal or above v0.6 detected"},
      {WrenLink::Quad, 0x0007FFFF, 7, 0x0123456789ABCDEFULL, "OTP version equal or above v0.6 detected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.versionWord);
    // The fetched sample id is kept across drivers, so it is cleared here and each case starts
    // from the "never read" error.
    WrenProtocolDriver::ForgetFetchedSampleIdForTesting();
    EXPECT_EQ(ErrorText([] { WrenProtocolDriver::GetPreviouslyFetchedSampleID(); }), "Device ID was never read");
    // Every chip carries both a sample id and a timestamp, so the version alone decides which of
    // the two the driver reports.
    WrenBench bench(SimulatedWrenChipOptions{
        .otpVersionWord = c.versionWord, .sampleId = 0x0123456789ABCDEFULL, .otpTimestamp = timestamp});
    auto driver = bench.Open(c.link);
    LogCapture log;
    EXPECT_EQ(driver->GetOtpVersion(), c.version);
    EXPECT_EQ(driver->GetSampleID(), c.sampleId);
    EXPECT_EQ(WrenProtocolDriver::GetPreviouslyFetchedSampleID(), c.sampleId);
    EXPECT_EQ(CountLines(log.Lines(), c.path), 1u);
    EXPECT_EQ(CountLines(log.Lines(), "SampleId from OTP: " + std::to_string(c.sampleId)), 1u);
  }
}

// Each fault is armed just before the read whose error it should produce, and the message must
// name that read.
TEST(WrenChip, otp_read_failures) {
  WrenBench bench;
  auto driver = bench.Open(WrenLink::I2c);
  // Only this read has a pending fault; the next two calls arm their own.
  bench.chip->FailAccesses(1, 0x200003EC);
  EXPECT_EQ(ErrorText([&] { driver->GetOtpVersion(); }), "Failed to read OTP version");
  bench.chip->FailAccesses(1, 0x200003D4);
  EXPECT_EQ(ErrorText([&] { driver->GetSampleID(); }), "Failed to read device ID");
  bench.chip->FailAccesses(1, kWrenChipIdAddress);
  EXPECT_EQ(ErrorText([&] { driver->Bus().ReadChipId(); }), "Failed to read chip id");
}

// The PLL is set up with five register writes, each waited on at fixed points. The expected waits
// are 3 ms after the first write and 1 ms after the second and fifth.
TEST(WrenChip, pll_writes_in_order_with_their_waits) {
  using Writes = std::vector<std::pair<uint32_t, uint32_t>>;
  const Writes all{
      {0x7100001C, 1}, {0x71000018, 0x142408C1}, {0x71000010, 0x23}, {0x71000014, 0xE088}, {0x71000008, 4}};
  const struct Case {
    WrenLink link;
    std::optional<uint32_t> failing;
    Writes writes;
    // Each wait is recorded with the number of writes made before it, so both the order of steps
    // and their delays are checked.
    std::vector<std::pair<uint32_t, size_t>> waits;  // microseconds, after how many writes
  } cases[] = {
      {WrenLink::Spi, std::nullopt, all, {{3000, 1}, {1000, 2}, {1000, 5}}},
      {WrenLink::I2c, std::nullopt, all, {{3000, 1}, {1000, 2}, {1000, 5}}},
      {WrenLink::I2c, 0x71000018, {all[0]}, {{3000, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(LinkName(c.link));
    WrenBench bench;
    auto driver = bench.Open(c.link);
    // With the second PLL write failing, the sequence stops: only the first write and its wait
    // remain, and ConfigureWrenPll returns false.
    if (c.failing) bench.chip->FailAccesses(1, *c.failing);
    std::vector<std::pair<uint32_t, size_t>> waits;
    // The fake clock's sleep hook takes a snapshot of the write count at each wait, instead of
    // just recording durations.
    bench.clock.onSleep = [&](uint32_t us) { waits.emplace_back(us, bench.Writes().size()); };
    LogCapture log;
    EXPECT_EQ(ConfigureWrenPll(*driver), !c.failing);
    EXPECT_EQ(bench.Writes(), c.writes);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(log.Contains("Communication failure"), c.failing.has_value());
    EXPECT_EQ(log.Contains("Wren chip manually configured to run on PLL"), !c.failing);
  }
}

// --- firmware upload ---

TEST(WrenFirmwareUpload, partitions_land_and_the_core_starts) {
  // The legacy images are expected to land whole, so the file contents themselves serve as the
  // expected memory.
  const Bytes legacyHigh = ReadFile("legacy_high.bin");
  const Bytes legacyLow = ReadFile("legacy_low.bin");
  const struct Case {
    WrenLink link;
    const char* file;
    std::vector<std::pair<uint32_t, Bytes>> memory;
    uint32_t entry;
  } cases[] = {
      {WrenLink::Spi, "two_partitions.bin", {{0x08000000, Payload(1, 16)}, {0x20001000, Payload(2, 8)}}, 0x10000000},
      {WrenLink::I2c, "two_partitions.bin", {{0x08000000, Payload(1, 16)}, {0x20001000, Payload(2, 8)}}, 0x10000000},
      {WrenLink::Quad, "one_partition.bin", {{0x08000100, Payload(3, 6000)}}, 0x08000100},
      {WrenLink::I2c, "legacy_high.bin", {{0x10000000, legacyHigh}}, 0x10000000},
      {WrenLink::Spi, "legacy_low.bin", {{0x08000000, legacyLow}}, 0x08000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(LinkName(c.link)) + " " + c.file);
    WrenBench bench;
    auto driver = bench.Open(c.link);
    // Uploading needs an address table. Without one, the upload fails with "Chip addresses not
    // set" (see failures_name_their_step).
    driver->SetAddressTable(SelectAddressTable(0x102));
    const Bytes image = ReadFile(c.file);
    driver->Bus().LoadFirmware(image);
    for (const auto& [address, bytes] : c.memory) EXPECT_EQ(bench.Memory(address, bytes.size()), bytes);
    EXPECT_EQ(bench.chip->BootCount(), 1);
    EXPECT_EQ(bench.chip->BootAddress(), c.entry);
    EXPECT_TRUE(bench.chip->CoreRunning());
    const auto writes = bench.Writes();
    // On I2C the core is started by a jump access, which must be the last access the chip saw. On
    // the SPI links it is started through register writes instead.
    if (c.link == WrenLink::I2c) {
      EXPECT_EQ(bench.chip->Accesses().back(),
                (WrenHostAccess{WrenHostAccess::Kind::Jump, Platform::Simulated::WrenBus::I2c, c.entry, 0, 0}));
    } else {
      // Held in reset from the chip id read on, started by releasing it.
      ASSERT_GE(writes.size(), 3u);
      EXPECT_EQ(writes.front(), std::make_pair(0x71000004u, 1u));
      EXPECT_EQ(writes[writes.size() - 2], std::make_pair(0x78000014u, c.entry));
      EXPECT_EQ(writes.back(), std::make_pair(0x71000004u, 0u));
    }
  }
}

// A single byte read back wrong at 0x08000005 must abort the upload after the first partition.
// Over SPI the compared words are logged: the word at 0x08000004 comes back as 0x322b251d instead
// of 0x322b241d, because its second byte 0x24 now reads 0x25.
TEST(WrenFirmwareUpload, read_back_difference_stops_the_upload) {
  const struct Case {
    WrenLink link;
    std::string error;
    std::vector<std::string> wordLines;
  } cases[] = {
      {WrenLink::Spi,
       "FW image loaded doesnt match file",
       {"0x160f0801 == 0x160f0801", "0x322b241d == 0x322b251d", "0x4e474039 == 0x4e474039",
        "0x6a635c55 == 0x6a635c55"}},
      {WrenLink::I2c, "FW image loaded doesn't match file", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(LinkName(c.link));
    WrenBench bench;
    auto driver = bench.Open(c.link);
    driver->SetAddressTable(SelectAddressTable(0x102));
    // The difference is injected before Open's traffic is over, but it affects only reads at this
    // address, which the verification of the first partition covers.
    bench.chip->InjectReadDifference(0x08000005);
    LogCapture log;
    const Bytes image = ReadFile("two_partitions.bin");
    EXPECT_EQ(ErrorText([&] { driver->Bus().LoadFirmware(image); }), c.error);
    std::vector<std::string> wordLines;
    // Only the word comparison lines are kept, so other log output does not affect the comparison.
    for (const std::string& line : log.Lines()) {
      if (line.find(" == 0x") != std::string::npos) wordLines.push_back(line);
    }
    EXPECT_EQ(wordLines, c.wordLines);
    // The second partition is never written, and the core never started.
    EXPECT_EQ(bench.Memory(0x20001000, 8), Bytes(8, 0));
    for (const auto& [address, word] : bench.Writes()) EXPECT_NE(address, 0x20001000u);
    EXPECT_EQ(bench.chip->BootCount(), 0);
  }
}

// A partition that runs past the end of the file is rejected before any firmware byte is written,
// on both links.
TEST(WrenFirmwareUpload, malformed_image_writes_nothing) {
  for (const WrenLink link : {WrenLink::Spi, WrenLink::I2c}) {
    SCOPED_TRACE(LinkName(link));
    WrenBench bench;
    auto driver = bench.Open(link);
    driver->SetAddressTable(SelectAddressTable(0x103));
    const Bytes image = ReadFile("past_the_end.bin");
    // The upload is run twice, once to check the exception type and once to check the text, and it
    // must fail the same way both times.
    EXPECT_THROW(driver->Bus().LoadFirmware(image), Corvane::FlowConfigurationError);
    EXPECT_EQ(ErrorText([&] { driver->Bus().LoadFirmware(image); }),
              "Firmware partition 1 runs past the end of the image");
    // On SPI, the chip id read made by Open writes 0x71000004. No other address may appear among
    // the writes.
    for (const auto& [address, word] : bench.Writes()) EXPECT_EQ(address, 0x71000004u);  // the SPI chip id read's
    EXPECT_EQ(bench.chip->BootCount(), 0);
  }
}

// Each failure is reported with the step that failed. The I2C cases fail the first partition write
// or the jump, and the SPI case fails the bridge's first single write, which the upload makes to
// the CMU reset register.
TEST(WrenFirmwareUpload, failures_name_their_step) {
  const struct Case {
    WrenLink link;
    uint32_t failing;
    std::string error;
  } cases[] = {
      {WrenLink::I2c, 0x08000000, "Failed to write firmware"},
      {WrenLink::I2c, 0x10000000, "Failed to write jump command"},
      {WrenLink::Spi, 0x71000004, "Failed to write CMU_RST_ADDRESS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    WrenBench bench;
    auto driver = bench.Open(c.link);
    driver->SetAddressTable(SelectAddressTable(0x102));
    // Over I2C, the fault is tied to the address of the step whose failure is expected.
    if (c.link == WrenLink::Spi) {
      // The SPI chip answers a failed access by not answering: fail the bridge call instead.
      bench.bridge->FailCall("FT4222_SPIMaster_SingleWrite", FT4222_IO_ERROR, 1);
    } else {
      bench.chip->FailAccesses(1, c.failing);
    }
    const Bytes image = ReadFile("two_partitions.bin");
    EXPECT_EQ(ErrorText([&] { driver->Bus().LoadFirmware(image); }), c.error);
  }
  // Several partitions jump to the upper code region, which only the address table knows.
  WrenBench bench;
  auto driver = bench.Open(WrenLink::I2c);
  const Bytes image = ReadFile("two_partitions.bin");
  // No address table was set on this driver, so the upload fails before any write reaches the
  // chip.
  EXPECT_EQ(ErrorText([&] { driver->Bus().LoadFirmware(image); }), "Chip addresses not set");
  EXPECT_TRUE(bench.Writes().empty());
}

// --- the interface stress test ---

TEST(WrenStressTest, perfect_bus) {
  // On a fault-free chip the stress test must report 0 errors on both links.
  for (const WrenLink link : {WrenLink::Spi, WrenLink::I2c}) {
    SCOPED_TRACE(LinkName(link));
    WrenBench bench;
    auto driver = bench.Open(link);
    LogCapture log;
    // The two links stress different memory regions.
    const uint32_t address = link == WrenLink::I2c ? 0x0A000000 : 0x10000000;
    EXPECT_EQ(driver->BringUpInterface(15000000, address), 0);
    const auto lines = log.Lines();
    // 8 patterns run 10 times each give 80 progress lines. The first and last lines below fix the
    // order: zero first, traveling zero last.
    EXPECT_EQ(CountLines(lines, " : Interface stress test "), 80u);
    EXPECT_EQ(CountLines(lines, "zero (1/8) : Interface stress test 1/10"), 1u);
    EXPECT_EQ(CountLines(lines, "traveling zero (8/8) : Interface stress test 10/10"), 1u);
    EXPECT_EQ(CountLines(lines, "generated"), 0u);
    EXPECT_EQ(CountLines(lines, "Error"), 0u);
    EXPECT_EQ(CountLines(lines, "Starting interface stress test"), 1u);
    // The last pattern stays in chip memory.
    EXPECT_EQ(bench.chip->ReadWord(address + 4 * 33), ~(1u << 1));
    // Only the SPI path changes the bridge clock. Each rate in this list comes from a system clock
    // setting divided by 4, and the bus ends at the 6 MHz it started at.
    const auto clocks = bench.bridge->Record().clockRates;
    if (link == WrenLink::Spi) {
      EXPECT_EQ(CountLines(lines, "Wren chip manually configured to run on PLL"), 1u);
      EXPECT_EQ(CountLines(lines, "Updating clock speed to 15000000Hz"), 1u);
      EXPECT_EQ(CountLines(lines, "Set back SPI speed to default :6000000"), 1u);
      // Constructed at 6 MHz (24 MHz / 4), raised to 15 MHz (60 MHz / 4), back to 6 MHz.
      EXPECT_EQ(clocks, (std::vector<uint32_t>{SYS_CLK_24, SYS_CLK_60, SYS_CLK_24}));
      EXPECT_EQ(driver->Chip().busFrequency, 6000000u);
    } else {
      EXPECT_EQ(CountLines(lines, "Change clock speed for non SPI interface not implemented"), 1u);
      EXPECT_TRUE(clocks.empty());
    }
  }
}

// Errors from a stuck bit and failed transfers are counted and logged; BringUpInterface does not
// throw for them.
TEST(WrenStressTest, stuck_bit_and_failing_transfers_are_counted_not_thrown) {
  {
    WrenBench bench;
    auto driver = bench.Open(WrenLink::Spi);
    // Bit 3 of byte 100 (word 25, its low byte) stuck at 1: wrong in the patterns whose byte has it
    // clear (zero, 0x55, 0xA5, traveling one 1 << 25), ten repetitions each.
    bench.chip->SetStuckBit(0x10000000 + 100, 3, true);
    LogCapture log;
    // 4 affected patterns × 10 repetitions = 40 errors, and each of those patterns logs one
    // "generated 10 errors" line.
    EXPECT_EQ(driver->BringUpInterface(15000000, 0x10000000), 40);
    const auto lines = log.Lines();
    for (const char* name : {"zero (1/8)", "flipped toggle (4/8)", "A5 pattern (5/8)", "traveling one (7/8)"}) {
      EXPECT_EQ(CountLines(lines, std::string("CommunicationStressTest: test ") + name + " generated 10 errors"), 1u);
    }
    EXPECT_EQ(CountLines(lines, "generated"), 4u);
  }
  {
    WrenBench bench;
    auto driver = bench.Open(WrenLink::I2c);
    // Two I2C accesses fail. Each is logged as a communication failure, yet all 80 runs finish and
    // the error count stays 0, so failed transfers are not counted as pattern errors.
    bench.chip->FailAccesses(2);
    LogCapture log;
    EXPECT_EQ(driver->BringUpInterface(400000, 0x0A000000), 0);
    const auto lines = log.Lines();
    EXPECT_EQ(CountLines(lines, "Communication failure"), 2u);
    EXPECT_EQ(CountLines(lines, " : Interface stress test "), 80u);
  }
}

// --- the set-ups of CORVANE_SIM_BRIDGE and the firmware a booted core runs ---

// Writes a word into the target mailbox at boot and raises the interrupt line.
class ProbeFirmware final : public Platform::Simulated::SimulatedWrenFirmware {
 public:
  // The entry address is recorded for the caller. The mailbox value carries the top half of entry
  // in its low 16 bits: 0x10000000 >> 16 = 0x1000, which gives 0xC0DE1000.
  void Start(SimulatedWrenChip& chip, uint32_t entry) override {
    starts.push_back(entry);
    chip.WriteWord(0x60000000, 0xC0DE0000 | (entry >> 16));
    chip.RaiseInterrupt();
  }
  // The number of stops is recorded, so it can be checked that closing the interface stopped the
  // core exactly once.
  void Stop() override { ++stops; }
  std::vector<uint32_t> starts;
  int stops = 0;
};

// Simulated bridge set-ups are picked by name and options. A registered firmware is started on
// jump and stopped when the interface closes, and unknown options or values are refused with a
// message.
TEST(WrenSimulatedSetups, chosen_by_name) {
  // The registry outlives the test: the factory keeps what it made in a slot of its own.
  auto made = std::make_shared<std::shared_ptr<ProbeFirmware>>();
  Platform::Simulated::RegisterSimulatedWrenFirmware("probe", {"greeting"}, [made](const auto& options) {
    EXPECT_EQ(options.at("greeting"), "hello");
    return *made = std::make_shared<ProbeFirmware>();
  });
  Corvane::TestKit::InstantClock clock;
  Platform::ScopedClock useClock(clock);
  Corvane::TestKit::StderrCapture summary;
  // The same GPIO and SPI settings are used for every set-up below, with non-default values for
  // each field.
  const GpioSettings gpio{TriggerEdge::Falling, false, 17, 22, 27};
  const SpiSettings spi{ClockPolarity::Low, ClockPhase::Trailing, BitOrder::LsbFirst};
  {
    // chipid takes a decimal value: 259 is 0x103, which the read below must return.
    Platform::Ftdi::ScopedSimulatedDevices use(Platform::Ftdi::MakeBridgeSetup("wren-qspi:chipid=259,loc=77"));
    WrenProtocolDriver driver(CreateFt4222QSpiInterface(spi, gpio, 6000000, "77", 2), WrenProtocolDriver::kSpi);
    EXPECT_EQ(driver.Bus().ReadChipId(), 0x103u);
  }
  {
    // A chip wired for one line does not answer a quad host: the bus floats high.
    Platform::Ftdi::ScopedSimulatedDevices use(Platform::Ftdi::MakeBridgeSetup("wren-spi"));
    WrenProtocolDriver driver(CreateFt4222QSpiInterface(spi, gpio, 6000000, std::nullopt, 2), WrenProtocolDriver::kSpi);
    LogCapture log;
    // All ones is what a floating bus reads, so the chip id read still completes, and the mismatch
    // shows up only in the chip's log line.
    EXPECT_EQ(driver.Bus().ReadChipId(), 0xFFFFFFFFu);
    EXPECT_TRUE(log.Contains("Simulated Wren chip: QSPI header"));
  }
  {
    std::shared_ptr<SimulatedWrenChip> chip;
    Platform::Ftdi::ScopedSimulatedDevices use(Platform::Simulated::MakeWrenSetup(
        "wren-i2c", {{"addr", "17"}, {"firmware", "probe"}, {"greeting", "hello"}}, &chip));
    // The factory ran inside MakeWrenSetup and put its firmware into the shared slot, which is why
    // the slot is read only after the set-up exists.
    const std::shared_ptr<ProbeFirmware> probe = *made;
    ASSERT_TRUE(chip && probe);
    auto interface = CreateFt4222I2cInterface(400000, 17, gpio);
    std::mutex mutex;
    std::condition_variable raised;
    bool interrupted = false;
    // The interrupt arrives on another thread, so the flag is set under the mutex, and the wait
    // below uses a predicate to handle a notification that came first.
    interface->SetInterruptCallback([&] {
      std::lock_guard lock(mutex);
      interrupted = true;
      raised.notify_all();
    });
    {
      WrenProtocolDriver driver(std::move(interface), WrenProtocolDriver::kI2c);
      EXPECT_EQ(driver.Bus().ReadChipId(), 0x102u);
      ASSERT_TRUE(driver.Bus().WriteJumpToMemoryCommand(0x10000000));
      EXPECT_EQ(probe->starts, std::vector<uint32_t>{0x10000000});
      uint32_t mailbox = 0;
      ASSERT_TRUE(driver.Bus().ReadRegister(0x60000000, mailbox));
      EXPECT_EQ(mailbox, 0xC0DE1000u);
      std::unique_lock lock(mutex);
      // The wait is bounded at 30 s so a lost interrupt fails this check instead of hanging the
      // run.
      EXPECT_TRUE(raised.wait_for(lock, std::chrono::seconds(30), [&] { return interrupted; }));
    }
    // Closing the interface drops the enable line: the core stops.
    EXPECT_EQ(probe->stops, 1);
    EXPECT_FALSE(chip->CoreRunning());
  }
  // Each refusal names the set-up and what is wrong with it: an option the set-up lacks, an
  // unknown firmware (listing the known ones), or a chipid that is not plain decimal.
  const std::pair<const char*, const char*> refused[] = {
      {"wren-i2c:lsbfirst=0", "simulated bridge set-up 'wren-i2c' has no option 'lsbfirst'"},
      {"wren-spi:addr=3", "simulated bridge set-up 'wren-spi' has no option 'addr'"},
      {"wren-spi:greeting=x", "simulated bridge set-up 'wren-spi' has no option 'greeting'"},
      {"wren-spi:firmware=none",
       "simulated bridge set-up 'wren-spi': no simulated Wren firmware 'none' (known: probe)"},
      {"wren-qspi:chipid=0x103",
       "simulated bridge set-up 'wren-qspi': option chipid=0x103 is not an unsigned 32-bit decimal number"},
  };
  // Only building the set-up is attempted here, so each refusal must come from MakeBridgeSetup
  // itself.
  for (const auto& [selection, error] : refused) {
    EXPECT_EQ(ErrorText([&] { Platform::Ftdi::MakeBridgeSetup(selection); }), error);
  }
}

}  // namespace

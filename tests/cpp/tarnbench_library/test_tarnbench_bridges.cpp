// TarnBench's bridges over simulated bridges: the FT232H's MPSSE byte streams against the I2C
// sequences written out by hand, the FT4222's device listing and failure lines, the refusal of
// transfers that do not fit the bridges' buffers, and the MPSSE interpreter of the simulated FT232H.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Ftdi/BridgeTargets.hpp"
#include "Platform/Ftdi/FtdiApi.hpp"
#include "Platform/Ftdi/MpsseEngine.hpp"
#include "Platform/Ftdi/SimulatedBridge.hpp"
#include "cpp/chipinterface/BridgeFixture.hpp"
#include "cpp/tarnbench_library/TarnBenchBench.hpp"
#include "tarnbench_bridge.h"

namespace {

using namespace Quillon::Platform::Ftdi;
using Quillon::Corvane::TestKit::StderrCapture;
using TarnBenchLibraryTest::Bytes;
using TarnBenchLibraryTest::Hex;
using TarnBenchLibraryTest::Times;
using TarnBenchLibraryTest::operator+;

// The I2C pieces of the FT232H bridge as MPSSE listings; P = 0x10 with the sensor switched on.
Bytes Start() { return Times(4, "80 13 11") + Times(4, "80 11 13") + Hex("80 10 13"); }
// The stop listing: four repeats each of three pin states, then a final triple whose third byte
// differs. Its 39 bytes, with Start's 27, enter the size sums that the buffer test checks.
Bytes Stop() { return Times(4, "80 10 13") + Times(4, "80 11 13") + Times(4, "80 13 11") + Hex("80 13 10"); }
// One byte clocked out, then a tail whose "22 00" reads back one answer byte. Each call adds 11
// bytes to the stream and one acknowledge byte to the bridge's read queue.
Bytes ByteOut(uint8_t byte) { return Hex("80 10 13 13 07") + Bytes{byte} + Hex("80 10 11 22 00"); }

// Members are built in declaration order: the own clock first, then the device set, then its
// installation, then the device. The destructor body closes the device while the simulated devices
// are still installed.
struct Ft232hBench {
  Ft232hBench() {
    // Address 0x5A appears on the wire as 0xB4 for writes (0x5A << 1) and 0xB5 for reads.
    bridge->AttachI2c(0x5A, chip);
    // Without this the bridge's record has no writes for Written() to read.
    bridge->RecordWrites(true);
  }
  ~Ft232hBench() {
    // The handle is set only after a successful init. A test whose init failed, or that already
    // closed the device, leaves nothing to close.
    if (dev->handle != nullptr) ftdi_close(dev.get());
  }
  // Opens the module and switches the sensor on (P = 0x10); nothing on standard error.
  void Open() {
    // Init and power-on must print nothing. Any text here fails the test before a single transfer
    // is tried.
    StderrCapture quiet;
    ASSERT_TRUE(ftdi_init(dev.get()));
    ASSERT_TRUE(ftdi_power_on(dev.get()));
    ASSERT_EQ(quiet.Text(), "");
    // The bytes of init and power-on are skipped, so the first Written() returns only what the
    // test's own call sent.
    mark = bridge->Record().writes.size();
  }
  // Everything written since the last call (or Open), in one stream.
  Bytes Written() {
    // Copies the whole record, then joins only the writes after mark. Advancing mark makes two
    // calls in a row return disjoint streams.
    const auto writes = bridge->Record().writes;
    Bytes all;
    for (size_t i = mark; i < writes.size(); ++i) all = all + writes[i];
    mark = writes.size();
    return all;
  }
  uint32_t Queued() const {
    uint32_t queued = 0;
    // Answer bytes still waiting in the bridge. Zero means the library read back every acknowledge
    // it asked for.
    EXPECT_EQ(FT_GetQueueStatus(dev->handle, &queued), FT_OK);
    return queued;
  }

  TarnBenchLibraryTest::OwnClock clock;
  std::shared_ptr<SimulatedDevices> devices = std::make_shared<SimulatedDevices>();
  std::shared_ptr<SimulatedBridge> bridge = devices->AddFt232h(0x2301);
  std::shared_ptr<RecordingTarget> chip = std::make_shared<RecordingTarget>();
  ScopedSimulatedDevices use{devices};
  std::unique_ptr<ftdi_dev_t> dev = std::make_unique<ftdi_dev_t>();
  size_t mark = 0;
};

TEST(Ft232hBridge, init_synchronises_sets_the_clock_and_drives_both_lines_and_the_enable_pin_high) {
  Ft232hBench bench;
  StderrCapture err;
  ASSERT_TRUE(ftdi_init(bench.dev.get()));
  EXPECT_EQ(err.Text(), "");
  // The sync sends AA and AB, which the engine answers as bad commands. "86 4A 00" sets the clock
  // divisor to 0x4A, as the engine test confirms. Ten idle triples and 85 follow.
  EXPECT_EQ(bench.Written(),
            Hex("AA") + Hex("AB") + Hex("8A 97 8D") + Hex("86 4A 00") + Times(10, "80 13 13") + Hex("85"));
  const BridgeRecord record = bench.bridge->Record();
  // USB transfer sizes, timeouts, latency and two bit-mode calls (reset, then mode 2) are recorded
  // once each, in call order.
  EXPECT_EQ(record.usbParameters, (std::vector<std::pair<uint32_t, uint32_t>>{{65536, 65535}}));
  EXPECT_EQ(record.timeouts, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 5000}}));
  EXPECT_EQ(record.latencyTimers, std::vector<uint32_t>{2});
  EXPECT_EQ(record.bitModes, (std::vector<std::pair<uint8_t, uint8_t>>{{0, 0}, {0, 2}}));
  EXPECT_EQ(bench.dev->enabled, 0);
  EXPECT_TRUE(bench.bridge->EnableLine());  // the idle pins drive enable high whatever the flag says
  // Only SleepFor adds to slept; yields move now but not slept. The total, 200 ms, is the sum of
  // init's four sleeps.
  EXPECT_EQ(bench.clock.clock.slept, std::chrono::milliseconds(50 + 20 + 100 + 30));
}

TEST(Ft232hBridge, init_failures_name_their_step) {
  const struct {
    const char* call;  // the failing driver call; null: no module listed
    const char* line;
  } cases[] = {
      {nullptr, "Error: Cannot open FT232H device! \n"},
      {"FT_SetLatencyTimer", "Error: fail on initialize FT2232H device 1 ! \n"},
      {"FT_Read", "Error: fail to synchronize MPSSE with command '0xAA' \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TarnBenchLibraryTest::OwnClock clock;
    auto devices = std::make_shared<SimulatedDevices>();
    // Without a call the device set stays empty, which gives the "Cannot open" line. Otherwise the
    // named driver call fails with FT_IO_ERROR.
    if (c.call != nullptr) devices->AddFt232h(0x2301)->FailCall(c.call, FT_IO_ERROR);
    ScopedSimulatedDevices use(devices);
    auto dev = std::make_unique<ftdi_dev_t>();
    StderrCapture err;
    EXPECT_FALSE(ftdi_init(dev.get()));
    EXPECT_EQ(err.Text(), c.line);
    // In the empty case nothing was opened, so there is nothing to release or retry.
    if (c.call == nullptr) continue;
    // The module was opened before the step failed: it is closed again, and opens once the fault
    // is gone.
    EXPECT_EQ(dev->handle, nullptr);
    const auto bridge = devices->Entries()[0].bridge;
    // The failed init must have released the module's interfaces, not just cleared the handle.
    EXPECT_EQ(bridge->OpenInterfaces(), 0);
    // Only after the faults are cleared does the same device struct open and close again.
    bridge->ClearFaults();
    ASSERT_TRUE(ftdi_init(dev.get()));
    EXPECT_TRUE(ftdi_close(dev.get()));
    EXPECT_EQ(bridge->OpenInterfaces(), 0);
  }
}

TEST(Ft232hBridge, a_write_is_start_address_command_payload_stop_and_idle_and_checks_only_the_address_acknowledge) {
  Ft232hBench bench;
  bench.Open();
  const uint8_t payload[] = {0x01, 0x02, 0x03};
  // The command 17 is sent as the first data byte. The chip sees it in front of the payload: {17,
  // 1, 2, 3}.
  ASSERT_TRUE(ftdi_i2c_write(bench.dev.get(), 17, payload, 3));
  // Sizes: Start 27 + address 11 + command 11 + 3 × 11 + 1 + Stop 39 + 400 idle triples (1200) +
  // 1. This is 1290 + 11 n with n = 3.
  EXPECT_EQ(bench.Written(), Start() + ByteOut(0xB4) + ByteOut(17) + ByteOut(0x01) + ByteOut(0x02) + ByteOut(0x03) +
                                 Hex("87") + Stop() + Times(400, "80 10 10") + Hex("87"));
  EXPECT_EQ(bench.chip->I2cTransactions().back(), (RecordingTarget::I2cTransaction{0x5A, false, {17, 1, 2, 3}}));
  EXPECT_EQ(bench.Queued(), 0u);  // the five acknowledge bytes were taken

  // A refused data byte is not looked at; an address nobody acknowledges is.
  bench.chip->SetI2cReply(0x5A, I2cReply::DataNack);
  // A data byte the chip refuses still gives true, because only the address acknowledge is
  // checked.
  EXPECT_TRUE(ftdi_i2c_write(bench.dev.get(), 17, payload, 3));
  bench.chip->SetI2cReply(0x5A, I2cReply::AddressNack);
  StderrCapture err;
  // An address refusal fails the write and prints one warning line.
  EXPECT_FALSE(ftdi_i2c_write(bench.dev.get(), 17, payload, 3));
  EXPECT_EQ(err.Text(), "Warning: fail to get ACK when send control byte 1 [ftdi_i2c_write] \n");
}

TEST(Ft232hBridge,
     a_read_clocks_in_each_byte_acknowledges_all_but_the_last_and_fails_silently_without_address_acknowledge) {
  Ft232hBench bench;
  bench.Open();
  bench.chip->QueueReply({0xDE, 0xAD, 0xBE});
  uint8_t got[3] = {};
  ASSERT_TRUE(ftdi_i2c_read(bench.dev.get(), 0, got, 3));
  EXPECT_EQ(Bytes(got, got + 3), Hex("DE AD BE"));
  // The listing for a byte that gets an acknowledge. The last listing differs in two bytes, so the
  // final byte read gets none.
  const Bytes acknowledged = Hex("22 07 80 10 13 13 00 00 80 10 11");
  const Bytes last = Hex("22 07 80 10 11 13 00 FF 80 10 11");
  EXPECT_EQ(bench.Written(),
            Start() + ByteOut(0xB5) + Hex("80 10 11") + acknowledged + acknowledged + last + Hex("80 10 11") + Stop());
  EXPECT_EQ(bench.chip->I2cTransactions().back(), (RecordingTarget::I2cTransaction{0x5A, true, {0xDE, 0xAD, 0xBE}}));

  bench.chip->SetI2cReply(0x5A, I2cReply::AddressNack);
  StderrCapture err;
  // A missing address acknowledge fails the read with nothing printed. The queue is still drained.
  EXPECT_FALSE(ftdi_i2c_read(bench.dev.get(), 0, got, 3));
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(bench.Queued(), 0u);
}

TEST(Ft232hBridge, power_and_interrupt_pin) {
  Ft232hBench bench;
  bench.Open();
  ASSERT_TRUE(ftdi_power_off(bench.dev.get()));
  // Power-off is ten triples and 87, after which the bridge's enable line is low.
  EXPECT_EQ(bench.Written(), Times(10, "80 00 10") + Hex("87"));
  EXPECT_FALSE(bench.bridge->EnableLine());
  ASSERT_TRUE(ftdi_power_on(bench.dev.get()));
  EXPECT_EQ(bench.Written(), Times(10, "80 10 10") + Hex("87"));
  EXPECT_TRUE(bench.bridge->EnableLine());

  for (const bool line : {false, true}) {
    bench.bridge->DriveInterruptLine(line);
    // Starts at 7, so a level left unwritten would fail against both 0 and 1.
    uint8_t level = 7;
    ASSERT_TRUE(ftdi_interrupt_pin_state(bench.dev.get(), &level));
    EXPECT_EQ(level, line ? 1 : 0);
    // Each pin query writes only "81 87" and reads the answer back.
    EXPECT_EQ(bench.Written(), Hex("81 87"));
  }
}

TEST(Bridges, transfers_that_do_not_fit_the_buffers_are_refused_with_a_line) {
  // FT232H: a write of n payload bytes takes 1290 + 11 n MPSSE bytes, a read of n 83 + 11 n.
  Ft232hBench bench;
  bench.Open();
  // A separate device set for the FT4222 cases, installed only inside their branch. The FT232H
  // cases use the set the bench installed.
  auto ft4222Devices = std::make_shared<SimulatedDevices>();
  auto ft4222 = ft4222Devices->AddFt4222(0x100);
  auto ft4222Chip = std::make_shared<RecordingTarget>();
  ft4222->AttachI2c(0x5A, ft4222Chip);
  const Bytes payload(300, 0x5C);
  std::vector<uint8_t> in(300);
  const struct {
    const char* what;
    size_t n;
    bool fits;
  } cases[] = {{"ftdi write", 68, true},  {"ftdi write", 69, false},   {"ftdi read", 178, true},
               {"ftdi read", 179, false}, {"ft4222 write", 263, true}, {"ft4222 write", 264, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " of " + std::to_string(c.n));
    StderrCapture err;
    const std::string what = c.what;
    bool done = false;
    size_t transfers = 0;
    if (what == "ft4222 write") {
      ScopedSimulatedDevices use(ft4222Devices);
      // Each FT4222 case opens and closes its own device, so a refusal leaves nothing open for the
      // next case.
      ft4222_dev_t dev{};
      {
        StderrCapture quiet;
        ASSERT_TRUE(ft4222_init(&dev));
      }
      done = ft4222_i2c_write(&dev, 0x02, payload.data(), c.n);
      transfers = ft4222Chip->I2cTransactions().size();
      if (c.fits) {
        // One more byte than the payload: the register byte 0x02 goes in front.
        EXPECT_EQ(ft4222Chip->I2cTransactions().back().bytes.size(), c.n + 1);
      }
      ft4222_close(&dev);
    } else {
      done = what == "ftdi write" ? ftdi_i2c_write(bench.dev.get(), 0x02, payload.data(), c.n)
                                  : ftdi_i2c_read(bench.dev.get(), 0, in.data(), c.n);
      // For the FT232H, transfers counts the bytes written, so a refusal must write nothing at
      // all.
      transfers = bench.Written().size();
    }
    EXPECT_EQ(done, c.fits);
    if (c.fits) {
      EXPECT_EQ(err.Text(), "");
    } else {
      EXPECT_NE(err.Text().find("does not fit"), std::string::npos) << err.Text();
      if (what != "ft4222 write") {
        EXPECT_EQ(transfers, 0u);
      }
    }
  }
}

TEST(Ft4222Bridge, listing_refuses_more_than_ten_devices_and_needs_both_interfaces) {
  // Makes n listed entries that are not bridges, each at its own location.
  const auto plain = [](int n) {
    auto devices = std::make_shared<SimulatedDevices>();
    for (int i = 0; i < n; ++i)
      devices->AddEntry(DeviceEntry{.locationId = 0x300u + i, .description = "USB <-> Serial"});
    return devices;
  };
  // Nine plain entries plus the bridge's; the case name counts eleven. The listing is refused
  // before any bridge is looked for.
  auto eleven = plain(9);
  eleven->AddFt4222(0x100);  // a bridge among them does not help
  auto onlyA = plain(1);
  // A single entry described as interface A with no matching second one. It is not taken as a
  // usable FT4222.
  onlyA->AddEntry(DeviceEntry{.locationId = 0x200, .description = "FT4222 A"}, std::make_shared<SimulatedBridge>());
  const struct {
    const char* name;
    std::shared_ptr<SimulatedDevices> devices;
    const char* line;
  } cases[] = {{"eleven devices", eleven, "List ft usb dev failed\n"},
               {"none", plain(0), "Could not find FT4222 in mode 0.\n"},
               {"interface A only", onlyA, "Could not find FT4222 in mode 0.\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSimulatedDevices use(c.devices);
    ft4222_dev_t dev{};
    StderrCapture err;
    EXPECT_FALSE(ft4222_init(&dev));
    EXPECT_EQ(err.Text(), c.line);
    EXPECT_EQ(dev.i2c_handle, nullptr);
  }
}

TEST(Ft4222Bridge, with_two_bridges_the_last_listed_pair_is_opened_at_400_kHz_and_closed_again) {
  auto devices = std::make_shared<SimulatedDevices>();
  auto first = devices->AddFt4222(0x100);
  auto second = devices->AddFt4222(0x200);
  auto firstChip = std::make_shared<RecordingTarget>();
  auto secondChip = std::make_shared<RecordingTarget>();
  first->AttachI2c(0x5A, firstChip);
  second->AttachI2c(0x5A, secondChip);
  ScopedSimulatedDevices use(devices);
  ft4222_dev_t dev{};
  StderrCapture err;
  ASSERT_TRUE(ft4222_init(&dev));
  EXPECT_NE(dev.i2c_handle, nullptr);
  // Only the last listed bridge is opened, with both of its interfaces. The first is left
  // untouched.
  EXPECT_EQ(first->OpenInterfaces(), 0);
  EXPECT_EQ(second->OpenInterfaces(), 2);
  const BridgeRecord record = second->Record();
  EXPECT_EQ(record.i2cKbps, std::vector<uint32_t>{400});
  // One direction per GPIO pin; only the third is set as an output.
  EXPECT_EQ(record.gpioDirections, (std::vector<uint32_t>{GPIO_INPUT, GPIO_INPUT, GPIO_OUTPUT, GPIO_INPUT}));

  const uint8_t payload[] = {1, 2, 3};
  EXPECT_TRUE(ft4222_i2c_write(&dev, 17, payload, 3));
  secondChip->QueueReply({9, 8});
  uint8_t got[2] = {};
  EXPECT_TRUE(ft4222_i2c_read(&dev, 0, got, 2));
  EXPECT_EQ(secondChip->I2cTransactions(),
            (std::vector<RecordingTarget::I2cTransaction>{{0x5A, false, {17, 1, 2, 3}}, {0x5A, true, {9, 8}}}));
  EXPECT_TRUE(firstChip->I2cTransactions().empty());
  // Takes no device argument, yet acts on the bridge that ft4222_init opened: the second bridge's
  // enable line goes high.
  ft4222_power_on();
  EXPECT_TRUE(second->EnableLine());

  ASSERT_TRUE(ft4222_close(&dev));
  EXPECT_EQ(dev.i2c_handle, nullptr);
  // Close gives back both interfaces and leaves the enable line low.
  EXPECT_EQ(second->OpenInterfaces(), 0);
  EXPECT_FALSE(second->EnableLine());
  EXPECT_EQ(err.Text(), "");
}

TEST(Ft4222Bridge, a_failing_call_prints_its_failure_line_with_the_status_name_of_its_library) {
  const struct {
    const char* call;
    uint32_t status;
    const char* lines;
  } cases[] = {
      {"FT4222_I2CMaster_Init", FT4222_CLK_NOT_SUPPORTED,
       "Failure: \"FT4222_I2CMaster_Init(dev->i2c_handle, 400)\" = FT4222_CLK_NOT_SUPPORTED(1001)\nI2C init failed.\n"},
      {"FT_Open", FT_DEVICE_NOT_FOUND,
       "Failure: \"FT_Open(dev->i2c_loc, &dev->i2c_handle)\" = FT_DEVICE_NOT_FOUND(2)\nI2C init failed.\n"},
      {"FT4222_SetWakeUpInterrupt", 1022,
       "Failure: \"FT4222_SetWakeUpInterrupt(dev->gpio_handle, false)\" = FT4222_FUN_NOT_SUPPORT(1022)\nI2C init "
       "failed.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto devices = std::make_shared<SimulatedDevices>();
    // The third argument makes the call fail once, so a later attempt on the same bridge would
    // succeed.
    devices->AddFt4222(0x100)->FailCall(c.call, c.status, 1);
    ScopedSimulatedDevices use(devices);
    ft4222_dev_t dev{};
    StderrCapture err;
    EXPECT_FALSE(ft4222_init(&dev));
    EXPECT_EQ(err.Text(), c.lines);
    StderrCapture closing;
    ft4222_close(&dev);  // what the half-opened bridge keeps
  }
  // Status names come from two tables, one per library. 20 is past the FT table and gives
  // "unknown"; 1022 is named although the test defines no constant for it.
  EXPECT_STREQ(ft4222_status_name(1010), "FT4222_EXCEEDED_MAX_TRANSFER_SIZE");
  EXPECT_STREQ(ft_status_name(19), "FT_DEVICE_LIST_NOT_READY");
  EXPECT_STREQ(ft_status_name(20), "unknown");
}

TEST(Ft4222Bridge, a_failed_set_up_step_gives_back_both_interfaces_and_the_bridge_opens_again) {
  const struct {
    const char* call;
    // Confines the failure to one interface; nullopt leaves it unconfined.
    std::optional<BridgeInterface> on;
  } cases[] = {
      {"FT_Open", BridgeInterface::Gpio},          {"FT4222_I2CMaster_Init", std::nullopt},
      {"FT4222_GPIO_Init", std::nullopt},          {"FT4222_SetSuspendOut", std::nullopt},
      {"FT4222_SetWakeUpInterrupt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto devices = std::make_shared<SimulatedDevices>();
    const auto bridge = devices->AddFt4222(0x100);
    bridge->FailCall(c.call, FT4222_OTHER_ERROR, 1, c.on);
    ScopedSimulatedDevices use(devices);
    ft4222_dev_t dev{};
    StderrCapture err;
    EXPECT_FALSE(ft4222_init(&dev));
    EXPECT_EQ(dev.i2c_handle, nullptr);
    // Whatever set-up step failed, every interface opened before it is given back.
    EXPECT_EQ(bridge->OpenInterfaces(), 0);
    // The fault was one: the healthy bridge opens.
    ASSERT_TRUE(ft4222_init(&dev));
    EXPECT_EQ(bridge->OpenInterfaces(), 2);
    EXPECT_TRUE(ft4222_close(&dev));
    EXPECT_EQ(bridge->OpenInterfaces(), 0);
  }
}

TEST(Ft4222Bridge, a_close_whose_uninitialize_fails_still_closes_both_interfaces) {
  for (const auto on : {BridgeInterface::Data, BridgeInterface::Gpio}) {
    SCOPED_TRACE(on == BridgeInterface::Data ? "interface A" : "interface B");
    auto devices = std::make_shared<SimulatedDevices>();
    const auto bridge = devices->AddFt4222(0x100);
    ScopedSimulatedDevices use(devices);
    ft4222_dev_t dev{};
    StderrCapture err;
    ASSERT_TRUE(ft4222_init(&dev));
    // The fault is placed after a good init, so only the close meets it. It is tried on each
    // interface in turn.
    bridge->FailCall("FT4222_UnInitialize", FT4222_OTHER_ERROR, 1, on);
    EXPECT_FALSE(ft4222_close(&dev));
    EXPECT_NE(err.Text().find("FT4222_UnInitialize(i2c_dev."), std::string::npos) << err.Text();
    EXPECT_EQ(dev.i2c_handle, nullptr);
    // Even with uninitialize failing, both interfaces are closed and the enable line is low.
    EXPECT_EQ(bridge->OpenInterfaces(), 0);
    EXPECT_FALSE(bridge->EnableLine());
    ASSERT_TRUE(ft4222_init(&dev));
    EXPECT_TRUE(ft4222_close(&dev));
  }
}

TEST(Bridges, a_faulty_bridge_selection_is_a_line_on_standard_error_not_an_exception) {
  // Reset before and after, so this test reads the variable afresh and later tests do not inherit
  // the faulty set-up.
  ResetBridgeSelectionForTesting();
  ::setenv(kBridgeSelectionVariable, "no-such-setup", 1);
  StderrCapture err;
  ft4222_dev_t ft4222{};
  auto ftdi = std::make_unique<ftdi_dev_t>();
  EXPECT_FALSE(ft4222_init(&ft4222));
  EXPECT_FALSE(ftdi_init(ftdi.get()));
  ::unsetenv(kBridgeSelectionVariable);
  ResetBridgeSelectionForTesting();
  const std::string text = err.Text();
  // rfind at position 0 returns 0 only when the text starts with this line; the FT4222 failure
  // must come first.
  EXPECT_EQ(text.rfind("Error: ft4222_init: CORVANE_SIM_BRIDGE: unknown simulated bridge set-up 'no-such-setup'", 0),
            0u)
      << text;
  EXPECT_NE(text.find("Error: ftdi_init: CORVANE_SIM_BRIDGE"), std::string::npos) << text;
}

// --- the simulated FT232H's MPSSE engine ---

struct Wiring final : MpsseWiring {
  // Keeps every write's bytes; only address 0x5A acknowledges.
  I2cReply I2cWrite(uint8_t address, std::span<const uint8_t> bytes) override {
    writes.emplace_back(bytes.begin(), bytes.end());
    return address == 0x5A ? I2cReply::Ack : I2cReply::AddressNack;
  }
  I2cReply I2cRead(uint8_t address, std::span<uint8_t> bytes) override {
    // A read fills bytes 0xC0, 0xC1, ..., so a two-byte read answers C0 C1.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xC0 + i);
    return address == 0x5A ? I2cReply::Ack : I2cReply::AddressNack;
  }
  bool InterruptLine() override { return interrupt; }
  void EnableLine(bool level) override { enables.push_back(level); }
  std::vector<Bytes> writes;
  std::vector<bool> enables;
  bool interrupt = true;
};

// Drains every queued answer byte at once.
Bytes Answers(MpsseEngine& engine) {
  Bytes out(engine.Queued());
  engine.Read(out);
  return out;
}

TEST(MpsseEngine, answers_bad_commands_reads_pins_and_completes_commands_split_across_writes) {
  MpsseEngine engine;
  Wiring wiring;
  // Each bad command is answered FA followed by the command byte.
  engine.Write(Hex("AA AB"), wiring);
  EXPECT_EQ(Answers(engine), Hex("FA AA FA AB"));

  // Two of the three bytes: the pins must not change until the value and direction are both in.
  engine.Write(Hex("80 13"), wiring);  // the rest of the command comes with the next write
  EXPECT_EQ(engine.LowPins(), 0);
  engine.Write(Hex("13 81"), wiring);
  EXPECT_EQ(engine.LowPins(), 0x13);
  // Setting the pins drives the enable line once, high.
  EXPECT_EQ(wiring.enables, std::vector<bool>{true});
  // Outputs read back as driven (SCL, SDA out, enable), inputs high: the interrupt input follows
  // the line.
  EXPECT_EQ(Answers(engine), Hex("FF"));
  wiring.interrupt = false;
  engine.Write(Hex("81 86 4A 00 87"), wiring);
  // F7 differs from FF only in bit 3 (0xFF ^ 0xF7 = 0x08), the interrupt input, now low.
  EXPECT_EQ(Answers(engine), Hex("F7"));
  EXPECT_EQ(engine.ClockDivisor(), 0x4A);
}

TEST(MpsseEngine, a_repeated_start_ends_the_write_and_reads_what_the_chip_returns) {
  MpsseEngine engine;
  Wiring wiring;
  // Idle pins first, so the start condition begins from both lines high.
  engine.Write(Times(10, "80 13 13"), wiring);
  // start, address 0x5A write, register 0x07, repeated start, address 0x5A read, two bytes, stop
  const Bytes program = Start() + ByteOut(0xB4) + ByteOut(0x07) + Hex("80 13 13") + Start() + ByteOut(0xB5) +
                        Hex("80 10 11 22 07 80 10 13 13 00 00 80 10 11 22 07 80 10 11 13 00 FF 80 10 11") + Stop();
  engine.Write(program, wiring);
  // Only the register byte is handed over as a write. The repeated start ends it, and the address
  // byte is not passed on.
  EXPECT_EQ(wiring.writes, std::vector<Bytes>{Hex("07")});
  // Three acknowledges (0), then the two bytes.
  EXPECT_EQ(Answers(engine), Hex("00 00 00 C0 C1"));
}

}  // namespace

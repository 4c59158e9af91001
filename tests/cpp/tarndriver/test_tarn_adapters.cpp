// The Tarn driver's SPI and I2C adapters, chip lock, timer service and driver creation over
// simulated FT4222 bridges: bytes against hand-written tables (recording chip), start-up and frames
// against the simulated Tarn chip.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ChipInterface/FT4222ChipInterface.hpp"
#include "Platform/Simulated/TarnChip.hpp"
#include "TarnDriver/TarnAdapters.hpp"
#include "TarnDriver/TarnDriver.hpp"
#include "TarnDriver/TarnFirmware.hpp"
#include "cpp/chipinterface/BridgeFixture.hpp"
#include "cpp/tarndriver/TarnBridgeFixture.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"

namespace Quillon::TarnTest {
namespace {

using Bytes = std::vector<uint8_t>;
using Corvane::TestKit::ErrorText;
using Corvane::TestKit::LogCapture;
using Corvane::TestKit::QuietBridge;
using Corvane::TestKit::StderrCapture;
using Platform::Ftdi::RecordingTarget;

// Default GPIO settings, passed unchanged to both the SPI and the I2C interface.
const GpioSettings kGpio{};

// An adapter over a recording chip; the hal owns the interface.
struct SpiAdapter : QuietBridge {
  // A 1 MHz SPI interface with default settings; release() leaves the interface to the hal, which
  // the destructor releases, and `chip` (from QuietBridge) records every transaction it makes.
  tarn_hal* hal = tarn_hal_init_spi(CreateFt4222SpiInterface(SpiSettings{}, kGpio, 1000000).release());
  ~SpiAdapter() { tarn_hal_release(hal); }
  // Only the bytes clocked out, one vector per recorded transaction; the replies queued on the
  // chip are left out, so a case compares just what the adapter sent.
  std::vector<Bytes> Sent() const {
    std::vector<Bytes> sent;
    for (const auto& t : chip->SpiTransactions()) sent.push_back(t.out);
    return sent;
  }
};

struct I2cAdapter : QuietBridge {
  // 400 kHz at address 0x2C, the address the bridge fixture gives the simulated chip on I2C.
  tarn_hal* hal = tarn_hal_init_i2c(CreateFt4222I2cInterface(400000, 0x2C, kGpio).release());
  ~I2cAdapter() { tarn_hal_release(hal); }
  // Pairs of the read flag and the transaction's bytes, in the order the chip saw them.
  std::vector<std::pair<bool, Bytes>> Transactions() const {
    std::vector<std::pair<bool, Bytes>> all;
    for (const auto& t : chip->I2cTransactions()) all.emplace_back(t.read, t.bytes);
    return all;
  }
};

// Appends `reads` filler bytes of 0xFF, the bytes sent while a reply is clocked in: Padded({0x11},
// 4) is {0x11, 0xFF, 0xFF, 0xFF, 0xFF}, the transaction that reads a four-byte counter.
Bytes Padded(Bytes head, size_t reads) {
  head.insert(head.end(), reads, 0xFF);
  return head;
}

TEST(TarnSpiAdapter, sends_the_bytes_of_each_operation) {
  struct Case {
    const char* name;
    std::vector<Bytes> replies;  // one per transaction, from the first byte clocked in
    std::function<int(tarn_hal*)> run;
    int status;
    std::vector<Bytes> sent;
  };
  // Outputs filled by the capturing cases and checked once after the loop: counter only by "frame
  // counter", sampleId only by "sample id".
  uint32_t counter = 0;
  uint32_t sampleId = 0;
  uint8_t value = 0;
  // 39 bytes are refused with status 11 and nothing sent, while 38 go out as one transaction: the
  // address 0x20 with bit 7 set (0xA0), then the data. "register write" sets the same bit (0x12
  // becomes 0x92), while a read sends 0x12 and one 0xFF.
  const Bytes burst38(38, 0x5A), burst39(39, 0x5A);
  Bytes burstSent{0xA0};
  burstSent.insert(burstSent.end(), burst38.begin(), burst38.end());
  // A reply's first byte is the one clocked in during the command byte, so {0x00, 0x78, 0x56,
  // 0x34, 0x12} gives the counter 0x12345678, lowest byte first; an empty reply only keeps later
  // replies lined up with their transactions. The sample id polls 0x14 and drains 0x15 while bit 2
  // (0x04) is set, stops at 0x00, then reads 0x44, 0x33, 0x22, 0x11 into 0x11223344. check passes
  // on 0xFF then 0x00 and returns 1 on 0xFF then 0x01.
  const std::vector<Case> cases{
      {"register write", {}, [](tarn_hal* h) { return h->register_write(h, 0x12, 0x34); }, 0, {{0x92, 0x34}}},
      {"register read",
       {{0x00, 0x77}},
       [&](tarn_hal* h) { return h->register_read(h, 0x12, &value); },
       0,
       {{0x12, 0xFF}}},
      {"PIF read",
       {{}, {0x00, 0x66}},
       [&](tarn_hal* h) { return h->pif_read(h, 0x05, &value); },
       0,
       {{0x8F, 0x05, 0x00}, {0x11, 0xFF}}},
      {"XIF write", {}, [](tarn_hal* h) { return h->xif_write(h, 0x05, 0x10); }, 0, {{0x8F, 0x85, 0x01, 0x10}}},
      {"MCU read", {}, [&](tarn_hal* h) { return h->mcu_read(h, 20, &value); }, 0, {{0x8F, 0x14, 0x02}, {0x11, 0xFF}}},
      {"MCU write", {}, [](tarn_hal* h) { return h->mcu_write(h, 6, 0); }, 0, {{0x8F, 0x86, 0x02, 0x00}}},
      {"command", {}, [](tarn_hal* h) { return h->command(h, 5); }, 0, {{0x8F, 0x85, 0x03, 0xFF}}},
      {"frame counter",
       {{}, {0x00, 0x78, 0x56, 0x34, 0x12}},
       [&](tarn_hal* h) { return h->read_frame_counter(h, &counter); },
       0,
       {{0x8F, 0x89, 0x03, 0xFF}, Padded({0x11}, 4)}},
      {"frame longer than the buffer",
       {},
       [](tarn_hal* h) {
         // 16 bytes is more than this adapter reads into, so it fails with 11 before any
         // transaction; 15 is accepted in the next case.
         const uint8_t* frame = nullptr;
         return h->read_frame(h, 16, &frame);
       },
       11,
       {}},
      {"frame",
       {},
       [](tarn_hal* h) {
         const uint8_t* frame = nullptr;
         return h->read_frame(h, 15, &frame);
       },
       0,
       {{0x8F, 0x9D, 0x00, 0xFF}, Padded({0x05}, 15)}},
      {"burst write of 39", {}, [&](tarn_hal* h) { return h->burst_write(h, 0x20, burst39.data(), 39); }, 11, {}},
      {"burst write of 38",
       {},
       [&](tarn_hal* h) { return h->burst_write(h, 0x20, burst38.data(), 38); },
       0,
       {burstSent}},
      {"check reads 0xFF and 0x01",
       {{0, 0xFF}, {0, 0x01}},
       [](tarn_hal* h) { return h->check(h); },
       1,
       {{0x01, 0xFF}, {0x00, 0xFF}}},
      {"check reads 0xFF and 0x00",
       {{0, 0xFF}, {0, 0x00}},
       [](tarn_hal* h) { return h->check(h); },
       0,
       {{0x01, 0xFF}, {0x00, 0xFF}}},
      {"sample id",
       {{}, {}, {}, {0, 0x04}, {}, {0, 0x00}, {}, {0, 0x44}, {0, 0x33}, {0, 0x22}, {0, 0x11}, {}},
       [&](tarn_hal* h) { return h->read_sample_id(h, &sampleId); },
       0,
       {{0x99, 0xFB},
        {0x98, 0xFF},
        {0x97, 0x00},
        {0x14, 0xFF},
        {0x15, 0xFF},
        {0x14, 0xFF},
        {0x97, 0x02},
        {0x15, 0xFF},
        {0x15, 0xFF},
        {0x15, 0xFF},
        {0x15, 0xFF},
        {0x97, 0x00}}},
      {"raw write", {}, [](tarn_hal* h) { return h->raw_write(h, nullptr, 0); }, 2, {}},
  };
  // A fresh adapter per case, so no recording or leftover reply carries into the next case;
  // replies are queued in order, one per transaction.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpiAdapter adapter;
    for (const Bytes& reply : c.replies) adapter.chip->QueueReply(reply);
    EXPECT_EQ(c.run(adapter.hal), c.status);
    EXPECT_EQ(adapter.Sent(), c.sent);
  }
  EXPECT_EQ(counter, 0x12345678u);
  EXPECT_EQ(sampleId, 0x11223344u);
}

TEST(TarnSpiAdapter, gives_up_draining_a_fifo_that_never_empties_and_reports_a_verify_difference) {
  SpiAdapter adapter;  // unanswered reads are 0xFF: the FIFO status bit 2 stays set
  uint32_t id = 0;
  // With bit 2 never clearing, the drain gives up and returns 8; 33 reads of register 0x15 are
  // recorded in all.
  EXPECT_EQ(adapter.hal->read_sample_id(adapter.hal, &id), 8);
  const auto sent = adapter.Sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), Bytes{0x15, 0xFF}), 33);

  SpiAdapter verify;
  const Bytes data{1, 2, 3};
  for (int i = 0; i < 4; ++i) verify.chip->QueueReply({});  // 3 address and mode writes
  verify.chip->QueueReply({0, 0x00});                       // FIFO empty
  verify.chip->QueueReply({});                              // read mode
  for (const uint8_t byte : Bytes{1, 2, 4}) verify.chip->QueueReply({0, byte});
  // Read back 1, 2, 4 against the expected 1, 2, 3: the third byte differs, so verify returns 7,
  // the status the driver logs as its firmware verify failure.
  EXPECT_EQ(verify.hal->verify(verify.hal, data.data(), 3), 7);
}

TEST(TarnI2cAdapter, writes_each_message_and_reads_back) {
  struct Case {
    const char* name;
    std::function<int(tarn_hal*)> run;
    int status;
    std::vector<std::pair<bool, Bytes>> transactions;  // (read, bytes)
  };
  uint8_t value = 0;
  uint32_t id = 0;
  const Bytes ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Unlike SPI, each PIF or XIF access is preceded by an address write {0x01, 0x80, address}, the
  // two spaces differing only in bit 7 of the address byte. Upload sends 8-byte blocks, each
  // preceded by its start offset, and zero-fills the last one. Unanswered reads return 0xFF, so
  // the sample id becomes 0xFFFFFFFF. read_frame has no buffer here (11), burst_write is
  // unsupported (2) and raw_write sends its bytes unchanged.
  const std::vector<Case> cases{
      {"check", [](tarn_hal* h) { return h->check(h); }, 0, {{false, {0x00}}}},
      {"PIF read",
       [&](tarn_hal* h) { return h->pif_read(h, 5, &value); },
       0,
       {{false, {0x01, 0x80, 0x05}}, {true, {0xFF}}}},
      {"PIF write",
       [](tarn_hal* h) { return h->pif_write(h, 5, 0x10); },
       0,
       {{false, {0x01, 0x80, 0x05}}, {false, {0x02, 0x01, 0x10}}}},
      {"XIF write",
       [](tarn_hal* h) { return h->xif_write(h, 5, 0x10); },
       0,
       {{false, {0x01, 0x80, 0x85}}, {false, {0x02, 0x01, 0x10}}}},
      {"MCU write", [](tarn_hal* h) { return h->mcu_write(h, 6, 7); }, 0, {{false, {0x10, 0x86, 0x07}}}},
      {"MCU read", [&](tarn_hal* h) { return h->mcu_read(h, 6, &value); }, 0, {{false, {0x10, 0x06}}, {true, {0xFF}}}},
      {"command", [](tarn_hal* h) { return h->command(h, 14); }, 0, {{false, {0x11, 0x0E}}}},
      {"upload of 10 bytes: two blocks, zero-filled",
       [&](tarn_hal* h) { return h->upload(h, ten.data(), 10); },
       0,
       {{false, {0x01, 0x00, 0x00}},
        {false, {0x02, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}},
        {false, {0x01, 0x00, 0x08}},
        {false, {0x02, 0x08, 9, 10, 0, 0, 0, 0, 0, 0}}}},
      {"sample id",
       [&](tarn_hal* h) { return h->read_sample_id(h, &id); },
       0,
       {{false, {0x01, 0xFF, 0xFB}}, {true, {0xFF}}, {true, {0xFF}}, {true, {0xFF}}, {true, {0xFF}}}},
      {"frame without a buffer",
       [](tarn_hal* h) {
         const uint8_t* frame = nullptr;
         return h->read_frame(h, 4, &frame);
       },
       11,
       {}},
      {"burst write", [&](tarn_hal* h) { return h->burst_write(h, 1, ten.data(), 2); }, 2, {}},
      {"raw write", [&](tarn_hal* h) { return h->raw_write(h, ten.data(), 3); }, 0, {{false, {1, 2, 3}}}},
  };
  // Each case on a new adapter with no replies queued.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    I2cAdapter adapter;
    EXPECT_EQ(c.run(adapter.hal), c.status);
    EXPECT_EQ(adapter.Transactions(), c.transactions);
  }
  EXPECT_EQ(id, 0xFFFFFFFFu);
}

TEST(TarnI2cAdapter, a_refused_message_is_a_logged_bus_failure) {
  I2cAdapter adapter;
  // With the chip refusing data at 0x2C the write fails, command returns 1 and the bridge error is
  // logged with its prefix.
  adapter.chip->SetI2cReply(0x2C, Platform::Ftdi::I2cReply::DataNack);
  LogCapture log;
  EXPECT_EQ(adapter.hal->command(adapter.hal, 11), 1);
  EXPECT_TRUE(log.Contains("FT4222 error: ")) << log.Text();
}

// --- chip lock and timer service ---------------------------------------------------------------

TEST(TarnLock, is_recursive_for_its_owner_and_times_out_for_others) {
  tarn_lock_ops ops;
  tarn_lock_init(&ops);
  EXPECT_EQ(ops.timeout, 1000u);
  // The owner takes the lock twice; it is recursive, so both calls return 0 at once.
  ASSERT_EQ(ops.lock(ops.object, ops.timeout), 0);
  ASSERT_EQ(ops.lock(ops.object, ops.timeout), 0);
  int other = -1;
  // join() comes before each check, so `other` is read only after the thread wrote it; a thread
  // that is not the owner gets 1 once the timeout passes.
  std::thread([&] { other = ops.lock(ops.object, ops.timeout); }).join();
  EXPECT_EQ(other, 1);
  ops.unlock(ops.object);
  std::thread([&] { other = ops.lock(ops.object, ops.timeout); }).join();
  EXPECT_EQ(other, 1);  // still held once
  ops.unlock(ops.object);
  // After the second unlock the lock is free: another thread takes it (0) and unlocks it before
  // the destroy.
  std::thread([&] {
    other = ops.lock(ops.object, ops.timeout);
    ops.unlock(ops.object);
  }).join();
  EXPECT_EQ(other, 0);
  tarn_lock_destroy(&ops);
  // Destroy clears the lock object, the state the driver fixture uses to mean nothing is locked.
  EXPECT_EQ(ops.object, nullptr);
}

// State shared with the timer's thread; the callback touches it only under `mutex`, and `changed`
// wakes the test after each tick.
struct Ticks {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  std::thread::id thread;
  bool selfDeleteRefused = false;
  tarn_timer* self = nullptr;
};

TEST(TarnTimers, run_at_their_frequency_on_their_own_threads_from_ten_slots) {
  // Every slot must be free, so no timer from an earlier test may still be alive.
  const int freeBefore = tarn_timer_free_slots();
  ASSERT_EQ(freeBefore, kTarnTimerSlots);
  Ticks ticks;
  tarn_timer timer;
  ASSERT_EQ(tarn_timer_create(
                &timer,
                [](void* argument) {
                  auto* t = static_cast<Ticks*>(argument);
                  std::lock_guard lock(t->mutex);
                  // On the first tick only: note the thread and try to delete the timer from
                  // inside its own callback, which the test expects to be refused with
                  // std::system_error.
                  if (t->count++ == 0) {
                    t->thread = std::this_thread::get_id();
                    try {
                      tarn_timer_delete(t->self);
                    } catch (const std::system_error&) {
                      t->selfDeleteRefused = true;
                    }
                  }
                  t->changed.notify_all();
                },
                &ticks),
            0);
  // Set before any frequency is given: the timer starts disabled, so no tick reads `self` before
  // it is set.
  ticks.self = &timer;
  EXPECT_EQ(timer.slot, 0);
  // Periods are 10^9 / frequency with integer division, so 3 Hz gives 333333333. set_frequency
  // returns the period from before the change; 0 disables the timer and restores 100000000.
  EXPECT_EQ(tarn_timer_period(&timer), 100000000u);
  EXPECT_FALSE(tarn_timer_enabled(&timer));
  EXPECT_EQ(timer.set_frequency(&timer, 3), 100000000u);
  EXPECT_EQ(tarn_timer_period(&timer), 333333333u);
  EXPECT_EQ(timer.set_frequency(&timer, 0), 333333333u);
  EXPECT_EQ(tarn_timer_period(&timer), 100000000u);
  EXPECT_FALSE(tarn_timer_enabled(&timer));

  // 1000 Hz; three ticks are awaited for at most 30 s, so a timer that never runs fails the test
  // instead of hanging it.
  timer.set_frequency(&timer, 1000);
  {
    std::unique_lock lock(ticks.mutex);
    ASSERT_TRUE(ticks.changed.wait_for(lock, std::chrono::seconds(30), [&] { return ticks.count >= 3; }));
  }
  // Ticks run on the timer's own thread, not the test's, and the self-delete was refused.
  EXPECT_NE(ticks.thread, std::this_thread::get_id());
  EXPECT_TRUE(ticks.selfDeleteRefused);

  // The other nine slots, then none.
  std::vector<tarn_timer> more(kTarnTimerSlots - 1);
  for (tarn_timer& t : more)
    ASSERT_EQ(tarn_timer_create(
                  &t, [](void*) {}, nullptr),
              0);
  // All ten slots taken: creation fails with 1 and leaves slot -1, and deleting such a timer
  // throws.
  tarn_timer none;
  EXPECT_EQ(tarn_timer_create(
                &none, [](void*) {}, nullptr),
            1);
  EXPECT_EQ(none.slot, -1);
  EXPECT_THROW(tarn_timer_delete(&none), std::system_error);

  // Deleting frees each slot and sets slot to -1, so the count returns to all ten.
  for (tarn_timer& t : more) tarn_timer_delete(&t);
  tarn_timer_delete(&timer);
  EXPECT_EQ(timer.slot, -1);
  EXPECT_EQ(tarn_timer_free_slots(), kTarnTimerSlots);
}

// --- drivers over the simulated Tarn chip --------------------------------------------------------

bool HasCommand(const SimulatedTarnChip& chip, uint8_t code) {
  for (const auto& w : chip.Writes())
    if (w.space == SimulatedTarnChip::Space::Command && w.address == code) return true;
  return false;
}

TEST(TarnDriverCreation, starts_the_chip_up_over_spi_and_i2c_and_releases_everything) {
  // Once per bus, each with its own bridge fixture, which ends before the next iteration.
  for (const bool spi : {true, false}) {
    SCOPED_TRACE(spi ? "SPI" : "I2C");
    TarnBridge tarn(Chip(Pacing::Manual).SampleId(0xC0FFEE01), spi);
    tarndriver* driver = spi ? tarndriver_create_spi(kTarnPlatformFt4222, 5000000)
                             : tarndriver_create_i2c(kTarnPlatformFt4222, 400000, kTarnI2cAddress);
    ASSERT_NE(driver, nullptr);
    // The firmware image depends on the bus (2068 bytes for SPI, 1263 for I2C), and the chip's
    // memory must start with exactly those bytes.
    const std::span<const uint8_t> image = spi ? TarnSpiFirmware() : TarnI2cFirmware();
    EXPECT_EQ(image.size(), spi ? 2068u : 1263u);
    const Bytes memory = tarn.chip->Memory(0, image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));
    EXPECT_TRUE(tarn.chip->ProgramStarted());
    EXPECT_TRUE(HasCommand(*tarn.chip, 17));
    EXPECT_TRUE(HasCommand(*tarn.chip, 6));  // trigger mode 1 (SPI) or 2 (I2C)
    uint32_t id = 0, mode = 0;
    EXPECT_EQ(tarndriver_get_sample_id(driver, &id), 0);
    EXPECT_EQ(id, 0xC0FFEE01u);
    tarndriver_get_trigger_mode(driver, &mode);
    EXPECT_EQ(mode, spi ? 1u : 2u);
    // SPI learns of frames from the chip interrupt and paces with the chip timer; I2C gets its
    // ready signals from a timer and programs no rate on the chip.
    EXPECT_EQ(driver->readySource, spi ? kTarnReadyFromInterrupt : kTarnReadyFromTimer);
    EXPECT_EQ(driver->frameRateSource, spi ? kTarnFpsFromChipTimer : kTarnFpsFromNothing);
    // Each driver holds three timer slots until it is destroyed.
    EXPECT_EQ(tarn_timer_free_slots(), kTarnTimerSlots - 3);
    // Destroy frees the slots, closes the bridge interfaces and drops the enable line.
    tarndriver_destroy(driver);
    EXPECT_EQ(tarn_timer_free_slots(), kTarnTimerSlots);
    EXPECT_EQ(tarn.bridge->OpenInterfaces(), 0);
    EXPECT_FALSE(tarn.bridge->EnableLine());
  }
}

TEST(TarnDriverCreation, a_firmware_difference_stops_start_up_with_status_7) {
  // A corrupted byte at address 100 of chip memory makes the firmware verify differ.
  TarnBridge tarn(Chip(Pacing::Manual).CorruptAt(100));
  LogCapture log;
  EXPECT_EQ(tarndriver_create_spi(kTarnPlatformFt4222, 5000000), nullptr);
  // Creation returns null and logs the status; the start command 17 is never sent, and the timer
  // slots and the interface are given back.
  EXPECT_TRUE(log.Contains("TarnDriver failure: KOS_ERROR_TARNDRIVER_8051_VERIFY_FAIL(7)")) << log.Text();
  EXPECT_FALSE(HasCommand(*tarn.chip, 17));
  EXPECT_EQ(tarn_timer_free_slots(), kTarnTimerSlots);
  EXPECT_EQ(tarn.bridge->OpenInterfaces(), 0);
}

TEST(TarnDriverCreation, refuses_another_platform_before_any_bus_access) {
  TarnBridge tarn;
  // Platform values other than kTarnPlatformFt4222 raise an error before the bridge records any
  // call.
  EXPECT_EQ(ErrorText([] { tarndriver_create_spi(2, 5000000); }), "Interface not supported");
  EXPECT_EQ(ErrorText([] { tarndriver_create_i2c(0, 400000, 0x2C); }), "Interface not supported");
  EXPECT_TRUE(tarn.bridge->Record().calls.empty());
}

TEST(TarnDriverCreation, a_fourth_driver_finds_too_few_timer_slots_and_fails_cleanly) {
  std::vector<std::unique_ptr<TarnBridge>> bridges;
  std::vector<tarndriver*> drivers;
  for (uint32_t i = 0; i < 3; ++i) {
    // Three bridges at distinct locations; each driver takes three slots, leaving one of ten.
    bridges.push_back(std::make_unique<TarnBridge>(Chip(Pacing::Manual), true, 0x4000 + 0x100 * i));
    drivers.push_back(tarndriver_create_spi(kTarnPlatformFt4222, 5000000));
    ASSERT_NE(drivers.back(), nullptr);
  }
  EXPECT_EQ(tarn_timer_free_slots(), 1);
  {
    TarnBridge fourth(Chip(Pacing::Manual), true, 0x5000);
    LogCapture log;
    // The fourth driver needs three slots but finds one, so it fails with 1; the free count stays
    // 1 and its interface is closed.
    EXPECT_EQ(tarndriver_create_spi(kTarnPlatformFt4222, 5000000), nullptr);
    EXPECT_TRUE(log.Contains("TarnDriver failure: KOS_ERROR_TARNDRIVER_NOK(1)")) << log.Text();
    EXPECT_EQ(tarn_timer_free_slots(), 1);
    EXPECT_EQ(fourth.bridge->OpenInterfaces(), 0);
  }
  for (tarndriver* driver : drivers) tarndriver_destroy(driver);
  EXPECT_EQ(tarn_timer_free_slots(), kTarnTimerSlots);
  while (!bridges.empty()) bridges.pop_back();  // nested device scopes end innermost first
}

TEST(TarnDriverFrames, an_spi_chip_interrupt_brings_each_frame_of_the_chip_timer) {
  TarnBridge tarn;
  tarndriver* driver = tarndriver_create_spi(kTarnPlatformFt4222, 5000000);
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(tarndriver_set_frame_area(driver, 0.5f, 1.0f), 0);
  // 17.6 fps programs the chip timer at 17, the rate truncated to an integer.
  ASSERT_EQ(tarndriver_set_fps(driver, 17.6f), 0);
  EXPECT_TRUE(tarn.chip->TimerRunning());
  EXPECT_EQ(tarn.chip->FrameRate(), 17u);
  tarn_resize_read_buffer(driver);
  uint32_t length = 0;
  tarndriver_get_frame_length(driver, &length);
  for (uint32_t frame = 1; frame <= 3; ++frame) {
    tarn.chip->Sweep();  // the interrupt watcher hands it over on its thread
    Bytes raw(length);
    uint32_t counter = 0;
    // Waits for the interrupt; each read returns the chip's frame number as counter and the bytes
    // FrameByte gives for that frame.
    ASSERT_TRUE(tarndriver_read_frame(driver, 0, raw.data(), &counter, true));
    EXPECT_EQ(counter, frame);
    for (uint32_t i = 0; i < length; ++i) ASSERT_EQ(raw[i], SimulatedTarnChip::FrameByte(frame, i)) << i;
  }
  // Rate 0 stops the chip timer.
  ASSERT_EQ(tarndriver_set_fps(driver, 0.0f), 0);
  EXPECT_FALSE(tarn.chip->TimerRunning());
  tarndriver_destroy(driver);
}

TEST(TarnDriverFrames, an_i2c_chip_is_paced_by_the_frame_ready_timer) {
  TarnBridge tarn(Chip(Pacing::Manual), false);
  tarndriver* driver = tarndriver_create_i2c(kTarnPlatformFt4222, 400000, kTarnI2cAddress);
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(tarndriver_set_frame_area(driver, 0.5f, 0.7f), 0);
  tarn_resize_read_buffer(driver);
  // 500 fps on the frame-ready timer: 10^9 / 500 = 2000000.
  ASSERT_EQ(tarndriver_set_fps(driver, 500.0f), 0);
  EXPECT_EQ(tarn_timer_period(&driver->frameReadyTimer), 2000000u);
  // The I2C frame-read count is kept across drivers, so the checks are relative to its value here.
  const uint32_t before = tarn_i2c_frames_read();
  uint32_t counter = 0;
  // Each of the three reads waits for a timer tick; the third returns before + 2.
  for (int frame = 0; frame < 3; ++frame) ASSERT_TRUE(tarndriver_read_frame(driver, 0, nullptr, &counter, true));
  EXPECT_EQ(counter, before + 2);  // the count before this frame's read
  EXPECT_EQ(tarn_i2c_frames_read(), before + 3);
  EXPECT_EQ(tarn.chip->FramesRead(), 3u);
  tarndriver_destroy(driver);
}

}  // namespace
}  // namespace Quillon::TarnTest

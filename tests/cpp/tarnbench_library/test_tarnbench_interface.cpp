// TarnBench's interface: the simulator mode's clock and records, the version record, and the
// presence sensor behind either simulated bridge on a clock that moves only when slept on.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Ftdi/BridgeTargets.hpp"
#include "Platform/Ftdi/FtdiApi.hpp"
#include "Platform/Ftdi/SimulatedBridge.hpp"
#include "cpp/chipinterface/BridgeFixture.hpp"
#include "cpp/tarnbench_library/TarnBenchBench.hpp"
#include "simulated_presence_sensor.hpp"
#include "tarnbench.h"
#include "tarnbench_internal.h"

namespace {

using namespace Quillon::Platform;
using Quillon::Corvane::TestKit::StderrCapture;
using TarnBenchLibraryTest::Bytes;
using TarnBenchLibraryTest::ReadData;

// Every line that Log receives, kept for the whole test program; tests clear it before they check.
std::vector<std::string> logged;
// Stored as "level text", so level 1 and its text compare as "1 …".
void Log(uint32_t level, const char* text) { logged.push_back(std::to_string(level) + " " + text); }

// n is a byte count; a partial record at the end is dropped. Three 319-byte records make 957
// bytes.
std::vector<veltro_recording_data_t> Records(const Bytes& bytes, size_t n) {
  std::vector<veltro_recording_data_t> records(n / TARNBENCH_RECORD_BYTES);
  std::memcpy(records.data(), bytes.data(), records.size() * TARNBENCH_RECORD_BYTES);
  return records;
}

// TarnBench closed at the end, whatever the test left open.
struct Closing {
  // Runs TarnBench_close on every path out of a test, failed assertions included.
  ~Closing() { TarnBench_close(); }
};

TEST(TarnBenchSimulator, paces_250_ms_of_simulated_time_a_frame_and_hands_out_whole_records_oldest_first) {
  Closing closing;
  const Bytes blob = ReadData("config_v004.bin");
  const Bytes frames = ReadData("frames.bin");
  ASSERT_TRUE(TarnBench_open(0, &Log));
  EXPECT_STREQ(TarnBench_getVersion(), "v3_2_1");
  ASSERT_TRUE(TarnBench_setConfiguration(blob.data(), blob.size()));
  // The frames file stands in for the sensor's data in mode 0.
  TarnBench_set_data(nullptr, frames.data(), static_cast<uint32_t>(frames.size()));
  TarnBench_getTarnSampleId();
  // The boot slept a few milliseconds: the start reaches the next boundary in 1 ms sleeps.
  ASSERT_NE(TarnBench_get_time() % 250, 0u);
  ASSERT_TRUE(TarnBench_start());
  const uint64_t start = TarnBench_get_time();
  EXPECT_GT(start, 0u);
  EXPECT_EQ(start % 250, 0u);

  // Each frame runs 250 ms after the one before (the frame's own sleeps do not shift the next).
  Bytes buffer(1000);
  uint64_t elapsed = 0;
  // Each wait must land exactly one 250 ms step further from start than the one before.
  const auto frame = [&] {
    ASSERT_TRUE(TarnBench_waitForData());
    EXPECT_EQ((TarnBench_get_time() - start) / 250, ++elapsed);
  };
  frame();  // the calibration: no record yet
  EXPECT_EQ(TarnBench_getRecordingData(buffer.data(), 319), 0u);
  frame();
  EXPECT_EQ(TarnBench_getRecordingData(buffer.data(), 318), 0u);  // too short: nothing taken
  ASSERT_EQ(TarnBench_getRecordingData(buffer.data(), 319), 319u);
  const uint32_t first = Records(buffer, 319)[0].frame_counter;

  // Six more frames give six new records, but fewer are kept.
  for (int k = 0; k < 6; ++k) frame();
  // 1000 bytes hold three whole records (957); the 43 left over are not filled.
  ASSERT_EQ(TarnBench_getRecordingData(buffer.data(), 1000), 957u);  // three whole records
  std::vector<veltro_recording_data_t> records = Records(buffer, 957);
  ASSERT_EQ(TarnBench_getRecordingData(buffer.data(), 1000), 319u);  // the fourth
  records.push_back(Records(buffer, 319)[0]);
  EXPECT_EQ(TarnBench_getRecordingData(buffer.data(), 1000), 0u);
  // Of six frames only the four newest are kept, oldest first.
  for (size_t k = 0; k < records.size(); ++k) {
    // After first, frames first+1 to first+6 were made. Only the four newest survive, so the
    // oldest kept is first + 3.
    EXPECT_EQ(uint32_t{records[k].frame_counter}, first + 3 + k);  // copies: the fields are packed
    EXPECT_EQ(double{records[k].reserved}, 0.0);
    EXPECT_LE(uint32_t{records[k].frame_counter}, 65535u);
    EXPECT_LE(records[k].presence_state, 4);
  }
  std::vector<uint8_t> raw(319);
  std::memcpy(raw.data(), &records[0], 319);
  // The first eight raw bytes are zero as well as the reserved field.
  EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 8), std::vector<uint8_t>(8, 0));

  // Mode 0's interrupt is the simulator's flag (command 16 with 1 raises it, 12 clears it).
  const uint8_t raise[] = {16, 1}, select[] = {12, 0};
  ASSERT_TRUE(quillon_hpd_write_sensor_data(tarnbench_core(), raise, 2));
  EXPECT_TRUE(TarnBench_is_interrupt_asserted(nullptr));
  ASSERT_TRUE(quillon_hpd_write_sensor_data(tarnbench_core(), select, 2));
  EXPECT_FALSE(TarnBench_is_interrupt_asserted(nullptr));
}

TEST(TarnBenchVersion, the_code_is_base64url_of_the_configuration_hash_and_names_the_part) {
  const struct {
    uint32_t hash;
    const char* code;
  } cases[] = {{0x12345678, "EjRWeA"}, {0, "AAAAAA"}, {0xFFFFFFFF, "_____w"}, {0xFC000003, "_AAAAw"}};
  for (const auto& c : cases) {
    // Six code characters plus the terminating null.
    char code[7];
    tarnbench_configuration_code(c.hash, code);
    EXPECT_STREQ(code, c.code) << std::hex << c.hash;
  }
  Closing closing;
  ASSERT_TRUE(TarnBench_open(0, nullptr));
  // Set straight in the core, so the version record is built from these values and not from a
  // sensor.
  tarnbench_core()->configuration_hash = 0x12345678;
  tarnbench_core()->sample_id = 0xABC;
  EXPECT_STREQ(TarnBench_getVersion(), "v3_2_1");
  const tarnbench_version_t* version = tarnbench_version_record();
  // The sample id as eight hex digits, then the configuration code.
  EXPECT_STREQ(version->designator, "TarnBasso 00000abc-EjRWeA");
  EXPECT_STREQ(version->sample_id_text, "00000abc");
  EXPECT_STREQ(version->build_text, "3.2.1.153");
  EXPECT_STREQ(version->identity, "Quillon HPD v3_2_1");
  EXPECT_EQ(version->sample_id, 0xABCu);
  EXPECT_EQ(version->build, 153u);
  EXPECT_EQ(version->firmware_length, 3603u);
}

TEST(TarnBenchBridges, a_silent_sensor_gives_sample_id_0_after_three_boots_and_mode_2_reports_the_interrupt) {
  Closing closing;
  TarnBenchLibraryTest::OwnClock clock;
  auto devices = std::make_shared<Ftdi::SimulatedDevices>();
  auto bridge = devices->AddFt4222(0x100);
  auto chip = std::make_shared<Ftdi::RecordingTarget>();
  // The chip refuses its address, so every boot fails at its first write.
  chip->SetI2cReply(0x5A, Ftdi::I2cReply::AddressNack);
  bridge->AttachI2c(0x5A, chip);
  Ftdi::ScopedSimulatedDevices use(devices);
  ASSERT_TRUE(TarnBench_open(2, &Log));
  EXPECT_EQ(TarnBench_getTarnSampleId(), 0u);
  // Each boot stops at its first write (the boot probe's pointer), after three attempts.
  const auto transactions = chip->I2cTransactions();
  // Nine equal write attempts, with three enable writes, one per boot.
  EXPECT_EQ(transactions, std::vector<Ftdi::RecordingTarget::I2cTransaction>(9, {0x5A, false, {1, 0x0E, 0x65}}));
  EXPECT_EQ(bridge->Record().enableWrites, std::vector<int>(3, 1));
  // With the silent sensor, mode 2 reports the interrupt as asserted.
  EXPECT_TRUE(TarnBench_is_interrupt_asserted(nullptr));
  TarnBench_close();
  EXPECT_EQ(bridge->OpenInterfaces(), 0);
}

TEST(TarnBenchInit, links_the_callers_contexts_as_they_are_restarts_the_clock_and_keeps_the_log) {
  Closing closing;
  ASSERT_TRUE(TarnBench_open(0, &Log));
  // Moves TarnBench's clock 300 ms, so the restart by init is visible.
  quillon_hpd_sleep_ms(300);
  ASSERT_EQ(TarnBench_get_time(), 300u);
  auto device = std::make_unique<tarnbench_device_t>();
  auto own = std::make_unique<quillon_hpd_context_t>();
  own->sample_id = 0x123456;  // neither zeroed nor initialised
  EXPECT_TRUE(TarnBench_init(device.get(), own.get(), 0));
  EXPECT_EQ(device->mode, 0u);
  EXPECT_EQ(own->device, device.get());
  EXPECT_EQ(own->sample_id, 0x123456u);
  // Init restarts the clock at zero.
  EXPECT_EQ(TarnBench_get_time(), 0u);
  logged.clear();
  // The log function given at open still receives messages sent through the caller's own context.
  quillon_hpd_log_message(own.get(), 2, "still heard");
  EXPECT_EQ(logged, std::vector<std::string>{"2 still heard"});

  // A bridge that is not there: false, with the mode stored.
  StderrCapture err;
  Ftdi::ScopedSimulatedDevices use(std::make_shared<Ftdi::SimulatedDevices>());
  // Init fails without a bridge but still records mode 2 in the device.
  EXPECT_FALSE(TarnBench_init(device.get(), own.get(), 2));
  EXPECT_EQ(device->mode, 2u);
  EXPECT_EQ(err.Text(), "Could not find FT4222 in mode 0.\n");
}

TEST(TarnBenchBridges, one_driver_fault_in_open_or_close_leaves_the_bridge_free_for_the_next_open) {
  const struct {
    const char* setup;
    int mode;
    const char* call;  // fails once at open, and once more at close
  } cases[] = {
      {"presence-ft4222", 2, "FT4222_GPIO_Init"},
      {"presence-ft4222", 2, "FT4222_UnInitialize"},
      {"presence-ft232h", 1, "FT_SetBitMode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    Closing closing;
    TarnBenchLibraryTest::OwnClock clock;
    std::shared_ptr<Simulated::SimulatedPresenceSensor> sensor;
    // The set-up is wired to TarnBench's core and hands out its sensor through the last argument.
    auto devices = Simulated::MakePresenceSetup(c.setup, {}, tarnbench_core(), &sensor);
    Ftdi::ScopedSimulatedDevices use(devices);
    const auto bridge = devices->Entries()[0].bridge;
    StderrCapture err;
    // Only the uninitialize fault is placed at close; the others hit the first open.
    const bool atOpen = std::string(c.call) != "FT4222_UnInitialize";
    if (atOpen) {
      bridge->FailCall(c.call, FT4222_OTHER_ERROR, 1);
      EXPECT_FALSE(TarnBench_open(c.mode, &Log));
      EXPECT_EQ(bridge->OpenInterfaces(), 0);
    }
    ASSERT_TRUE(TarnBench_open(c.mode, &Log));
    EXPECT_GT(bridge->OpenInterfaces(), 0);
    // Fails once during this close; the close must still free the bridge.
    if (!atOpen) bridge->FailCall(c.call, FT4222_OTHER_ERROR, 1);
    TarnBench_close();
    EXPECT_EQ(bridge->OpenInterfaces(), 0);
    // The fault was used up, so the next open and close succeed with nothing left open.
    ASSERT_TRUE(TarnBench_open(c.mode, &Log));
    TarnBench_close();
    EXPECT_EQ(bridge->OpenInterfaces(), 0);
  }
}

TEST(TarnBenchInterface, a_second_open_is_refused_and_leaves_the_open_sensor_running) {
  Closing closing;
  ASSERT_TRUE(TarnBench_open(0, &Log));
  tarnbench_core()->sample_id = 0xABC;
  quillon_hpd_sleep_ms(300);
  logged.clear();
  // A second open fails whether or not it brings a log function.
  EXPECT_FALSE(TarnBench_open(0, nullptr));
  EXPECT_FALSE(TarnBench_open(2, &Log));
  EXPECT_EQ(logged, std::vector<std::string>{"1 TarnBench: a sensor is open already, and TarnBench serves one per "
                                             "process (TarnBench_close it first)"});
  // Core, clock and log of the open sensor are untouched.
  EXPECT_EQ(tarnbench_core()->sample_id, 0xABCu);
  EXPECT_EQ(TarnBench_get_time(), 300u);
  TarnBench_close();
  ASSERT_TRUE(TarnBench_open(0, &Log));
  // A fresh open after close starts with sample id 0.
  EXPECT_EQ(tarnbench_core()->sample_id, 0u);
}

TEST(TarnBenchBridges, open_fails_for_a_missing_bridge_and_an_unknown_mode) {
  Closing closing;
  StderrCapture err;
  auto none = std::make_shared<Ftdi::SimulatedDevices>();
  Ftdi::ScopedSimulatedDevices use(none);
  EXPECT_FALSE(TarnBench_open(2, &Log));
  EXPECT_EQ(err.Text(), "Could not find FT4222 in mode 0.\n");
  logged.clear();
  // Mode 3 is refused with a logged line naming the three known modes.
  EXPECT_FALSE(TarnBench_open(3, &Log));
  EXPECT_EQ(logged, std::vector<std::string>{"1 TarnBench: mode 3 is not 0 (simulator), 1 (FT232H) or 2 (FT4222)"});
}

TEST(TarnBenchBridges, the_presence_sensor_behind_either_bridge_delivers_its_frames_every_250_ms_of_the_bridge_clock) {
  const Bytes blob = ReadData("config_v004.bin");
  for (const std::string setup : {"presence-ft4222", "presence-ft232h"}) {
    SCOPED_TRACE(setup);
    Closing closing;
    TarnBenchLibraryTest::OwnClock clock;
    std::shared_ptr<Simulated::SimulatedPresenceSensor> sensor;
    // 1193046 is 0x123456, and the sensor reports it as its sample id.
    auto devices = Simulated::MakePresenceSetup(setup, {{"sampleid", "1193046"}}, tarnbench_core(), &sensor);
    Ftdi::ScopedSimulatedDevices use(devices);
    const int mode = setup == "presence-ft4222" ? 2 : 1;
    StderrCapture err;
    ASSERT_TRUE(TarnBench_open(mode, &Log));
    ASSERT_TRUE(TarnBench_setConfiguration(blob.data(), blob.size()));
    EXPECT_EQ(TarnBench_getTarnSampleId(), 1193046u);
    ASSERT_TRUE(TarnBench_start());
    const uint64_t start = TarnBench_get_time();
    EXPECT_EQ(start % 250, 0u);
    std::vector<veltro_recording_data_t> records;
    for (uint64_t k = 0; k < 4; ++k) {
      ASSERT_TRUE(TarnBench_waitForData());
      EXPECT_EQ((TarnBench_get_time() - start) / 250, k + 1);
      Bytes buffer(319);
      // Only a read that returns a whole record counts; the first frame gives none.
      if (TarnBench_getRecordingData(buffer.data(), buffer.size()) == 319) records.push_back(Records(buffer, 319)[0]);
    }
    ASSERT_EQ(records.size(), 3u);  // the first frame calibrates
    for (size_t k = 0; k < records.size(); ++k) {
      const veltro_recording_data_t& r = records[k];
      EXPECT_EQ(uint32_t{r.frame_counter}, records[0].frame_counter + k);
      // The sensor's frame counter counts its sweeps: frame c came from synthetic record c - 1.
      uint8_t synthetic[320];
      // Rebuilds the synthetic frame that the sensor's data came from.
      Simulated::SimulatedPresenceSensor::SyntheticFrame(r.frame_counter - 1, synthetic);
      int16_t values[144];
      std::memcpy(values, r.values, sizeof values);
      for (unsigned b = 0; b < 2; ++b) {
        for (unsigned bin = 0; bin < 18; ++bin) {
          int16_t iq[2];
          std::memcpy(iq, synthetic + (b == 0 ? 28 : 172) + 8 * bin, 4);
          const int16_t* at = values + 72 * b + 4 * bin;
          ASSERT_EQ((std::vector<int16_t>{at[0], at[1], at[2], at[3]}),
                    (std::vector<int16_t>{iq[0], iq[1], iq[0], iq[1]}))
              << "frame " << r.frame_counter << " block " << b << " bin " << bin;
        }
      }
    }
    // The interrupt check is made only behind the FT232H, where the pin is read through the
    // bridge.
    if (mode == 1) {
      // The sensor's interrupt reaches the FT232H's ADBUS3 (active low).
      EXPECT_FALSE(TarnBench_is_interrupt_asserted(nullptr));
      const uint8_t raise[] = {16, 1};
      ASSERT_TRUE(quillon_hpd_write_sensor_data(tarnbench_core(), raise, 2));
      EXPECT_TRUE(TarnBench_is_interrupt_asserted(nullptr));
    }
    EXPECT_EQ(err.Text(), "");
    TarnBench_close();
    // Close releases the bridge however the test went.
    EXPECT_EQ(devices->Entries()[0].bridge->OpenInterfaces(), 0);
  }
}

}  // namespace

// The presence core against TarnSim, frame by frame on recorded frames
// (tests/data/tarnbench/frames.bin): start-up, calibration, the ring, the order of events, the
// communication error counter and its recovery, the reporting rule, and the log format.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TarnBenchTestPlatform.hpp"
#include "controller_firmware.h"
#include "quillon_hpd_internal.h"
#include "tarn_configuration.h"
#include "tarn_controller.h"

namespace {

using namespace TarnBenchTest;

// Short alias for the shared platform used throughout the assertions.
Platform& P() { return ThePlatform(); }

TEST(PresenceCore, ActivationBootsAndConfiguresTheSensorThenCalibratesItsTimer) {
  // Recording is on, sweep mode is 1 (host-started) and frames.bin is used once, as the
  // SimulatedSensor defaults give.
  SimulatedSensor sensor(ReadDataFile("config_v004.bin"));
  quillon_hpd_context_t* core = sensor.core.get();
  ASSERT_TRUE(sensor.Activate()) << P().LogText();
  // The leading "]" matches the end of the core's "[QUILLON_HPD function:line]" prefix, so only
  // the message part is compared, and each message must appear exactly once.
  for (const char* line : {"] Default MotionThreshold 300", "] Use default Parameter Set 1",
                           "] tarndriver_get_sample_id 00ABCDEF", "] Default sensitivity 2"})
    EXPECT_EQ(P().Logged(line), 1u) << line << "\n" << P().LogText();
  EXPECT_EQ(core->firmware_state, QUILLON_HPD_FIRMWARE_CONFIGURED);
  EXPECT_EQ(core->sample_id, 0xABCDEFu);
  EXPECT_EQ(core->configuration_hash, tarn_configuration_hash(sensor.blob.data(), sensor.blob.size()));
  // The complete controller firmware image must have reached the simulator's image buffer.
  EXPECT_EQ(0, std::memcmp(P().sim->image, tarn_controller_firmware, TARN_CONTROLLER_FIRMWARE_BYTES));
  EXPECT_EQ(P().sim->parameters[TARN_PARAMETERS_ZONE_BINS], 8);
  // The first three parameter bytes held by the simulator; the same three open the invariant
  // upload checked in the configuration tests.
  EXPECT_EQ(Hex(P().sim->parameters, 3), "a0 02 01");
  // The distance reported before the first frame: the zone's far edge, ((8 + 2 - 1) * 0.1129 - 0.421775) m.
  EXPECT_EQ(uint32_t{core->reported.distance_mm}, 594u);  // a copy: the field is packed
  EXPECT_EQ(core->reported.confidence, 1);
  // After activation the core waits in the calibration handler for the first prepare and process
  // pair.
  EXPECT_TRUE(core->handler == handle_tarn_calibration_state);

  ASSERT_TRUE(sensor.Calibrate());
  EXPECT_EQ(core->lposc_status, QUILLON_HPD_LPOSC_DONE);
  for (const char* line :
       {"] Measurement duration: 250", "] Ticks spent on Tarn: 2304", "] Measured frequency: [28311552, 28323836]"})
    EXPECT_EQ(P().Logged(line), 1u) << line << "\n" << P().LogText();
  // The tolerance absorbs floating-point rounding of the measured factor.
  EXPECT_NEAR(core->timer_factor, 1.048576, 1e-6);
  // Timer periods 100 and 200 ms at that factor: 1843 and 3686 ticks.
  EXPECT_EQ(Hex(P().sim->timer_settings, 4), "33 07 66 0e");
  EXPECT_TRUE(core->handler == handle_process_state) << "the first sweep is started";
}

TEST(PresenceCore, FramesFillTheRingWhichKeepsTheFourNewest) {
  SimulatedSensor sensor(ReadDataFile("config_v004.bin"));
  ASSERT_TRUE(sensor.Activate());
  ASSERT_TRUE(sensor.Calibrate());
  // The ring holds four entries, so the six oldest of these ten frames are overwritten before
  // Take.
  for (int f = 0; f < 10; ++f) ASSERT_TRUE(sensor.Frame()) << P().LogText();
  const auto entries = sensor.Take();
  ASSERT_EQ(entries.size(), 4u);
  for (size_t e = 0; e < entries.size(); ++e) {
    const quillon_hpd_ring_entry_t& entry = entries[e];
    // e runs 0 to 3, so the counters expected are 7, 8, 9 and 10.
    EXPECT_EQ(uint16_t{entry.frame_counter}, 7 + e) << "the newest four of ten, oldest first";
    EXPECT_EQ(entry.zero[0] | entry.zero[1], 0);
    EXPECT_EQ(double{entry.output.reserved}, 0.0);
    EXPECT_LE(entry.presence_state, 4);
    // Block 0 is the record's block at 28, block 1 the one at 172, whatever the state.
    const uint8_t* record = sensor.frames.data() + 320u * (entry.frame_counter - 1u);
    for (int k = 0; k < 18; ++k) {
      // Bins sit 8 bytes apart and only the first 4 of each are compared. For example, block 0 bin
      // 3 comes from record offset 28 + 24 = 52.
      EXPECT_EQ(0, std::memcmp(&entry.blocks[0][k], record + 28 + 8 * k, 4)) << "entry " << e << " bin " << k;
      EXPECT_EQ(0, std::memcmp(&entry.blocks[1][k], record + 172 + 8 * k, 4)) << "entry " << e << " bin " << k;
    }
  }
  // The ring is empty after draining, and one more frame adds exactly one entry.
  EXPECT_TRUE(sensor.Take().empty());
  ASSERT_TRUE(sensor.Frame());
  EXPECT_EQ(sensor.Take().size(), 1u);
}

TEST(PresenceCore, AnEventOutOfTurnFailsWithTheExpectedCallAndLeavesTheHandler) {
  SimulatedSensor sensor(ReadDataFile("config_v004.bin"));
  quillon_hpd_context_t* core = sensor.core.get();
  // Before activation every event is refused, and the log names the call that was expected.
  EXPECT_FALSE(quillon_hpd_process(core, 10)) << "not activated";
  EXPECT_EQ(P().Logged("] Not activated: a call to quillon_hpd_activate() was expected."), 1u);
  ASSERT_TRUE(sensor.Activate());
  ASSERT_TRUE(sensor.Calibrate());
  ASSERT_TRUE(sensor.Frame());
  struct Step {
    bool process;  // else prepare
    bool ok;
    const char* line;
  };
  // After Frame the core expects process. The steps alternate a wrong call with the right one, so
  // each refusal must leave the handler in place for the next correct call to work.
  const std::vector<Step> steps = {
      {false, false, "] Unexpected event. A call to quillon_hpd_process() was expected."},
      {true, true, nullptr},
      {true, false, "] Unexpected event. A call to quillon_hpd_prepare_process() was expected."},
      {false, true, nullptr},
  };
  for (const Step& step : steps) {
    const quillon_hpd_handler_t before = core->handler;
    // Logs are cleared per step so the expected line counts exactly once for that step.
    P().logs.clear();
    // Time also advances for refused events, so each accepted event keeps its 250 ms spacing.
    sensor.now += 250;
    const bool ok =
        step.process ? quillon_hpd_process(core, sensor.now) : quillon_hpd_prepare_process(core, sensor.now);
    EXPECT_EQ(ok, step.ok) << P().LogText();
    if (step.line) {
      EXPECT_EQ(P().Logged(step.line), 1u) << P().LogText();
      EXPECT_TRUE(core->handler == before) << "the handler stays";
    }
  }
}

// Five frames in a row with a fault trigger one recovery; a fault every other frame never does.
TEST(PresenceCore, FiveConsecutiveFaultyFramesTriggerExactlyOneRecoveryAndIsolatedOnesNone) {
  struct Fault {
    const char* name;
    std::function<void(SimulatedSensor&, bool on)> set;
    const char* line;
  };
  const std::vector<Fault> faults = {
      {"skipped frame counter",
       [](SimulatedSensor& s, bool on) {
         // Advancing the simulator's frame index makes the next frame's counter jump by two
         // instead of one.
         if (on) P().sim->frame_index += 1;  // the next sweep skips a counter value
       },
       "] Communication and/or framecounter error (com_error 0)"},
      {"failed frame read",
       [](SimulatedSensor&, bool on) {
         // Only 152-byte reads fail; every other transfer still succeeds.
         P().failRead = on ? std::function<bool(size_t)>([](size_t n) { return n == 152; }) : nullptr;
       },
       "] Communication and/or framecounter error (com_error 1)"},
      {"detection range bin 20 from the controller",
       [](SimulatedSensor&, bool on) {
         P().alterRead = on ? std::function<void(uint8_t*, size_t)>([](uint8_t* d, size_t n) {
           // Bytes 146 and 147 of every 152-byte read are overwritten with 1 and 20 after a good
           // read.
           if (n == 152) d[146] = 1, d[147] = 20;
         })
                            : nullptr;
       },
       "] Communication and/or framecounter error (com_error 1)"},
  };
  for (const Fault& fault : faults) {
    for (const bool consecutive : {true, false}) {
      SCOPED_TRACE(std::string(fault.name) + (consecutive ? ", five in a row" : ", every other frame"));
      // frames.bin is doubled so the longest run, 6 + 20 + 8 = 34 frames after calibration, has
      // more recordings to draw on.
      SimulatedSensor sensor(ReadDataFile("config_quiet.bin"), true, 2);
      ASSERT_TRUE(sensor.Activate());
      ASSERT_TRUE(sensor.Calibrate());
      // Six clean frames first bring the presence state to 2 and fill the ring.
      for (int f = 0; f < 6; ++f) ASSERT_TRUE(sensor.Frame());
      ASSERT_EQ(sensor.core->presence_state, 2) << "the controller's detection is used";
      EXPECT_EQ(sensor.Take().size(), 4u);
      // In the alternate case f runs 0 to 19 with the fault only on even f. Each fault is followed
      // by a clean frame, which takes two off the error counter, so the counter never reaches
      // five.
      const int faulty = consecutive ? 5 : 20;
      for (int f = 0; f < faulty; ++f) {
        fault.set(sensor, consecutive || f % 2 == 0);
        ASSERT_TRUE(sensor.Frame()) << P().LogText();
      }
      // Faults are turned off, then eight clean frames give any recovery time to run before the
      // logs are counted.
      fault.set(sensor, false);
      for (int f = 0; f < 8; ++f) ASSERT_TRUE(sensor.Frame()) << P().LogText();
      EXPECT_EQ(P().Logged(fault.line), consecutive ? 1u : 0u) << P().LogText();
      EXPECT_EQ(P().Logged("] Tarn reboot OK"), consecutive ? 1u : 0u);
      if (consecutive) {
        // A recovery turns recording off, so no entries are added after it.
        EXPECT_TRUE(sensor.Take().empty()) << "recording stays off after a recovery";
        EXPECT_FALSE(sensor.core->recording);
        EXPECT_EQ(P().Logged("] Recording stop"), 1u);
      } else {
        EXPECT_EQ(sensor.Take().size(), 4u);
      }
    }
  }
}

TEST(PresenceCore, ARecoveryThatCannotRunFailsTheProcessEvent) {
  struct Case {
    const char* file;
    uint64_t late;  // ms added before the event that would recover
    const char* line;
  };
  // The RF-mode blob refuses any recovery at once. The v004 blob tries a recovery that fails, then
  // fails the event once more than 120 s have passed.
  for (const Case& c : {Case{"config_rf_mode.bin", 0, "] RF_MEASUREMENT_MODE - no recovery"},
                        Case{"config_v004.bin", 121000, "] Recovery - error"}}) {
    SimulatedSensor sensor(ReadDataFile(c.file));
    ASSERT_TRUE(sensor.Activate());
    ASSERT_TRUE(sensor.Calibrate());
    // Rebooting fails (no boot probe echo), so the recovery stays pending.
    P().alterRead = [](uint8_t* d, size_t n) {
      // Every 1-byte read returns 0 whatever the back end produced.
      if (n == 1) d[0] = 0;
    };
    // A counter skip is forced before each frame until the core marks a recovery pending, for at
    // most six frames.
    for (int f = 0; f < 6 && !sensor.core->recovery_pending; ++f) {
      P().sim->frame_index += 1;  // the read of the frame after skips a counter value
      ASSERT_TRUE(sensor.Frame());
    }
    ASSERT_TRUE(sensor.core->recovery_pending) << P().LogText();
    if (c.late == 0) {
      // With RF measurement mode the next process event fails instead of recovering.
      EXPECT_FALSE(sensor.Frame());
    } else {
      ASSERT_TRUE(sensor.Frame()) << "a recovery within 120 s that fails";
      EXPECT_EQ(P().Logged("] Failed to upload Tarn FW"), 1u) << P().LogText();
      // Adding 121000 ms puts the next attempt past the 120 s window.
      sensor.now += c.late;
      EXPECT_FALSE(sensor.Frame());
    }
    EXPECT_EQ(P().Logged(c.line), 1u) << P().LogText();
  }
}

TEST(PresenceCore, CalibrationGivesUpAfterTwoBadMeasurementsAndUsesTheFactor1p3) {
  struct Case {
    uint16_t ticks;
    bool readFails;
    const char* line;
    std::string timer;
  };
  const std::vector<Case> cases = {
      // 1465 ticks in 250 ms: (1465 - 0.5) * 3072 / 0.25 = 1.8e7 Hz, below 1.89e7.
      {1465, false, "] Giving up LPOsc calbration after 2 tries", "ed 08 da 11"},
      {0, true, "] Giving up LPOsc calbration after 2 tries due to I2C errors", "ed 08 da 11"},
  };
  for (const Case& c : cases) {
    SimulatedSensor sensor(ReadDataFile("config_v004.bin"));
    quillon_hpd_context_t* core = sensor.core.get();
    ASSERT_TRUE(sensor.Activate());
    // The tick count is stored little-endian: 1465 = 0x05b9 gives bytes b9 then 05.
    P().sim->lposc_result[0] = static_cast<uint8_t>(c.ticks & 0xFF);
    P().sim->lposc_result[1] = static_cast<uint8_t>(c.ticks >> 8);
    // Only 2-byte reads fail, and the expected line names I2C errors.
    if (c.readFails) P().failRead = [](size_t n) { return n == 2; };
    // Two measurement attempts. After the second bad one the core gives up and goes on to its
    // prepare state instead of the calibration handler.
    for (int attempt = 0; attempt < 2; ++attempt) {
      ASSERT_TRUE(core->handler == handle_tarn_calibration_state) << attempt;
      ASSERT_TRUE(quillon_hpd_prepare_process(core, sensor.now += 250));
      ASSERT_TRUE(quillon_hpd_process(core, sensor.now += 250)) << P().LogText();
    }
    EXPECT_EQ(core->lposc_status, QUILLON_HPD_LPOSC_GIVEN_UP);
    EXPECT_EQ(P().Logged(c.line), 1u) << P().LogText();
    EXPECT_TRUE(core->handler == handle_prepare_process_state);
    // Little-endian 0x08ed = 2285 and 0x11da = 4570.
    EXPECT_EQ(Hex(P().sim->timer_settings, 4), c.timer) << "100 and 200 ms at 1.3: 2285 and 4570 ticks";
    if (!c.readFails) {
      // The out-of-range frequency is logged on both attempts, and the redo line only between
      // them.
      EXPECT_EQ(P().Logged("] Measured frequency outside of valid range: 17995776"), 2u) << P().LogText();
      EXPECT_EQ(P().Logged("] Redoing the measurement"), 1u);
    }
  }
}

TEST(PresenceCore, TheFilterHoldsBackAnUnchangedPresenceThatMovedLessThanTheMotionThreshold) {
  struct Case {
    uint32_t flags;
    int32_t motion;
    uint8_t reportedPresence, presence;
    uint32_t reportedDistance, distance;
    int32_t before, after;
    bool shown;
  };
  // Per case: filter flag, motion threshold in mm, reported and new presence, reported and new
  // distance, presence state before and after, and whether the new output replaces the report. The
  // last two rows differ only in the state after, 2 versus 1.
  const std::vector<Case> cases = {
      {1, 150, 1, 1, 1000, 1100, 3, 3, false},                                          // moved 100 mm < 150
      {1, 150, 1, 1, 1100, 1000, 3, 3, false}, {1, 150, 1, 1, 1000, 1150, 3, 3, true},  // 150 mm is enough
      {1, 150, 0, 0, 1000, 3000, 2, 2, false},  // no presence: distance does not matter
      {1, 150, 0, 1, 1000, 1000, 2, 3, true},   // presence changed
      {1, 150, 0, 0, 1000, 900, 1, 2, true},    // leaving state 1 always shows
      {1, 150, 0, 0, 1000, 900, 1, 1, false},  {0, 150, 1, 1, 1000, 1001, 3, 3, true},  // no filter
  };
  // One core is reused; quillon_hpd_initialize resets it at the start of each case.
  auto core = std::make_unique<quillon_hpd_context_t>();
  for (const Case& c : cases) {
    quillon_hpd_initialize(core.get());
    core->common_flags = c.flags;
    core->motion_threshold_mm = c.motion;
    // Confidence 80 marks the old report and 90 the new output, so the confidence check tells
    // which one was kept.
    core->reported = {0.0, c.reportedPresence, c.reportedDistance, 80};
    core->output = {0.0, c.presence, c.distance, 90};
    core->presence_state = c.after;
    // The earlier state is passed as an argument; the current one was placed in presence_state
    // above.
    quillon_hpd_report(core.get(), c.before);
    EXPECT_EQ(uint32_t{core->reported.distance_mm}, c.shown ? c.distance : c.reportedDistance)
        << "from " << c.reportedDistance << " to " << c.distance << ", state " << c.before << " -> " << c.after;
    EXPECT_EQ(core->reported.confidence, c.shown ? 90 : 80);
  }
}

TEST(PresenceCore, HostStartedAndAutonomousSweepBytes) {
  struct Case {
    const char* file;
    int sweepMode;
    bool recording;
    int frames;
    std::vector<std::string> sweeps;  // the command-17 writes after calibration, in order
  };
  const std::vector<Case> cases = {
      {"config_v004.bin", 1, true, 2, {"W 11 83", "W 11 83", "W 11 83"}},
      {"config_v004.bin", 1, false, 1, {"W 11 81", "W 11 81"}},
      // Autonomous: 'L' | 0x04 (not quiet) | 0x01 (no process event yet) | 0x02 (recording), then the
      // same without 0x01; an unchanged byte starts nothing.
      {"config_v004.bin", 0, true, 2, {"W 11 4f", "W 11 4e"}},
      {"config_v004.bin", 0, false, 2, {"W 11 4d", "W 11 4c"}},
  };
  for (const Case& c : cases) {
    SimulatedSensor sensor(ReadDataFile(c.file), c.recording);
    // This overrides the mode 1 that the SimulatedSensor constructor set.
    quillon_hpd_set_sweep_mode(sensor.core.get(), c.sweepMode);
    ASSERT_TRUE(sensor.Activate());
    ASSERT_TRUE(sensor.Calibrate());
    // Results are ignored here; only the sweep writes are compared.
    for (int f = 0; f < c.frames; ++f) sensor.Frame();
    std::vector<std::string> sweeps;
    for (const std::string& w : P().Writes())
      if (w.rfind("W 11 ", 0) == 0) sweeps.push_back(w.substr(0, 7));
    EXPECT_EQ(sweeps, c.sweeps) << c.file << " mode " << c.sweepMode;
  }
  // In state 2 with neither presence state supported: quiet, 'L' | 0x10 | 0x02.
  SimulatedSensor sensor(ReadDataFile("config_quiet.bin"));
  ASSERT_TRUE(sensor.Activate());
  ASSERT_TRUE(sensor.Calibrate());
  for (int f = 0; f < 6; ++f) ASSERT_TRUE(sensor.Frame());
  ASSERT_EQ(sensor.core->presence_state, 2);
  EXPECT_TRUE(trevi_sm_quiet(sensor.core.get()));
  quillon_hpd_set_sweep_mode(sensor.core.get(), 0);
  ASSERT_TRUE(sensor.Frame());
  // In state 2, switching to autonomous mode makes the next frame write a new sweep byte.
  EXPECT_EQ(P().Writes().back().substr(0, 7), "W 11 5e");
}

TEST(PresenceCore, AFailedActivationLeavesTheCoreInactiveSoThatTheNextOneStartsAgain) {
  SimulatedSensor sensor(ReadDataFile("config_v004.bin"));
  // Every write fails, so booting, reading the sample id and enabling each fail and log their own
  // line.
  P().failWrite = [](const Bytes&) { return true; };
  EXPECT_FALSE(sensor.Activate());
  for (const char* line : {"] Tarn init failed", "] tarndriver_get_sample_id failed", "] Enabling failed"})
    EXPECT_EQ(P().Logged(line), 1u) << line;
  EXPECT_FALSE(sensor.core->active);
  // The enable line is driven low as the last transfer of the failed activation.
  EXPECT_EQ(P().events.back(), "G 0 0") << "the sensor is switched off again";
  // An inactive core refuses events.
  EXPECT_FALSE(quillon_hpd_prepare_process(sensor.core.get(), 0));
  P().failWrite = nullptr;
  // Activating again after a failure starts from scratch and succeeds once writes work.
  EXPECT_TRUE(sensor.Activate()) << P().LogText();

  // An empty blob lets construction go ahead, but activation fails when calibration data is
  // extracted.
  SimulatedSensor unconfigured(Bytes{});
  EXPECT_FALSE(unconfigured.Activate());
  EXPECT_EQ(P().Logged("] extract_calibration_data failed"), 1u);
}

TEST(PresenceCore, DeactivationEmptiesTheRingAndSwitchesTheSensorOff) {
  SimulatedSensor sensor(ReadDataFile("config_v004.bin"));
  ASSERT_TRUE(sensor.Activate());
  ASSERT_TRUE(sensor.Calibrate());
  ASSERT_TRUE(sensor.Frame());
  EXPECT_TRUE(quillon_hpd_deactivate(sensor.core.get()));
  EXPECT_TRUE(sensor.Take().empty());
  EXPECT_EQ(P().events.back(), "G 0 0");
  // Deactivation puts the motion threshold back to its unset marker.
  EXPECT_EQ(sensor.core->motion_threshold_mm, QUILLON_HPD_MOTION_THRESHOLD_UNSET);
  EXPECT_TRUE(quillon_hpd_deactivate(sensor.core.get())) << "again: nothing to do";
  // After deactivation the frame period reads 250 ms.
  EXPECT_EQ(quillon_hpd_get_frame_period(sensor.core.get()), 250u);
}

TEST(PresenceCore, ErrorCounterCountsErrorsUpAndGoodUpdatesDownByTwo) {
  struct Case {
    std::string updates;  // E error, G good
    int count;
    bool fatal;  // of the last update
  };
  // Traces: "EEEG" counts 3 - 2 = 1 and "EEEEGEE" goes 4, 2, 4. In "EGEGEGEG" each 1 - 2 stops at
  // 0, and the fifth E in "EEEEE" is fatal.
  const std::vector<Case> cases = {{"EEEE", 4, false}, {"EEEEE", 0, true},     {"EEEG", 1, false},
                                   {"EEG", 0, false},  {"EGEGEGEG", 0, false}, {"EEEEGEE", 4, false}};
  for (const Case& c : cases) {
    // From the cases below, the middle field is the count and the last the limit. The wrap case
    // shows the first field holds the previous frame counter.
    quillon_hpd_error_counter_t counter{0, 0, 5};
    bool fatal = false;
    for (char u : c.updates) {
      fatal = error_counter_update(&counter, u == 'E');
      // The counter is reset after a fatal update, which is why "EEEEE" ends at 0.
      if (fatal) error_counter_reset(&counter);
    }
    EXPECT_EQ(counter.count, c.count) << c.updates;
    EXPECT_EQ(fatal, c.fatal) << c.updates;
  }
  quillon_hpd_error_counter_t at_limit{0, 5, 5};
  EXPECT_TRUE(error_counter_update(&at_limit, false)) << "a counter at its limit is fatal at once";
  quillon_hpd_error_counter_t wrap{0xFFFF, 0, 5};
  // A previous counter of 65535 followed by 0 is treated as consecutive: no error, and the count
  // stays 0.
  EXPECT_FALSE(framecounter_check(&wrap, false, 0)) << "65535 -> 0 is the next frame";
  EXPECT_EQ(wrap.count, 0);
}

TEST(PresenceCore, LogLinesCarryFunctionAndLineAndAreCutAt126Characters) {
  auto core = std::make_unique<quillon_hpd_context_t>();
  quillon_hpd_initialize(core.get());
  P().Reset(Backend::Recording);
  // 300 characters of payload, far past the cut.
  quillon_hpd_log(core.get(), 2, "some_function", 77, "%s", std::string(300, 'x').c_str());
  ASSERT_EQ(P().logs.size(), 1u);
  EXPECT_EQ(P().logs[0].first, 2u);
  // "[QUILLON_HPD some_function:77] " is 31 characters, so 95 x's remain in a 126-character line.
  EXPECT_EQ(P().logs[0].second, "[QUILLON_HPD some_function:77] " + std::string(126 - 31, 'x'));
}

TEST(PresenceCore, AnEmbeddedConfigurationIsCheckedAtInitialisation) {
  auto core = std::make_unique<quillon_hpd_context_t>();
  auto slot = std::make_unique<quillon_hpd_embedded_slot_t>();
  P().Reset(Backend::Recording);
  // With no embedded slot, initialisation succeeds and logs nothing.
  EXPECT_TRUE(quillon_hpd_initialize(core.get())) << "this library embeds none";
  EXPECT_TRUE(P().logs.empty());
  const Bytes good = ReadDataFile("config_ten_thresholds.bin");  // fits the 1,276-byte slot
  Bytes bad = good;
  // Bytes 4 to 7 hold the version, so this turns "v004" into "v003", which the compatibility check
  // refuses.
  bad[7] = '3';
  struct Case {
    const Bytes* blob;
    bool ok;
  };
  for (const Case& c : {Case{&good, true}, Case{&bad, false}}) {
    P().logs.clear();
    // The slot is zeroed between cases so no bytes from the earlier blob linger past the new
    // length.
    std::memset(slot.get(), 0, sizeof *slot);
    slot->length = static_cast<uint16_t>(c.blob->size());
    std::memcpy(slot->data, c.blob->data(), c.blob->size());
    EXPECT_EQ(quillon_hpd_initialize_with_slot(core.get(), slot.get()), c.ok);
    // The "found" line is logged in both cases; only the bad blob adds the invalid line.
    EXPECT_EQ(P().Logged("] Found embedded calibration data."), 1u);
    EXPECT_EQ(P().Logged("] The configuration data is invalid"), c.ok ? 0u : 1u);
  }
}

}  // namespace

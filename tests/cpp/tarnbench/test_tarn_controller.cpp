// The controller protocol as bytes on the wire (a recording platform layer) and the firmware upload
// through TarnSim: continuation of large offsets, 26-byte blocks, read modes, the register
// read-modify-write, tick conversion, wake retries, and an upload whose read-back differs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TarnBenchTestPlatform.hpp"
#include "controller_firmware.h"
#include "tarn_controller.h"

namespace {

using namespace TarnBenchTest;
using Events = std::vector<std::string>;

// Each test gets a fresh core, and the shared platform from ThePlatform() is reset to the
// recording backend so that events, replies and failure hooks from an earlier test do not carry
// over. Recorded events read as "W" plus the written bytes in hex, "R" plus a read length, "S"
// plus a sleep in milliseconds and "G" plus two numbers.
class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    quillon_hpd_initialize(core.get());
    ThePlatform().Reset(Backend::Recording);
  }
  Platform& platform = ThePlatform();
  std::unique_ptr<quillon_hpd_context_t> core = std::make_unique<quillon_hpd_context_t>();
};

// The controller functions return false on success and true on failure, and every EXPECT_FALSE and
// EXPECT_TRUE below reads that way.
TEST_F(Controller, SelectSendsOffsetsAbove255AsContinuations) {
  struct Case {
    uint16_t offset;
    Events writes;
  };
  // An offset up to 255 goes out in one select write that begins with the area number passed (12,
  // 0x0c). A larger offset first sends 255 and then command 0x13 continuations of at most 255
  // each: 300 = 255 + 45 (0x2d), and 600 = 255 + 255 + 90 (0x5a).
  const std::vector<Case> cases = {
      {0, {"W 0c 00"}}, {255, {"W 0c ff"}}, {300, {"W 0c ff", "W 13 2d"}}, {600, {"W 0c ff", "W 13 ff", "W 13 5a"}}};
  for (const Case& c : cases) {
    platform.events.clear();
    EXPECT_FALSE(controller_select(core.get(), 12, c.offset));
    EXPECT_EQ(platform.events, c.writes) << c.offset;
  }
  platform.events.clear();
  // Only writes whose first byte is 19 (0x13) fail. The opening write of 255 still succeeds, so
  // the failure can come only from the continuation.
  platform.failWrite = [](const Bytes& write) { return write[0] == 19; };
  EXPECT_TRUE(controller_select(core.get(), 12, 300)) << "a failed continuation fails the selection";
}

TEST_F(Controller, BlockWritesAreCommands2OfAtMost26BytesEachFollowedBy1msSleep) {
  // 27 bytes force a second block. The first command 2 write carries its length 26 (0x1a) and then
  // 26 bytes. The second carries length 1 and the last byte, 0xA0 + 26 = 0xba. Each block is
  // followed by a 1 ms sleep.
  std::vector<uint8_t> bytes(27);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_FALSE(controller_write_block(core.get(), bytes.data(), bytes.size()));
  ASSERT_EQ(platform.events.size(), 4u);
  EXPECT_EQ(platform.events[0], "W 02 1a " + Hex(bytes.data(), 26));
  EXPECT_EQ(platform.events[1], "S 1");
  EXPECT_EQ(platform.events[2], "W 02 01 ba");
  EXPECT_EQ(platform.events[3], "S 1");

  platform.events.clear();
  EXPECT_FALSE(controller_write_block(core.get(), bytes.data(), 0)) << "nothing to send is a success";
  EXPECT_TRUE(platform.events.empty());

  platform.failWrite = [](const Bytes&) { return true; };
  EXPECT_TRUE(controller_write_block(core.get(), bytes.data(), bytes.size()));
  EXPECT_EQ(platform.Writes().size(), 1u) << "stops at the first failed block";
}

TEST_F(Controller, UpdateRegisterWritesTheShiftedValueIntoTheMaskAndKeepsTheOtherBits) {
  struct Case {
    uint8_t old, mask, value, written;
  };
  // In these cases the shift is the position of the mask's lowest set bit. Mask 0x70 shifts by 4,
  // so 3 becomes 0x30 and (0x8F & ~0x70) | 0x30 = 0xBF. Mask 0x38 shifts by 3, so 6 becomes 0x30
  // and (0xFF & ~0x38) | 0x30 = 0xF7.
  const std::vector<Case> cases = {
      {0x8F, 0x70, 3, 0xBF},                            // bits 4-6 become 011, the others stay
      {0x00, 0x70, 3, 0x30},    {0xFF, 0x38, 6, 0xF7},  // register 109: bits 3-5
      {0x8F, 0x70, 0x0F, 0xFF},                         // the shifted value is not masked: it reaches bit 7
      {0x81, 0x00, 5, 0x85},                            // no mask: shift 0, every old bit kept
  };
  for (const Case& c : cases) {
    platform.events.clear();
    // One reply byte serves the single read of the register's current value.
    platform.replies = {{c.old}};
    EXPECT_FALSE(controller_update_register(core.get(), 101, c.mask, c.value));
    char written[8];
    std::snprintf(written, sizeof written, "%02x", c.written);
    // The pointer command 1 sends 0x80 and then 101 (0x65), one byte is read, and the new value
    // goes out as a one-byte block with the usual 1 ms sleep.
    EXPECT_EQ(platform.events, (Events{"W 01 80 65", "R 1", std::string("W 02 01 ") + written, "S 1"}))
        << "mask " << int(c.mask) << " value " << int(c.value);
  }
}

TEST_F(Controller, ReadFrameSelectsTheStartOfEachModeAndReadsItsLength) {
  struct Case {
    uint8_t mode, first;
    Events events;  // empty: nothing on the wire
    bool fails;
  };
  // The cases show the mode bits: 1 is channel 1 (bytes 0-71, 4 per bin), 2 is channel 2 (72-143),
  // 4 is the counter (144-145) and 8 is the detection (146-151). A read starts at the first part
  // asked for and runs to the end of the last. Mode 6 from bin 2 starts at 72 + 2 * 4 = 80 (0x50)
  // and reads 146 - 80 = 66 bytes. Mode 1 from bin 3 starts at 12 and reads up to 72.
  const std::vector<Case> cases = {
      {15, 0, {"W 0c 00", "R 152"}, false},  // everything
      {12, 0, {"W 0c 90", "R 8"}, false},    // counter and detection from 144
      {6, 2, {"W 0c 50", "R 66"}, false},    // channel 2 from bin 2, and the counter
      {6, 0, {"W 0c 48", "R 74"}, false},
      {8, 0, {"W 0c 92", "R 6"}, false},  // detection alone from 146
      {4, 0, {"W 0c 90", "R 2"}, false},
      {1, 3, {"W 0c 0c", "R 60"}, false},  // channel 1 from bin 3
      {0, 0, {}, false},                   // nothing asked, nothing read
      {3, 1, {}, true},                    // both channels need bin 0
      {6, 18, {}, true},                   // no bin 18
  };
  for (const Case& c : cases) {
    platform.events.clear();
    // One 152-byte reply of 0x77 covers the longest read, so the frame bytes that received data
    // show directly. The 0x11 fill shows that the rest was cleared.
    platform.replies = {Bytes(152, 0x77)};
    uint8_t frame[152];
    std::memset(frame, 0x11, sizeof frame);
    EXPECT_EQ(controller_read_frame(core.get(), frame, c.mode, c.first), c.fails) << int(c.mode);
    EXPECT_EQ(platform.events, c.events) << "mode " << int(c.mode) << " first bin " << int(c.first);
    if (c.events.empty()) continue;
    // The bytes land at their own offset; the rest of the buffer is cleared.
    const size_t start = std::stoul(c.events[0].substr(5), nullptr, 16);
    const size_t length = std::stoul(c.events[1].substr(2));
    for (size_t i = 0; i < 152; ++i)
      ASSERT_EQ(frame[i], (i >= start && i < start + length) ? 0x77 : 0x00) << "mode " << int(c.mode) << " byte " << i;
  }
  platform.events.clear();
  platform.failRead = [](size_t) { return true; };
  uint8_t frame[152];
  std::memset(frame, 0x11, sizeof frame);
  EXPECT_TRUE(controller_read_frame(core.get(), frame, 15, 0));
  EXPECT_EQ(std::vector<uint8_t>(frame, frame + 152), std::vector<uint8_t>(152, 0)) << "a failed read leaves zeros";
}

TEST_F(Controller, WakeTriesFiveTimesSleeping5msAfterEachFailure) {
  // With every write failing, the wake command 0x12 is tried five times with a 5 ms sleep after
  // each try.
  platform.failWrite = [](const Bytes&) { return true; };
  EXPECT_TRUE(controller_wake(core.get()));
  EXPECT_EQ(platform.events, (Events{"W 12", "S 5", "W 12", "S 5", "W 12", "S 5", "W 12", "S 5", "W 12", "S 5"}));

  platform.events.clear();
  int writes = 0;
  // The first two wake writes fail and the third succeeds, so the retries stop there with no sleep
  // after the success.
  platform.failWrite = [&](const Bytes&) { return ++writes < 3; };
  EXPECT_FALSE(controller_wake(core.get()));
  EXPECT_EQ(platform.events, (Events{"W 12", "S 5", "W 12", "S 5", "W 12"}));
}

TEST_F(Controller, DurationsBecomeTicksOfTheMeasuredTimer) {
  // A start-sweep write is command 0x11, then the mode byte, then the tick count low byte first:
  // 4306 is 0x10d2 and 5712 is 0x1650. A factor of 0 scales the count to 0.
  core->timer_factor = 1.0f;
  EXPECT_FALSE(controller_start_sweep(core.get(), 0x83, 245));  // 4306.6 ticks, truncated
  core->timer_factor = 1.3f;
  EXPECT_FALSE(controller_start_sweep(core.get(), 0x81, 250));  // 5712.8
  core->timer_factor = 0.0f;
  EXPECT_FALSE(controller_start_sweep(core.get(), 0x81, 250));
  EXPECT_EQ(platform.Writes(), (Events{"W 11 83 d2 10", "W 11 81 50 16", "W 11 81 00 00"}));
  // The truncating conversion caps at the 16-bit maximum 65535, and the rounding one clamps a
  // negative duration to 0.
  EXPECT_EQ(controller_ticks_truncated(1e9, 1.0), 65535) << "saturates";
  EXPECT_EQ(controller_ticks_rounded(-5, 1.0), 0);

  // Timer settings: the two periods of the configuration (invariant bytes 9 and 14), rounded, with
  // the factor 1.3 once the calibration gave up.
  core->settings.invariant[9] = 100;
  core->settings.invariant[14] = 200;
  struct Case {
    uint8_t status;
    float factor;
    std::string bytes;
  };
  // With DONE the stored factor applies: 100 and 200 become 1758 (0x06de) and 3516 (0x0dbc). With
  // GIVEN_UP the stored 0.5 is ignored and 1.3 is used instead, giving 2285 (0x08ed) and 4570
  // (0x11da). Each pair follows command 15's select of offset 0 as one 4-byte block.
  for (const Case& c : {Case{QUILLON_HPD_LPOSC_DONE, 1.0f, "W 02 04 de 06 bc 0d"},         // 1758, 3516
                        Case{QUILLON_HPD_LPOSC_GIVEN_UP, 0.5f, "W 02 04 ed 08 da 11"}}) {  // 2285, 4570
    platform.events.clear();
    core->lposc_status = c.status;
    core->timer_factor = c.factor;
    EXPECT_FALSE(controller_set_timer_settings(core.get()));
    EXPECT_EQ(platform.Writes(), (Events{"W 0f 00", c.bytes}));
  }
}

TEST_F(Controller, ParameterAreaWritesGoToTheirOffsets) {
  const uint16_t thresholds[18] = {0x0102, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0B0};
  // Each parameter is a command 0x0e select of its offset followed by a one-byte block. The mn
  // params 3 and 8 go to 59 and 58, the zone bins to 56 and the rf mode to 57. The state instead
  // uses command 0x0b with offset 0. The 18 thresholds go from offset 20 as 36 bytes, low byte
  // first, so 0x0102 starts as "02 01" and 0xA0B0 ends as "b0 a0".
  EXPECT_FALSE(controller_set_mn_params(core.get(), 3, 8));
  EXPECT_FALSE(controller_set_zone_bins(core.get(), 9));
  EXPECT_FALSE(controller_set_rf_mode(core.get(), 1));
  EXPECT_FALSE(controller_set_state(core.get(), 4));
  EXPECT_FALSE(controller_set_thresholds(core.get(), thresholds));
  const Events writes = platform.Writes();
  const Events expected = {"W 0e 3b", "W 02 01 03", "W 0e 3a", "W 02 01 08", "W 0e 38", "W 02 01 09",
                           "W 0e 39", "W 02 01 01", "W 0b 00", "W 02 01 04", "W 0e 14"};
  ASSERT_EQ(writes.size(), expected.size() + 2) << "36 threshold bytes: a block of 26 and one of 10";
  EXPECT_EQ(Events(writes.begin(), writes.begin() + expected.size()), expected);
  EXPECT_EQ(writes[expected.size()].substr(0, 17), "W 02 1a 02 01 00 ");
  EXPECT_EQ(writes.back().substr(writes.back().size() - 5), "b0 a0");
}

TEST_F(Controller, StatusCarriesTheRunningFlagAndAThreeByteSampleId) {
  // A first reply byte of 0xE1 sets running. Bytes 1 to 3 give the id low byte first (0xEF, 0xCD,
  // 0xAB gives 0xABCDEF). The fifth byte belongs to neither.
  platform.replies = {{0xE1, 0xEF, 0xCD, 0xAB, 0x99}};
  bool running = false;
  uint32_t id = 0;
  EXPECT_FALSE(controller_read_status(core.get(), &running, &id));
  EXPECT_TRUE(running);
  EXPECT_EQ(id, 0xABCDEFu);
  EXPECT_EQ(platform.events, (Events{"W 0a 00", "R 5"}));
}

// Replaces the Controller setup without calling it. The platform is reset to the simulator backend
// bound to this core, and the simulated controller is given sample id 0x123456 to report after the
// upload.
class Upload : public Controller {
 protected:
  void SetUp() override {
    quillon_hpd_initialize(core.get());
    platform.Reset(Backend::Simulator, core.get());
    TarnSim_set_sample_id(platform.sim.get(), 0x123456);
  }
};

TEST_F(Upload, BootsThroughTheSimulatorWithABlockUploadAndATenByteVerify) {
  uint32_t id = 0;
  ASSERT_EQ(UploadControllerFirmware(core.get(), true, true, &id), 0);
  EXPECT_EQ(id, 0x123456u);
  EXPECT_EQ(core->firmware_state, QUILLON_HPD_FIRMWARE_RUNNING);
  const Events start(platform.events.begin(), platform.events.begin() + 9);
  // Before the upload come two "G" events, each followed by a 1 ms sleep. Then the boot probe
  // writes 0x27 at pointer 0x0e65 and reads that byte back.
  EXPECT_EQ(start, (Events{"G 0 0", "S 1", "G 0 1", "S 1", "W 01 0e 65", "W 02 01 27", "S 1", "W 01 0e 65", "R 1"}));
  EXPECT_EQ(0, std::memcmp(platform.sim->image, tarn_controller_firmware, TARN_CONTROLLER_FIRMWARE_BYTES));
  // The 3603 image bytes go out as 138 full blocks plus one of 15 (138 * 26 + 15). They are
  // verified by 360 reads of 10 bytes plus one of 3, and each "R 10" counts as one verify read.
  size_t blocks = 0, verifies = 0;
  for (const std::string& e : platform.events) {
    blocks += e.rfind("W 02 1a", 0) == 0;
    verifies += e == "R 10";
  }
  EXPECT_EQ(blocks, 138u) << "3,603 bytes: 138 blocks of 26 and one of 15";
  EXPECT_EQ(verifies, 360u) << "and one read of 3 at the end";
  const Events end(platform.events.end() - 5, platform.events.end());
  // After the last verify read, command 3 starts the firmware, a 1 ms sleep follows, and a status
  // read yields the sample id.
  EXPECT_EQ(end, (Events{"R 3", "W 03 00", "S 1", "W 0a 00", "R 5"}));
}

TEST_F(Upload, AReadBackWithOneChangedByteFailsBeforeTheStartCommand) {
  int verifyReads = 0;
  // Flips bit 0 of byte 7 in the 200th ten-byte read only. The counter then shows that no later
  // verify read happens.
  platform.alterRead = [&](uint8_t* data, size_t length) {
    if (length == 10 && ++verifyReads == 200) data[7] ^= 0x01;
  };
  uint32_t id = 0;
  EXPECT_NE(UploadControllerFirmware(core.get(), true, true, &id), 0);
  EXPECT_EQ(verifyReads, 200) << "stops at the differing read";
  for (const std::string& e : platform.events) EXPECT_NE(e, "W 03 00");
  EXPECT_EQ(core->firmware_state, QUILLON_HPD_FIRMWARE_OFF);
}

TEST_F(Upload, AWrongBootProbeOrARunningFirmwareSkipsTheUpload) {
  // On the recording backend, a probe reply of 0x26 differs from the 0x27 written, and the upload
  // ends right after that read.
  platform.Reset(Backend::Recording);
  platform.replies = {{0x26}};
  uint32_t id = 0;
  EXPECT_NE(UploadControllerFirmware(core.get(), false, false, &id), 0);
  EXPECT_EQ(platform.events.back(), "R 1") << "nothing after the probe";

  platform.Reset(Backend::Recording);
  // A matching probe followed by a status whose first byte is 0xE1 means firmware already runs. No
  // blocks are written, two status reads follow, and the id comes from the second.
  platform.replies = {{0x27}, {0xE1, 1, 2, 3, 0}, {0xE1, 4, 5, 6, 0}};
  EXPECT_EQ(UploadControllerFirmware(core.get(), false, false, &id), 0);
  EXPECT_EQ(id, 0x060504u) << "the second status read gives the id";
  EXPECT_EQ(platform.Writes(), (Events{"W 01 0e 65", "W 02 01 27", "W 01 0e 65", "W 0a 00", "W 0a 00"}));
  EXPECT_EQ(core->firmware_state, QUILLON_HPD_FIRMWARE_RUNNING);
}

TEST(ControllerFirmware, ThisBuildCarriesAMarkedPlaceholderOfTheImageLength) {
  // Skipped unless the image is the placeholder. Otherwise the first 19 bytes carry the marker,
  // and the size matches the 3603 bytes the upload counts above.
  if (!tarn_controller_firmware_is_placeholder()) GTEST_SKIP() << "built with the maker's image";
  const std::string head(reinterpret_cast<const char*>(tarn_controller_firmware), 19);
  EXPECT_EQ(head, "CORVANE PLACEHOLDER");
  EXPECT_EQ(sizeof tarn_controller_firmware, 3603u);
}

}  // namespace

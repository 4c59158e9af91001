// TarnSim, the controller simulated at its command protocol: the status block, an upload echoed
// back, the interrupt, the sweep's channel order, recording bit and peak search, and every read,
// write and command bounded by the image, its areas and the injected frames.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TarnBenchTestPlatform.hpp"
#include "tarn_controller.h"
#include "tarnsim.h"

namespace {

using TarnBenchTest::Bytes;
using TarnBenchTest::Hex;

// Each test gets a fresh core and simulator, initialized against that core and enabled, before any
// command is sent.
class Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    quillon_hpd_initialize(core.get());
    TarnSim_init(sim.get(), core.get());
    TarnSim_set_enabled(sim.get(), 1);
  }
  // Returns whether the simulator accepted the command. False stands for a refused or out-of-range
  // request.
  bool Write(uint8_t command, const Bytes& payload) {
    return TarnSim_reg_write(sim.get(), command, payload.data(), payload.size());
  }
  // n bytes read, or "failed".
  std::string Read(size_t n, uint8_t reg = 0) {
    Bytes out(n);
    if (!TarnSim_reg_read(sim.get(), reg, out.data(), n)) return "failed";
    return Hex(out.data(), n);
  }
  // The frame layout used below: channel 1 from 0, channel 2 from 72, the frame index at 144 and
  // the detection bytes at 146.
  const uint8_t* FrameArea() const { return sim->image + TARNSIM_FRAME_ADDRESS; }

  std::unique_ptr<quillon_hpd_context_t> core = std::make_unique<quillon_hpd_context_t>();
  std::unique_ptr<tarnsim_t> sim = std::make_unique<tarnsim_t>();
};

TEST_F(Sim, StartsWithItsIdentificationBytesAndReportsNoRunningFirmware) {
  EXPECT_EQ(Hex(sim->image + 0xF000, 4), "e1 1d 70 01");
  EXPECT_EQ(sim->image[0xF100], 'f');
  TarnSim_set_sample_id(sim.get(), 0xABCDEF);
  // The status read gives 0 in its first byte (no running firmware), then the sample id low byte
  // first, and a fifth byte of 0. The identification command reads back 0x66, the 'f' stored at
  // 0xF100.
  ASSERT_TRUE(Write(TARN_CMD_STATUS, {0}));
  EXPECT_EQ(Read(4), "00 ef cd ab");
  EXPECT_EQ(Read(5), "00 ef cd ab 00");
  ASSERT_TRUE(Write(TARN_CMD_IDENTIFICATION, {0}));
  EXPECT_EQ(Read(1), "66");
}

TEST_F(Sim, AnUploadReadsBackIdenticalThroughCommands1And2) {
  Bytes image(60);
  // The pattern i * 37 + 5 (mod 256) differs between neighbouring bytes, so a shifted or repeated
  // block would show. The blocks are 26, 26 and 8 bytes, each preceded by its length.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 37 + 5);
  ASSERT_TRUE(Write(TARN_CMD_POINTER, {0x12, 0x00}));
  for (size_t at = 0; at < image.size(); at += 26) {
    const size_t n = std::min<size_t>(26, image.size() - at);
    Bytes payload{static_cast<uint8_t>(n)};
    payload.insert(payload.end(), image.begin() + at, image.begin() + at + n);
    ASSERT_TRUE(Write(TARN_CMD_WRITE, payload));
  }
  EXPECT_EQ(sim->pointer, 0x1200 + 60) << "each block advances the pointer";
  ASSERT_TRUE(Write(TARN_CMD_POINTER, {0x12, 0x00}));
  EXPECT_EQ(Read(60), Hex(image.data(), 60));
  EXPECT_EQ(Read(10, 50), Hex(image.data() + 50, 10)) << "the register byte offsets the pointer";
  EXPECT_EQ(sim->pointer, 0x1200) << "reads leave the pointer";
}

TEST_F(Sim, Command16RaisesTheInterruptCommand12ClearsItAnd16With0ReadsTheTickCount) {
  EXPECT_TRUE(Write(TARN_CMD_LPOSC, {1}));
  EXPECT_TRUE(TarnSim_is_interrupt_asserted(sim.get()));
  EXPECT_TRUE(Write(TARN_CMD_FRAME, {0}));
  EXPECT_FALSE(TarnSim_is_interrupt_asserted(sim.get()));
  EXPECT_TRUE(Write(TARN_CMD_LPOSC, {0}));
  // The tick count comes back low byte first: "00 09" is 0x0900 = 2304.
  EXPECT_EQ(Read(2), "00 09") << "2304";
  EXPECT_TRUE(Write(TARN_CMD_LPOSC, {2}));
  EXPECT_FALSE(TarnSim_is_interrupt_asserted(sim.get())) << "2 measures without the interrupt";
}

// Records whose block A (offset 28) holds I = 100 + k, Q = -k and block B (offset 172) I = 200 + k,
// Q = 1000 + k, plus f * 1000 on I.
Bytes Records(int count) {
  Bytes data(320u * count, 0x5A);
  for (int f = 0; f < count; ++f) {
    for (int k = 0; k < 18; ++k) {
      const int16_t words[4] = {static_cast<int16_t>(100 + k + 1000 * f), static_cast<int16_t>(-k),
                                static_cast<int16_t>(200 + k + 1000 * f), static_cast<int16_t>(1000 + k)};
      std::memcpy(&data[320u * f + 28 + 8 * k], &words[0], 4);
      std::memcpy(&data[320u * f + 172 + 8 * k], &words[2], 4);
    }
  }
  return data;
}

TEST_F(Sim, ASweepWritesChannel2AlwaysChannel1OnlyWhileRecordingInTheOrderOfThePresenceState) {
  const Bytes data = Records(3);
  TarnSim_set_data(sim.get(), data.data(), static_cast<uint32_t>(data.size()));
  std::memset(sim->image + TARNSIM_FRAME_ADDRESS, 0x3C, 72);

  // Mode 0x81 lacks the 0x02 bit that 0x83 has, and that bit alone decides whether channel 1 is
  // written.
  ASSERT_TRUE(Write(TARN_CMD_SWEEP, {0x81, 0, 0}));  // not recording
  EXPECT_EQ(Bytes(FrameArea(), FrameArea() + 72), Bytes(72, 0x3C)) << "channel 1 untouched";
  // The frame packs 4 bytes per bin, so bin 0 comes from record offset 172 and bin 1 from 180.
  EXPECT_EQ(Hex(FrameArea() + 72, 8), Hex(&data[172], 4) + " " + Hex(&data[180], 4)) << "channel 2 = block B";
  EXPECT_EQ(Hex(FrameArea() + 144, 2), "01 00") << "the frame index after the sweep";

  ASSERT_TRUE(Write(TARN_CMD_SWEEP, {0x83, 0, 0}));  // recording: record 1
  EXPECT_EQ(Hex(FrameArea(), 4), Hex(&data[320 + 28], 4)) << "channel 1 = block A";
  EXPECT_EQ(Hex(FrameArea() + 72, 4), Hex(&data[320 + 172], 4));

  // State 2 (command 11) exchanges the blocks.
  ASSERT_TRUE(Write(TARN_CMD_STATE, {0}));
  // Command 11 selects the state byte at offset 0, and the one-byte block {1, 2} writes 2 there.
  // The next sweep reads record 2 (offset 640), and the frame index reaches 3.
  ASSERT_TRUE(Write(TARN_CMD_WRITE, {1, 2}));
  EXPECT_EQ(sim->detector.state, 2);
  ASSERT_TRUE(Write(TARN_CMD_SWEEP, {0x83, 0, 0}));
  EXPECT_EQ(Hex(FrameArea(), 4), Hex(&data[640 + 172], 4));
  EXPECT_EQ(Hex(FrameArea() + 72, 4), Hex(&data[640 + 28], 4));
  EXPECT_EQ(Hex(FrameArea() + 144, 2), "03 00");
  EXPECT_FALSE(Write(TARN_CMD_SWEEP, {0x83, 0, 0})) << "no fourth record";
}

TEST_F(Sim, TheSweepsPeakSearchReportsTheFirstPeakAboveThresholdInTheZone) {
  // An identity phase correction (reference bin 0 = (1000, 0), gain 1000) and a clutter estimate
  // that stays 0: the power of bin k is I^2 + Q^2 of the input.
  TreviDetectorConfig& config = core->settings.detector;
  config.referenceBin = 0;
  config.referenceAmplitude = 1000;
  config.firstZoneBin = 1;
  config.zoneBins = 17;
  for (auto& shift : config.clutterShift) shift = 8;
  for (auto& t : config.thresholds[0][1]) t = 1000;  // state 2, class 1: what the controller gets
  // The detector starts zeroed before its config pointer and state are set, so nothing from an
  // earlier setup enters the search.
  std::memset(&core->detector, 0, sizeof core->detector);
  core->detector.config = &config;
  core->detector.state = 2;

  struct Case {
    std::vector<std::pair<int, int16_t>> bins;  // bin, I
    std::string detection;                      // bytes 146-151
  };
  // 50^2 = 2500 = 0x09c4 is over the threshold of 1000 and above its neighbours 1600 and 900, so
  // bin 6 is reported. 35^2 = 1225 = 0x04c9 sits at bin 17, the zone's last (first bin 1, 17
  // bins). 32^2 = 1024 = 0x0400 beats bin 4's 400 and comes before the later peak. 30^2 = 900
  // stays under 1000. The bytes are a flag, the bin, then the power low byte first.
  const std::vector<Case> cases = {
      {{{5, 40}, {6, 50}, {7, 30}}, "01 06 c4 09 00 00"},            // peak at 6: 2500
      {{{15, 33}, {16, 34}, {17, 35}}, "01 11 c9 04 00 00"},         // still rising at the end: 35^2
      {{{3, 32}, {4, 20}, {9, 45}, {10, 40}}, "01 03 00 04 00 00"},  // the first peak wins
      {{{5, 32}}, "01 05 00 04 00 00"},                              // one bin above, then below
      {{{5, 30}}, "00 00 00 00 00 00"},  // below; bin 0 (the reference, 10^6) lies outside the zone
  };
  // Bins not listed stay (0, 0), so only the listed bins and the reference carry power. There is
  // one record per case, and successive sweeps read them in order.
  Bytes data(320u * cases.size(), 0);
  for (size_t f = 0; f < cases.size(); ++f) {
    const int16_t reference[2] = {1000, 0};
    std::memcpy(&data[320 * f + 28], reference, 4);  // state 2: channel 2 comes from block A
    for (const auto& [bin, i] : cases[f].bins) {
      const int16_t word[2] = {i, 0};
      std::memcpy(&data[320 * f + 28 + 8 * bin], word, 4);
    }
  }
  TarnSim_set_data(sim.get(), data.data(), static_cast<uint32_t>(data.size()));
  for (size_t f = 0; f < cases.size(); ++f) {
    ASSERT_TRUE(Write(TARN_CMD_SWEEP, {0x81, 0, 0}));
    EXPECT_EQ(Hex(FrameArea() + 146, 6), cases[f].detection) << "frame " << f;
  }
}

TEST_F(Sim, EveryReadWriteAndCommandStaysInsideTheImageItsAreasAndTheInjectedFrames) {
  const Bytes one = Records(1);
  TarnSim_set_data(sim.get(), one.data(), static_cast<uint32_t>(one.size()));
  struct Step {
    uint8_t command;  // 0xFF: a read of n bytes with register byte `reg`
    Bytes payload;
    size_t n;
    uint8_t reg;
    bool ok;
  };
  // 0xFF marks a read step, since no step uses command 255.
  const uint8_t READ = 0xFF;
  // Pointer 0xFFF0 leaves 16 bytes to the image end, so reading 17 fails and a register offset of
  // 0x10 starts past it. Pointer 0xFF00 advanced by 255 reaches 0xFFFF, and one more is refused.
  // Readable sizes: status block 5, frame area 152 (146 plus 6), timer area 4, tick count 2. The
  // parameter area accepts offset 60 but takes no write there. One injected record allows one
  // sweep.
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"image end",
       {{1, {0xFF, 0xF0}, 0, 0, true},
        {READ, {}, 16, 0, true},
        {READ, {}, 17, 0, false},
        {READ, {}, 1, 0x10, false},
        {READ, {}, 1, 0x0F, true}}},
      {"write past the image",
       {{1, {0xFF, 0xF0}, 0, 0, true}, {2, Bytes(18, 1), 0, 0, false}, {2, Bytes(17, 1), 0, 0, true}}},
      {"pointer advance", {{1, {0xFF, 0x00}, 0, 0, true}, {19, {0xFF}, 0, 0, true}, {19, {1}, 0, 0, false}}},
      {"status block",
       {{10, {0}, 0, 0, true}, {READ, {}, 6, 0, false}, {2, Bytes(7, 1), 0, 0, false}, {2, Bytes(6, 1), 0, 0, true}}},
      {"frame area",
       {{12, {153}, 0, 0, false},
        {12, {146}, 0, 0, true},
        {READ, {}, 6, 0, true},
        {READ, {}, 7, 0, false},
        {19, {6}, 0, 0, true},
        {READ, {}, 1, 0, false},
        {19, {1}, 0, 0, false}}},
      {"parameter area",
       {{14, {60}, 0, 0, true},
        {2, {1, 9}, 0, 0, false},
        {14, {61}, 0, 0, false},
        {14, {59}, 0, 0, true},
        {2, {1, 9}, 0, 0, true}}},
      {"state byte", {{11, {0}, 0, 0, true}, {2, {2, 1, 1}, 0, 0, false}}},
      // A write into an area leaves the area's offset where it was.
      {"timer area",
       {{15, {0}, 0, 0, true},
        {2, {4, 1, 2, 3, 4}, 0, 0, true},
        {2, {4, 1, 2, 3, 4}, 0, 0, true},
        {2, {5, 1, 2, 3, 4, 5}, 0, 0, false}}},
      {"tick count", {{16, {0}, 0, 0, true}, {READ, {}, 3, 0, false}}},
      {"missing payloads",
       {{1, {0x01}, 0, 0, false},
        {12, {}, 0, 0, false},
        {14, {}, 0, 0, false},
        {17, {}, 0, 0, false},
        {19, {}, 0, 0, false},
        {2, {}, 0, 0, false}}},
      {"injected frames", {{17, {0x81, 0, 0}, 0, 0, true}, {17, {0x81, 0, 0}, 0, 0, false}}},
      {"ignored commands", {{0, {}, 0, 0, true}, {18, {}, 0, 0, true}, {25, {1, 2}, 0, 0, true}}},
  };
  for (const auto& [name, steps] : cases) {
    // Each case starts from a fresh, enabled simulator holding one record, so pointer and area
    // offsets left by the previous case do not carry over.
    TarnSim_init(sim.get(), core.get());
    TarnSim_set_enabled(sim.get(), 1);
    TarnSim_set_data(sim.get(), one.data(), static_cast<uint32_t>(one.size()));
    for (size_t s = 0; s < steps.size(); ++s) {
      const Step& step = steps[s];
      if (step.command == READ)
        EXPECT_EQ(Read(step.n, step.reg) != "failed", step.ok) << name << ", step " << s;
      else
        EXPECT_EQ(Write(step.command, step.payload), step.ok) << name << ", step " << s;
    }
  }
  TarnSim_set_data(sim.get(), nullptr, 0);
  EXPECT_FALSE(Write(TARN_CMD_SWEEP, {0x81, 0, 0})) << "no injected data";
  TarnSim_set_enabled(sim.get(), 0);
  EXPECT_FALSE(Write(TARN_CMD_POINTER, {0, 0})) << "a disabled controller answers nothing";
  EXPECT_EQ(Read(1), "failed");
}

}  // namespace

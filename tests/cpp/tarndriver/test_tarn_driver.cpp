// The Tarn chip driver over a recording bus adapter: start-up, settings, frame area, filters,
// pacing, the frame read and unpacking.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TarnDriver/TarnDriver.hpp"
#include "cpp/tarndriver/FakeTarnHal.hpp"

namespace Quillon::TarnTest {
namespace {

using Lines = std::vector<std::string>;

// Each test gets a driver created over a FakeTarnHal, with timer operations from the FakeTimers
// singleton, which is reset first because its static state would otherwise keep the previous
// test's timers and callbacks.
class TarnDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeTimers::Reset();
    const tarn_timer_ops ops = FakeTimers::Ops();
    ASSERT_EQ(tarndriver_create(&driver, &ops, &lock, &hal, &hal, 0), 0);
  }

  // Runs the whole start-up and then marks, so Calls() shows only what the test does afterwards.
  void Init() {
    ASSERT_EQ(tarndriver_init(&driver, true), 0);
    mark = hal.calls.size();
  }
  // The recorded lines since the last mark.
  Lines Calls() const { return hal.Since(mark); }
  void Mark() { mark = hal.calls.size(); }

  FakeTarnHal hal;
  tarn_lock_ops lock{};  // no lock object: nothing is locked
  tarndriver driver{};
  size_t mark = 0;
};

// --- start-up --------------------------------------------------------------------------------

// The frame area 0 .. 9.876543 m at code 3 and PRF divisor 16: groups 0 .. 383 (PIF 24 = 191).
const Lines kFrameAreaWrites{"R P44",      "W P66 0x01", "W P67 0x01", "W P45 0x10", "W P14 0x80", "R P25",
                             "W P25 0x01", "W P23 0x00", "R P25",      "W P25 0x01", "W P24 0xBF"};

TEST_F(TarnDriverTest, start_up_writes_exactly_the_sequence_of_its_steps) {
  // The full start-up as the fake records it; with the lock bits read as set, each of PIF 114, 105
  // and 100 is polled just once.
  Lines expected{// 3. power cycle
                 "E 0", "D 10", "E 1", "D 1000",
                 // 4., 5., 6. check, firmware, start
                 "check", "upload", "D 100", "C 17",
                 // 7. oscillator
                 "W P74 0x40", "W P74 0x42", "R P114", "W P74 0x62",
                 // 8. PLL for code 3 (a 3, b 2, c 18)
                 "R P97", "W P97 0x04", "R P102", "W P102 0x04", "R P106", "W P106 0x80", "R P106", "W P106 0x80",
                 "W P107 0x12", "R P109", "W P109 0x01", "R P109", "W P109 0x11", "R P115", "W P115 0x20", "R P95",
                 "W P95 0x60", "R P101", "W P101 0x30", "R P73", "W P73 0x08", "R P73", "W P73 0x08", "R P106",
                 "W P106 0x00", "R P114", "C 15", "D 1500", "R P105", "C 16", "D 1500", "R P100",
                 // 8. default register program and the 16-step receive window
                 "W X1 0x00", "W P15 0x00", "R P117", "W P117 0x40", "W P49 0x07", "W P48 0xFF", "W P51 0x00",
                 "W P50 0x00", "W P47 0x0A", "W P46 0x00", "W P53 0x08", "W P44 0x10", "W P66 0x00", "W P67 0x00",
                 "R P44", "W P45 0x10", "W P14 0x80", "R P27", "R P25", "W P25 0x00", "W P23 0x00", "R P25",
                 "W P25 0x01", "W P24 0xDF",
                 // 9. read-back
                 "R P53", "R P46", "R P47", "R P50", "R P51", "R P48", "R P49", "R P27"};
  // 10. frame area
  expected.insert(expected.end(), kFrameAreaWrites.begin(), kFrameAreaWrites.end());
  // 11. downconversion off, 3 bytes per counter, frame area again
  for (const char* line : {"R P15", "W P15 0x00", "W P27 0x03"}) expected.push_back(line);
  // Step 11 repeats the frame area writes, working the geometry out again at 3 bytes per counter.
  expected.insert(expected.end(), kFrameAreaWrites.begin(), kFrameAreaWrites.end());
  // 12. trigger mode 0
  expected.push_back("C 11");
  expected.push_back("C 5");

  // Only the lines from here are compared, leaving out whatever SetUp recorded.
  const size_t before = hal.calls.size();
  ASSERT_EQ(tarndriver_init(&driver, true), 0);
  EXPECT_EQ(hal.Since(before), expected);

  uint32_t bins = 0, length = 0;
  tarndriver_get_frame_bins(&driver, &bins);
  tarndriver_get_frame_length(&driver, &length);
  // Groups 0 .. 383 are 384 groups of 4 bins, so 1536 bins, and at 3 bytes a counter 4608 bytes;
  // end group 383 is PIF 24 (191) x 2 + bit 0 of PIF 25.
  EXPECT_EQ(bins, 1536u);
  EXPECT_EQ(length, 4608u);
  // Values read back in step 9: DAC max 2047 from PIF 49 and 48 (0x07, 0xFF), 8 iterations from
  // PIF 53, 10 pulses per step from PIF 47.
  EXPECT_EQ(driver.dacMax, 2047u);
  EXPECT_EQ(driver.iterations, 8u);
  EXPECT_EQ(driver.pulsesPerStep, 10u);
  // offset is (2047 - 0 + 1) / 2048 = 1 and scale is 1 / (1024 x 10 x 8).
  EXPECT_FLOAT_EQ(driver.offset, 1.0f);
  EXPECT_FLOAT_EQ(driver.scale, 1.0f / (1024.0f * 10.0f * 8.0f));
}

TEST_F(TarnDriverTest, start_up_stops_at_the_first_failing_step) {
  struct Case {
    const char* failing;
    bool locked;
    int status;
    const char* lastLine;
  };
  // The last case: an oscillator that never reports its lock.
  for (const Case& c : {Case{"check", true, 1, "check"}, Case{"upload", true, 7, "upload"},
                        Case{"oscillator", false, 5, "W P74 0x62"}}) {
    SCOPED_TRACE(c.failing);
    // The same driver starts again in each case; only the recording and the failures are reset.
    hal.calls.clear();
    hal.fail.clear();
    if (c.locked) hal.fail[c.failing] = c.status;
    hal.locked = c.locked;
    EXPECT_EQ(tarndriver_init(&driver, true), c.status);
    // The last recorded line is the failing step: nothing after a failure reaches the bus.
    EXPECT_EQ(hal.calls.back(), c.lastLine);
  }
  // The oscillator is polled 100 times, 1000 us apart.
  EXPECT_EQ(std::count(hal.calls.begin(), hal.calls.end(), "R P114"), 100);
  EXPECT_EQ(std::count(hal.calls.begin(), hal.calls.end(), "D 1000"), 99 + 1);
}

TEST(TarnDriverStatus, names_every_code_and_unknown_otherwise) {
  const std::map<int, std::string> names{{-1, "KOS_ERROR_TARNDRIVER_UNINITIALIZED"},
                                         {0, "KOS_ERROR_TARNDRIVER_OK"},
                                         {3, "KOS_ERROR_TARNDRIVER_BUSY"},
                                         {11, "KOS_ERROR_TARNDRIVER_BUFFER_TO_SMALL"},
                                         {17, "KOS_ERROR_TARNDRIVER_ERROR_FRAME_AREA_END_OUT_OF_SCOPE"},
                                         {29, "KOS_ERROR_TARNDRIVER_RX_PLL_LOCK_FAIL"},
                                         {30, "unknown"},
                                         {-2, "unknown"}};
  // Each listed code maps to its name; codes outside the table, 30 and -2 here, give "unknown".
  for (const auto& [code, name] : names) EXPECT_EQ(tarndriver_status_name(code), name) << code;
}

// --- settings --------------------------------------------------------------------------------

TEST_F(TarnDriverTest, setters_write_their_registers_and_refuse_out_of_range_values_before_writing) {
  Init();
  struct Case {
    const char* name;
    std::function<int(tarndriver*)> set;
    int status;
    Lines lines;
  };
  // Out-of-range values return their status and record no line: 2048 is past the 11 bits of the
  // DAC, and 259 is refused though it would be 3 as a byte, so the range check sees the full
  // value. A DAC value goes out as its low 3 bits, then its top 8 bits: 1234 gives 2 and 1234 >> 3
  // = 0x9A, and 17 gives 1 and 2.
  const std::vector<Case> cases{
      {"DAC max 2048", [](tarndriver* d) { return tarndriver_set_dac_max(d, 2048); }, 1, {}},
      {"DAC min 2048", [](tarndriver* d) { return tarndriver_set_dac_min(d, 2048); }, 1, {}},
      {"PRF divisor 3", [](tarndriver* d) { return tarndriver_set_prf_div(d, 3); }, 18, {}},
      {"PRF divisor 259 (3 as a byte)", [](tarndriver* d) { return tarndriver_set_prf_div(d, 259); }, 18, {}},
      {"TX power 4", [](tarndriver* d) { return tarndriver_set_tx_power(d, 4); }, 21, {}},
      {"centre frequency 5", [](tarndriver* d) { return tarndriver_set_tx_center_frequency(d, 5); }, 20, {}},
      {"DAC max 1234", [](tarndriver* d) { return tarndriver_set_dac_max(d, 1234); }, 0, {"W P49 0x02", "W P48 0x9A"}},
      {"DAC min 17", [](tarndriver* d) { return tarndriver_set_dac_min(d, 17); }, 0, {"W P51 0x01", "W P50 0x02"}},
      {"iterations 300", [](tarndriver* d) { return tarndriver_set_iterations(d, 300); }, 0, {"W P53 0x2C"}},
      {"pulses per step 0x1234",
       [](tarndriver* d) { return tarndriver_set_pulses_per_step(d, 0x1234); },
       0,
       {"W P47 0x34", "W P46 0x12"}},
      {"PRF divisor 4", [](tarndriver* d) { return tarndriver_set_prf_div(d, 4); }, 0, {"W P44 0x04"}},
      {"TX power 3", [](tarndriver* d) { return tarndriver_set_tx_power(d, 3); }, 0, {"R P117", "W P117 0x60"}},
      {"IRQ pin 4", [](tarndriver* d) { return tarndriver_set_irq_pin(d, 4); }, 0, {"W M20 0x10"}},
      {"modify with mask 0x38",
       [](tarndriver* d) { return tarndriver_modify_pif_register(d, 9, 0x38, 0x1F); },
       0,
       {"R P9", "W P9 0xF8"}},
      {"command 6", [](tarndriver* d) { return tarndriver_send_command(d, 6); }, 0, {"C 6"}},
  };
  // A mark before each case checks its lines alone; the settings build up on the same driver.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    EXPECT_EQ(c.set(&driver), c.status);
    EXPECT_EQ(Calls(), c.lines);
  }
  // Iterations keep only the low byte, 300 & 0xFF = 44, while the pulse count keeps all 16 bits.
  EXPECT_EQ(driver.iterations, 44u);
  EXPECT_EQ(driver.pulsesPerStep, 0x1234u);
  // Seeded with 9, so the check shows the getter wrote the value.
  uint32_t power = 9;
  EXPECT_EQ(tarndriver_get_tx_power(&driver, &power), 0);
  EXPECT_EQ(power, 3u);
  // (1234 - 17 + 1) / 2048 and 1 / (1024 x 0x1234 x 44)
  EXPECT_FLOAT_EQ(driver.offset, 1218.0f / 2048.0f);
  EXPECT_FLOAT_EQ(driver.scale, 1.0f / (1024.0f * 4660.0f * 44.0f));
}

TEST_F(TarnDriverTest, a_lock_that_cannot_be_taken_gives_busy_and_touches_nothing) {
  Init();
  // Aggregate order is lock, unlock, object, timeout: lock always returns 1, so each entry point
  // tried returns 3 (busy) and the hal sees no call, start-up included.
  tarn_lock_ops refusing{[](void*, uint32_t) { return 1; }, [](void*) {}, &hal, 1000};
  driver.lock = refusing;
  for (const auto& set : std::vector<std::function<int()>>{
           [&] { return tarndriver_set_pif_register(&driver, 1, 2); },
           [&] { return tarndriver_set_frame_area(&driver, 0.0f, 1.0f); },
           [&] { return tarndriver_set_fps(&driver, 10.0f); },
           [&] { return tarndriver_init(&driver, false); },
       }) {
    EXPECT_EQ(set(), 3);
  }
  EXPECT_TRUE(Calls().empty());
}

// --- frame area against the numpy reference (tests/data/tarndriver/frame_area_reference.py) --------

std::vector<std::map<std::string, std::string>> ReadCases() {
  std::ifstream in(CORVANE_TEST_DATA_DIR "/tarndriver/frame_area_cases.csv");
  std::vector<std::map<std::string, std::string>> rows;
  std::string line;
  std::vector<std::string> header;
  auto split = [](const std::string& text) {
    std::vector<std::string> fields;
    std::stringstream stream(text);
    for (std::string field; std::getline(stream, field, ',');) fields.push_back(field);
    // getline drops a trailing empty field, so a line ending in a comma gets it back and stays
    // aligned with the header.
    if (!text.empty() && text.back() == ',') fields.emplace_back();
    return fields;
  };
  if (std::getline(in, line)) header = split(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = split(line);
    std::map<std::string, std::string> row;
    // Extra fields are dropped and missing ones left out of the row, so at() on a missing key
    // throws in the test.
    for (size_t i = 0; i < header.size() && i < fields.size(); ++i) row[header[i]] = fields[i];
    rows.push_back(row);
  }
  return rows;
}

TEST_F(TarnDriverTest, frame_area_follows_the_reference_geometry) {
  const auto cases = ReadCases();
  ASSERT_GE(cases.size(), 15u);
  // Code -> pair for a 27 MHz reference: the frame clock is second x 27000000 / first, so code 3
  // gives 18 x 27000000 / 2 = 243000000; unlisted codes get 0.
  const std::map<int, std::pair<uint32_t, uint32_t>> pll{
      {3, {2, 18}}, {4, {2, 18}}, {6, {5, 39}}, {7, {5, 40}}, {8, {5, 41}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("name"));
    const int code = std::stoi(c.at("code"));
    driver.centerFrequency = code;
    driver.frameClock = pll.count(code) ? pll.at(code).second * 27000000u / pll.at(code).first : 0;
    // 96 x 243000000 is more than 2^32, so the product is taken in 64 bits.
    driver.samplingRate = uint64_t{96} * driver.frameClock;
    driver.downconversion = c.at("downconversion") == "1";
    driver.bytesPerCounter = static_cast<uint32_t>(std::stoul(c.at("bytes_per_counter")));
    driver.areaOffset = std::stof(c.at("offset"));
    // The PRF divisor comes from PIF 44, the one register a refused area still reads.
    hal.pif[44] = static_cast<uint8_t>(std::stoul(c.at("prf")));
    // A geometry from before, which a refusal must leave as it is.
    driver.rxStartGroup = 77;
    driver.frameLength = 1234;
    driver.areaStart = 4.5f;
    Mark();

    const int status = tarndriver_set_frame_area(&driver, std::stof(c.at("start")), std::stof(c.at("end")));
    ASSERT_EQ(status, std::stoi(c.at("status")));
    // A refusal reads only PIF 44 and leaves the earlier geometry untouched.
    if (status != 0) {
      EXPECT_EQ(Calls(), Lines{"R P44"});
      EXPECT_EQ(driver.rxStartGroup, 77u);
      EXPECT_EQ(driver.frameLength, 1234u);
      EXPECT_EQ(driver.areaStart, 4.5f);
      continue;
    }
    EXPECT_EQ(driver.rxStartGroup, std::stoul(c.at("start_group")));
    EXPECT_EQ(driver.rxEndGroup, std::stoul(c.at("end_group")));
    EXPECT_EQ(driver.alignmentOffset, std::stoul(c.at("alignment")));
    EXPECT_EQ(driver.endFill, std::stoi(c.at("end_fill")));
    EXPECT_EQ(driver.frameLength, std::stoul(c.at("frame_length")));
    EXPECT_EQ(driver.pif45, std::stoul(c.at("pif45")));
    EXPECT_EQ(driver.pif14, std::stoul(c.at("pif14")));
    EXPECT_EQ(driver.areaStart, std::stof(c.at("area_start")));
    EXPECT_EQ(driver.areaEnd, std::stof(c.at("area_end")));
    EXPECT_EQ(hal.pif[66], std::stoul(c.at("m")));
    EXPECT_EQ(hal.pif[67], std::stoul(c.at("q")));
    EXPECT_EQ(hal.pif[45], driver.pif45);
    EXPECT_EQ(hal.pif[14], driver.pif14);
    // Group numbers span two registers: start = PIF 23 x 2 + bit 1 of PIF 25, end = PIF 24 x 2 +
    // bit 0 of PIF 25.
    EXPECT_EQ(hal.pif[23] * 2 + ((hal.pif[25] >> 1) & 1), driver.rxStartGroup);
    EXPECT_EQ(hal.pif[24] * 2 + (hal.pif[25] & 1), driver.rxEndGroup);
    // The bins delivered: what the window and the wanted area leave.
    uint32_t bins = 0;
    tarndriver_get_frame_bins(&driver, &bins);
    const uint32_t groups = driver.rxEndGroup - driver.rxStartGroup + 1;
    // With downconversion a group is one bin; otherwise it is four, less the fill at the end and
    // the alignment skipped at the start.
    EXPECT_EQ(bins, driver.downconversion ? groups : groups * 4 - driver.endFill - driver.alignmentOffset);
  }
}

// --- downconversion filters --------------------------------------------------------------------

using Table = std::array<int, 32>;
// Filter tables of 32 taps, compared with the recorded upload through Upload().
const Table kT0{0,  1,  -3,  0, 6,  -7,  -3, 16, -10, -13, 24, -5, -25, 25, 6, -31,
                17, 16, -27, 6, 18, -16, -2, 12, -6,  -3,  5,  -1, -1,  1,  0, 0};
const Table kT2{1,  -1,  -1, 5,  -3,  -6,  12, -2, -16, 18, 6, -27, 16, 17, -31, 6,
                25, -25, -5, 24, -13, -10, 16, -3, -7,  6,  0, -3,  1,  0,  0,   0};
const Table kT4{0,  1,  -4,  5,  -3, -5, 15, -17, 8, 10, -27, 29, -12, -13, 31, -30,
                12, 10, -24, 21, -8, -5, 11, -8,  3, 1,  -2,  1,  0,   0,   0,  0};
const Table kT5{1,  -2,  1,  3, -8,  11, -5, -8, 21, -24, 10, 12, -30, 31, -13, -12,
                29, -27, 10, 8, -17, 15, -5, -3, 5,  -4,  1,  0,  0,   0,  0,   0};
const Table kT6{0,  -1,  0,  2, -5,  8,  -4, -7, 18, -21, 10, 12, -30, 31, -13, -12,
                28, -25, 10, 7, -14, 11, -4, -2, 3,  -2,  0,  0,  0,   0,  0,   0};
const Table kT7{0,  0,  -2,  3,  -2, -4, 11, -14, 7, 10, -25, 28, -12, -13, 31, -30,
                12, 10, -21, 18, -7, -4, 8,  -5,  2, 0,  -1,  0,  0,   0,   0,  0};

// Each tap negated, for the uploads that use a table's negative.
Table Negated(const Table& t) {
  Table n{};
  for (size_t i = 0; i < 32; ++i) n[i] = -t[i];
  return n;
}

// The 128 writes of an upload: PIF 16, 20, 17, 21, each table from index 31 down, low 6 bits.
Lines Upload(const Table& f1, const Table& f2, const Table& f3, const Table& f4) {
  Lines lines;
  const std::array<std::pair<int, const Table*>, 4> order{{{16, &f1}, {20, &f2}, {17, &f3}, {21, &f4}}};
  for (const auto& [reg, table] : order) {
    for (int i = 31; i >= 0; --i)
      lines.push_back("W P" + std::to_string(reg) + " " + FakeTarnHal::Hex((*table)[i] & 0x3F));
  }
  return lines;
}

// True when `part` appears in `lines` as one unbroken run.
bool Contains(const Lines& lines, const Lines& part) {
  return std::search(lines.begin(), lines.end(), part.begin(), part.end()) != lines.end();
}

TEST_F(TarnDriverTest, downconversion_uploads_the_filters_of_the_code_and_sets_six_bytes_per_counter) {
  Init();
  ASSERT_EQ(tarndriver_set_downconversion(&driver, true), 0);
  const Lines on = Calls();
  // Guards the fixed indices below: 2 lines for PIF 15, the 128 upload writes, then PIF 27 at
  // index 130.
  ASSERT_GE(on.size(), 2u + 128u + 1u);
  EXPECT_EQ((Lines{on[0], on[1]}), (Lines{"R P15", "W P15 0x01"}));
  // For code 3, the code after start-up, the four tables go out as T2, T0, -T2, -T0, and the gain
  // is 1 / 306.
  EXPECT_EQ(Lines(on.begin() + 2, on.begin() + 130), Upload(kT2, kT0, Negated(kT2), Negated(kT0)));
  EXPECT_EQ(on[130], "W P27 0x06");
  EXPECT_EQ(driver.bytesPerCounter, 6u);
  EXPECT_FLOAT_EQ(driver.filterGain, 1.0f / 306.0f);

  struct Case {
    int code;
    float sum;
    bool uploads;
    Lines upload;
  };
  // Codes 4 and 8 upload new tables; 6 and 7 upload none, yet the gain still changes to 1 / 316,
  // so the gain follows every code change.
  for (const Case& c : {Case{4, 316, true, Upload(kT5, kT4, kT5, kT4)}, Case{6, 316, false, {}},
                        Case{7, 316, false, {}}, Case{8, 280, true, Upload(kT6, kT7, kT6, kT7)}}) {
    SCOPED_TRACE(c.code);
    Mark();
    ASSERT_EQ(tarndriver_set_tx_center_frequency(&driver, c.code), 0);
    const Lines lines = Calls();
    // Counts the lines starting with "W P16 ": 32 for one upload, one per tap of its first table.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("W P16 ", 0) == 0; }),
              c.uploads ? 32 : 0);
    if (c.uploads) {
      EXPECT_TRUE(Contains(lines, c.upload));
    }
    EXPECT_FLOAT_EQ(driver.filterGain, 1.0f / c.sum);
  }

  Mark();
  // Off again: 3 bytes a counter and PIF 15 back to 0.
  ASSERT_EQ(tarndriver_set_downconversion(&driver, false), 0);
  EXPECT_EQ(driver.bytesPerCounter, 3u);
  EXPECT_TRUE(Contains(Calls(), {"R P15", "W P15 0x00", "W P27 0x03"}));
}

// --- pacing ----------------------------------------------------------------------------------

TEST_F(TarnDriverTest, frame_rate_programs_the_chip_timer_or_the_frame_ready_timer) {
  Init();
  struct Case {
    float rate;
    Lines lines;
  };
  // The rate goes to MCU 0 and 1 as an integer, low byte first: 17.6 gives 17 (0x11), 0.5 gives 1,
  // and 300 is 0x012C, written as 0x2C then 0x01. Rate 0 sends only commands 1 and 8 and clears
  // the interrupt callback, while a positive rate installs it.
  const std::vector<Case> chipTimer{
      {17.6f, {"C 1", "W M6 0x00", "W M0 0x11", "W M1 0x00", "C 0", "C 8", "C 7", "C 11"}},
      {0.5f, {"C 1", "W M6 0x00", "W M0 0x01", "W M1 0x00", "C 0", "C 8", "C 7", "C 11"}},
      {300.0f, {"C 1", "W M6 0x00", "W M0 0x2C", "W M1 0x01", "C 0", "C 8", "C 7", "C 11"}},
      {0.0f, {"C 1", "C 8"}},
  };
  for (const Case& c : chipTimer) {
    SCOPED_TRACE(c.rate);
    Mark();
    // The timer fake's log is cleared for each case, so exactly one interrupt change is expected.
    FakeTimers::Instance().calls.clear();
    ASSERT_EQ(tarndriver_set_fps(&driver, c.rate), 0);
    EXPECT_EQ(Calls(), c.lines);
    EXPECT_EQ(FakeTimers::Instance().calls, (Lines{c.rate > 0 ? "irq set" : "irq clear"}));
  }

  // Ready from the frame-ready timer, nothing programmed on the chip (the I2C modes).
  ASSERT_EQ(tarndriver_set_ready_source(&driver, kTarnReadyFromTimer), 0);
  ASSERT_EQ(tarndriver_set_fps_source(&driver, kTarnFpsFromNothing), 0);
  // The FakeTimers entry behind the driver's frame-ready timer, found by its slot.
  auto& frameReady = FakeTimers::Instance().timers[static_cast<size_t>(driver.frameReadyTimer.slot)];
  frameReady.frequencies.clear();
  for (const float rate : {3.0f, 17.6f, 0.5f, 0.0f}) ASSERT_EQ(tarndriver_set_fps(&driver, rate), 0);
  // A positive rate below 1 Hz ticks once a second rather than never.
  EXPECT_EQ(frameReady.frequencies, (std::vector<uint32_t>{3, 17, 1, 0}));
}

TEST_F(TarnDriverTest, mode_changes_stop_and_restart_a_running_rate) {
  Init();
  ASSERT_EQ(tarndriver_set_fps(&driver, 10.0f), 0);
  Mark();
  // Changing the mode at 10 fps stops the rate (C 1, C 8), sends C 6 for mode 1, then programs 10
  // (0x0A) again.
  ASSERT_EQ(tarndriver_set_trigger_mode(&driver, 1), 0);
  const Lines restart{"C 1", "W M6 0x00", "W M0 0x0A", "W M1 0x00", "C 0", "C 8", "C 7", "C 11"};
  Lines expected{"C 1", "C 8", "C 6"};
  expected.insert(expected.end(), restart.begin(), restart.end());
  EXPECT_EQ(Calls(), expected);
  Mark();
  // Setting the same mode again writes nothing.
  ASSERT_EQ(tarndriver_set_trigger_mode(&driver, 1), 0);
  EXPECT_TRUE(Calls().empty());
}

// --- frame read and unpacking ------------------------------------------------------------------

TEST_F(TarnDriverTest, a_frame_is_read_once_its_ready_signal_came_and_a_stop_ends_the_wait) {
  Init();
  ASSERT_EQ(tarndriver_set_fps(&driver, 10.0f), 0);
  ASSERT_NE(FakeTimers::Instance().interrupt, nullptr);
  // A 6-byte frame set by hand, so the read copies exactly the fake's bytes.
  driver.frameLength = 6;
  hal.frame = {1, 2, 3, 4, 5, 6};
  hal.frameCounter = 41;

  std::array<uint8_t, 6> raw{};
  uint32_t counter = 0;
  bool read = false;
  // The reader waits for the ready signal; firing the installed interrupt callback wakes it, so it
  // gets counter 41 and the six bytes.
  std::thread reader([&] { read = tarndriver_read_frame(&driver, 0, raw.data(), &counter, true); });
  FakeTimers::Instance().interrupt(FakeTimers::Instance().interruptArgument);
  reader.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(counter, 41u);
  EXPECT_EQ(raw, (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));
  bool ready = true;
  // Reading the frame consumes its ready signal.
  tarndriver_is_frame_ready(&driver, &ready);
  EXPECT_FALSE(ready);

  // No signal will come (rate 0): a stop request ends the wait, with nothing logged or read.
  ASSERT_EQ(tarndriver_set_fps(&driver, 0.0f), 0);
  Mark();
  std::thread waiter([&] { read = tarndriver_read_frame(&driver, 0, raw.data(), &counter, true); });
  // A stop ends the wait, and the read returns false without a bus call.
  tarndriver_stop_reading(&driver);
  waiter.join();
  EXPECT_FALSE(read);
  EXPECT_TRUE(Calls().empty());
}

// A chip lock another thread holds a moment past its timeout delays the frame; one that stays
// taken fails the read (logged), never hangs it.
TEST_F(TarnDriverTest, a_frame_read_waits_out_a_briefly_busy_chip_lock_and_gives_up_on_a_stuck_one) {
  Init();
  ASSERT_EQ(tarndriver_set_fps(&driver, 10.0f), 0);
  driver.frameLength = 2;
  hal.frame = {7, 8};
  hal.frameCounter = 5;
  // A lock that refuses `left` times and then grants it; -1 never reaches 0, so that lock refuses
  // forever. `asked` counts the attempts.
  struct Refusals {
    int left;
    int asked = 0;
  };
  const auto refusing = [](Refusals& refusals) {
    tarn_lock_ops ops{};
    ops.object = &refusals;
    ops.lock = [](void* object, uint32_t) {
      auto& r = *static_cast<Refusals*>(object);
      ++r.asked;
      if (r.left == 0) return 0;
      if (r.left > 0) --r.left;
      return 1;
    };
    ops.unlock = [](void*) {};
    return ops;
  };
  std::array<uint8_t, 2> raw{};
  uint32_t counter = 0;

  Refusals brief{5};
  driver.lock = refusing(brief);
  FakeTimers::Instance().interrupt(FakeTimers::Instance().interruptArgument);
  EXPECT_TRUE(tarndriver_read_frame(&driver, 0, raw.data(), &counter, true));
  EXPECT_EQ(counter, 5u);
  EXPECT_EQ(raw, (std::array<uint8_t, 2>{7, 8}));
  // More than five attempts: the read kept retrying past the refusals and did not fail on the
  // first.
  EXPECT_GT(brief.asked, 5);

  Refusals stuck{-1};
  driver.lock = refusing(stuck);
  // A fresh ready signal for the second read.
  FakeTimers::Instance().interrupt(FakeTimers::Instance().interruptArgument);
  EXPECT_FALSE(tarndriver_read_frame(&driver, 0, raw.data(), &counter, true));
  // Back to the fixture's empty lock ops, so the driver stops calling a lock whose Refusals object
  // ends with this test.
  driver.lock = tarn_lock_ops{};
}

// One unpack setting and frame, the sample count asked for, the expected status and, on success,
// the samples.
struct UnpackCase {
  const char* name;
  bool downconversion;
  uint32_t bytesPerCounter;
  uint32_t alignment;
  std::vector<uint8_t> frame;
  uint32_t count;
  int status;
  std::vector<float> samples;  // scale 0.5, offset 0.25, gain 0.125
};

TEST_F(TarnDriverTest, samples_unpack_from_the_counter_bytes) {
  // Byte i holds i, so each sample shows which bytes it was built from.
  std::vector<uint8_t> ramp(24);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i);
  const float s = 0.5f, o = 0.25f, g = 0.125f;
  // An RF sample is counter x scale - offset.
  const auto rf = [&](uint32_t counter) { return static_cast<float>(counter) * s - o; };
  // Unsupported widths (5 for RF, 7 for I/Q) return 14. A frame too short for the count, alignment
  // included, returns 11: 2 skipped plus 7 counters at 3 bytes need 27 of the 24 bytes.
  const std::vector<UnpackCase> cases{
      // RF, 3 bytes a counter, alignment 2: counter 0 is bytes 6, 7, 8.
      {"RF alignment 2", false, 3, 2, ramp, 2, 0, {rf(0x080706), rf(0x0B0A09)}},
      {"RF 4 bytes", false, 4, 0, ramp, 1, 0, {rf(0x03020100)}},
      // I/Q, 6 bytes a value: six 0xFF are -1, so I = -scale x gain and Q = +scale x gain.
      {"I/Q minus one", true, 6, 0, std::vector<uint8_t>(12, 0xFF), 2, 0, {-s * g, s * g}},
      {"I/Q planar",
       true,
       2,
       0,
       {0x01, 0x00, 0x02, 0x00, 0xFE, 0xFF, 0x04, 0x00},
       4,
       0,
       {1 * s * g, -2 * s * g, -2 * s * g, -4 * s * g}},
      {"RF 5 bytes a counter", false, 5, 0, ramp, 1, 14, {}},
      {"I/Q 7 bytes a value", true, 7, 0, ramp, 2, 14, {}},
      {"RF frame shorter than the count", false, 3, 0, ramp, 9, 11, {}},
      {"I/Q frame shorter than the count", true, 6, 0, ramp, 6, 11, {}},
      // count x 3 fits the 24 bytes, but the counters after the alignment offset do not.
      {"RF alignment past the frame", false, 3, 2, ramp, 7, 11, {}},
  };
  Init();
  for (const UnpackCase& c : cases) {
    SCOPED_TRACE(c.name);
    driver.downconversion = c.downconversion;
    driver.bytesPerCounter = c.bytesPerCounter;
    driver.alignmentOffset = c.alignment;
    // frameLength follows the case's frame, so the length checks use its size.
    driver.frameLength = static_cast<uint32_t>(c.frame.size());
    driver.scale = s;
    driver.offset = o;
    driver.filterGain = g;
    hal.frame = c.frame;
    // Prefilled with -99 so an unwritten output would show; outputs are compared only on success.
    std::vector<float> out(c.count, -99.0f);
    uint32_t counter = 0;
    EXPECT_EQ(tarndriver_read_frame_samples(&driver, &counter, out.data(), c.count), c.status);
    if (c.status == 0) {
      EXPECT_EQ(out, c.samples);
    }
  }
}

}  // namespace
}  // namespace Quillon::TarnTest

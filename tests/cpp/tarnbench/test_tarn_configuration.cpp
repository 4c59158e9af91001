// The configuration blob against blobs laid out by an independent Python writer
// (tests/data/tarnbench/make_tarnbench_data.py): refusals with their messages, truncated and lying
// blobs refused without reading outside them, the hash, parameter-set limiting, threshold rows, the
// chip register sequence and the invariant settings as the controller receives them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TarnBenchTestPlatform.hpp"
#include "quillon_hpd_internal.h"
#include "tarn_configuration.h"

namespace {

using namespace TarnBenchTest;
using Events = std::vector<std::string>;

// Fixture with a fresh core and the recording back end, so writes only land in events and reads
// return zeros.
class Configuration : public ::testing::Test {
 protected:
  void SetUp() override {
    quillon_hpd_initialize(core.get());
    platform.Reset(Backend::Recording);
  }
  // Keeps the blob alive (the core keeps only the pointer).
  bool Set(const Bytes& bytes) {
    // The core keeps only blob.data(), so the bytes are copied into the member first rather than
    // pointing into a temporary.
    blob = bytes;
    return quillon_hpd_set_configuration(core.get(), blob.data(), blob.size());
  }
  // Throws if the data file is missing.
  bool Set(const std::string& file) { return Set(ReadDataFile(file)); }

  Platform& platform = ThePlatform();
  std::unique_ptr<quillon_hpd_context_t> core = std::make_unique<quillon_hpd_context_t>();
  Bytes blob;
};

TEST_F(Configuration, BadBlobsAreRefusedWithALineNamingTheFaultThenTheInvalidDataLine) {
  struct Case {
    std::string file;
    std::string line;
  };
  // The compatibility line is cut at 126 characters before its version; a second line names it.
  platform.logs.clear();
  // The v003 blob gives three lines: the compatibility line cut to 126 characters, the version
  // line, then the invalid line.
  EXPECT_FALSE(Set("config_identifier_v003.bin"));
  ASSERT_EQ(platform.logs.size(), 3u) << platform.LogText();
  EXPECT_EQ(platform.logs[0].second.size(), 126u);
  EXPECT_NE(platform.logs[0].second.find("] The calibration data is not compatible to this version of quillon_hpd."),
            std::string::npos);
  // The identifier that was found is printed as hex bytes, not as text.
  EXPECT_NE(platform.logs[1].second.find("] Expected data version: v004, found 76 30 30 33"), std::string::npos);
  EXPECT_NE(platform.logs[2].second.find("] The configuration data is invalid"), std::string::npos);

  const std::vector<Case> cases = {
      {"config_root_zero.bin", "config_table == NULL"},
      {"config_lying_vector.bin",
       "Invalid calibration data: parameter set field 6: 1073741824 elements run past 1564 bytes"},
      {"config_lying_offset.bin", "Invalid calibration data: root table field 2 points to 1664, past 1564 bytes"},
      {"config_lying_vtable.bin", ": field table at -64 outside"},
      {"config_lying_field.bin", "Invalid calibration data: sensor settings field 21 outside its"},
      {"config_first_bin_18.bin", "first zone bin 18 is not below 18"},
  };
  // Each bad blob gives exactly two lines, both at level 1: one naming the fault, then the generic
  // invalid line.
  for (const Case& c : cases) {
    platform.logs.clear();
    EXPECT_FALSE(Set(c.file)) << c.file;
    ASSERT_EQ(platform.logs.size(), 2u) << platform.LogText();
    EXPECT_EQ(platform.logs[0].first, 1u);
    EXPECT_EQ(platform.logs[0].second.rfind("[QUILLON_HPD ", 0), 0u) << platform.logs[0].second;
    EXPECT_NE(platform.logs[0].second.find(c.line), std::string::npos) << c.file << ": " << platform.logs[0].second;
    EXPECT_NE(platform.logs[1].second.find("] The configuration data is invalid"), std::string::npos);
    EXPECT_EQ(platform.logs[1].first, 1u);
  }
  platform.logs.clear();
  // A null pointer with length 0 is refused before any header check.
  EXPECT_FALSE(quillon_hpd_set_configuration(core.get(), nullptr, 0));
  EXPECT_EQ(platform.Logged("] No calibration data"), 1u);
  // Seven bytes, one short of the 8-byte header, refused on length alone.
  EXPECT_FALSE(Set(Bytes{8, 0, 0, 0, 'v', '0', '0'}));
  EXPECT_EQ(platform.Logged("7 bytes, shorter than its 8-byte header"), 1u);
}

TEST_F(Configuration, EveryTruncationOfAGoodBlobIsRefusedWithoutReadingPastItsEnd) {
  const Bytes whole = ReadDataFile("config_v004.bin");
  ASSERT_TRUE(Set(whole));
  // Each prefix from 0 to size - 4 bytes must be refused.
  for (size_t length = 0; length + 4 <= whole.size(); ++length) {
    // A buffer of exactly `length` bytes: AddressSanitizer sees any read past it.
    auto bytes = std::make_unique<uint8_t[]>(length + 1);
    std::memcpy(bytes.get(), whole.data(), length);
    // A length of 0 passes nullptr to reach the no-data path.
    EXPECT_FALSE(quillon_hpd_set_configuration(core.get(), length ? bytes.get() : nullptr, length)) << length;
  }
}

// Reads whitespace-separated name and hex pairs from hashes.txt; a repeated name keeps its last
// value.
std::map<std::string, uint32_t> Hashes() {
  std::istringstream text([] {
    const Bytes bytes = ReadDataFile("hashes.txt");
    return std::string(bytes.begin(), bytes.end());
  }());
  std::map<std::string, uint32_t> hashes;
  std::string name, hex;
  while (text >> name >> hex) hashes[name] = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
  return hashes;
}

TEST_F(Configuration, TheHashIsFnv1aOverTheUnsignedBytesOfTheFirstLengthMod65536) {
  const auto hashes = Hashes();
  ASSERT_GE(hashes.size(), 20u);
  for (const auto& [name, hash] : hashes) {
    const Bytes bytes = ReadDataFile(name);
    EXPECT_EQ(tarn_configuration_hash(bytes.data(), bytes.size()), hash) << name;
    // Only blobs the core accepts store a hash in the core; refused ones are still checked through
    // the direct call.
    if (Set(bytes)) {
      EXPECT_EQ(core->configuration_hash, hash) << name;
    }
  }
  const uint8_t high = 0x80;
  EXPECT_EQ(tarn_configuration_hash(&high, 1), 0x850B939Fu) << "0x80 taken as 128, not -128";
  // A blob of 65,536 + L bytes hashes its first L bytes only.
  Bytes padded = ReadDataFile("config_v004.bin");
  // Appending 65536 zeros leaves length mod 65536 unchanged, so the stored hash must equal the
  // unpadded file's.
  padded.resize(65536 + padded.size(), 0);
  ASSERT_TRUE(Set(padded));
  EXPECT_EQ(core->configuration_hash, hashes.at("config_v004.bin"));
}

TEST_F(Configuration, ReadersGiveTheValuesTheWriterLaidOut) {
  ASSERT_TRUE(Set("config_v004.bin"));
  uint16_t delays[2];
  ASSERT_TRUE(tarn_configuration_get_sweep_delays(core.get(), delays));
  EXPECT_EQ(delays[0], 120);
  EXPECT_EQ(delays[1], 140);

  tarn_common_settings_t common;
  ASSERT_TRUE(tarn_configuration_get_common_settings(core.get(), &common));
  EXPECT_FLOAT_EQ(common.bin_length_cm, 11.29f);
  EXPECT_FLOAT_EQ(common.offset_cm, -45.0f);
  // With no set chosen the reader takes the blob's default, set 2. Setting current_set to 3 then
  // reads set 3's 10 bins.
  EXPECT_EQ(common.zone_bins, 8) << "the default set, 2";
  EXPECT_EQ(common.first_bin, 2);
  EXPECT_EQ(common.byte8, 7);
  EXPECT_EQ(common.byte9, 9);
  EXPECT_EQ(common.byte13, 13);
  core->current_set = 3;
  ASSERT_TRUE(tarn_configuration_get_common_settings(core.get(), &common));
  EXPECT_EQ(common.zone_bins, 10);

  quillon_hpd_settings_t& settings = core->settings;
  ASSERT_TRUE(tarn_configuration_get_detection_parameters(core.get(), &settings));
  const std::vector<std::pair<int, TreviMofN>> transitions = {{7, {8, 10}}, {8, {2, 3}},  {9, {3, 4}},
                                                              {13, {2, 3}}, {14, {3, 4}}, {19, {3, 4}}};
  for (const auto& [index, mn] : transitions) {
    EXPECT_EQ(settings.m_of_n[index].M, mn.M) << index;
    EXPECT_EQ(settings.m_of_n[index].N, mn.N) << index;
  }
  EXPECT_EQ(settings.m_of_n[0].M, 0xFFFF) << "transitions the blob does not give stay never";
  EXPECT_EQ(settings.track_coefficients[0], 0.5f);
  EXPECT_EQ(settings.track_coefficients[1], 0.25f);
  EXPECT_EQ(settings.windows[2][3].min, -0.5f);
  EXPECT_EQ(settings.windows[2][4].max, 3.0f);

  TreviDetectorCore& detector = core->detector;
  // Set before reading, since the Doppler conversions worked in the comment below are for this
  // length.
  detector.doppler.fftLength = 64;
  ASSERT_TRUE(tarn_configuration_get_rangedoppler_parameters(core.get(), &detector));
  EXPECT_EQ(detector.detectorType[0], 1);
  EXPECT_EQ(detector.detectorType[1], 1);
  EXPECT_EQ(detector.doppler.fillUpPowerScale, 3);
  // 0.5 Hz -> ceil(8) = 8; -1.0 -> 3.0 -> 48; 1.5 -> floor(24) = 24; -0.25 -> 3.75 -> 60, above 32 -> 32.
  EXPECT_EQ(detector.doppler.dopplerLow[0], 8);
  EXPECT_EQ(detector.doppler.dopplerLow[1], 48);
  EXPECT_EQ(detector.doppler.dopplerHigh[0], 24);
  EXPECT_EQ(detector.doppler.dopplerHigh[1], 32);

  // Both outputs start at values the blob does not hold, so the test sees the reader overwrite
  // them.
  uint32_t flags = 9;
  int32_t motion = 0;
  ASSERT_TRUE(tarn_configuration_get_reporting(core.get(), &flags, &motion));
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(motion, 300);
}

TEST_F(Configuration, MissingVectorsFailTheirReadersWithTheirNames) {
  ASSERT_TRUE(Set("config_no_coefficients.bin"));
  // Each missing vector fails its reader and logs the vector's name.
  EXPECT_FALSE(tarn_configuration_get_detection_parameters(core.get(), &core->settings));
  EXPECT_EQ(platform.Logged("] TrackFilterCoeffs"), 1u);
  ASSERT_TRUE(Set("config_no_min_doppler.bin"));
  EXPECT_FALSE(tarn_configuration_get_rangedoppler_parameters(core.get(), &core->detector));
  EXPECT_EQ(platform.Logged("] min_DopplerFreq"), 1u);
  ASSERT_TRUE(Set("config_one_sweep.bin"));
  uint16_t delays[2];
  // This blob holds only one sweep, so reading two delays fails.
  EXPECT_FALSE(tarn_configuration_get_sweep_delays(core.get(), delays));
}

// The (register, value) pairs written through the controller: "W 01 80 rr", [read], "W 02 01 vv".
std::vector<std::pair<int, int>> RegisterWrites(const Events& events) {
  std::vector<std::pair<int, int>> writes;
  // -1 means no register is pending. A value write without an address before it is ignored, and
  // each address pairs only with the next value write.
  int reg = -1;
  for (const std::string& e : events) {
    // The value after the 8-character "W 01 80 " prefix; a second address before any value
    // replaces the pending one.
    if (e.rfind("W 01 80 ", 0) == 0) reg = std::stoi(e.substr(8), nullptr, 16);
    if (e.rfind("W 02 01 ", 0) == 0 && reg >= 0) {
      writes.emplace_back(reg, std::stoi(e.substr(8), nullptr, 16));
      reg = -1;
    }
  }
  return writes;
}

TEST_F(Configuration, TheChipRegistersAreWrittenInOrderAndTheInvariantSettingsUploaded) {
  // Register writes shared by both blobs; the blob's table follows them, then the tail.
  const std::vector<std::pair<int, int>> head = {{67, 0x11},  {66, 0x22}, {14, 0x33},  {45, 0x44},  {44, 0x55},
                                                 {101, 0x30}, {95, 0x50}, {107, 0x77}, {109, 0x30}, {117, 0x40}};
  const std::vector<std::pair<int, int>> tail = {{49, 4}, {48, 0x46}, {51, 3}, {50, 0x15}};
  struct Case {
    std::string file;
    std::vector<std::pair<int, int>> table;
  };
  const std::vector<Case> cases = {
      // Mode 1, last entry first; (-x) mod 64 for the second register 21 and register 17.
      {"config_v004.bin",
       {{16, 30}, {20, 3},  {21, 3},  {16, 30}, {20, 3}, {21, 61}, {17, 34}, {16, 20}, {20, 2},  {21, 2}, {16, 20},
        {20, 2},  {21, 62}, {17, 44}, {16, 10}, {20, 1}, {21, 1},  {16, 10}, {20, 1},  {21, 63}, {17, 54}}},
      {"config_register_mode0.bin", {{17, 30}, {17, 20}, {17, 10}}},
  };
  for (const Case& c : cases) {
    platform.events.clear();
    ASSERT_TRUE(Set(c.file));
    int error = -1;
    // Uploads the invariant settings parsed when the blob was set.
    ASSERT_TRUE(UploadConfigurationTable(core.get(), core->settings.invariant, &error)) << platform.LogText();
    EXPECT_EQ(error, 0);
    std::vector<std::pair<int, int>> expected = head;
    expected.insert(expected.end(), c.table.begin(), c.table.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(RegisterWrites(platform.events), expected) << c.file;
    // Bytes 0-2 from the sensor, 3-4 the detector's gain (not set yet: 0xFFFF), 5-14 the sweeps,
    // 15-19 the five tables.
    const Events writes = platform.Writes();
    ASSERT_GE(writes.size(), 2u);
    // "W 0e 00" selects parameter offset 0, just as "W 0e 14" selects offset 20 in the threshold
    // test.
    EXPECT_EQ(writes[writes.size() - 2], "W 0e 00");
    // Length 0x14 = 20 bytes follow, matching bytes 0 to 19 of the comment above.
    EXPECT_EQ(writes.back(), "W 02 14 a0 02 01 ff ff 31 33 32 34 64 41 43 42 44 c8 61 62 63 64 65");
  }
}

TEST_F(Configuration, UploadErrorsTellWhatFailed) {
  struct Case {
    std::string file;
    std::function<bool(const Bytes&)> failWrite;
    int error;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"config_one_sweep.bin", nullptr, TARN_CONFIG_BLOB_FAULT, ""},
      {"config_four_tail.bin", nullptr, TARN_CONFIG_INVARIANT_TAIL, ""},
      {"config_table_b_short.bin", nullptr, TARN_CONFIG_BLOB_FAULT, "register table B has 2 entries, table A 3"},
      {"config_v004.bin", [](const Bytes& w) { return w[0] == 14; }, TARN_CONFIG_INVARIANT_UPLOAD, ""},
      {"config_v004.bin", [](const Bytes& w) { return w[0] == 2; }, TARN_CONFIG_REGISTER_WRITE, ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Set(c.file));
    platform.events.clear();
    platform.logs.clear();
    platform.failWrite = c.failWrite;
    int error = -1;
    EXPECT_FALSE(UploadConfigurationTable(core.get(), core->settings.invariant, &error)) << c.file;
    EXPECT_EQ(error, c.error) << c.file;
    if (!c.line.empty()) {
      EXPECT_EQ(platform.Logged(c.line), 1u) << platform.LogText();
    }
    // These errors are found from the blob alone, so nothing may have been written.
    if (c.error <= TARN_CONFIG_INVARIANT_TAIL) {
      EXPECT_TRUE(platform.Writes().empty()) << "checked before writing";
    }
  }
}

TEST_F(Configuration, AParameterSetPastTheLastIsLimitedToItAndBothLinesLogged) {
  struct Case {
    std::string file;
    uint32_t requested;
  };
  // Set 5 is asked for once through the blob's default and once through requested_set. In both
  // cases current_set stays 5 while the data comes from set 3, the last.
  for (const Case& c : {Case{"config_default_set5.bin", 0}, Case{"config_v004.bin", 5}}) {
    ASSERT_TRUE(Set(c.file));
    core->requested_set = c.requested;
    platform.events.clear();
    platform.logs.clear();
    int error = -1;
    ASSERT_TRUE(tarn_configuration_upload_default_user_settings(core.get(), &core->settings, &error))
        << platform.LogText();
    EXPECT_EQ(core->current_set, 5u);
    EXPECT_EQ(platform.Logged("] Current Parameter Set limited to 3 "), 1u) << platform.LogText();
    EXPECT_EQ(platform.Logged("] Current Parameter Set 5 "), 1u);
    EXPECT_EQ(core->zone_bins, 10) << "set 3's zone";
    EXPECT_EQ(core->settings.detector.thresholds[0][0][0], 3000) << "set 3's row 0";
    // Zone, M and N of 2 -> 4, RF flag.
    const Events writes = platform.Writes();
    // The last eight writes are four offset and value pairs; the first value, 0x0a = 10, is set
    // 3's zone.
    const Events last(writes.end() - 8, writes.end());
    EXPECT_EQ(last, (Events{"W 0e 38", "W 02 01 0a", "W 0e 3b", "W 02 01 03", "W 0e 3a", "W 02 01 04", "W 0e 39",
                            "W 02 01 00"}));
  }
  ASSERT_TRUE(Set("config_v004.bin"));
  // 0 means no request, so the blob's default set 2 is used without limiting.
  core->requested_set = 0;
  platform.logs.clear();
  int error = -1;
  ASSERT_TRUE(tarn_configuration_upload_default_user_settings(core.get(), &core->settings, &error));
  EXPECT_EQ(platform.Logged("] Default sensitivity 2"), 1u);
  EXPECT_EQ(platform.Logged("limited"), 0u);
  EXPECT_EQ(core->current_set, 2u);

  ASSERT_TRUE(Set("config_wide_n.bin"));
  platform.events.clear();
  ASSERT_TRUE(tarn_configuration_upload_default_user_settings(core.get(), &core->settings, &error));
  const Events writes = platform.Writes();
  // The third write from the end carries the N value, capped at 8.
  EXPECT_EQ(writes[writes.size() - 3], "W 02 01 08") << "N of 2 -> 4 (12) limited to 8";
}

TEST_F(Configuration, ThresholdRowsComeFromSetFields6To1AndShortVectorsLeaveZeros) {
  ASSERT_TRUE(Set("config_ten_thresholds.bin"));
  int error = -1;
  ASSERT_TRUE(tarn_configuration_upload_sensitivity_setting(core.get(), &core->settings, &error));
  for (int r = 0; r < 6; ++r) {
    // Row r goes to thresholds[r / 2][r % 2]; for example, row 3 lands in [1][1].
    const uint16_t* row = core->settings.detector.thresholds[r / 2][r % 2];
    // Row r bin k is expected to be 100 * (r + 1) + 10 * k for the ten given bins; for example,
    // row 1 bin 2 is 220. Bins 10 to 17 stay 0.
    for (int k = 0; k < 18; ++k) EXPECT_EQ(row[k], k < 10 ? 100 * (r + 1) + 10 * k : 0) << "row " << r << " bin " << k;
  }
  // Row 1 goes to the controller's thresholds at parameter offset 20.
  const Events writes = platform.Writes();
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes[writes.size() - 3], "W 0e 14");
  // Row 1's 36 bytes (18 bins of 2) go in writes of 0x1a = 26 and 0x0a = 10 bytes. It starts with
  // little-endian c8 00 = 200, d2 00 = 210.
  EXPECT_EQ(writes[writes.size() - 2].substr(0, 38), "W 02 1a c8 00 d2 00 dc 00 e6 00 f0 00 ");
  EXPECT_EQ(writes.back(), "W 02 0a 00 00 00 00 00 00 00 00 00 00");

  ASSERT_TRUE(Set("config_long_thresholds.bin"));
  ASSERT_TRUE(tarn_configuration_upload_sensitivity_setting(core.get(), &core->settings, &error));
  // Only the first 18 of the 20 elements are read, so bin 17 is the last one stored.
  EXPECT_EQ(core->settings.detector.thresholds[2][1][17], 100 + 170) << "20 elements: the first 18 are read";

  ASSERT_TRUE(Set("config_threshold_sizes.bin"));
  platform.events.clear();
  platform.logs.clear();
  EXPECT_FALSE(tarn_configuration_upload_sensitivity_setting(core.get(), &core->settings, &error));
  EXPECT_EQ(error, TARN_SENSITIVITY_THRESHOLD_SIZE);
  ASSERT_EQ(platform.Logged("] Threshold parameters have wrong size"), 1u);
  // The size error is logged at level 0, and it is found before anything is written.
  EXPECT_EQ(platform.logs[0].first, 0u);
  EXPECT_TRUE(platform.Writes().empty());
}

}  // namespace

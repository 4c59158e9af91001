// TarnSource against the simulated Tarn chip: parameters and their refusals, build-up, the frames
// of each format with their state changes, the published sample id, register lists, timing
// statistics, and both read modes with their ends.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/TarnSource/TarnSource.hpp"
#include "Platform/Priority.hpp"
#include "TarnDriver/TarnAdapters.hpp"
#include "TarnDriver/TarnDriver.hpp"
#include "cpp/tarndriver/TarnBridgeFixture.hpp"
#include "flowfile/ParameterText.hpp"
#include "kit/CapturingServices.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/SemanticIds.hpp"

namespace Quillon::TarnTest {
namespace {

using Corvane::FlowConfigurationError;
using Corvane::FrameRecord;
using Corvane::ProcessResult;
using Corvane::SectionRef;
using Corvane::TarnSource;
using Corvane::TestKit::ErrorText;
using Corvane::TestKit::LogCapture;
namespace ser = Serialization;
namespace ids = Corvane::TestKit::radar;

// The id of the "[Tarn]" section, hashed the same way the parameter text hashes section names; the
// default reference list of Source names it, so Configure reads "[Tarn]" as the node's own
// section.
constexpr uint32_t kOwnSection = ser::Fnv1a32("Tarn");

// The chip settings every running node here starts from: code 3, a short area, 8 x 10 pulses.
const std::string kChip =
    "[ChipTarn]\nCenterFreq = 3;\nTXPower = 1;\nPRFDivisor = 16;\nDACRange = {100, 1900};\n"
    "FrameArea = {0.5, 1.5};\nIterations = 8;\nPulsesPerStep = 10;\nDownConversion = 0;\nBytesPerCounter = 3;\n";

// Parses parameter text into the serialized parameter set that SetParameters takes; if the text
// does not parse, ParseParameterText decides what happens.
std::vector<uint8_t> Set(const std::string& text) {
  std::vector<uint8_t> set;
  ser::ParseParameterText(set, text);
  return set;
}

// Drives one TarnSource as a flow would: capturing services, two frame records with the output
// read from index 1, and one input. The built flag lets the destructor tear down only a node whose
// BuildUp returned.
struct Source {
  // The references are moved in first and then copied to node.sections, so the node and every
  // Configure call use the same list.
  explicit Source(std::vector<SectionRef> refs = {{0, kOwnSection}}) : references(std::move(refs)) {
    node.services = &services;
    node.sections = references;
  }
  // Exceptions are swallowed here because a destructor that throws while a failed assertion
  // unwinds the test would terminate the program.
  ~Source() {
    if (built) {
      try {
        node.TearDown();
      } catch (const std::exception&) {
      }
    }
  }
  void Configure(const std::string& text) { node.SetParameters({}, Set(text), references); }
  // The flag is set only after BuildUp returns, so a refused build-up is never torn down again by
  // the destructor.
  void BuildUp() {
    node.BuildUp();
    built = true;
  }
  // The flag is cleared before the call, so a TearDown that throws is not attempted a second time
  // by the destructor.
  void TearDown() {
    built = false;
    node.TearDown();
  }
  // Frame() reads records[1], the same index that is passed here.
  ProcessResult Next() { return node.Process(records, inputs, 1); }
  const ser::SignalFrame* Frame() { return records[1].GetSignalFrame(); }
  // Null when the current frame carries no state changes, as on every frame after the first at the
  // default interval.
  const ser::ParameterSet* Changes() { return ser::GetStateChanges(Frame()); }

  std::vector<SectionRef> references;
  Corvane::TestKit::CapturingServices services;
  TarnSource node{ser::Fnv1a32("tarnSource.t")};
  std::vector<FrameRecord> records = std::vector<FrameRecord>(2);
  std::vector<uint32_t> inputs{0};
  bool built = false;
};

// A complete SPI configuration. The own keys go in before the [ChipTarn] block, so they stay in
// [Tarn]. FPS comes last, so it lands in [ChipTarn]. For example, Spi("", 20) ends with "FPS =
// 20.0;".
std::string Spi(const std::string& own = "", int32_t fps = 20) {
  return "[Tarn]\nConnection = \"FT4222\";\nInterface = \"SPI\";\nAddress = 0;\nSCLKSpeedHz = 5000000;\n"
         "SensorModule = \"TarnAlto\";\n" +
         own + "\n" + kChip + "FPS = " + std::to_string(fps) + ".0;\n";
}

// The I2C form of Spi: address 44, with no clock speed or sensor module, and FPS 500 unless given.
std::string I2c(const std::string& own = "", int32_t fps = 500) {
  return "[Tarn]\nConnection = \"FT4222\";\nInterface = \"I2C\";\nAddress = 44;\n" + own + "\n" + kChip +
         "FPS = " + std::to_string(fps) + ".0;\n";
}

// Reads `width` bytes of simulated frame `frame` from byte `at`, least significant first. For
// example, bytes 0x01, 0x02, 0x03 give 0x030201. The 64-bit accumulator keeps a shift of four
// bytes from overflowing before the cast.
uint32_t LittleEndian(uint32_t frame, uint32_t at, uint32_t width) {
  uint64_t value = 0;
  for (uint32_t i = width; i-- > 0;) value = (value << 8) | SimulatedTarnChip::FrameByte(frame, at + i);
  return static_cast<uint32_t>(value);
}

// --- parameters ------------------------------------------------------------------------------

TEST(TarnSourceParameters, one_section_reference_also_reads_the_chip_section_two_do_not) {
  // Interface lies in [Tarn], Address in [Other], and FPS and CenterFreq in [ChipTarn].
  const std::string text =
      "[Tarn]\nInterface = \"I2C\";\n[Other]\nAddress = 7;\n[ChipTarn]\nFPS = 20.0;\nCenterFreq = 4;\n";
  // With only the own section referenced, [ChipTarn] is read too: fps becomes 20 and centerFreq 4.
  Source one;
  one.Configure(text);
  EXPECT_EQ(one.node.GetSettings().fps, 20.0f);
  EXPECT_EQ(one.node.GetSettings().centerFreq, 4);
  // With a second reference, that section is read instead of [ChipTarn]: fps keeps its unset value
  // -1, and Address 7 comes from [Other].
  Source two({{0, kOwnSection}, {0, ser::Fnv1a32("Other")}});
  two.Configure(text);
  EXPECT_EQ(two.node.GetSettings().fps, -1.0f);
  EXPECT_EQ(two.node.GetSettings().interface, "I2C");
  EXPECT_EQ(two.node.GetSettings().address, 7);
  // Three references are refused as a configuration error.
  Source three({{0, kOwnSection}, {0, 2}, {0, 3}});
  EXPECT_THROW(three.Configure(text), FlowConfigurationError);
}

TEST(TarnSourceParameters, partial_lists_and_other_types) {
  struct Case {
    const char* text;
    std::function<void(const TarnSource::Settings&)> check;
  };
  // Each text goes into a fresh node alone under [Tarn]. A one-element list leaves the second
  // value unset (-1 for DACRange, -1000 for FrameArea), and an unknown enum text maps to its
  // invalid value rather than throwing. In the SCLK case both spellings are read, and the later
  // value, 2, wins.
  const std::vector<Case> cases{
      {"DACRange = {5};", [](const auto& s) { EXPECT_EQ(std::make_pair(s.dacMin, s.dacMax), std::make_pair(5, -1)); }},
      {"DACRange = {5, 6};",
       [](const auto& s) { EXPECT_EQ(std::make_pair(s.dacMin, s.dacMax), std::make_pair(5, 6)); }},
      {"FrameArea = {0.5};",
       [](const auto& s) {
         EXPECT_EQ(std::make_pair(s.frameAreaStart, s.frameAreaEnd), std::make_pair(0.5f, -1000.0f));
       }},
      {"FrameArea = {0.5, 2.0};",
       [](const auto& s) { EXPECT_EQ(std::make_pair(s.frameAreaStart, s.frameAreaEnd), std::make_pair(0.5f, 2.0f)); }},
      {"FPS = 10;", [](const auto& s) { EXPECT_EQ(s.fps, 10.0f); }},    // Int32 for a Float key: exact, taken
      {"FPS = true;", [](const auto& s) { EXPECT_EQ(s.fps, -1.0f); }},  // no number: ignored with a Warning
      {"NumberFormat = \"Complex\";", [](const auto& s) { EXPECT_EQ(s.numberFormat, TarnSource::InvalidFormat); }},
      {"NumberFormat = \"RawBytes\";", [](const auto& s) { EXPECT_EQ(s.numberFormat, TarnSource::RawBytes); }},
      {"SensorModule = \"Tenor\";", [](const auto& s) { EXPECT_EQ(s.sensorModule, TarnSource::Unrecognised); }},
      {"SensorModule = \"TarnCanto\";", [](const auto& s) { EXPECT_EQ(s.sensorModule, TarnSource::TarnCanto); }},
      {"SCLKSpeedHz = 1;\nSCLKSpeedHZ = 2;", [](const auto& s) { EXPECT_EQ(s.sclkSpeedHz, 2); }},
      {"FrameAreaOffset = 1.25;", [](const auto& s) { EXPECT_EQ(s.frameAreaOffset, 1.25f); }},
      {"GetRegsPerFrame = {0x05, 0x85};",
       [](const auto& s) {
         EXPECT_EQ(s.perFrameRegisters, (std::vector<uint8_t>{0x05, 0x85}));
       }},
      {"SetRegs = {0x85, 0x10}, {0x05, 0x11};",
       [](const auto& s) {
         // Before build-up, SetRegs pairs are only kept in order as pending writes.
         EXPECT_EQ(s.pendingRegisterWrites, (std::vector<std::array<uint8_t, 2>>{{0x85, 0x10}, {0x05, 0x11}}));
       }},
      {"SetRegs = {0x85, 0x10};",
       [](const auto& s) {
         EXPECT_EQ(s.pendingRegisterWrites, (std::vector<std::array<uint8_t, 2>>{{0x85, 0x10}}));
       }},
  };
  // A fresh Source per case keeps one case's settings out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Source source;
    source.Configure(std::string("[Tarn]\n") + c.text + "\n");
    c.check(source.node.GetSettings());
  }
}

// Each refusal's message must match exactly. FPS -1.0 is refused as negative, even though -1 is
// the value that unset settings read back.
TEST(TarnSourceParameters, refuses_values_with_their_texts) {
  const std::map<std::string, std::string> cases{
      {"TXPower = 4;", "TXPower must be between 0 and 3 inclusive."},
      {"DACRange = {0, 2048};", "Invalid DACRange"},
      {"DACRange = {-1};", "Invalid DACRange"},
      {"PulsesPerStep = 70000;", "Invalid ChipTarn.PulsesPerStep"},
      {"DownConversion = 2;", "Invalid ChipTarn.DownConversion"},
      {"BytesPerCounter = 256;", "Invalid ChipTarn.BytesPerCounter"},
      {"FPS = -1.0;", "Invalid ChipTarn.FPS: Negative"},
      {"FPS = 2000000.0;", "Invalid ChipTarn.FPS: Unrealistic"},
      {"GetRegsPerFrame = {0x05, 0x100};", "GetRegsPerFrame reg outside of range"},
      {"GetRegsPerFrame = {0x05}, {0x06};",
       "Invalid GetRegsPerFrame: should be key vector (GetRegsPerFrame = { 0xREG1, 0xREG2, 0xREG3 };)"},
      {"SetRegs = {0x05, 0x10, 0x06};",
       "Invalid SetRegs: should be key/value map (SetRegs = { 0xKEY1, 0xVAL1 }, {0xKEY2, 0xVAL2};)"},
      {"SetRegs = {0x105, 0x10};", "SetRegs reg outside of range"},
      {"SetRegs = {0x05, 0x110};", "SetRegs value outside of range"},
  };
  // std::map runs the cases in key order. SCOPED_TRACE names the text of a failing case.
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    Source source;
    try {
      source.Configure("[Tarn]\n" + text + "\n");
      // Reached only if Configure returned without refusing.
      ADD_FAILURE() << "no refusal";
    } catch (const FlowConfigurationError& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
  }
}

// --- build-up --------------------------------------------------------------------------------

TEST(TarnSourceBuildUp, refuses_an_incomplete_configuration_and_gives_back_what_it_took) {
  // A complete FT4222 SPI connection. Cases that start from it repeat one key with a bad value,
  // and the later value wins (for example, Address 256 over Address 0).
  const std::string ok = "Connection = \"FT4222\";\nInterface = \"SPI\";\nAddress = 0;\nSCLKSpeedHz = 5000000;\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // The first cases lack a connection or interface. The last ones pass parameter parsing and are
  // refused by the driver itself; CenterFreq 5 comes back as status 20.
  const std::vector<Case> cases{
      {"Interface = \"SPI\";", "Missing TarnSource connection"},
      {"Connection = \"USB\";", "Missing TarnSource connection"},
      {"Connection = \"FT4222\";", "Missing TarnSource interface"},
      {ok + "NumberFormat = \"Half\";", "Invalid NumberFormat, must be \"Float\" or \"RawBytes\""},
      {ok + "Address = 256;", "Missing TarnSource address"},
      {ok + "SCLKSpeedHz = -1;", "Missing TarnSource SCLKSpeedHZ"},
      {"Connection = \"Linux Native\";\nInterface = \"SPI\";\nAddress = 0;\nSCLKSpeedHz = 1;",
       "Linux build configured to use Linux Native I2C/SPI interface, which it does not have. It won't work. Change "
       "\"Platform\" config parameter."},
      {ok + "SensorModule = \"Tenor\";", "Unknown SensorModule value."},
      {ok + "DACRange = {5};\n[ChipTarn]\nCenterFreq = 3;\nPRFDivisor = 16;", "Missing ChipTarn.DACRange"},
      {ok + "[ChipTarn]\nCenterFreq = 5;\nPRFDivisor = 16;", "TarnDriver gave status 20 when setting center_frequency"},
  };
  // A snapshot taken once; every refused build-up must leave the timer resolution requests and
  // raised priority scopes where they were.
  const Platform::PlatformState before = Platform::CurrentPlatformState();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh bridge per case, so the count of open interfaces starts from zero.
    TarnBridge tarn;
    Source source;
    source.Configure("[Tarn]\n" + c.text + "\n");
    EXPECT_EQ(ErrorText([&] { source.node.BuildUp(); }), c.error);
    // Nothing taken before the refusal remains: no driver, no open interface, every timer slot
    // free, and both platform counters unchanged.
    EXPECT_EQ(source.node.Driver(), nullptr);
    EXPECT_EQ(tarn.bridge->OpenInterfaces(), 0);
    EXPECT_EQ(tarn_timer_free_slots(), kTarnTimerSlots);
    EXPECT_EQ(Platform::CurrentPlatformState().timerResolutionRequests, before.timerResolutionRequests);
    EXPECT_EQ(Platform::CurrentPlatformState().raisedPriorityScopes, before.raisedPriorityScopes);
  }
  // This chip is corrupted so that the SPI init itself fails, before any chip setting is sent.
  TarnBridge none(Chip(Pacing::Manual).CorruptAt(7));
  Source broken;
  broken.Configure(Spi());
  EXPECT_EQ(ErrorText([&] { broken.node.BuildUp(); }), "tarn_ft4222_spi_init failed");
}

// --- frames (synchronous) --------------------------------------------------------------------

TEST(TarnSourceFrames, rf_frames_carry_the_chip_counters_and_the_first_one_the_settings) {
  // Lockstep pacing has a frame ready for each read, so the synchronous reads below never wait.
  TarnBridge tarn(Chip(Pacing::Lockstep).SampleId(0xA1B2C3D4));
  Source source;
  source.Configure(Spi());
  source.BuildUp();

  // The sample id is published once, at build-up.
  ASSERT_EQ(source.services.events.sets.size(), 1u);
  // The one set published at build-up, read as a size-prefixed ParameterSet.
  const auto* published = ser::GetSizePrefixedRoot<ser::ParameterSet>(source.services.events.sets[0].data());
  EXPECT_EQ(published->semantic(), 0x20F63721u);
  const auto* sampleSection = ser::FindSection(published, ids::kChipTarn);
  ASSERT_NE(sampleSection, nullptr);
  EXPECT_EQ(ser::GetUInt32Values(ser::FindParameterValue(sampleSection, "SampleID"))[0], 0xA1B2C3D4u);

  const tarndriver* driver = source.node.Driver();
  // The count of leading counters that an RF frame skips. With 3 bytes per counter, bin i starts
  // at byte 3 * (u + i) of the chip's frame.
  const uint32_t u = driver->alignmentOffset;
  uint32_t bins = 0;
  tarndriver_get_frame_bins(const_cast<tarndriver*>(driver), &bins);
  ASSERT_GT(bins, 100u);
  // Derived from kChip: scale = 1 / (1024 * 10 pulses * 8 iterations) = 1 / 81920, and offset =
  // (1900 - 100 + 1) / 2048 = 1801 / 2048, about 0.879. A counter of 81920 therefore gives about
  // 0.121.
  const float scale = 1.0f / (1024.0f * 10.0f * 8.0f);
  const float offset = (1900.0f - 100.0f + 1.0f) / 2048.0f;

  // Sequence numbers start at 1 and rise by one per frame.
  for (uint32_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(source.Next(), ProcessResult::Continue);
    const ser::SignalFrame* frame = source.Frame();
    EXPECT_EQ(frame->sequence_number(), n);
    const auto view = ser::GetSignalHelper<ser::VariantType::Float>(frame, ids::kTarn, ids::kRf);
    ASSERT_EQ(view.shape.size(), 2u);
    EXPECT_EQ(view.shape[0], 1);
    EXPECT_EQ(view.shape[1], bins);
    // The first, second and last bins cover both ends of the skipped offset.
    for (uint32_t i : {0u, 1u, bins - 1}) {
      EXPECT_FLOAT_EQ(view.data[i], static_cast<float>(LittleEndian(n, 3 * (u + i), 3)) * scale - offset) << i;
    }
    const ser::ParameterSet* changes = source.Changes();
    // At the default state change interval only the first frame carries state changes.
    if (n > 1) {
      EXPECT_EQ(changes, nullptr);
      continue;
    }
    ASSERT_NE(changes, nullptr);
    // Exactly the range and chip sections, stored in ascending order of section id.
    ASSERT_EQ(changes->array()->size(), 2u);
    EXPECT_LT(changes->array()->Get(0)->name(), changes->array()->Get(1)->name());
    const auto* range = ser::FindSection(changes, Corvane::RangeInfoIds::Section);
    const auto* chip = ser::FindSection(changes, ids::kChipTarn);
    ASSERT_NE(range, nullptr);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(ser::GetUInt32Values(ser::FindParameterValue(range, "NumberOfBins"))[0], bins);
    EXPECT_EQ(ser::GetFloatValues(ser::FindParameterValue(range, "RangeOffset"))[0], driver->areaStart);
    // The expected value works out to about 0.006426.
    EXPECT_FLOAT_EQ(ser::GetFloatValues(ser::FindParameterValue(range, "BinLength"))[0],
                    299792448.0f / 23328000000.0f * 0.5f);
    EXPECT_EQ(ser::GetUInt32Values(ser::FindParameterValue(chip, "SampleID"))[0], 0xA1B2C3D4u);
    EXPECT_EQ(ser::GetInt32Values(ser::FindParameterValue(chip, "TXPower"))[0], 1);
    const auto* dac = ser::FindParameterValue(chip, "DACRange");
    // DACRange is stored as an Int32 array of shape {1, 2}, not as two scalars.
    EXPECT_EQ(std::vector<uint16_t>(dac->shape()->begin(), dac->shape()->end()), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(std::vector<int32_t>(dac->data_int32()->begin(), dac->data_int32()->end()),
              (std::vector<int32_t>{100, 1900}));
    const auto area = ser::GetFloatValues(ser::FindParameterValue(chip, "FrameArea"));
    EXPECT_EQ(std::vector<float>(area.begin(), area.end()), (std::vector<float>{0.5f, 1.5f}));
    EXPECT_EQ(ser::GetFloatValues(ser::FindParameterValue(chip, "FPS"))[0], 20.0f);
    EXPECT_EQ(ser::GetInt32Values(ser::FindParameterValue(chip, "BytesPerCounter"))[0], 3);
  }
  // Three frames delivered means three chip reads: the synchronous mode reads no frame ahead.
  EXPECT_EQ(tarn.chip->FramesRead(), 3u);
  // Tear-down releases the interface and resets the chip settings (fps back to -1), but keeps the
  // connection settings.
  source.TearDown();
  EXPECT_EQ(tarn.bridge->OpenInterfaces(), 0);
  EXPECT_FALSE(source.node.DriverReady());
  EXPECT_EQ(source.node.GetSettings().fps, -1.0f);
  EXPECT_EQ(source.node.GetSettings().connection, "FT4222");  // kept
}

TEST(TarnSourceFrames, each_number_format_has_its_signal_array_and_shape) {
  struct Case {
    const char* own;
    const char* chip;
    uint32_t signal;
    uint32_t array;
    ser::VariantType type;
    std::function<std::vector<uint16_t>(uint16_t bins)> shape;
  };
  // Down-conversion with 6-byte counters gives Float IQ of shape {2, bins}. RawBytes gives the
  // counters' bytes, {bins, 3} or {bins, 2, 6}. MicrosecondTimestamp moves the RF array to another
  // signal semantic.
  const std::vector<Case> cases{
      {"", "DownConversion = 1;\nBytesPerCounter = 6;", ids::kTarn, ids::kBbiq, ser::VariantType::Float,
       [](uint16_t b) {
         return std::vector<uint16_t>{2, b};
       }},
      {"NumberFormat = \"RawBytes\";", "", ids::kTarn, ids::kRfBytes, ser::VariantType::Binary,
       [](uint16_t b) {
         return std::vector<uint16_t>{b, 3};
       }},
      {"NumberFormat = \"RawBytes\";", "DownConversion = 1;\nBytesPerCounter = 6;", ids::kTarn, ids::kBbiqBytes,
       ser::VariantType::Binary,
       [](uint16_t b) {
         return std::vector<uint16_t>{b, 2, 6};
       }},
      {"MicrosecondTimestamp = true;", "", 68920697u, ids::kRf, ser::VariantType::Float,
       [](uint16_t b) {
         return std::vector<uint16_t>{1, b};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.own) + c.chip);
    TarnBridge tarn{Chip(Pacing::Lockstep)};
    Source source;
    source.Configure(Spi(c.own) + c.chip + "\n");
    source.BuildUp();
    ASSERT_EQ(source.Next(), ProcessResult::Continue);
    uint32_t bins = 0;
    // The bin count is read after the first frame, from the driver the node built.
    tarndriver_get_frame_bins(source.node.Driver(), &bins);
    const ser::VariantArray* array = ser::FindSignalArray(source.Frame(), c.signal, c.array);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->type(), c.type);
    EXPECT_EQ(std::vector<uint16_t>(array->shape()->begin(), array->shape()->end()),
              c.shape(static_cast<uint16_t>(bins)));
    if (c.type == ser::VariantType::Binary) {
      // The wanted bins' counters as the chip sent them (an RF frame's leading counters left out).
      const uint32_t skip = c.array == ids::kRfBytes ? source.node.Driver()->alignmentOffset * 3 : 0;
      const auto* bytes = array->data_binary();
      // The first, second and last byte of the array are compared with frame 1's bytes.
      for (uint32_t i : {0u, 1u, bytes->size() - 1}) {
        EXPECT_EQ(bytes->Get(i), SimulatedTarnChip::FrameByte(1, skip + i)) << i;
      }
    }
    if (c.signal == 68920697u) {
      EXPECT_LT(source.Frame()->timestamp(), 1000000000000000ull);
    }
  }
}

// StateChangeInterval 2.0 s at FPS 10 is 20 frames. Over 45 frames, the changes come with frames
// 1, 21 and 41.
TEST(TarnSourceFrames, state_changes_repeat_every_state_change_interval) {
  TarnBridge tarn{Chip(Pacing::Lockstep)};
  Source source;
  source.Configure(Spi("StateChangeInterval = 2.0;", 10));
  source.BuildUp();
  std::vector<uint32_t> withChanges;
  for (uint32_t n = 1; n <= 45; ++n) {
    ASSERT_EQ(source.Next(), ProcessResult::Continue);
    if (const ser::ParameterSet* changes = source.Changes()) {
      withChanges.push_back(n);
      EXPECT_NE(ser::FindSection(changes, Corvane::RangeInfoIds::Section), nullptr);
      EXPECT_NE(ser::FindSection(changes, ids::kChipTarn), nullptr);
    }
  }
  EXPECT_EQ(withChanges, (std::vector<uint32_t>{1, 21, 41}));
}

TEST(TarnSourceFrames, register_lists_write_pif_and_xif_and_read_back_every_frame) {
  TarnBridge tarn{Chip(Pacing::Lockstep)};
  Source source;
  source.Configure(Spi("SetRegs = {0x85, 0x10}, {0x05, 0x11};\nGetRegsPerFrame = {0x05, 0x85};"));
  source.BuildUp();
  // Build-up has written the SetRegs pairs. 0x85 lands in Xif register 5 and 0x05 in Pif register
  // 5, so the high bit chooses the space.
  EXPECT_EQ(tarn.chip->Register(SimulatedTarnChip::Space::Xif, 5), 0x10);
  EXPECT_EQ(tarn.chip->Register(SimulatedTarnChip::Space::Pif, 5), 0x11);
  // Written pairs are taken off the pending list.
  EXPECT_TRUE(source.node.GetSettings().pendingRegisterWrites.empty());
  for (int n = 0; n < 2; ++n) {
    ASSERT_EQ(source.Next(), ProcessResult::Continue);
    // Every frame carries a chip section for the per-frame registers, not only the first.
    const auto* chip = ser::FindSection(source.Changes(), ids::kChipTarn);
    ASSERT_NE(chip, nullptr);
    const auto* regs = ser::FindParameterValueById(chip, TarnSource::kKeyGetRegs);
    ASSERT_NE(regs, nullptr);
    EXPECT_EQ(regs->type(), ser::VariantType::Binary);
    // One row per listed register, in list order, holding the address and the value read back.
    EXPECT_EQ(std::vector<uint16_t>(regs->shape()->begin(), regs->shape()->end()), (std::vector<uint16_t>{2, 2}));
    EXPECT_EQ(std::vector<uint8_t>(regs->data_binary()->begin(), regs->data_binary()->end()),
              (std::vector<uint8_t>{0x05, 0x11, 0x85, 0x10}));
    // The full chip settings, FPS among them, come only with the first frame.
    EXPECT_EQ(ser::FindParameterValue(chip, "FPS") != nullptr, n == 0);
  }
  // After build-up a register write goes to the chip at once.
  source.Configure("[Tarn]\nSetRegs = {0x86, 0x22};\n");
  EXPECT_EQ(tarn.chip->Register(SimulatedTarnChip::Space::Xif, 6), 0x22);
}

TEST(TarnSourceFrames, logs_the_chips_tx_power_when_none_is_given_and_timing_every_report_interval) {
  TarnBridge tarn{Chip(Pacing::Lockstep)};
  Source source;
  std::string text = Spi("ReportInterval = 10.0;", 20);
  // 12 is the length of "TXPower = 1;". Removing it makes the node take the chip's own value.
  text.replace(text.find("TXPower = 1;"), 12, "");
  source.Configure(text);
  LogCapture log;
  source.BuildUp();
  EXPECT_TRUE(log.Contains("Using default TXPower: 2\n")) << log.Text();
  // The first frame is not counted; ReportInterval x FPS = 200 < 201 counted frames.
  for (int n = 0; n < 201; ++n) ASSERT_EQ(source.Next(), ProcessResult::Continue);
  // 201 calls so far, but the first frame is not counted, so only 200 frames are counted and no
  // report has come yet.
  EXPECT_FALSE(log.Contains("TarnSource ms/frame: "));
  // The 202nd call makes 201 counted frames, which passes 10 s x 20 FPS = 200.
  ASSERT_EQ(source.Next(), ProcessResult::Continue);
  EXPECT_TRUE(log.Contains("TarnSource ms/frame: mean=")) << log.Text();
  EXPECT_TRUE(log.Contains(", kurtosis="));
}

TEST(TarnSourceFrames, an_i2c_chip_drops_its_first_frame_and_is_paced_by_the_host_timer) {
  TarnBridge tarn(Chip(Pacing::Manual), false);
  Source source;
  source.Configure(I2c());
  source.BuildUp();
  std::vector<uint32_t> sequence;
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(source.Next(), ProcessResult::Continue);
    sequence.push_back(source.Frame()->sequence_number());
  }
  // Consecutive numbers even though the first chip frame was dropped.
  EXPECT_EQ(sequence[1], sequence[0] + 1);
  EXPECT_EQ(sequence[2], sequence[1] + 1);
  // Three frames delivered from four reads: the first I2C frame is read and dropped.
  EXPECT_EQ(tarn.chip->FramesRead(), 4u);
}

// --- asynchronous reading ----------------------------------------------------------------------

TEST(TarnSourceAsync, frames_come_through_the_queue_in_order) {
  TarnBridge tarn{Chip(Pacing::Lockstep)};
  Source source;
  source.Configure(Spi("Asynchronous = true;\nAsynchronousReadTimeoutMS = 10000;"));
  const Platform::PlatformState before = Platform::CurrentPlatformState();
  source.BuildUp();
  // Asynchronous build-up takes one timer resolution request; tear-down gives it back.
  EXPECT_EQ(Platform::CurrentPlatformState().timerResolutionRequests, before.timerResolutionRequests + 1);
  for (uint32_t n = 1; n <= 5; ++n) {
    ASSERT_EQ(source.Next(), ProcessResult::Continue);
    EXPECT_EQ(source.Frame()->sequence_number(), n);
  }
  source.TearDown();
  EXPECT_EQ(Platform::CurrentPlatformState().timerResolutionRequests, before.timerResolutionRequests);
  EXPECT_EQ(tarn.bridge->OpenInterfaces(), 0);
  // Tear-down resets the asynchronous flag along with the other chip settings.
  EXPECT_FALSE(source.node.GetSettings().asynchronous);
}

TEST(TarnSourceAsync, breaks_when_no_frame_came_and_tears_down_a_waiting_thread) {
  // A nonzero timeout and a zero timeout both end in Break when no frame comes.
  for (const char* timeout : {"100", "0"}) {
    SCOPED_TRACE(timeout);
    TarnBridge tarn{Chip(Pacing::Manual)};  // the chip never sweeps
    Source source;
    source.Configure(Spi(std::string("Asynchronous = true;\nAsynchronousReadTimeoutMS = ") + timeout + ";"));
    source.BuildUp();
    EXPECT_EQ(source.Next(), ProcessResult::Break);
    // A second Break on the same run is still Break, not an error.
    EXPECT_EQ(source.Next(), ProcessResult::Break);
    source.TearDown();  // joins the thread that waits for a frame
    EXPECT_EQ(tarn.bridge->OpenInterfaces(), 0);
  }
}

TEST(TarnSourceAsync, a_chip_that_stopped_still_tears_down_without_error) {
  // The chip gives three frames and then stops, so the fourth read finds none.
  TarnBridge tarn(Chip(Pacing::Lockstep).StopAfter(3));
  Source source;
  source.Configure(Spi("Asynchronous = true;\nAsynchronousReadTimeoutMS = 1000;"));
  source.BuildUp();
  int frames = 0;
  ProcessResult result = ProcessResult::Continue;
  while ((result = source.Next()) == ProcessResult::Continue) ++frames;
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(result, ProcessResult::Break);
  EXPECT_NO_THROW(source.TearDown());  // the thread waits for an interrupt that will not come
}

// A failed read is a failure of the run, never an end of its data: both modes hand on every frame read
// before it, then Process raises naming the node and the driver's status, and tear-down, which
// releases the chip, says it no more.
TEST(TarnSourceFailures, a_failed_read_raises_naming_the_node_and_status_after_the_frames_read_before) {
  // The same failure goes through the synchronous read and through the acquisition thread's queue.
  for (const char* mode : {"Asynchronous = false;", "Asynchronous = true;"}) {
    SCOPED_TRACE(mode);
    TarnBridge tarn(Chip(Pacing::Lockstep).FailAfter(2));
    Source source;
    source.Configure(Spi(mode));
    const Platform::PlatformState before = Platform::CurrentPlatformState();
    source.BuildUp();
    LogCapture quiet;  // the bus failure and the driver status are logged where the read ran
    for (uint32_t n = 1; n <= 2; ++n) {
      ASSERT_EQ(source.Next(), ProcessResult::Continue);
      EXPECT_EQ(source.Frame()->sequence_number(), n);
    }
    // The message names the node by its hashed id and gives the driver status.
    EXPECT_EQ(ErrorText([&] { source.Next(); }),
              "TarnSource node " + std::to_string(ser::Fnv1a32("tarnSource.t")) +
                  ": Tarn Driver error: reading a frame failed with KOS_ERROR_TARNDRIVER_NOK(1)");
    // ErrorText gives "<no exception>" when nothing was thrown.
    EXPECT_EQ(ErrorText([&] { source.TearDown(); }), "<no exception>");
    // After the failure, tear-down still gives everything back: the driver, the interface, the
    // timer slots and the timer resolution.
    EXPECT_EQ(source.node.Driver(), nullptr);
    EXPECT_EQ(tarn.bridge->OpenInterfaces(), 0);
    EXPECT_EQ(tarn_timer_free_slots(), kTarnTimerSlots);
    EXPECT_EQ(Platform::CurrentPlatformState().timerResolutionRequests, before.timerResolutionRequests);
  }
}

// A chip pacing itself sweeps on while the flow is busy: the frames between two reads are lost, and
// the node counts them from the chip's frame counter.
TEST(TarnSourceFrames, frames_a_chip_swept_between_two_reads_are_counted_as_lost) {
  TarnBridge tarn{Chip(Pacing::Manual)};
  Source source;
  source.Configure(Spi());
  source.BuildUp();
  LogCapture log;
  // One sweep gives frame 1, which is read at once, so nothing is lost.
  tarn.chip->Sweep();
  ASSERT_EQ(source.Next(), ProcessResult::Continue);
  EXPECT_EQ(source.Frame()->sequence_number(), 1u);
  EXPECT_FALSE(log.Contains("lost")) << log.Text();
  for (int k = 0; k < 4; ++k) tarn.chip->Sweep();  // frames 2 to 5; only 5 is read
  ASSERT_EQ(source.Next(), ProcessResult::Continue);
  // The sequence number follows the chip's frame counter, so the gap over 2, 3 and 4 shows as the
  // three lost frames.
  EXPECT_EQ(source.Frame()->sequence_number(), 5u);
  const std::string node = "TarnSource node " + std::to_string(ser::Fnv1a32("tarnSource.t")) + ": lost ";
  const std::string why = "the chip swept on before it was read (a pass slower than the frame period)";
  // Only the first loss is logged at once. The other two are held and told as a count at
  // tear-down.
  EXPECT_TRUE(log.Contains(node + "a frame: " + why + "\n")) << log.Text();
  source.TearDown();  // tells the two not told yet
  EXPECT_TRUE(log.Contains(node + "2 more frames in the last ")) << log.Text();
  EXPECT_TRUE(log.Contains(" s: 2 because " + why + "\n")) << log.Text();
}

}  // namespace
}  // namespace Quillon::TarnTest

// The connection settings from parameter sections, the firmware file of a chip, and the splitting
// of firmware images into partitions (images from tests/data/firmware/make_firmware.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Service/Connection/Firmware/BA22ConnectionCommon.hpp"
#include "Service/Connection/Firmware/BinaryFirmware.hpp"
#include "Service/Connection/Settings/ConnectionParameters.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/ScratchFolder.hpp"
#include "kit/TypedParameters.hpp"

namespace {

using namespace Quillon;
using Corvane::FlowConfigurationError;
using Corvane::TestKit::ErrorText;
using Corvane::TestKit::LogCapture;
using Corvane::TestKit::ScratchFolder;
namespace typed = Corvane::TestKit::typed;
namespace ser = Quillon::Serialization;
using Bytes = std::vector<uint8_t>;

const std::string kFirmwareDir = std::string(CORVANE_TEST_DATA_DIR) + "/firmware/";

// Reads the whole file as raw bytes through stream iterators, with binary mode so no byte is
// translated. A file that cannot be opened yields an empty vector rather than an error, which is
// why the image table asserts on emptiness before parsing.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One section "Connection" holding `keys`, as a finished parameter set.
struct Section {
  // Builds a size-prefixed parameter set with the single section "Connection". Keys and the
  // section name are stored as Fnv1a32 hashes, not as text, so the parser under test sees only the
  // hashes.
  explicit Section(const typed::Keys& keys) {
    flatbuffers::FlatBufferBuilder b;
    std::vector<flatbuffers::Offset<ser::Parameter>> parameters;
    for (const auto& [key, value] : keys)
      parameters.push_back(ser::CreateParameter(b, ser::Fnv1a32(key), typed::Build(b, value)));
    std::vector<flatbuffers::Offset<ser::ParameterSection>> sections{
        ser::CreateParameterSection(b, ser::Fnv1a32("Connection"), b.CreateVectorOfSortedTables(&parameters))};
    b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sections), 0));
    // Copies the finished bytes out, because the builder's memory ends with the constructor and
    // the section pointers from Get() must point into memory this object owns.
    buffer.assign(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  }
  // The returned pointer points into `buffer` and is valid only while this Section is alive.
  const ser::ParameterSection* Get() const {
    return ser::FindSection(ser::GetSizePrefixedRoot<ser::ParameterSet>(buffer.data()), ser::Fnv1a32("Connection"));
  }
  Bytes buffer;
};

TEST(ConnectionParameters, defaults) {
  const ConnectionParameters p;
  EXPECT_EQ(p.CommunicationInterface, "SPI");
  EXPECT_EQ(p.SpiSpeed, 15000000u);
  EXPECT_FALSE(p.DoStressTest);
  EXPECT_EQ(p.StressTestSpeed, 15000000u);
  EXPECT_EQ(p.I2cSpeed, 400000u);
  EXPECT_EQ(p.I2cTargetAddress, 90u);
  EXPECT_FALSE(p.IRQPin);
  EXPECT_EQ(p.SimPort, 50001u);
  EXPECT_FALSE(p.BA22FirmwarePath);
  EXPECT_TRUE(p.ChipFirmwarePaths.empty());
  EXPECT_TRUE(p.FirmwareImage.empty());
  EXPECT_EQ(p.SpiSettings.clockPolarity, ClockPolarity::Low);
  EXPECT_EQ(p.SpiSettings.clockPhase, ClockPhase::Trailing);
  EXPECT_EQ(p.SpiSettings.bitOrder, BitOrder::LsbFirst);
  EXPECT_EQ(p.GpioSettings.triggerEdge, TriggerEdge::Falling);
  EXPECT_FALSE(p.GpioSettings.edgeTriggered);
  EXPECT_EQ(p.GpioSettings.debugPin, 17u);
  EXPECT_EQ(p.GpioSettings.enablePin, 22u);
  EXPECT_EQ(p.GpioSettings.irqPin, 27u);
  EXPECT_FALSE(p.HostInterfaceId);
}

// Each case parses one section into fresh settings and compares three things: the thrown message,
// the exact logged lines and, if given, the resulting fields.
TEST(ConnectionParameters, section_table) {
  using P = ConnectionParameters;
  const struct Case {
    const char* name;
    typed::Keys keys;
    std::function<void(const P&)> check;
    // ErrorText returns "<no exception>" when nothing throws, so an empty text here is compared
    // against that marker.
    std::string error;               // empty: none
    std::vector<std::string> lines;  // logged lines, in order, exactly these
  } cases[] = {
      {"Int32 speed is set",
       {{"SpiSpeed", typed::I(20000000)}},
       [](const P& p) { EXPECT_EQ(p.SpiSpeed, 20000000u); },
       "",
       {}},
      {"UInt32 speed the Int32 key holds exactly is taken",
       {{"SpiSpeed", typed::U(20000000)}},
       [](const P& p) { EXPECT_EQ(p.SpiSpeed, 20000000u); },
       "",
       {}},
      {"empty Int32 array is ignored",
       {{"I2cSpeed", typed::I(std::vector<int32_t>{})}},
       [](const P& p) { EXPECT_EQ(p.I2cSpeed, 400000u); },
       "",
       {}},
      {"IRQPin 255", {{"IRQPin", typed::I(255)}}, [](const P& p) { EXPECT_EQ(p.IRQPin, uint8_t{255}); }, "", {}},
      {"IRQPin 300, after the firmware path and before the speeds",
       {{"IRQPin", typed::I(300)}, {"BA22FirmwarePath", typed::S("/fw/x.bin")}, {"SpiSpeed", typed::I(1)}},
       [](const P& p) {
         // The case throws on IRQPin 300. It still expects the path to be set while SpiSpeed and
         // IRQPin keep their defaults, so it pins down which keys are applied before parsing
         // stops.
         EXPECT_EQ(p.BA22FirmwarePath, std::filesystem::path("/fw/x.bin"));
         EXPECT_EQ(p.SpiSpeed, 15000000u);
         EXPECT_FALSE(p.IRQPin);
       },
       "bad numeric conversion: positive overflow (value 300)",
       {"Parameter with value 300 is out of range for target type: bad numeric conversion: positive overflow"}},
      {"IRQPin -1",
       {{"IRQPin", typed::I(-1)}},
       nullptr,
       "bad numeric conversion: negative overflow (value -1)",
       {"Parameter with value -1 is out of range for target type: bad numeric conversion: negative overflow"}},
      {"negative GPIO pin",
       {{"HostGpioIrqPin", typed::I(-5)}},
       [](const P& p) { EXPECT_EQ(p.GpioSettings.irqPin, 27u); },
       "bad numeric conversion: negative overflow (value -5)",
       {"Parameter with value -5 is out of range for target type: bad numeric conversion: negative overflow"}},
      {"GPIO pins",
       {{"HostGpioEnablePin", typed::I(5)}, {"HostGpioDebugPin", typed::I(6)}, {"HostGpioIrqPin", typed::I(7)}},
       [](const P& p) {
         EXPECT_EQ(p.GpioSettings.enablePin, 5u);
         EXPECT_EQ(p.GpioSettings.debugPin, 6u);
         EXPECT_EQ(p.GpioSettings.irqPin, 7u);
       },
       "",
       {}},
      {"relative chip path below the flow root",
       {{"BA22FirmwarePathIC002", typed::S("fw/a.bin")}},
       [](const P& p) {
         ASSERT_EQ(p.ChipFirmwarePaths.size(), 1u);
         // The relative path "fw/a.bin" is joined to the flow root "/flows" that the loop passes
         // in, giving "/flows/fw/a.bin". The map key is the designator suffix without the key
         // prefix.
         EXPECT_EQ(p.ChipFirmwarePaths.at("IC002"), std::filesystem::path("/flows/fw/a.bin"));
       },
       "",
       {}},
      {"only the ten decimal designators",
       {{"BA22FirmwarePathIC00A", typed::S("a.bin")},
        {"BA22FirmwarePathIC010", typed::S("b.bin")},
        {"BA22FirmwarePathIC009", typed::S("/c.bin")}},
       [](const P& p) {
         // Only IC009 survives. IC00A has a non-decimal digit and IC010 lies outside the ten
         // designators, and both are dropped without an error or a log line. The absolute "/c.bin"
         // is kept as given.
         ASSERT_EQ(p.ChipFirmwarePaths.size(), 1u);
         EXPECT_EQ(p.ChipFirmwarePaths.at("IC009"), std::filesystem::path("/c.bin"));
       },
       "",
       {}},
      {"HostInterfaceId wins over SpiDevice",
       {{"SpiDevice", typed::S("111")}, {"HostInterfaceId", typed::S("222")}},
       [](const P& p) { EXPECT_EQ(p.HostInterfaceId, "222"); },
       "",
       {"The connection parameter SpiDevice is deprecated. Use HostInterfaceId instead."}},
      {"empty firmware path keeps the earlier one",
       {{"BA22FirmwarePath", typed::S("")}},
       [](const P& p) { EXPECT_EQ(p.BA22FirmwarePath, std::filesystem::path("/earlier.bin")); },
       "",
       {}},
      {"SimPort 0",
       {{"SimPort", typed::I(0)}},
       nullptr,
       "Connection parameter SimPort must lie in 1 to 65535, got 0",
       {}},
      {"SimPort 70000",
       {{"SimPort", typed::I(70000)}},
       nullptr,
       "Connection parameter SimPort must lie in 1 to 65535, got 70000",
       {}},
      {"SimPort 65535", {{"SimPort", typed::I(65535)}}, [](const P& p) { EXPECT_EQ(p.SimPort, 65535u); }, "", {}},
      {"the other keys",
       {{"CommunicationInterface", typed::S("I2C")},
        {"DoStressTest", typed::B(true)},
        {"StressTestSpeed", typed::I(-1)},
        {"I2cSpeed", typed::I(1000000)},
        {"I2cTargetAddress", typed::I(0x23)},
        {"BA22FirmwarePath", typed::S("/abs/fw.bin")}},
       [](const P& p) {
         EXPECT_EQ(p.CommunicationInterface, "I2C");
         EXPECT_TRUE(p.DoStressTest);
         EXPECT_EQ(p.StressTestSpeed, 0xFFFFFFFFu);  // the Int32's bits, unchecked
         EXPECT_EQ(p.I2cSpeed, 1000000u);
         EXPECT_EQ(p.I2cTargetAddress, 0x23u);
         EXPECT_EQ(p.BA22FirmwarePath, std::filesystem::path("/abs/fw.bin"));
       },
       "",
       {}},
  };
  // Each case gets its own settings, section and log capture, so no state carries from one case to
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P settings;
    // The path is preset so the case with an empty firmware path can show that an empty string
    // does not overwrite an earlier value.
    settings.BA22FirmwarePath = "/earlier.bin";
    const Section section(c.keys);
    // The capture is created after the section is built and just before the parse, so only lines
    // logged during this case's parse are compared.
    LogCapture log;
    const std::string error = ErrorText([&] {
      ParseConnectionSection(settings, Corvane::FlowContext{"/flows", "flow"}, section.Get());
    });
    EXPECT_EQ(error, c.error.empty() ? "<no exception>" : c.error);
    EXPECT_EQ(log.Lines(), c.lines);
    // The check also runs after an expected error, so it verifies the partial state left by a
    // failed parse. Cases with a null check skip this step.
    if (c.check) c.check(settings);
  }
}

// A conversion failure on a GPIO pin, the SimPort range check and a conversion failure on IRQPin
// all have to reach the caller as FlowConfigurationError, not only with the right text.
TEST(ConnectionParameters, failures_have_their_types) {
  ConnectionParameters settings;
  const Corvane::FlowContext context{};
  // The temporary Section lives until the end of the full expression, so the pointer from Get()
  // stays valid for the whole call.
  EXPECT_THROW(ParseConnectionSection(settings, context, Section({{"HostGpioDebugPin", typed::I(-1)}}).Get()),
               FlowConfigurationError);
  EXPECT_THROW(ParseConnectionSection(settings, context, Section({{"SimPort", typed::I(-1)}}).Get()),
               FlowConfigurationError);
  EXPECT_THROW(ParseConnectionSection(settings, context, Section({{"IRQPin", typed::I(-1)}}).Get()),
               FlowConfigurationError);
}

// A null section is accepted and leaves every field as it was, including a value changed before
// the call.
TEST(ConnectionParameters, missing_section_changes_nothing) {
  ConnectionParameters settings;
  settings.SpiSpeed = 1;
  ParseConnectionSection(settings, Corvane::FlowContext{}, nullptr);
  EXPECT_EQ(settings.SpiSpeed, 1u);
  EXPECT_EQ(settings.CommunicationInterface, "SPI");
}

// Absolute paths pass through unchanged, and relative ones are joined to the flow root. A default
// context has no root, so "fw/b.bin" resolves against the current working directory.
TEST(ConnectionParameters, firmware_path_resolution) {
  EXPECT_EQ(ResolveFirmwarePath("/a/b.bin", Corvane::FlowContext{"/flows", ""}), std::filesystem::path("/a/b.bin"));
  EXPECT_EQ(ResolveFirmwarePath("b.bin", Corvane::FlowContext{"/flows", ""}), std::filesystem::path("/flows/b.bin"));
  EXPECT_EQ(ResolveFirmwarePath("fw/b.bin", Corvane::FlowContext{}), std::filesystem::current_path() / "fw/b.bin");
}

// Chip ids 0x103 and 0x102 are named IC003 and IC002, as the error messages below show. A chip
// with its own entry gets that path, and any other chip falls back to BA22FirmwarePath.
TEST(FirmwareSelection, chip_specific_default_and_missing) {
  ConnectionParameters settings;
  settings.ChipFirmwarePaths["IC003"] = kFirmwareDir + "one_partition.bin";
  settings.BA22FirmwarePath = kFirmwareDir + "two_partitions.bin";
  EXPECT_EQ(BA22ConnectionCommon::SelectFirmwarePath(settings, 0x103), kFirmwareDir + "one_partition.bin");
  EXPECT_EQ(BA22ConnectionCommon::SelectFirmwarePath(settings, 0x102), kFirmwareDir + "two_partitions.bin");

  // ReadFirmware keeps the bytes in settings.FirmwareImage and returns a span over them, as the
  // pointer check below confirms. The span therefore lives only as long as the settings and their
  // image stay unchanged.
  const std::span<const uint8_t> image =
      BA22ConnectionCommon::ReadFirmware(settings, BA22ConnectionCommon::SelectFirmwarePath(settings, 0x103));
  EXPECT_EQ(Bytes(image.begin(), image.end()), ReadFile(kFirmwareDir + "one_partition.bin"));
  EXPECT_EQ(image.data(), settings.FirmwareImage.data());

  // Once there is no default path, a chip without its own entry fails. After the map is cleared,
  // so does a chip that had one.
  settings.BA22FirmwarePath.reset();
  EXPECT_EQ(ErrorText([&] { BA22ConnectionCommon::SelectFirmwarePath(settings, 0x102); }),
            "No chip specific FW for chip id IC002 and no default FW path set");
  settings.ChipFirmwarePaths.clear();
  EXPECT_THROW(BA22ConnectionCommon::SelectFirmwarePath(settings, 0x103), FlowConfigurationError);
  EXPECT_EQ(ErrorText([&] { BA22ConnectionCommon::SelectFirmwarePath(settings, 0x103); }),
            "No chip specific FW for chip id IC003 and no default FW path set");
}

// Both a file name the test never writes and the scratch folder itself, which is a directory, must
// fail with the same "Could not find FW" text.
TEST(FirmwareSelection, unreadable_files) {
  ScratchFolder folder;
  ConnectionParameters settings;
  for (const std::string& path : {folder.File("missing.bin"), folder.Path().string()}) {
    EXPECT_THROW(BA22ConnectionCommon::ReadFirmware(settings, path), FlowConfigurationError);
    EXPECT_EQ(ErrorText([&] { BA22ConnectionCommon::ReadFirmware(settings, path); }), "Could not find FW at " + path);
  }
}

// The description is the part of the file stem after its last underscore. For example,
// "fw_ba22_v1.4.bin" has the stem "fw_ba22_v1.4" and gives "v1.4". A stem without an underscore is
// returned whole, and "fw_" and an empty stem give "".
TEST(FirmwareSelection, description_is_the_last_piece_of_the_stem) {
  const std::pair<const char*, const char*> cases[] = {
      {"/fw/fw_ba22_v1.4.bin", "v1.4"}, {"/fw/image.bin", "image"}, {"/fw/fw_", ""}, {"/fw/", ""}};
  for (const auto& [path, description] : cases) {
    ConnectionParameters settings;
    settings.BA22FirmwarePath = path;
    // Chip 0x102 has no chip entry, so the description comes from the default path.
    EXPECT_EQ(FirmwareDescription(settings, 0x102), description) << path;
  }
}

// Each case supplies an image from the data folder or inline and gives the expected partitions as
// target address, byte offset into the image and length.
TEST(FirmwareImages, split_table) {
  const WrenAddresses::IC002 table;
  struct Expected {
    uint32_t address;
    size_t offset, size;
  };
  const struct Case {
    std::string file;
    Bytes image;  // used when `file` is empty
    std::vector<Expected> partitions;
    std::string error;
    // Unlike the section table, these lines only have to be present, and other logged lines are
    // allowed.
    std::vector<std::string> lines;  // must appear in the log
  } cases[] = {
      {"two_partitions.bin",
       {},
       {{0x08000000, 28, 16}, {0x20001000, 44, 8}},
       "",
       {"Firmware hash: 0x12345678", "Firmware partitions: 2",
        "Firmware partition 0 adr: 0x8000000 offset: 28 size: 16",
        "Firmware partition 1 adr: 0x20001000 offset: 44 size: 8"}},
      {"legacy_high.bin", {}, {{0x10000000, 0, 32}}, "", {"Firmware magic not found, assuming legacy firmware"}},
      {"legacy_low.bin", {}, {{0x08000000, 0, 32}}, "", {}},
      {"legacy_bad.bin", {}, {}, "Bad legacy FW start address", {}},
      // Legacy starts 0x0800FFFC (last word of the lower region) and 0x08010000, 0x07FFFFFC.
      {"", {0, 0, 0x3F, 0xFF, 0, 0x10, 0, 0, 0, 0, 0, 0}, {{0x08000000, 0, 12}}, "", {}},
      {"", {0, 0, 0, 0, 0x80, 0x10, 0, 0, 0, 0, 0, 0}, {}, "Bad legacy FW start address", {}},
      {"", {0, 0, 0x3F, 0xFF, 0xFF, 0xE0, 0, 0, 0, 0, 0, 0}, {}, "Bad legacy FW start address", {}},
      {"header_only.bin", {}, {}, "Partition count invalid for firmware size", {}},
      {"count_zero.bin", {}, {}, "Invalid firmware partition count", {"Invalid firmware partition count: 0"}},
      {"version_two.bin", {}, {}, "Unsupported firmware file version", {"Unsupported firmware file version: 2"}},
      {"past_the_end.bin", {}, {}, "Firmware partition 1 runs past the end of the image", {}},
      {"", {0xDE, 0xAD, 0xCA, 0xFE, 0, 0, 0, 0, 1, 1, 0}, {}, "Too small or empty FW buffer", {}},
  };
  // In the two-partition file, partition 0 spans offsets 28 to 44 and partition 1 starts at 44 for
  // 8 bytes, so the partitions are adjacent. In the legacy files, the one partition covers the
  // whole 32-byte image from offset 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.empty() ? "inline image" : c.file);
    const Bytes image = c.file.empty() ? c.image : ReadFile(kFirmwareDir + c.file);
    // Guards against a missing data file, which ReadFile would return as an empty image and which
    // would otherwise be mistaken for a parse case.
    ASSERT_FALSE(image.empty());
    LogCapture log;
    std::vector<FirmwarePartition> partitions;
    const std::string error =
        ErrorText([&] { partitions = BinaryFirmware::SplitFirmwareBufferInPartitions(&table, image); });
    EXPECT_EQ(error, c.error.empty() ? "<no exception>" : c.error);
    ASSERT_EQ(partitions.size(), c.partitions.size());
    for (size_t i = 0; i < partitions.size(); ++i) {
      EXPECT_EQ(partitions[i].address, c.partitions[i].address) << i;
      // The offset is measured as a pointer difference from the caller's image, so each partition
      // must be a view into `image`, not a copy.
      EXPECT_EQ(partitions[i].bytes.data() - image.data(), static_cast<std::ptrdiff_t>(c.partitions[i].offset)) << i;
      EXPECT_EQ(partitions[i].bytes.size(), c.partitions[i].size) << i;
    }
    const std::vector<std::string> lines = log.Lines();
    for (const std::string& line : c.lines) EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    // ErrorText yields only the message, so error cases run the split again to check that the
    // exception has the configuration error type.
    if (!c.error.empty()) {
      EXPECT_THROW(BinaryFirmware::SplitFirmwareBufferInPartitions(&table, image), FlowConfigurationError);
    }
  }
}

// A legacy image split without an address table fails before any parsing.
TEST(FirmwareImages, legacy_needs_the_address_table_and_six_bytes) {
  const Bytes legacy = ReadFile(kFirmwareDir + "legacy_high.bin");
  EXPECT_EQ(ErrorText([&] { BinaryFirmware::SplitFirmwareBufferInPartitions(nullptr, legacy); }),
            "Chip addresses not set");
  const WrenAddresses::IC003 table;
  // Direct legacy parsing needs at least six bytes: five bytes fail, and six bytes already give
  // the IC003 start address 0x10000000 from the legacy_high file.
  EXPECT_EQ(ErrorText([&] { BinaryFirmware::ParseLegacyFirmware(&table, std::span(legacy).first(5)); }),
            "Too small or empty legacy FW buffer");
  EXPECT_EQ(BinaryFirmware::ParseLegacyFirmware(&table, std::span(legacy).first(6)).address, 0x10000000u);
}

}  // namespace

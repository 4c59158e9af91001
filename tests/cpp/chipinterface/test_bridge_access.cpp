// Finding and opening FT4222 bridges, the status names and failure texts, and releasing a bridge:
// against simulated driver lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "BridgeFixture.hpp"
#include "ChipInterface/FT4222ChipInterface.hpp"
#include "ChipInterface/FT4222Status.hpp"
#include "kit/ErrorText.hpp"

namespace {

using namespace Quillon;
using Platform::Ftdi::BridgeInterface;
using Platform::Ftdi::DeviceEntry;
using Platform::Ftdi::ScopedSimulatedDevices;
using Platform::Ftdi::SimulatedBridge;
using Platform::Ftdi::SimulatedDevices;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::QuietBridge;
using Quillon::Corvane::TestKit::StderrCapture;
using Bridges = std::vector<std::shared_ptr<SimulatedBridge>>;

// Expected when no mode-0 FT4222 is listed. The empty list, a list of type-8 entries only, and an
// unset CORVANE_SIM_BRIDGE all end here, so the tests compare the whole text.
constexpr const char* kNoDevice =
    "Could not find a FT4222 device configured in mode 0. Check the hardware connection and make sure that the "
    "DCNF0/1 jumpers are in position LL.";

// Uses default SPI and GPIO settings at 5 MHz. The location id goes in as text and is read as a
// decimal number, so "12ab" and "  12" pick location 12 while "x12" throws. With no id, one listed
// bridge opens and two give the multiple-devices text.
std::unique_ptr<SpiChipInterface> OpenSpi(std::optional<std::string> locationId = std::nullopt) {
  return CreateFt4222SpiInterface(SpiSettings{}, GpioSettings{}, 5000000, std::move(locationId));
}

// The cases sit at the edges of the name ranges. Codes 0, 4 and 19 are named by both tables, 20
// and 999 by neither, 1000 and 1022 only by the FT4222 table, and 1023 by neither.
TEST(Ft4222StatusNames, name_both_tables_and_call_the_rest_unknown) {
  const struct {
    uint32_t code;
    const char* ft4222;
    const char* ft;
  } cases[] = {
      {0, "FT4222_OK", "FT_OK"},
      {4, "FT4222_IO_ERROR", "FT_IO_ERROR"},
      {19, "FT4222_DEVICE_LIST_NOT_READY", "FT_DEVICE_LIST_NOT_READY"},
      {20, "unknown", "unknown"},
      {999, "unknown", "unknown"},
      {1000, "FT4222_DEVICE_NOT_SUPPORTED", "unknown"},
      {1002, "FT4222_VENDER_CMD_NOT_SUPPORTED", "unknown"},
      {1008, "FT4222_INVAILD_FUNCTION", "unknown"},
      {1022, "FT4222_FUN_NOT_SUPPORT", "unknown"},
      {1023, "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(Ft4222StatusName(c.code), c.ft4222) << c.code;
    EXPECT_STREQ(FtStatusName(c.code), c.ft) << c.code;
  }
  // The failure text quotes the call word for word and appends NAME(code). Code 1001 reads
  // CLK_NOT_SUPPORTED through the FT4222 table but unknown through the plain FT table, so the
  // formatter the caller picks decides the name.
  EXPECT_EQ(Ft4222FailureText("FT4222_SetClock(data_handle, FTClockRate_)", 1001),
            "Failure: \"FT4222_SetClock(data_handle, FTClockRate_)\" = FT4222_CLK_NOT_SUPPORTED(1001)");
  EXPECT_EQ(FtFailureText("FT_Open(device_number, &gpio_handle)", 1001),
            "Failure: \"FT_Open(device_number, &gpio_handle)\" = unknown(1001)");
}

// One opening scenario. list adds entries to a fresh driver list and returns the bridges whose
// state is checked afterwards, in that vector's order.
struct OpeningCase {
  const char* name;
  std::function<Bridges(SimulatedDevices&)> list;
  std::optional<std::string> locationId;
  std::string error;  // the whole text, or its start when it ends in "..."
  int opened = -1;    // the bridge that opens when there is no error
};

TEST(Ft4222Opening, chooses_the_bridge_or_says_why_not) {
  // Builds a list maker with one FT4222 at the given location. The inner lambda captures the
  // location by value, so each case keeps its own.
  const auto one = [](uint32_t location) {
    return [location](SimulatedDevices& devices) { return Bridges{devices.AddFt4222(location)}; };
  };
  // Locations 0x11 and 0x21 are 17 and 33 in decimal, the form the location id is given in, so
  // "33" opens index 1.
  const auto two = [](SimulatedDevices& devices) { return Bridges{devices.AddFt4222(0x11), devices.AddFt4222(0x21)}; };
  // Expected when a listed entry has an empty description. The udev rule it suggests matches
  // vendor 0403 and product 601c.
  const std::string permission =
      "An FTDI chip was found, but the device information could not be read. That indicates a permission problem.\n"
      "You may add a rule with the following content under /etc/udev/rules.d/ :\n"
      "ACTION==\"add\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"601c\", GROUP=\"plugdev\", MODE=\"0660\"";
  const OpeningCase cases[] = {
      {"no device", [](SimulatedDevices&) { return Bridges{}; }, std::nullopt, kNoDevice},
      {"bridges in another mode",
       [](SimulatedDevices& devices) {
         // Entries of type 8 are not counted as mode-0 FT4222 bridges, so this list ends in the
         // same text as an empty one.
         devices.AddEntry(DeviceEntry{.type = 8, .locationId = 1, .description = "FT4222 A"});
         devices.AddEntry(DeviceEntry{.type = 8, .locationId = 2, .description = "FT4222 B"});
         return Bridges{};
       },
       std::nullopt, kNoDevice},
      {"unreadable list",
       [](SimulatedDevices& devices) {
         // One entry with an empty description is enough to refuse the opening, even though a
         // complete bridge is listed beside it. That bridge's two interfaces must then stay
         // closed.
         devices.AddEntry(DeviceEntry{.locationId = 1, .description = ""});
         return Bridges{devices.AddFt4222(0x11)};
       },
       std::nullopt, permission},
      {"mode 0 without an interface A",
       [](SimulatedDevices& devices) {
         // This group is described "FT4222" and "FT4222 B" rather than having an "FT4222 A"
         // interface. It is recognised as FT4222 but does not match what the opening expects.
         devices.AddEntry(DeviceEntry{.locationId = 1, .description = "FT4222"});
         devices.AddEntry(DeviceEntry{.locationId = 2, .description = "FT4222 B"});
         return Bridges{};
       },
       std::nullopt, "FT4222 were found, but their device information does not match the expectation."},
      {"two bridges, no location id", two, std::nullopt,
       "Multiple FT4222 devices are connected and one of them must be explicitly selected by its bus location id."},
      {"two bridges, the second's interface A", two, "33", "", 1},
      {"two bridges listed against location order",
       [](SimulatedDevices& devices) {
         // The bridge at 0x21 is added first but returned second, so index 0 is the one at 0x11.
         // "17" opening index 0 shows that selection goes by location id, not by order in the
         // driver list.
         auto high = devices.AddFt4222(0x21);
         return Bridges{devices.AddFt4222(0x11), high};
       },
       "17", "", 0},
      {"one bridge, its id", one(12), "12", "", 0},
      {"one bridge, another id", one(12), "13", "A FT4222 device with the location id '13' is not connected."},
      {"interface B's id selects nothing", one(12), "13",
       "A FT4222 device with the location id '13' is not connected."},
      {"digits then letters", one(12), "12ab", "", 0},
      {"leading blanks", one(12), "  12", "", 0},
      {"a letter first", one(12), "x12", "invalid stoul argument"},
      {"beyond 32 bits", one(12), "4294967296", "stoul argument out of range"},
      {"a group without interface B",
       [](SimulatedDevices& devices) {
         // This bridge is registered only as the data interface at location 40, so its group has
         // no "FT4222 B". It is returned so the loop can check that nothing of it was opened.
         auto bridge = std::make_shared<SimulatedBridge>();
         devices.AddEntry(DeviceEntry{.locationId = 40, .description = "FT4222 A"}, bridge, BridgeInterface::Data);
         return Bridges{bridge};
       },
       std::nullopt, "The FT4222 device with the location id 40 lists no GPIO interface (\"FT4222 B\")..."},
      {"an interface before every interface A",
       [](SimulatedDevices& devices) {
         // An interface B at 5 listed ahead of the A at 12 fails the opening even though "12" is
         // asked for. The check covers entries other than the requested one.
         devices.AddEntry(DeviceEntry{.locationId = 5, .description = "FT4222 B"});
         return Bridges{devices.AddFt4222(12)};
       },
       "12", "The FT4222 interface \"FT4222 B\" at location id 5 sorts before every \"FT4222 A\" interface..."},
  };
  // Each case gets its own driver list, built before ScopedSimulatedDevices installs it. The
  // capture keeps bridge summaries out of the test output.
  for (const OpeningCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto devices = std::make_shared<SimulatedDevices>();
    const Bridges bridges = c.list(*devices);
    ScopedSimulatedDevices use(devices);
    StderrCapture summary;
    std::unique_ptr<SpiChipInterface> opened;
    // ErrorText gives the exception text, or "<no exception>" when the call returns. opened keeps
    // any interface alive until the checks below, so a chosen bridge is still open while they run.
    const std::string error = ErrorText([&] { opened = OpenSpi(c.locationId); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "<no exception>");
    } else if (c.error.ends_with("...")) {
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // The chosen bridge must have both interfaces open and its enable line raised. Every other
    // listed bridge must show neither, and so must every bridge when opened stays -1.
    for (size_t i = 0; i < bridges.size(); ++i) {
      const bool chosen = static_cast<int>(i) == c.opened;
      EXPECT_EQ(bridges[i]->OpenInterfaces(), chosen ? 2 : 0) << "bridge " << i;
      EXPECT_EQ(bridges[i]->EnableLine(), chosen) << "bridge " << i;
    }
  }
}

// The list holds a type-8 UM232H at index 0, then the bridge at 0x2000 (A and B at indices 1 and
// 2), then the bridge at 0x1000 (indices 3 and 4). Adding them in this order makes list order and
// location order differ.
TEST(Ft4222Listing, groups_by_location_and_prints_each_interface_a) {
  auto devices = std::make_shared<SimulatedDevices>();
  devices->AddEntry(DeviceEntry{.type = 8, .locationId = 1, .description = "UM232H"});
  devices->AddEntry(
      DeviceEntry{.flags = 0x1A, .locationId = 0x2000, .serialNumber = "SN02A", .description = "FT4222 A"});
  devices->AddEntry(DeviceEntry{.locationId = 0x2001, .serialNumber = "SN02B", .description = "FT4222 B"});
  devices->AddEntry(DeviceEntry{.locationId = 0x1000, .serialNumber = "SN01A", .description = "FT4222 A"});
  devices->AddEntry(DeviceEntry{.locationId = 0x1001, .serialNumber = "SN01B", .description = "FT4222 B"});
  ScopedSimulatedDevices use(devices);
  StderrCapture summary;

  // true prints one summary per interface A to standard error, in driver-list order, while the
  // returned bridges come sorted by location. HostInterfaceId is the location in decimal (0x2000
  // is 8192, 0x1000 is 4096), and ProductId joins 0x0403 with 0x601c.
  const std::vector<FtBridgeEntries> bridges = list_ft_usb_devices(true);
  // This marker is written right after the listing. The expected text ending in "255" shows that
  // nothing more was printed after the second summary.
  std::cerr << 255;

  // Positions count the mode-0 entries, interfaces B included; the list's other devices do not.
  EXPECT_EQ(summary.Text(),
            "FT4222 0\n"
            "  Flags:           0x1a\n"
            "  ProductId:       0x403601c\n"
            "  HostInterfaceId: 8192\n"
            "  Serial:          SN02A\n"
            "  Description:     FT4222 A\n"
            "FT4222 2\n"
            "  Flags:           0x2\n"
            "  ProductId:       0x403601c\n"
            "  HostInterfaceId: 4096\n"
            "  Serial:          SN01A\n"
            "  Description:     FT4222 A\n"
            "255");
  // There are two groups, one per location 0x1000 and 0x2000, each holding its A and B entries.
  // The UM232H forms no group.
  ASSERT_EQ(bridges.size(), 2u);
  // Bridges in location order; each entry knows its place in the whole driver list.
  const uint32_t expected[2][2][2] = {{{0x1000, 3}, {0x1001, 4}}, {{0x2000, 1}, {0x2001, 2}}};
  for (size_t b = 0; b < 2; ++b) {
    ASSERT_EQ(bridges[b].size(), 2u);
    for (size_t e = 0; e < 2; ++e) {
      EXPECT_EQ(bridges[b][e].LocId, expected[b][e][0]);
      // DeviceIndex counts the UM232H too, so the interface A at 0x1000 sits at 3 although the
      // summary calls it FT4222 2.
      EXPECT_EQ(DeviceIndex(bridges[b][e]), expected[b][e][1]);
    }
  }
  // With false the listing prints nothing, so the captured text still ends with the marker.
  EXPECT_TRUE(list_ft_usb_devices(false).size() == 2 && summary.Text().ends_with("255"));
}

// One injected construction fault. call names the driver function to fail; on limits the fault to
// the GPIO or data interface (nullopt means either); status is the code returned; construct builds
// the interface; error is the whole expected text.
struct ConstructionFault {
  const char* call;
  std::optional<BridgeInterface> on;
  uint32_t status;
  std::function<void()> construct;
  std::string error;
};

TEST(Ft4222Construction, a_failing_step_names_its_call_and_leaves_the_bridge_closed_and_the_chip_disabled) {
  // QSPI at 6 MHz in line mode 0. The result is dropped, so a construction that succeeded would
  // close again at once.
  const auto qspi = [] { CreateFt4222QSpiInterface(SpiSettings{}, GpioSettings{}, 6000000, std::nullopt, 0); };
  const auto spi = [] { OpenSpi(); };
  const auto spiLevel = [] {
    // edgeTriggered false switches the interrupt trigger to the level variants, which the second
    // FT4222_SetInterruptTrigger text shows.
    CreateFt4222SpiInterface(SpiSettings{}, GpioSettings{.edgeTriggered = false}, 5000000, std::nullopt);
  };
  // I2C at 400 kHz to chip address 0x2A. At this frequency construction sends two vendor commands,
  // which the FT_VendorCmdSet case relies on.
  const auto i2c400 = [] { CreateFt4222I2cInterface(400000, 0x2A, GpioSettings{}); };
  // The same call fails with different texts: SPI passes SYS_CLK_80 where QSPI passes its computed
  // rate. The two FT_Open cases are told apart only by their on field.
  const ConstructionFault cases[] = {
      {"FT4222_SetClock", std::nullopt, 1001, qspi,
       "Failure: \"FT4222_SetClock(data_handle, FTClockRate_)\" = FT4222_CLK_NOT_SUPPORTED(1001)"},
      {"FT4222_SetClock", std::nullopt, 1001, spi,
       "Failure: \"FT4222_SetClock(data_handle, SYS_CLK_80)\" = FT4222_CLK_NOT_SUPPORTED(1001)"},
      {"FT_Open", BridgeInterface::Gpio, 3, spi,
       "Failure: \"FT_Open(device_number, &gpio_handle)\" = FT_DEVICE_NOT_OPENED(3)"},
      {"FT_Open", BridgeInterface::Data, 2, spi,
       "Failure: \"FT_Open(data_dev_number, &data_handle)\" = FT_DEVICE_NOT_FOUND(2)"},
      {"FT4222_SPIMaster_Init", std::nullopt, 1003, spi,
       "Failure: \"FT4222_SPIMaster_Init(data_handle, SPI_IO_SINGLE, CLK_DIV_16, CLK_IDLE_LOW, CLK_LEADING, "
       "SlaveSelectOutput)\" = FT4222_IS_NOT_SPI_MODE(1003)"},
      {"FT4222_SPIMaster_Init", std::nullopt, 6, qspi,
       "Failure: \"FT4222_SPIMaster_Init(data_handle, SPI_IO_QUAD, FTSpiClockDiv_, ((spiSettings.clockPolarity == "
       "Quillon::ClockPolarity::Low) ? CLK_IDLE_LOW : CLK_IDLE_HIGH), ((spiSettings.clockPhase == "
       "Quillon::ClockPhase::Trailing) ? CLK_TRAILING : CLK_LEADING), SlaveSelectOutput)\" = "
       "FT4222_INVALID_PARAMETER(6)"},
      {"FT4222_SPI_SetDrivingStrength", std::nullopt, 6, qspi,
       "Failure: \"FT4222_SPI_SetDrivingStrength(data_handle, DS_4MA, DS_4MA, DS_4MA)\" = FT4222_INVALID_PARAMETER(6)"},
      {"FT4222_SPIMaster_SetLines", std::nullopt, 1006, qspi,
       "Failure: \"FT4222_SPIMaster_SetLines(data_handle, ftmode)\" = FT4222_IS_NOT_SPI_MULTI_MODE(1006)"},
      {"FT4222_I2CMaster_Init", std::nullopt, 1004, i2c400,
       "Failure: \"FT4222_I2CMaster_Init(data_handle, kbps)\" = FT4222_IS_NOT_I2C_MODE(1004)"},
      // Fails both vendor commands: the first one's result is not looked at.
      {"FT_VendorCmdSet", std::nullopt, 17, i2c400,
       "Failure: \"FT_VendorCmdSet( gpio_->gpio_handle, I2C_MASTER_SET_I2CMTP, i2cmtp_400.data(), "
       "sizeof(i2cmtp_400))\" = FT_NOT_SUPPORTED(17)"},
      {"FT4222_GPIO_Init", std::nullopt, 1013, spi,
       "Failure: \"FT4222_GPIO_Init(gpio_->gpio_handle, dirs.data())\" = FT4222_GPIO_NOT_SUPPORTED_IN_THIS_MODE(1013)"},
      {"FT4222_SetSuspendOut", std::nullopt, 18, spi,
       "Failure: \"FT4222_SetSuspendOut(gpio_->gpio_handle, false)\" = FT4222_OTHER_ERROR(18)"},
      {"FT4222_SetWakeUpInterrupt", std::nullopt, 1019, spi,
       "Failure: \"FT4222_SetWakeUpInterrupt(gpio_->gpio_handle, true)\" = FT4222_INTERRUPT_NOT_SUPPORTED(1019)"},
      {"FT4222_SetInterruptTrigger", std::nullopt, 1019, spi,
       "Failure: \"FT4222_SetInterruptTrigger(gpio_->gpio_handle, ((gpioSettings.triggerEdge == "
       "Quillon::TriggerEdge::Rising) ? GPIO_TRIGGER_RISING : GPIO_TRIGGER_FALLING))\" = "
       "FT4222_INTERRUPT_NOT_SUPPORTED(1019)"},
      {"FT4222_SetInterruptTrigger", std::nullopt, 1019, spiLevel,
       "Failure: \"FT4222_SetInterruptTrigger(gpio_->gpio_handle, ((gpioSettings.triggerEdge == "
       "Quillon::TriggerEdge::Rising) ? GPIO_TRIGGER_LEVEL_HIGH : GPIO_TRIGGER_LEVEL_LOW))\" = "
       "FT4222_INTERRUPT_NOT_SUPPORTED(1019)"},
      {"FT_SetEventNotification", std::nullopt, 4, spi,
       "Failure: \"FT_SetEventNotification(gpio_handle, FT_EVENT_RXCHAR, hEvent)\" = FT_IO_ERROR(4)"},
      {"FT4222_GPIO_Write", std::nullopt, 1015, spi,
       "Failure: \"FT4222_GPIO_Write(gpio_->gpio_handle, GPIO_TARN_WREN_ENABLE, 1)\" = "
       "FT4222_GPIO_WRITE_NOT_SUPPORTED(1015)"},
      {"", std::nullopt, 0, [] { CreateFt4222QSpiInterface(SpiSettings{}, GpioSettings{}, 6000000, std::nullopt, 3); },
       "Invalid Spi mode"},
  };
  // kAlways makes every call of the named function fail. The checks after the throw require each
  // failing step to leave no interface open and the enable line low.
  for (const ConstructionFault& c : cases) {
    SCOPED_TRACE(c.error);
    QuietBridge rig;
    // An empty call name injects nothing. That case fails on line mode 3 alone, which the QSPI
    // constructor rejects with "Invalid Spi mode".
    if (*c.call != '\0') rig.bridge->FailCall(c.call, c.status, SimulatedBridge::kAlways, c.on);
    EXPECT_EQ(ErrorText(c.construct), c.error);
    EXPECT_EQ(rig.bridge->OpenInterfaces(), 0);
    EXPECT_FALSE(rig.bridge->EnableLine());
  }
}

// Opening raises the enable line and opens both interfaces, and the fixture's chip records each
// enable change.
TEST(Ft4222Release, disables_the_chip_and_closes_both_interfaces) {
  QuietBridge rig;
  auto chip = OpenSpi();
  EXPECT_TRUE(rig.bridge->EnableLine());
  EXPECT_EQ(rig.bridge->OpenInterfaces(), 2);
  chip->SetEnable(false);
  chip->SetEnable(true);
  chip.reset();
  EXPECT_FALSE(rig.bridge->EnableLine());
  EXPECT_EQ(rig.bridge->OpenInterfaces(), 0);
  // Four changes: raised by the opening, the two SetEnable calls, and lowered when reset destroys
  // the interface.
  EXPECT_EQ(rig.chip->EnableChanges(), (std::vector<bool>{true, false, true, false}));
  // Nothing of the old opening lingers: the bridge opens again.
  EXPECT_NO_THROW(OpenSpi());
}

// FailCall with a count of 1 fails only the next call of that function, so the second run of the
// same operation at the end of the loop must succeed.
TEST(Ft4222Operations, failing_calls_after_construction_name_their_call) {
  const struct {
    const char* call;
    uint32_t status;
    std::function<void(QSpiChipInterface&)> operation;
    std::string error;
  } cases[] = {
      {"FT4222_GPIO_Write", 4, [](QSpiChipInterface& chip) { chip.SetEnable(false); },
       "Failure: \"FT4222_GPIO_Write(gpio_handle, GPIO_TARN_WREN_ENABLE, enabled)\" = FT4222_IO_ERROR(4)"},
      {"FT4222_SetWakeUpInterrupt", 4, [](QSpiChipInterface& chip) { chip.ReadInterrupt(); },
       "Failure: \"FT4222_SetWakeUpInterrupt(gpio_handle, false)\" = FT4222_IO_ERROR(4)"},
      {"FT4222_GPIO_Read", 4, [](QSpiChipInterface& chip) { chip.ReadInterrupt(); },
       "Read interrupt event failure: FT4222_IO_ERROR (4)\n"},
      {"FT4222_SetClock", 1001, [](QSpiChipInterface& chip) { chip.SetBusFrequency(20000000); },
       "Failure: \"FT4222_SetClock(data_handle, FTClockRate_)\" = FT4222_CLK_NOT_SUPPORTED(1001)"},
  };
  // ReadInterrupt can fail at two calls with different texts. A failed FT4222_SetWakeUpInterrupt
  // gives the Failure form; a failed FT4222_GPIO_Read gives a "Read interrupt event failure" line
  // ending in a newline.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    QuietBridge rig;
    // Each case opens a fresh QSPI interface before the fault is armed, so construction itself is
    // not affected.
    auto chip = CreateFt4222QSpiInterface(SpiSettings{}, GpioSettings{}, 6000000, std::nullopt, 0);
    rig.bridge->FailCall(c.call, c.status, 1);
    EXPECT_EQ(ErrorText([&] { c.operation(*chip); }), c.error);
    // The interface stays usable.
    EXPECT_NO_THROW(c.operation(*chip));
  }
}

// CORVANE_SIM_BRIDGE, read once at the first driver call.
class BridgeSelection : public ::testing::Test {
 protected:
  // Keeps any value set outside the test, then starts each test with the variable unset.
  void SetUp() override {
    if (const char* value = std::getenv(Platform::Ftdi::kBridgeSelectionVariable)) saved_ = value;
    Select(nullptr);
  }
  // Restores the saved value, or unsets the variable when there was none. The cached selection is
  // reset again for later tests.
  void TearDown() override { Select(saved_ ? saved_->c_str() : nullptr); }
  // The selection is read once, at the first driver call. After the variable changes,
  // ResetBridgeSelectionForTesting must run, or the earlier choice would stay in force.
  static void Select(const char* value) {
    if (value == nullptr) {
      unsetenv(Platform::Ftdi::kBridgeSelectionVariable);
    } else {
      setenv(Platform::Ftdi::kBridgeSelectionVariable, value, 1);
    }
    Platform::Ftdi::ResetBridgeSelectionForTesting();
  }

 private:
  std::optional<std::string> saved_;
};

// No fixture list is installed here and the variable is unset, so the driver lists nothing.
TEST_F(BridgeSelection, unset_lists_no_device) {
  EXPECT_EQ(ErrorText([] { OpenSpi(); }), kNoDevice);
}

// The echo set-up answers an I2C read with the bytes just written. The I2C interface is destroyed
// first, then SPI and QSPI open on the same set-up.
TEST_F(BridgeSelection, echo_opens_every_interface_kind) {
  Select("echo");
  StderrCapture summary;
  auto i2c = CreateFt4222I2cInterface(400000, 0x2A, GpioSettings{});
  const uint8_t sent[] = {1, 2, 3};
  uint8_t echoed[3] = {};
  i2c->Transfer(sent, 3, echoed, 3);
  EXPECT_EQ(std::vector<uint8_t>(echoed, echoed + 3), std::vector<uint8_t>(sent, sent + 3));
  i2c.reset();
  EXPECT_NO_THROW(OpenSpi());
  // With no loc option, location id 4096 opens, here in quad line mode 2.
  EXPECT_NO_THROW(CreateFt4222QSpiInterface(SpiSettings{}, GpioSettings{}, 6000000, "4096", 2));
  // Read once: a later change of the variable does not count.
  unsetenv(Platform::Ftdi::kBridgeSelectionVariable);
  EXPECT_NO_THROW(OpenSpi());
}

// Each Select resets the cached selection, so the new value applies to the next opening. loc sets
// the location id that the set-up lists.
TEST_F(BridgeSelection, options_and_unknown_names) {
  StderrCapture summary;
  Select("echo:loc=12");
  EXPECT_NO_THROW(OpenSpi("12"));
  Select("bogus");
  EXPECT_TRUE(ErrorText([] {
                OpenSpi();
              }).starts_with("CORVANE_SIM_BRIDGE: unknown simulated bridge set-up 'bogus' (known: echo"));
  Select("echo:colour=red");
  EXPECT_EQ(ErrorText([] { OpenSpi(); }), "CORVANE_SIM_BRIDGE: simulated bridge set-up 'echo' has no option 'colour'");
  // loc must be an unsigned 32-bit decimal number, so "twelve" is refused with its own text.
  Select("echo:loc=twelve");
  EXPECT_EQ(ErrorText([] { OpenSpi(); }),
            "CORVANE_SIM_BRIDGE: simulated bridge set-up 'echo': option loc=twelve is not an unsigned 32-bit decimal "
            "number");
}

}  // namespace

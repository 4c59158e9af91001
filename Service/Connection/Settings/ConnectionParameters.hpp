#pragma once
// The settings a connection to a radar target is built from, filled from the flow's parameter
// sections by ParseConnectionSection.
//
//   key                           type    default    field
//   CommunicationInterface        String  "SPI"      CommunicationInterface ("SPI", "QSPI" or "I2C")
//   SpiSpeed                      Int32   15000000   SpiSpeed, Hz (SPI and QSPI clock)
//   DoStressTest                  Bool    false      DoStressTest (interface stress test at start-up)
//   StressTestSpeed               Int32   15000000   StressTestSpeed, Hz
//   I2cSpeed                      Int32   400000     I2cSpeed, Hz
//   I2cTargetAddress              Int32   90 (0x5A)  I2cTargetAddress, 0 to 255 (the bridge keeps 8 bits)
//   IRQPin                        Int32   absent     IRQPin, 0 to 255
//   SimPort                       Int32   50001      SimPort, TCP port of the local chip simulator, 1 to 65535
//   BA22FirmwarePath              String  absent     BA22FirmwarePath: the image when no chip-specific one fits
//   BA22FirmwarePathIC<000..009>  String  absent     ChipFirmwarePaths["IC000".."IC009"]
//   HostGpioEnablePin             Int32   22         GpioSettings enable pin, >= 0
//   HostGpioDebugPin              Int32   17         GpioSettings debug pin, >= 0
//   HostGpioIrqPin                Int32   27         GpioSettings interrupt pin, >= 0
//   HostInterfaceId, SpiDevice    String  absent     HostInterfaceId: the bridge's USB location id (SpiDevice:
//                                                    the same, deprecated)
// Integer keys take Int32 values only; values of other types, empty arrays and absent keys leave
// the field as it is.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ChipInterface/ChipInterface.hpp"
#include "Core/Corvane.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon {

struct ConnectionParameters {
  std::string CommunicationInterface = "SPI";
  uint32_t SpiSpeed = 15000000;
  bool DoStressTest = false;
  uint32_t StressTestSpeed = 15000000;
  uint32_t I2cSpeed = 400000;
  uint32_t I2cTargetAddress = 90;
  std::optional<uint8_t> IRQPin;
  uint32_t SimPort = 50001;
  std::optional<std::filesystem::path> BA22FirmwarePath;
  // By chip designator ("IC002").
  std::map<std::string, std::filesystem::path> ChipFirmwarePaths;
  // The firmware file's bytes, once the BA22 connection read it.
  std::vector<uint8_t> FirmwareImage;
  ::Quillon::SpiSettings SpiSettings{ClockPolarity::Low, ClockPhase::Trailing, BitOrder::LsbFirst};
  ::Quillon::GpioSettings GpioSettings{TriggerEdge::Falling, false, 17, 22, 27};
  std::optional<std::string> HostInterfaceId;
};

// Overwrites the fields whose keys `section` holds (none: nothing changes), in the order of the
// table above. "IRQPin" outside 0 to 255 throws boost's numeric conversion error ("bad numeric
// conversion: negative overflow" / "... positive overflow"); a negative GPIO pin logs an Error and
// throws FlowConfigurationError with that text; "SimPort" outside 1 to 65535 throws
// FlowConfigurationError. Fields read before a failure keep their new values.
void ParseConnectionSection(ConnectionParameters& settings, const Corvane::FlowContext& context,
                            const Serialization::ParameterSection* section);

// A firmware path as the settings store it: an absolute path unchanged, a relative one below the
// flow's root directory, or, without one, below the current directory (std::filesystem's error for
// "absolute" when that fails).
std::filesystem::path ResolveFirmwarePath(const std::string& text, const Corvane::FlowContext& context);

}  // namespace Quillon

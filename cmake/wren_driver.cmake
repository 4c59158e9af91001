# The Wren chip's drivers (corvane_wren_driver): Service/Connection/{WrenDrivers,Firmware,Settings}/,
# the Wren communication and protocol drivers, firmware images and upload, the interface stress
# test, the connection settings. Carries the simulated chips (corvane_simulated, cmake/simulated.cmake,
# with the "wren-spi", "wren-qspi", "wren-i2c" set-ups), as corvane_platform carries the "echo"
# set-up, so that every program reaching a Wren chip can be pointed at the simulated one.
# Sources are named, not globbed: other parts of Service/Connection/ belong to other targets.
set(CORVANE_WREN_DRIVER_DIR ${PROJECT_SOURCE_DIR}/Service/Connection)
add_library(corvane_wren_driver STATIC
  ${CORVANE_WREN_DRIVER_DIR}/WrenDrivers/WrenCommunicationDriver.cpp
  ${CORVANE_WREN_DRIVER_DIR}/WrenDrivers/WrenI2cCommunicationDriver.cpp
  ${CORVANE_WREN_DRIVER_DIR}/WrenDrivers/WrenSpiCommunicationDriver.cpp
  ${CORVANE_WREN_DRIVER_DIR}/WrenDrivers/WrenProtocolDriver.cpp
  ${CORVANE_WREN_DRIVER_DIR}/WrenDrivers/WrenStressTest.cpp
  ${CORVANE_WREN_DRIVER_DIR}/Firmware/BinaryFirmware.cpp
  ${CORVANE_WREN_DRIVER_DIR}/Firmware/BA22ConnectionCommon.cpp
  ${CORVANE_WREN_DRIVER_DIR}/Settings/ConnectionParameters.cpp)
target_link_libraries(corvane_wren_driver PUBLIC corvane_core corvane_chipinterface corvane_simulated)
corvane_share_core_pch(corvane_wren_driver)

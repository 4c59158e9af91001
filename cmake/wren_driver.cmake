# The Wren chip's drivers and a simulated Wren chip:
#   corvane_sim_wren     Platform/Simulated/: the simulated Wren chip as a bridge target, the BA22
#                        target it boots (with its QLRPC target core) and the CORVANE_SIM_BRIDGE
#                        set-ups "wren-spi", "wren-qspi", "wren-i2c" (registered by static objects:
#                        linked whole)
#   corvane_wren_driver  Service/Connection/{WrenDrivers,Firmware,Settings}/: the Wren communication
#                        and protocol drivers, firmware images and upload, the interface stress test,
#                        the connection settings. Carries corvane_sim_wren, as corvane_platform
#                        carries the "echo" set-up, so that every program reaching a Wren chip can
#                        be pointed at the simulated one.
# Sources are named, not globbed: other parts of Service/Connection/ and Platform/Simulated/ belong
# to other targets.
add_library(corvane_sim_wren_archive STATIC ${PROJECT_SOURCE_DIR}/Platform/Simulated/SimulatedWrenChip.cpp
                                            ${PROJECT_SOURCE_DIR}/Platform/Simulated/WrenChipSetups.cpp
                                            ${PROJECT_SOURCE_DIR}/Platform/Simulated/SimulatedBA22Target.cpp
                                            ${PROJECT_SOURCE_DIR}/Platform/Simulated/QlrpcTargetCore.cpp)
target_link_libraries(corvane_sim_wren_archive PUBLIC corvane_platform corvane_core corvane_common)
add_library(corvane_sim_wren INTERFACE)
target_link_libraries(corvane_sim_wren INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,corvane_sim_wren_archive>")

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
target_link_libraries(corvane_wren_driver PUBLIC corvane_core corvane_chipinterface corvane_sim_wren)

# Device access below the node families:
#   corvane_platform       Platform/: auto-reset event, clock seam, priority and timer scopes;
#                          Platform/Ftdi/: the FT4222 bridge driver calls over simulated bridges
#   corvane_chipinterface  ChipInterface/: the FT4222 bridge access and the SPI, QSPI and I2C chip
#                          interfaces
# Both include Common (ChipInterface also Platform and Core's header-only helpers), never a family.
file(GLOB CORVANE_PLATFORM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Platform/*.cpp
     ${PROJECT_SOURCE_DIR}/Platform/Ftdi/*.cpp)
add_library(corvane_platform STATIC ${CORVANE_PLATFORM_SOURCES})
target_link_libraries(corvane_platform PUBLIC corvane_common Threads::Threads)

file(GLOB CORVANE_CHIPINTERFACE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ChipInterface/*.cpp)
add_library(corvane_chipinterface STATIC ${CORVANE_CHIPINTERFACE_SOURCES})
target_link_libraries(corvane_chipinterface PUBLIC corvane_platform corvane_common)

# Simulated chips for the simulated FT4222 bridges (Platform/Simulated/): corvane_simulated, with
# the set-ups they register for CORVANE_SIM_BRIDGE ("tarn-spi", "tarn-i2c", "wren-spi", "wren-qspi",
# "wren-i2c"), with the BA22 target a Wren chip boots and its QLRPC target core. Includes Platform,
# Common and, as a target speaking the frame schema, the core's header-only schema, hash and unwind
# helpers (hence the link to corvane_core, for the generated schema). The set-ups register from static objects, so the library is linked whole: into every
# program that links the node families (the module, the benchmarks), and into the tests that use it.
file(GLOB CORVANE_SIMULATED_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Platform/Simulated/*.cpp)
add_library(corvane_simulated_archive STATIC ${CORVANE_SIMULATED_SOURCES})
target_link_libraries(corvane_simulated_archive PUBLIC corvane_platform corvane_core corvane_common)
corvane_share_core_pch(corvane_simulated_archive)
add_library(corvane_simulated INTERFACE)
target_link_libraries(corvane_simulated INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,corvane_simulated_archive>")
target_link_libraries(corvane_nodes INTERFACE corvane_simulated)

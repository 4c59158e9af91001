# The BA22 connection (Service/Connection/BA22/): the connection to the firmware on a Wren chip's
# BA22 core behind an FT4222 bridge, with its chip-memory message transport. In simulation mode it
# talks to the BA22 target that the simulated Wren chip of corvane_simulated boots
# (cmake/simulated.cmake).
file(GLOB CORVANE_BA22_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Service/Connection/BA22/*.cpp)
add_library(corvane_ba22_connection STATIC ${CORVANE_BA22_SOURCES})
target_link_libraries(corvane_ba22_connection PUBLIC corvane_connection corvane_wren_driver)
corvane_share_core_pch(corvane_ba22_connection)

if(CORVANE_BUILD_BENCH)
  # The benchmark executables are made after the fragments; link this one then.
  function(corvane_link_ba22_bench)
    target_link_libraries(bench_ba22_ring PRIVATE corvane_ba22_connection)
  endfunction()
  cmake_language(DEFER CALL corvane_link_ba22_bench)
endif()

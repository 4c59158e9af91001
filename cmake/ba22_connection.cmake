# The BA22 connection (Service/Connection/BA22/): the connection to the firmware on a Wren chip's
# BA22 core behind an FT4222 bridge, with its chip-memory message transport. In simulation mode it
# talks to the BA22 target that the simulated Wren chip of corvane_sim_wren boots
# (cmake/wren_driver.cmake).
file(GLOB CORVANE_BA22_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Service/Connection/BA22/*.cpp)
add_library(corvane_ba22_connection STATIC ${CORVANE_BA22_SOURCES})
target_link_libraries(corvane_ba22_connection PUBLIC corvane_connection corvane_wren_driver)

if(CORVANE_BUILD_BENCH)
  # The benchmark executables are made after the fragments; link this one then.
  function(corvane_link_ba22_bench)
    target_link_libraries(bench_ba22_ring PRIVATE corvane_ba22_connection)
  endfunction()
  cmake_language(DEFER CALL corvane_link_ba22_bench)
endif()

# The connection's concurrency test once more under ThreadSanitizer: the flow thread, the sender,
# the receiver, the interrupt watcher and the simulated target's thread share one connection. Only
# the sources it runs and the log are compiled for it (ThreadSanitizer and AddressSanitizer do not
# mix, so not in the sanitizer tree).
if(NOT CORVANE_BUILD_TESTS OR CORVANE_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  return()
endif()
find_package(GTest REQUIRED)
include(GoogleTest)
file(GLOB CORVANE_TSAN_BA22_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/Service/Connection/*.cpp ${PROJECT_SOURCE_DIR}/Service/Connection/BA22/*.cpp
     ${PROJECT_SOURCE_DIR}/Service/Connection/WrenDrivers/*.cpp ${PROJECT_SOURCE_DIR}/Service/Connection/Firmware/*.cpp
     ${PROJECT_SOURCE_DIR}/ChipInterface/*.cpp ${PROJECT_SOURCE_DIR}/Platform/*.cpp
     ${PROJECT_SOURCE_DIR}/Platform/Ftdi/*.cpp ${PROJECT_SOURCE_DIR}/Platform/Simulated/*.cpp
     ${PROJECT_SOURCE_DIR}/Common/*.cpp)
add_executable(test_ba22_concurrency_tsan ${PROJECT_SOURCE_DIR}/tests/cpp/connection/test_ba22_concurrency.cpp
                                          ${CORVANE_TSAN_BA22_SOURCES}
                                          ${PROJECT_SOURCE_DIR}/Core/Serialization/Schema.cpp)
add_dependencies(test_ba22_concurrency_tsan corvane_schema)
target_include_directories(test_ba22_concurrency_tsan PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests
                                                              ${CORVANE_GENERATED_DIR} ${FLATBUFFERS_INCLUDE_DIR})
target_compile_options(test_ba22_concurrency_tsan PRIVATE -fsanitize=thread -O1 -g -Wno-tsan)
target_link_options(test_ba22_concurrency_tsan PRIVATE -fsanitize=thread)
target_link_libraries(test_ba22_concurrency_tsan PRIVATE Boost::headers Threads::Threads GTest::gtest GTest::gtest_main)
# halt_on_error: a race fails the test instead of only printing a report.
gtest_discover_tests(test_ba22_concurrency_tsan TEST_SUFFIX .tsan DISCOVERY_MODE PRE_TEST
                     PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")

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

# The interrupt watcher's tests once more under ThreadSanitizer: the watcher, the owner's thread
# and a simulated chip's thread share the GPIO port. Only these sources and the log are compiled
# for it (ThreadSanitizer and AddressSanitizer do not mix, so not in the sanitizer tree).
if(NOT CORVANE_BUILD_TESTS OR CORVANE_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  return()
endif()
find_package(GTest REQUIRED)
include(GoogleTest)
file(GLOB CORVANE_TSAN_COMMON_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Common/*.cpp)
add_executable(test_interrupt_watcher_tsan ${PROJECT_SOURCE_DIR}/tests/cpp/chipinterface/test_interrupt_watcher.cpp
                                           ${CORVANE_CHIPINTERFACE_SOURCES} ${CORVANE_PLATFORM_SOURCES}
                                           ${CORVANE_TSAN_COMMON_SOURCES})
target_include_directories(test_interrupt_watcher_tsan PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(test_interrupt_watcher_tsan PRIVATE -fsanitize=thread -O1 -g -Wno-tsan)
target_link_options(test_interrupt_watcher_tsan PRIVATE -fsanitize=thread)
target_link_libraries(test_interrupt_watcher_tsan PRIVATE Boost::headers Threads::Threads GTest::gtest
                                                          GTest::gtest_main)
# halt_on_error: a race fails the test instead of only printing a report.
gtest_discover_tests(test_interrupt_watcher_tsan TEST_SUFFIX .tsan DISCOVERY_MODE PRE_TEST
                     PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")

# The Trevi detector once more under ThreadSanitizer: two detector flows on two threads of one
# program must share no state. The detector core (in C) and the test are compiled for it; the flow
# core and the node around the core come from the build's libraries, uninstrumented (the core's
# objects here take the place of those of corvane_trevi_core). ThreadSanitizer and
# AddressSanitizer do not mix, so not in the sanitizer tree.
if(NOT CORVANE_BUILD_TESTS OR CORVANE_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  return()
endif()
find_package(GTest REQUIRED)
include(GoogleTest)
set(CORVANE_TREVI_TSAN_CORE ${PROJECT_SOURCE_DIR}/Nodes/Trevi/core/trevi_detector.c
                            ${PROJECT_SOURCE_DIR}/Nodes/Trevi/core/trevi_state_machine.c)
add_executable(test_trevi_detector_threads_tsan ${PROJECT_SOURCE_DIR}/tests/cpp/trevi/test_trevi_detector_threads.cpp
                                                ${CORVANE_TREVI_TSAN_CORE})
set_source_files_properties(${CORVANE_TREVI_TSAN_CORE} TARGET_DIRECTORY test_trevi_detector_threads_tsan
                            PROPERTIES COMPILE_OPTIONS "-fno-fast-math;-ffp-contract=off")
target_include_directories(test_trevi_detector_threads_tsan PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests
                                                                    ${PROJECT_SOURCE_DIR}/Nodes/Trevi/core)
target_compile_options(test_trevi_detector_threads_tsan PRIVATE -fsanitize=thread -O1 -g -Wno-tsan)
target_link_options(test_trevi_detector_threads_tsan PRIVATE -fsanitize=thread)
target_link_libraries(test_trevi_detector_threads_tsan PRIVATE corvane_node_Trevi corvane_cmsisdsp Threads::Threads
                                                               GTest::gtest GTest::gtest_main)
# halt_on_error: a race fails the test instead of only printing a report.
gtest_discover_tests(test_trevi_detector_threads_tsan TEST_SUFFIX .tsan DISCOVERY_MODE PRE_TEST
                     PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")

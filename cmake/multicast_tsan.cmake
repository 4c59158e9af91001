# The multicast portal's tests once more under ThreadSanitizer: the portal is shared by a node's
# thread, its I/O thread and an interrupting thread. Only the portal and the log are compiled for it
# (ThreadSanitizer and AddressSanitizer do not mix, so not in the sanitizer tree).
if(NOT CORVANE_BUILD_TESTS OR CORVANE_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  return()
endif()
find_package(GTest REQUIRED)
include(GoogleTest)
file(GLOB CORVANE_TSAN_COMMON_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Common/*.cpp)
add_executable(test_multicast_portal_tsan ${PROJECT_SOURCE_DIR}/tests/cpp/networkio/test_multicast_portal.cpp
                                          ${PROJECT_SOURCE_DIR}/Nodes/NetworkIO/MulticastPortal.cpp
                                          ${CORVANE_TSAN_COMMON_SOURCES})
target_include_directories(test_multicast_portal_tsan PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(test_multicast_portal_tsan PRIVATE -fsanitize=thread -O1 -g -Wno-tsan)
target_link_options(test_multicast_portal_tsan PRIVATE -fsanitize=thread)
target_link_libraries(test_multicast_portal_tsan PRIVATE Boost::headers Threads::Threads GTest::gtest GTest::gtest_main)
# halt_on_error: a race fails the test instead of only printing a report.
gtest_discover_tests(test_multicast_portal_tsan TEST_SUFFIX .tsan DISCOVERY_MODE PRE_TEST
                     PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")

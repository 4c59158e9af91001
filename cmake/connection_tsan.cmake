# The QLRPC client's concurrency test once more under ThreadSanitizer: a client is shared by the
# caller's threads and the connection's receiver. Only the client and the log are compiled for it
# (ThreadSanitizer and AddressSanitizer do not mix, so not in the sanitizer tree).
if(NOT CORVANE_BUILD_TESTS OR CORVANE_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  return()
endif()
find_package(GTest REQUIRED)
include(GoogleTest)
file(GLOB CORVANE_TSAN_CONNECTION_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Service/Connection/*.cpp
     ${PROJECT_SOURCE_DIR}/Common/*.cpp)
add_executable(test_qlrpc_concurrency_tsan ${PROJECT_SOURCE_DIR}/tests/cpp/connection/test_qlrpc_concurrency.cpp
                                           ${CORVANE_TSAN_CONNECTION_SOURCES})
target_include_directories(test_qlrpc_concurrency_tsan PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests
                                                               ${FLATBUFFERS_INCLUDE_DIR})
target_compile_options(test_qlrpc_concurrency_tsan PRIVATE -fsanitize=thread -O1 -g -Wno-tsan)
target_link_options(test_qlrpc_concurrency_tsan PRIVATE -fsanitize=thread)
target_link_libraries(test_qlrpc_concurrency_tsan PRIVATE Boost::headers Threads::Threads GTest::gtest GTest::gtest_main)
# halt_on_error: a race fails the test instead of only printing a report.
gtest_discover_tests(test_qlrpc_concurrency_tsan TEST_SUFFIX .tsan DISCOVERY_MODE PRE_TEST
                     PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")

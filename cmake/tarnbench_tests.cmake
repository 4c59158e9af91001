# Test support of TarnBench's core (tarnbench/): the platform functions over a recording layer or a
# TarnSim (tests/cpp/tarnbench/TarnBenchTestPlatform.*), linked by the tests in tests/cpp/tarnbench/,
# and the test-only module _tarnbench_testing (written beside PyCorvane for the Python tests), which
# runs the presence core against TarnSim frame by frame for comparison with the Python references.
if(CORVANE_BUILD_TESTS)
  # With the entry code of the configuration blob's fuzz harness, whose corpus a test replays.
  add_library(corvane_tarnbench_testkit OBJECT ${CMAKE_SOURCE_DIR}/tests/cpp/tarnbench/TarnBenchTestPlatform.cpp
                                               ${CMAKE_SOURCE_DIR}/tests/fuzz/TarnBenchTarget.cpp)
  target_include_directories(corvane_tarnbench_testkit PUBLIC ${CMAKE_SOURCE_DIR}/tests/cpp/tarnbench
                                                              ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(corvane_tarnbench_testkit
                             PUBLIC CORVANE_TARNBENCH_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data/tarnbench")
  target_link_libraries(corvane_tarnbench_testkit PUBLIC corvane_tarnbench_core)
  if(COMMAND pybind11_add_module)
    pybind11_add_module(_tarnbench_testing MODULE NO_EXTRAS ${CMAKE_SOURCE_DIR}/tests/python/tarnbench_testing_module.cpp)
    target_link_libraries(_tarnbench_testing PRIVATE corvane_tarnbench_testkit)
    set_target_properties(_tarnbench_testing PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CORVANE_PYTHON_OUTPUT_DIR})
  endif()
endif()

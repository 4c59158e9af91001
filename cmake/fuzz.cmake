# Fuzzing the readers of outside input: flow XML, parameter text, parameter blobs, .cvl files,
# recordings, network messages, QLRPC replies, TarnBench's configuration blobs and the depth-camera
# stand-in's raw calibrations (tests/fuzz,
# libFuzzer). Only with -DCORVANE_FUZZ=ON and clang:
#
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
#         -DCMAKE_BUILD_TYPE=Debug -DCORVANE_FUZZ=ON -DCORVANE_BUILD_BENCH=OFF
#   cmake --build build-fuzz --target corvane_fuzz      # harnesses land in build-fuzz/fuzz/
#
# The core is then compiled for coverage-guided fuzzing under AddressSanitizer and
# UndefinedBehaviorSanitizer, everything in that build folder links the sanitizer runtimes, and
# assertions stay on. scripts/fuzz.sh does all of this and runs the harnesses.
#
# In every build, the regression test test_fuzz_regressions gets the harnesses' entry code, so
# that what fuzzing found is replayed by the normal test suite (with gcc too).
option(CORVANE_FUZZ "Build the libFuzzer harnesses under tests/fuzz (clang only)" OFF)

set(CORVANE_FUZZ_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)
# The harnesses' entry code (tests/fuzz/FuzzTargets.hpp).
file(GLOB CORVANE_FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${CORVANE_FUZZ_DIR}/Fuzz*.cpp)

if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++ "
                        "(the compiler is ${CMAKE_CXX_COMPILER_ID})")
  endif()
  # -O1: fast enough to fuzz, still exact stack traces. No NDEBUG, so library assertions fire.
  set(CORVANE_FUZZ_COMPILE_FLAGS -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
                                 -fno-sanitize-recover=undefined)
  target_compile_options(corvane_common PUBLIC ${CORVANE_FUZZ_COMPILE_FLAGS})
  target_link_options(corvane_common INTERFACE -fsanitize=address,undefined)

  add_library(corvane_fuzz_targets OBJECT ${CORVANE_FUZZ_TARGET_SOURCES})
  target_include_directories(corvane_fuzz_targets PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  # Only the families the harnesses build nodes of (FuzzTargets.cpp's list, the multicast
  # source): the fuzz tree then leaves the other families uncompiled. A flow naming another type
  # is refused as unsupported, as in a build without that family.
  target_link_libraries(corvane_fuzz_targets PUBLIC corvane_flowfile corvane_node_FileIO corvane_node_Generator
                                                    corvane_node_FrameUtils corvane_node_Sync corvane_node_Buffers
                                                    corvane_node_NetworkIO corvane_connection)

  set(CORVANE_FUZZ_OUTPUT_DIR ${CMAKE_BINARY_DIR}/fuzz)
  file(GLOB CORVANE_FUZZ_HARNESSES CONFIGURE_DEPENDS ${CORVANE_FUZZ_DIR}/fuzz_*.cpp)
  list(FILTER CORVANE_FUZZ_HARNESSES EXCLUDE REGEX "fuzz_tarnbench_config[.]cpp$")  # below
  list(FILTER CORVANE_FUZZ_HARNESSES EXCLUDE REGEX "fuzz_k4a_raw_calibration[.]cpp$")  # cmake/k4a.cmake
  set(CORVANE_FUZZ_ALL)
  foreach(src ${CORVANE_FUZZ_HARNESSES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE corvane_fuzz_targets)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVANE_FUZZ_OUTPUT_DIR})
    list(APPEND CORVANE_FUZZ_ALL ${name})
  endforeach()

  # TarnBench's configuration blob: the harness links only TarnBench's core (with the Trevi core)
  # and the test platform layer, none of the flow layers.
  set(CORVANE_FUZZ_TARNBENCH_SOURCES ${CORVANE_FUZZ_DIR}/TarnBenchTarget.cpp
                                     ${CMAKE_SOURCE_DIR}/tests/cpp/tarnbench/TarnBenchTestPlatform.cpp)
  add_executable(fuzz_tarnbench_config ${CORVANE_FUZZ_DIR}/fuzz_tarnbench_config.cpp ${CORVANE_FUZZ_TARNBENCH_SOURCES})
  target_compile_options(fuzz_tarnbench_config PRIVATE ${CORVANE_FUZZ_COMPILE_FLAGS})
  target_link_libraries(fuzz_tarnbench_config PRIVATE corvane_tarnbench_core)
  target_link_options(fuzz_tarnbench_config PRIVATE -fsanitize=fuzzer,address,undefined)
  set_target_properties(fuzz_tarnbench_config PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVANE_FUZZ_OUTPUT_DIR})
  list(APPEND CORVANE_FUZZ_ALL fuzz_tarnbench_config)

  # Writes the seed corpora from the project's fixtures (tests/fuzz/corpus/README.md).
  add_executable(fuzz_make_seeds ${CORVANE_FUZZ_DIR}/MakeSeeds.cpp ${CORVANE_FUZZ_TARNBENCH_SOURCES})
  target_link_libraries(fuzz_make_seeds PRIVATE corvane_fuzz_targets corvane_tarnbench_core)
  foreach(target fuzz_tarnbench_config fuzz_make_seeds)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/cpp/tarnbench)
    target_compile_definitions(${target} PRIVATE CORVANE_TARNBENCH_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data/tarnbench")
  endforeach()
  target_compile_definitions(fuzz_make_seeds PRIVATE CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(fuzz_make_seeds PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVANE_FUZZ_OUTPUT_DIR})

  add_custom_target(corvane_fuzz DEPENDS ${CORVANE_FUZZ_ALL} fuzz_make_seeds)
endif()

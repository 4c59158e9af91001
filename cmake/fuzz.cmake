# Fuzzing the readers of outside input: flow XML, parameter text, parameter blobs, .cvl files,
# recordings and the frames every node reads (tests/fuzz, libFuzzer). Only with -DCORVANE_FUZZ=ON and clang:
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
  # Every family: fuzz_node_inputs feeds every node type that reads frames.
  target_link_libraries(corvane_fuzz_targets PUBLIC corvane_flowfile corvane_nodes)
  # Where fuzz_node_inputs finds the parameter texts of the examples and the test data.
  target_compile_definitions(corvane_fuzz_targets PUBLIC CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

  set(CORVANE_FUZZ_OUTPUT_DIR ${CMAKE_BINARY_DIR}/fuzz)
  file(GLOB CORVANE_FUZZ_HARNESSES CONFIGURE_DEPENDS ${CORVANE_FUZZ_DIR}/fuzz_*.cpp)
  set(CORVANE_FUZZ_ALL)
  foreach(src ${CORVANE_FUZZ_HARNESSES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE corvane_fuzz_targets)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVANE_FUZZ_OUTPUT_DIR})
    list(APPEND CORVANE_FUZZ_ALL ${name})
  endforeach()

  # Writes the seed corpora from the project's fixtures (tests/fuzz/corpus/README.md).
  add_executable(fuzz_make_seeds ${CORVANE_FUZZ_DIR}/MakeSeeds.cpp)
  target_link_libraries(fuzz_make_seeds PRIVATE corvane_fuzz_targets)
  set_target_properties(fuzz_make_seeds PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVANE_FUZZ_OUTPUT_DIR})

  add_custom_target(corvane_fuzz DEPENDS ${CORVANE_FUZZ_ALL} fuzz_make_seeds)
endif()

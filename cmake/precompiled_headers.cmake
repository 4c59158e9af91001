# Precompiled headers for the translation units that share one heavy header: the GoogleTest
# executables (gtest; gtest_core for those that link the core), the pybind11 modules (pybind11) and
# the node families (nodes).
# A target of its own per kind compiles the header, linking only what its headers need (gcc takes a
# precompiled header only where every macro it was built with is defined alike); every user reuses
# it (REUSE_FROM), so it is compiled once per tree. Only headers found from every target of the kind
# go in: the libraries' own, standard ones, and for gtest_core the core's three most included ones
# (the schema with its generated code, the frame record, the log; two test sources in three include
# them). A source still includes what it uses: a build with -DCORVANE_PCH=OFF shows one that does
# not.
include_guard(GLOBAL)  # also included by cmake/plugin_kit.cmake, whose plug-ins share the pybind11 one
option(CORVANE_PCH "Precompile the headers shared by the GoogleTest and the pybind11 sources" ON)

set(CORVANE_PCH_HEADERS_gtest <gtest/gtest.h> <algorithm> <array> <atomic> <cmath> <cstring> <filesystem>
                              <fstream> <functional> <optional> <thread> <variant>)
set(CORVANE_PCH_HEADERS_gtest_core ${CORVANE_PCH_HEADERS_gtest} [["Core/Serialization/Schema.hpp"]]
                                   [["Core/FrameRecord.hpp"]] [["Common/Log.hpp"]])
set(CORVANE_PCH_HEADERS_pybind11 <pybind11/pybind11.h> <optional> <span> <stdexcept> <string_view>)
# The node families: the core's headers that two node sources in three include (the
# exceptions, the frame record, the registration, the parameter and signal frame helpers with the
# schema and its generated code, the log) and the standard ones they use most.
set(CORVANE_PCH_HEADERS_nodes <algorithm> <array> <cmath> <limits> <stdexcept> <string> <vector>
                              [["Core/CorvaneExceptions.hpp"]] [["Core/FrameRecord.hpp"]]
                              [["Core/NodeRegistration.hpp"]] [["Core/Serialization/ParameterHelper_flatbuffers.hpp"]]
                              [["Core/Serialization/SignalFrameHelper_flatbuffers.hpp"]]
                              [["Core/Serialization/Schema.hpp"]] [["Common/Log.hpp"]])

# corvane_share_pch(<target> gtest|gtest_core|pybind11|nodes)
function(corvane_share_pch target kind)
  if(NOT CORVANE_PCH)
    return()
  endif()
  set(owner corvane_pch_${kind})
  if(NOT TARGET ${owner})
    # Built like the users: an executable for the GoogleTest ones (position-independent executable
    # code), a library of position-independent code for the modules.
    set(source ${CMAKE_BINARY_DIR}/pch/${owner}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Compiles the precompiled header of its kind.\n")
    if(kind MATCHES "^gtest")
      add_executable(${owner} EXCLUDE_FROM_ALL ${source})
      target_link_libraries(${owner} PRIVATE GTest::gtest GTest::gtest_main)
      if(kind STREQUAL "gtest_core")
        target_link_libraries(${owner} PRIVATE corvane_core)
      endif()
    elseif(kind STREQUAL "nodes")
      add_library(${owner} OBJECT EXCLUDE_FROM_ALL ${source})
      target_link_libraries(${owner} PRIVATE corvane_core)
      add_dependencies(${owner} corvane_schema)
    else()
      add_library(${owner} OBJECT EXCLUDE_FROM_ALL ${source})
      target_link_libraries(${owner} PRIVATE pybind11::module)
    endif()
    target_precompile_headers(${owner} PRIVATE ${CORVANE_PCH_HEADERS_${kind}})
    _corvane_pch_settings(${owner} COMPILES_HEADER)
    # Compiled like its first user: with or without the fuzzer's coverage (the compiler refuses a
    # header built otherwise).
    get_target_property(no_coverage ${target} CORVANE_NO_FUZZ_COVERAGE)
    if(no_coverage)
      corvane_no_fuzz_coverage(${owner})
    endif()
  endif()
  get_target_property(owner_no_coverage ${owner} CORVANE_NO_FUZZ_COVERAGE)
  get_target_property(no_coverage ${target} CORVANE_NO_FUZZ_COVERAGE)
  if((owner_no_coverage AND NOT no_coverage) OR (no_coverage AND NOT owner_no_coverage))
    message(FATAL_ERROR "${target} shares the ${kind} precompiled header, but not its users' fuzzer coverage "
                        "setting: call corvane_no_fuzz_coverage on every user or on none")
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
  _corvane_pch_settings(${target})
endfunction()

# corvane_share_core_pch(<target>): the node families' header for a library that links the core with
# no compile options of its own, in the clang trees only: there it takes a third of the libraries'
# compile time, where gcc's -O2 code generation leaves it a few percent (and its -Warray-bounds sees
# further into ClusterListAdapter.cpp's checked accesses).
function(corvane_share_core_pch target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    corvane_share_pch(${target} nodes)
  endif()
endfunction()

set(CORVANE_PCH_SUM ${CMAKE_CURRENT_LIST_DIR}/pch_sum.sh)

# _corvane_pch_settings(<target> [COMPILES_HEADER]): COMPILES_HEADER for the target that compiles it.
function(_corvane_pch_settings target)
  # ccache caches objects built on a precompiled header only with these: gcc must name the header
  # in its preprocessed output, and the header's defines and the time of the freshly written file
  # must not count (clang: the header must carry no time stamp).
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fpch-preprocess>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    # The header's users are keyed on the digest of what it is made of (<header>.sum, written by
    # cmake/pch_sum.sh where the header is compiled), not on its bytes, which no two compiles of it
    # share: another build tree of these sources (the `pip install .` build beside build/) finds
    # their objects even when it compiled the header anew.
    set(launcher env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
                 CCACHE_PCH_EXTSUM=1)
    if("COMPILES_HEADER" IN_LIST ARGN)
      list(APPEND launcher bash ${CORVANE_PCH_SUM} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    endif()
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${launcher} ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endfunction()

# corvane_links_target(<out> <target> <link>...): whether one of the links is <target> or links it,
# through what each target links (the generator expressions that wrap a name included).
function(corvane_links_target out target)
  set(queue ${ARGN})
  set(seen)
  set(${out} FALSE PARENT_SCOPE)
  while(queue)
    list(POP_FRONT queue item)
    string(REGEX REPLACE "^\\$<(LINK_ONLY:|LINK_LIBRARY:[A-Za-z_]+,)(.*)>$" "\\2" item "${item}")
    if(item IN_LIST seen OR NOT TARGET "${item}")
      continue()
    endif()
    list(APPEND seen ${item})
    if(item STREQUAL target)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND queue ${links})
    endif()
    get_target_property(type ${item} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${item} LINK_LIBRARIES)
      if(links)
        list(APPEND queue ${links})
      endif()
    endif()
  endwhile()
endfunction()

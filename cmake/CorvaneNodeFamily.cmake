# The node layer: the libraries the families share, then the families.
#
# CORVANE_NODE_LIBRARIES names the folders under Nodes/ that hold a library rather than a node
# family, lowest first. CMakeLists.txt adds them before any family, so every family links targets
# that already exist; scripts/check_layers.py reads this list to tell them from the families.
#   RadarFormats     corvane_radar_formats   what radar frames and records look like: semantic
#                                            ids, baseband records, recording-time sync; the I/O
#                                            families need no more
#   RadarDSP_Legacy  corvane_radardsp        the radar DSP library (detections, clusters, tracker)
#   RadarSupport     corvane_radar_support   what the radar families share: frame readers and
#                                            checks, windows, parameter helpers, cluster frames,
#                                            the multi-channel frame helper
set(CORVANE_NODE_LIBRARIES RadarFormats RadarDSP_Legacy RadarSupport)

# corvane_add_node_family(<Family> [LINK <targets>...])
# Called from Nodes/<Family>/CMakeLists.txt. Makes the family's target corvane_node_<Family> from
# its sources (all *.cpp below the folder) on top of the core, links what the family needs (the
# node libraries above, CMSIS-DSP, third-party libraries; never another family: what two families
# share belongs in a node library), and adds the family to corvane_nodes, which the module, the
# flow runner and the benchmarks link.
#
# Node types register from static initialisers in their own .cpp (CORVANE_REGISTER_NODE), which
# nothing references: whoever links corvane_node_<Family> gets the whole archive, so none of them
# is dropped.
#
# C++ tests under tests/cpp/<family in lower case>/ link the family's target (tests/CMakeLists.txt).
include(${CMAKE_CURRENT_LIST_DIR}/precompiled_headers.cmake)
add_library(corvane_nodes INTERFACE)
set_property(GLOBAL PROPERTY CORVANE_NODE_FAMILIES "")

function(corvane_add_node_family family)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  foreach(target ${ARG_LINK})
    if(target MATCHES "^corvane_node_")
      message(FATAL_ERROR "Node family ${family} links ${target}: a family links no other family; move what "
                          "they share into a node library (CORVANE_NODE_LIBRARIES, cmake/CorvaneNodeFamily.cmake)")
    endif()
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "Node family ${family} has no sources under ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  set(archive corvane_node_${family}_archive)
  add_library(${archive} STATIC ${sources})
  target_link_libraries(${archive} PUBLIC corvane_core ${ARG_LINK})
  # The core's most included headers, precompiled once per tree (cmake/precompiled_headers.cmake). A
  # family compiled with floating-point options of its own opts out (DISABLE_PRECOMPILE_HEADERS).
  corvane_share_pch(${archive} nodes)

  add_library(corvane_node_${family} INTERFACE)
  target_link_libraries(corvane_node_${family} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${archive}>")
  target_link_libraries(corvane_nodes INTERFACE corvane_node_${family})
  set_property(GLOBAL APPEND PROPERTY CORVANE_NODE_FAMILIES ${family})
endfunction()

# The target graph as CMake generates it (.cmake/api/v1/reply/ in the build folder), so that a test
# can list the links between node targets (tests/python/test_check_layers.py: no family depends
# on another family).
if(COMMAND cmake_file_api)
  cmake_file_api(QUERY API_VERSION 1 CODEMODEL 2)
endif()

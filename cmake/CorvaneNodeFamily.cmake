# corvane_add_node_family(<Family> [LINK <targets>...])
# Called from Nodes/<Family>/CMakeLists.txt. Makes the family's target corvane_node_<Family> from
# its sources (all *.cpp below the folder) on top of the core, links what the family needs (a
# library such as the DSP library, or another family's corvane_node_<Other>), and adds the family
# to corvane_nodes, which the module, the flow runner and the benchmarks link.
#
# Node types register from static initialisers in their own .cpp (CORVANE_REGISTER_NODE), which
# nothing references: whoever links corvane_node_<Family> gets the whole archive, so none of them
# is dropped.
#
# C++ tests under tests/cpp/<family in lower case>/ link the family's target (tests/CMakeLists.txt).
add_library(corvane_nodes INTERFACE)
set_property(GLOBAL PROPERTY CORVANE_NODE_FAMILIES "")

function(corvane_add_node_family family)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "Node family ${family} has no sources under ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  set(archive corvane_node_${family}_archive)
  add_library(${archive} STATIC ${sources})
  target_link_libraries(${archive} PUBLIC corvane_core ${ARG_LINK})

  add_library(corvane_node_${family} INTERFACE)
  target_link_libraries(corvane_node_${family} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${archive}>")
  target_link_libraries(corvane_nodes INTERFACE corvane_node_${family})
  set_property(GLOBAL APPEND PROPERTY CORVANE_NODE_FAMILIES ${family})
endfunction()

# corvane_add_node_family(<Family> [LINK <targets>...])
# Called from Nodes/<Family>/CMakeLists.txt: compiles the family's sources into corvane_core and
# links what the family needs (e.g. the DSP library) into it.
function(corvane_add_node_family family)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "Node family ${family} has no sources under ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  target_sources(corvane_core PRIVATE ${sources})
  if(ARG_LINK)
    target_link_libraries(corvane_core PUBLIC ${ARG_LINK})
  endif()
endfunction()

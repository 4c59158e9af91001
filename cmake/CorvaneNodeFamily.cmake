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
  # What the LINK targets ask of their users' compilation (include folders, definitions) reaches
  # the family's own sources only: the rest of the core keeps its command lines, and a library's
  # macros stay out of it. Programs built on the core link the targets.
  foreach(library ${ARG_LINK})
    target_link_libraries(corvane_core PUBLIC $<LINK_ONLY:${library}>)
    set_property(SOURCE ${sources} TARGET_DIRECTORY corvane_core APPEND PROPERTY
                 INCLUDE_DIRECTORIES $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
    set_property(SOURCE ${sources} TARGET_DIRECTORY corvane_core APPEND PROPERTY
                 COMPILE_DEFINITIONS $<TARGET_PROPERTY:${library},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
endfunction()

# Node plug-ins for the plug-in loader tests, built with the plug-in kit (corvane_add_plugin,
# cmake/plugin_kit.cmake) in every tree that builds the tests, and the host program the tests run
# as a child process. The plug-in folder tree, ${CMAKE_BINARY_DIR}/test_plugins:
#   a/first.so                 all three exports (tests/plugins/FirstPlugin.cpp)
#   a/plain.so                 a shared library without plug-in exports
#   a/x.so                     a text file, no library
#   a/decoy.SO, a/decoy.so.txt copies of first.so under names the loader must not consider
#   b/nested/second.so         FactoryFunctions only (tests/plugins/SecondPlugin.cpp)
#   c/<name>.so                libraries that break the plug-in contract (MisbehavingPlugin.cpp)
#   d/one.so, d/two.so         two plug-ins of one folder registering one type (TwinPlugin.cpp)
# The host program: ${CMAKE_BINARY_DIR}/corvane_plugin_host.
#
# The copy-me plug-in examples/plugin/ is built here too, with the kit of this tree, into
# ${CMAKE_BINARY_DIR}/examples/plugin/Nodes/ (with the tree's plug-ins: -DCORVANE_PLUGINS=ON).
if(NOT CORVANE_BUILD_TESTS)
  return()
endif()

set(CORVANE_TEST_PLUGIN_DIR ${CMAKE_BINARY_DIR}/test_plugins)
set(CORVANE_TEST_PLUGIN_TARGETS "")

# corvane_add_node_plugin(<target> <folder> <file name> SOURCES <source>...
#                         [NO_INJECT] [NO_KIT] [DEFINITIONS <definition>...])
# A plug-in library <folder>/<file name>.so below the test plug-in tree, built in every tree that
# builds the tests (whatever CORVANE_PLUGINS says). NO_INJECT leaves out the inject exports, NO_KIT
# the whole kit (the sources then define the exports themselves).
function(corvane_add_node_plugin target folder fileName)
  cmake_parse_arguments(PLUGIN "NO_INJECT;NO_KIT" "" "SOURCES;DEFINITIONS" ${ARGN})
  if(PLUGIN_NO_KIT)
    add_library(${target} MODULE ${PLUGIN_SOURCES})
    _corvane_plugin_kit_settings(${target})
    add_dependencies(${target} corvane_schema)
    target_include_directories(${target} PRIVATE ${CORVANE_PLUGIN_KIT_INCLUDE_DIRS})
    target_compile_definitions(${target} PRIVATE ${PLUGIN_DEFINITIONS})
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${fileName} SUFFIX ".so"
                                               LIBRARY_OUTPUT_DIRECTORY ${CORVANE_TEST_PLUGIN_DIR}/${folder})
  else()
    set(CORVANE_PLUGINS ON)
    set(inject)
    if(PLUGIN_NO_INJECT)
      set(inject NO_INJECT)
    endif()
    corvane_add_plugin(${target} SOURCES ${PLUGIN_SOURCES} DEFINITIONS ${PLUGIN_DEFINITIONS} ${inject}
                       OUTPUT_DIRECTORY ${CORVANE_TEST_PLUGIN_DIR}/${folder} OUTPUT_NAME ${fileName})
  endif()
  set(CORVANE_TEST_PLUGIN_TARGETS ${CORVANE_TEST_PLUGIN_TARGETS} ${target} PARENT_SCOPE)
endfunction()

corvane_add_node_plugin(corvane_test_plugin_first a first SOURCES ${CMAKE_SOURCE_DIR}/tests/plugins/FirstPlugin.cpp)
add_custom_command(
  TARGET corvane_test_plugin_first POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:corvane_test_plugin_first> ${CORVANE_TEST_PLUGIN_DIR}/a/decoy.SO
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:corvane_test_plugin_first> ${CORVANE_TEST_PLUGIN_DIR}/a/decoy.so.txt
  VERBATIM)
file(WRITE ${CORVANE_TEST_PLUGIN_DIR}/a/x.so "not a shared library\n")

corvane_add_node_plugin(corvane_test_plugin_plain a plain NO_KIT SOURCES ${CMAKE_SOURCE_DIR}/tests/plugins/PlainLibrary.cpp)
corvane_add_node_plugin(corvane_test_plugin_second b/nested second NO_INJECT
                        SOURCES ${CMAKE_SOURCE_DIR}/tests/plugins/SecondPlugin.cpp)

set(CORVANE_MISBEHAVING_PLUGINS throwing injectthrows nullexport functionexport)
foreach(name ${CORVANE_MISBEHAVING_PLUGINS})
  list(FIND CORVANE_MISBEHAVING_PLUGINS ${name} index)
  math(EXPR misbehaviour "${index} + 1")
  corvane_add_node_plugin(corvane_test_plugin_${name} c ${name} NO_KIT
                          SOURCES ${CMAKE_SOURCE_DIR}/tests/plugins/MisbehavingPlugin.cpp
                          DEFINITIONS MISBEHAVIOUR=${misbehaviour})
endforeach()

foreach(twin one two)
  corvane_add_node_plugin(corvane_test_plugin_twin_${twin} d ${twin}
                          SOURCES ${CMAKE_SOURCE_DIR}/tests/plugins/TwinPlugin.cpp DEFINITIONS TWIN=${twin})
endforeach()

add_executable(corvane_plugin_host ${CMAKE_SOURCE_DIR}/tests/plugins/PluginHost.cpp)
target_link_libraries(corvane_plugin_host PRIVATE corvane_nodes)

if(CORVANE_PLUGINS)
  # Found by examples/plugin/'s find_package: the kit is already loaded.
  file(WRITE ${CMAKE_BINARY_DIR}/plugin_kit/tree/CorvanePluginKitConfig.cmake
       "# The plug-in kit of the build tree, loaded by cmake/plugin_kit.cmake.\n")
  set(CorvanePluginKit_DIR ${CMAKE_BINARY_DIR}/plugin_kit/tree)
  add_subdirectory(${CMAKE_SOURCE_DIR}/examples/plugin ${CMAKE_BINARY_DIR}/examples/plugin)
  unset(CorvanePluginKit_DIR)
endif()

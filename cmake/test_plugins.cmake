# Node plug-ins for the plug-in loader tests, built with the plug-in kit (plugins/PluginKit/), and
# the host program the tests run as a child process. The plug-in folder tree,
# ${CMAKE_BINARY_DIR}/test_plugins:
#   a/first.so                 all three exports (tests/plugins/FirstPlugin.cpp)
#   a/plain.so                 a shared library without plug-in exports
#   a/x.so                     a text file, no library
#   a/decoy.SO, a/decoy.so.txt copies of first.so under names the loader must not consider
#   b/nested/second.so         FactoryFunctions only (tests/plugins/SecondPlugin.cpp)
#   c/<name>.so                libraries that break the plug-in contract (MisbehavingPlugin.cpp)
# The host program: ${CMAKE_BINARY_DIR}/corvane_plugin_host.
if(NOT CORVANE_BUILD_TESTS)
  return()
endif()

set(CORVANE_TEST_PLUGIN_DIR ${CMAKE_BINARY_DIR}/test_plugins)
set(CORVANE_TEST_PLUGIN_TARGETS "")

# corvane_add_node_plugin(<target> <folder> <file name> SOURCES <source>...
#                         [NO_INJECT] [NO_KIT] [DEFINITIONS <definition>...])
# A plug-in library <folder>/<file name>.so below the test plug-in tree. NO_INJECT leaves out the
# inject exports, NO_KIT the whole kit (the sources then define the exports themselves).
function(corvane_add_node_plugin target folder fileName)
  cmake_parse_arguments(PLUGIN "NO_INJECT;NO_KIT" "" "SOURCES;DEFINITIONS" ${ARGN})
  set(sources ${PLUGIN_SOURCES})
  if(NOT PLUGIN_NO_KIT)
    # The kit brings its own log outputter; the plug-in compiles in the reporting level and the
    # environment accessor.
    list(APPEND sources ${CMAKE_SOURCE_DIR}/plugins/PluginKit/PluginKit.cpp
         ${CMAKE_SOURCE_DIR}/Common/LogLevel.cpp ${CMAKE_SOURCE_DIR}/Common/EnvironmentVariables.cpp)
    if(NOT PLUGIN_NO_INJECT)
      list(APPEND sources ${CMAKE_SOURCE_DIR}/plugins/PluginKit/PluginKitInject.cpp)
    endif()
  endif()
  add_library(${target} MODULE ${sources})
  add_dependencies(${target} corvane_schema)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CORVANE_GENERATED_DIR} ${FLATBUFFERS_INCLUDE_DIR})
  target_link_libraries(${target} PRIVATE Boost::headers)
  target_compile_definitions(${target} PRIVATE ${PLUGIN_DEFINITIONS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Unique symbols would bind across plug-ins despite RTLD_LOCAL and keep a library from unloading.
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
  # Everything a plug-in uses must be inside it: the host exports nothing.
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${fileName} SUFFIX ".so"
                                             LIBRARY_OUTPUT_DIRECTORY ${CORVANE_TEST_PLUGIN_DIR}/${folder})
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

add_executable(corvane_plugin_host ${CMAKE_SOURCE_DIR}/tests/plugins/PluginHost.cpp)
target_link_libraries(corvane_plugin_host PRIVATE corvane_nodes)

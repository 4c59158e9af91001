# The copy-me examples. The node family (examples/node/) and its tests are built with the tree when
# the tests are; the copy-me plug-in (examples/plugin/) is a project of its own, built by the Python
# tests against an installed plug-in kit (plugins/PluginKit/cmake/).
if(NOT CORVANE_BUILD_TESTS OR NOT CORVANE_BUILD_UNIT_TESTS)
  return()
endif()
enable_testing()
add_subdirectory(${CMAKE_SOURCE_DIR}/examples/node ${CMAKE_BINARY_DIR}/examples/node)

# The copy-me examples. The node family (examples/node/) and its tests are built with the tree when
# the tests are; the copy-me plug-in (examples/plugin/) is a project of its own, built with the
# tree's kit by cmake/test_plugins.cmake and against an installed kit by the pip-install test.
if(NOT CORVANE_BUILD_TESTS OR NOT CORVANE_BUILD_UNIT_TESTS)
  return()
endif()
enable_testing()
add_subdirectory(${CMAKE_SOURCE_DIR}/examples/node ${CMAKE_BINARY_DIR}/examples/node)

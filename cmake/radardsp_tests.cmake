# The test-only module _radardsp_testing (written beside PyCorvane for the Python tests): runs the
# radar DSP library's clustering on detection sets given from Python. The library's own target is
# made later, from Nodes/RadarDSP_Legacy; the link resolves by name.
if(CORVANE_BUILD_TESTS AND COMMAND pybind11_add_module)
  pybind11_add_module(_radardsp_testing MODULE NO_EXTRAS ${CMAKE_SOURCE_DIR}/tests/python/radardsp_testing_module.cpp)
  target_link_libraries(_radardsp_testing PRIVATE corvane_radardsp)
  set_target_properties(_radardsp_testing PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CORVANE_PYTHON_OUTPUT_DIR})
endif()

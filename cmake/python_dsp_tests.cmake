# The test-only module _corvane_dsp_testing (written beside PyCorvane for the Python tests): the FFT
# dispatch and the CMSIS-DSP functions as the project builds them, for comparison with numpy and the
# cmsisdsp wheel.
if(CORVANE_BUILD_TESTS AND TARGET corvane_python_support)
  pybind11_add_module(_corvane_dsp_testing MODULE NO_EXTRAS ${CMAKE_SOURCE_DIR}/tests/python/dsp_testing_module.cpp)
  target_link_libraries(_corvane_dsp_testing PRIVATE corvane_core corvane_cmsisdsp)
  set_target_properties(_corvane_dsp_testing PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CORVANE_PYTHON_OUTPUT_DIR})
endif()

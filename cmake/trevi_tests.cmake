# The test-only modules _trevi_testing and _trevi_testing_O0 (written beside PyCorvane for the
# Python tests): the Trevi detector core and the kernels it calls, driven frame by frame from
# Python; the second one with the core and the kernels compiled at -O0. The libraries are made
# later, from Nodes/Trevi; the link resolves by name.
if(CORVANE_BUILD_TESTS AND COMMAND pybind11_add_module)
  foreach(variant "" "_O0")
    pybind11_add_module(_trevi_testing${variant} MODULE NO_EXTRAS
                        ${CMAKE_SOURCE_DIR}/tests/python/trevi_testing_module.cpp)
    target_compile_definitions(_trevi_testing${variant} PRIVATE TREVI_TESTING_MODULE=_trevi_testing${variant})
    target_link_libraries(_trevi_testing${variant} PRIVATE corvane_trevi_core${variant})
    set_target_properties(_trevi_testing${variant} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CORVANE_PYTHON_OUTPUT_DIR})
  endforeach()
endif()
